// SPDX-License-Identifier: Apache-2.0
//
// quorvane::Module: one connection to one fingerprint module, one method per
// operation. The only header an integrator includes.
//
// Every method either does what it says or throws quorvane::Error; nothing is
// reported as done that was not. A Module owns its link (port, packet buffer,
// envelope and keys): two Modules in one process share nothing and may be used
// from two threads at once. One Module is used by one thread at a time, except
// cancel(), which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/Common.h"

namespace quorvane {

// What kind of failure an Error is.
enum class ErrorKind {
    Module,     // the module answered and refused; code() is its result code
    Link,       // no answer, a bad checksum, a short packet, a port that would not open
    Cancelled,  // cancel(), the stop check, or the process's stop request
    BadInput,   // refused before anything was sent (slot out of range, wrong template size ...)
    File,       // a file or folder could not be read or written
    Timeout,    // a finger wait given a time limit ended without a finger
};

class QUORVANE_API Error : public std::runtime_error {
public:
    // what() is text unless a message in the caller's terms is given.
    Error(ErrorKind kind, int code, const std::string& text, int slot = 0);
    Error(ErrorKind kind, int code, const std::string& text, int slot, const std::string& message);
    ErrorKind kind() const noexcept { return m_kind; }
    // The module's result code for Module errors (the RES_* values), 2 for
    // Link errors (an OpenError says its own: see there), 0 otherwise.
    int code() const noexcept { return m_code; }
    // The text the dialog shows for this outcome (e.g. "Template is empty").
    const std::string& text() const noexcept { return m_text; }
    // A store refused as a duplicate: the slot that already holds the finger
    // (0 otherwise).
    int slot() const noexcept { return m_slot; }
    // File errors: the file or folder concerned, and the system's error
    // number when the system gave one (errno; 0 otherwise).
    const std::string& path() const noexcept { return m_path; }
    int systemError() const noexcept { return m_systemError; }
    Error& setFile(const std::string& path, int systemError)
    {
        m_path = path;
        m_systemError = systemError;
        return *this;
    }

private:
    ErrorKind m_kind;
    int m_code;
    std::string m_text;
    int m_slot = 0;
    std::string m_path;
    int m_systemError = 0;
};

enum class Transport { Serial, Usb };

struct OpenOptions {
    Transport transport = Transport::Serial;
    // Serial: the device (/dev/ttyUSB0, COM3, a simulator's pseudo-terminal).
    // USB: empty for the first drive whose module answers, a drive's name, or a
    // virtual drive ("tcp:127.0.0.1:PORT" or a socket path).
    std::string port;
    uint32_t baud = 115200;  // one of 9600 ... 921600
    uint8_t deviceId = 0;    // the module's id (destination of every packet)
    bool secure = false;     // run the key exchange; Open fails if it does not succeed
    // Template slots: 0 (the default) takes the module's own, found at open;
    // 500 or 3000 bounds the slots to that many, and open refuses one the
    // module does not have (3000 on a 500-slot module).
    int capacity = 0;
    // Told each message as it comes, opening included. Unset, a Module says
    // nothing: what matters is in the Error it throws.
    MessageCallback messages;
};

// How far Module::open got before it failed.
enum class OpenStage {
    Port,            // the port would not open, or no USB drive answered
    ConnectionTest,  // it opened, but the module failed the connection test
    KeyExchange,     // the module answered; the key exchange asked for failed
    Capacity,        // the module has fewer slots than the capacity asked for
};

// Module::open's failure. code() is the failed step's own: RES_COMM_FAIL (2)
// for a port, 3 when no USB drive was found, the test's result code.
class QUORVANE_API OpenError : public Error {
public:
    OpenError(ErrorKind kind, int code, const std::string& text, OpenStage stage, std::string reason = {});
    OpenStage stage() const noexcept { return m_stage; }
    // KeyExchange: why, in the exchange's words (may be empty). ConnectionTest:
    // which cause the failure looks like and what to try.
    const std::string& reason() const noexcept { return m_reason; }

private:
    OpenStage m_stage;
    std::string m_reason;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // 8-bit grey, row by row, width * height bytes
};

enum class ImageKind : uint8_t { Full = 0, Quarter = 1 };

// Outcome of a 1:1 or 1:N match. A finger that does not match is an outcome,
// not an error.
struct MatchResult {
    bool matched = false;
    int slot = 0;   // the slot matched (identify) or asked for (verify)
    int learn = 0;  // the module's learn result
    std::chrono::milliseconds time{0};
};

// Parameter types, as the module numbers them.
enum class Param : uint8_t {
    DeviceId = 0,
    SecurityLevel = 1,
    DuplicationCheck = 2,
    Baudrate = 3,  // value 1..8: 9600 ... 921600
    AutoLearn = 4,
};

struct ClockTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// What an enrollment is waiting for; passed to the enroll callback.
enum class EnrollStep {
    PlaceFinger,  // press `press` of `presses`
    LiftFinger,
    TryAgain,     // bad quality, rolled finger or press the other side: same press again
    ExtraPress,   // the module asked for one more press to merge
};
using EnrollCallback = std::function<void(EnrollStep step, int press, int presses, const std::string& text)>;

// Bytes (or items) done of a total; called from the thread running the operation.
using ProgressCallback = std::function<void(long long done, long long total)>;

enum class ProgressKind {
    ImageToModule,    // "Downloading image": an image sent for matching or enrollment
    ImageFromModule,  // "Uploading image": a captured image
    Firmware,         // "Downloading firmware"
    Backup,           // "Backing up templates": slots read
    Restore,          // "Restoring templates": files stored
};

// Where a transfer stands, with what a progress bar needs.
struct Progress {
    ProgressKind kind = ProgressKind::ImageFromModule;
    std::string what;        // the transfer's name, as above
    int percent = 0;         // the share done as the link counts it (what the dialog shows); Backup, Restore: of the slots
    long long done = 0;      // payload bytes moved (Backup, Restore: as many as the templates are expected to hold)
    long long total = 0;
    long long items = 0;     // Backup, Restore: slots done of itemsTotal
    long long itemsTotal = 0;
    long long wireDone = 0;  // bytes that crossed the line so far, framing and answers included
    long long wireLeft = 0;  // the same still to come (an estimate where the module decides)
    unsigned baud = 0;       // the line's rate; 0 on a USB drive
};
using ProgressObserver = std::function<void(const Progress& progress)>;

// What a display can honestly say of a transfer. secondsLeft is the line's
// own time for what is left (10 bits a byte at the baud rate), -1 without a
// rate; rate is measured, -1 before there is anything to measure.
struct ProgressFigures {
    int percent = 0;          // of the bytes on the line
    double rate = -1;         // payload bytes a second
    double secondsLeft = -1;
};
// seconds: time since the first report of this transfer, when doneAtFirst
// payload bytes had already moved.
QUORVANE_API ProgressFigures progressFigures(const Progress& p, long long doneAtFirst, double seconds);
// "812 B/s", "11.5 kB/s", "1.2 MB/s".
QUORVANE_API std::string formatRate(double bytesPerSecond);
// "0:07", "12:34", "1:02:03"; seconds rounded up.
QUORVANE_API std::string formatDuration(double seconds);

// The last comparison an operation ran, as the module answered it, also one
// that failed (its result code and match time).
struct MatchAttempt {
    bool compared = false;  // the comparison ran in the last operation
    int result = 0;         // 0: matched; else the module's verdict or refusal
    int slot = 0;           // identify: the slot found
    int learn = 0;
    std::chrono::milliseconds time{0};
};

// A slot or file a bulk operation passed over, and why.
struct Skipped {
    int slot = 0;
    std::string file;
    std::string reason;
};

struct DiffEntry {
    int slot = 0;
    std::string where;  // "module" (only on the module), "folder" (only in the backup) or "different"
    std::string file;   // the backup's file for the slot; "" for a slot only on the module
};

struct BulkResult {
    int count = 0;                  // templates saved / restored
    std::string folder;             // full path
    std::vector<Skipped> skipped;   // named, never silently dropped (compare: slots the module would not give)
    std::vector<Skipped> mismatched;  // restore with verify: read back otherwise
    // Backup: the slots read, in order (when it throws, those read before it
    // stopped; none of them is kept). Restore: the slots stored.
    std::vector<int> slots;
    int stoppedAt = 0;  // the slot whose failure ended the run early; 0 when none did
    int verified = 0;   // restore with verify: templates read back the same
    int same = 0;       // compare: slots alike in the module and the backup
    std::vector<DiffEntry> differences;  // compare: by slot
    // Replacing restore and mirror: the slots deleted because the source
    // does not hold them (same above: the slots already alike, left alone).
    std::vector<int> removed;
};

struct RestoreOptions {
    bool verify = false;  // read each restored slot back and compare
    bool force = false;   // restore into a module whose capacity or template size differs
    // The module ends holding exactly the backup: slots the backup does not
    // hold are deleted, the ones that differ rewritten, every one stored read
    // back (verify is implied). Without it a restore only fills empty slots
    // and stops at a used one.
    bool replace = false;
};

// A backup, restore, diff or compare that did not finish whole: what it did and what
// it passed over. kind() says why (Module, Link, File or Cancelled). A backup
// that throws has left its folder as it was; a restore has stored
// result().count templates.
class QUORVANE_API BulkError : public Error {
public:
    BulkError(ErrorKind kind, int code, const std::string& text, BulkResult result);
    const BulkResult& result() const noexcept { return m_result; }

private:
    BulkResult m_result;
};

// Cancels one call, also one that has not started yet: give the token to the
// call, and cancel() from any thread at any time. A token cancelled before
// its call starts ends that call at once; it never reaches another call.
// Copies share one state. Cancelled stays cancelled: a token is for one call
// (or several calls meant to end together).
class QUORVANE_API CancelToken {
public:
    CancelToken();
    void cancel() const noexcept;
    bool cancelled() const noexcept;

    struct State;
    const std::shared_ptr<State>& state() const noexcept { return m_state; }

private:
    std::shared_ptr<State> m_state;
};

// How long a finger wait may last and what can end it early. Each wait
// counts on its own: every press and every lift of an enrollment.
struct FingerWait {
    // Zero or below: no limit. Past it, the call throws ErrorKind::Timeout
    // and leaves the module as cancel() would have.
    std::chrono::milliseconds timeout{0};
    CancelToken cancel;
};

// Templates the module finds damaged.
struct BrokenSlots {
    int count = 0;
    int first = 0;  // the first damaged slot (0: none)
};

class QUORVANE_API Module {
public:
    // Opens the link and tests the connection; throws OpenError (Link, or
    // Module when the module refuses the connection test; a failed key
    // exchange is Link).
    static Module open(const OpenOptions& options);
    static Module open(const std::string& port, uint32_t baud = 115200);
    static Module openUsb(const std::string& drive = std::string());

    // A moved-from Module is a closed one: its operations throw the Link
    // error of a closed Module, and cancel() does nothing.
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();  // closes the link

    void close();
    bool isOpen() const;
    bool isSecure() const;  // the envelope is on
    const OpenOptions& options() const;

    // Ends the operation running at the time with ErrorKind::Cancelled, a wait
    // on the link under way included; any thread. With none running it does
    // nothing: every operation starts uncancelled, so a cancel() that comes
    // before the call it was meant for is lost. To cancel a call that may not
    // have started yet, give it a CancelToken (FingerWait).
    void cancel();
    // Asked between steps of long operations (finger waits, bulk loops);
    // returning true cancels. Lets a binding notice its own interrupts.
    void setStopCheck(std::function<bool()> check);

    void test();

    // Every transfer of this Module as it goes: images, firmware, and the
    // slots of a backup or restore. Beside any ProgressCallback an operation
    // takes. It must not throw: a backup or restore cannot clean up after it.
    void setProgressObserver(ProgressObserver observer);
    // Told true when an operation starts waiting for a finger, false once the
    // finger is captured (a wait that fails, is cancelled or times out tells
    // nothing more).
    // Verify, identify, verifyFingerWithTemplate and captureImage tell it;
    // enroll tells its presses through its own EnrollCallback instead.
    void setFingerWaitCallback(std::function<void(bool waiting)> callback);
    // The module's LED on or off (its own command). Leaves lastMatch() and a
    // pending cancel() alone, so it may be called from the finger-wait callback.
    void setLed(bool on);
    // The last operation's comparison; compared is false when none ran.
    MatchAttempt lastMatch() const;
    // The last enroll() failed in a finger wait (capture or lift), not in the
    // module's processing of the presses.
    bool enrollWaitFailed() const;

    // Fingers. The calls that wait for a finger (enroll, verify, identify,
    // verifyFingerWithTemplate, captureImage) wait as long as it takes unless
    // given a FingerWait.
    void enroll(int slot, int presses = 3, const EnrollCallback& callback = {});
    void enroll(int slot, int presses, const EnrollCallback& callback, const FingerWait& wait);
    void enrollFromImages(int slot, const std::vector<Image>& images);
    MatchResult verify(int slot);
    MatchResult verify(int slot, const FingerWait& wait);
    MatchResult identify();
    MatchResult identify(const FingerWait& wait);
    // Searches slots first .. last only (the module's Search takes the range).
    MatchResult identify(int first, int last);
    MatchResult identify(int first, int last, const FingerWait& wait);
    MatchResult verifyImage(int slot, const Image& image);
    MatchResult identifyImage(const Image& image);
    MatchResult verifyTemplate(int slot, const std::vector<uint8_t>& templ);
    MatchResult identifyTemplate(const std::vector<uint8_t>& templ);
    // Waits for a finger and compares it with a PC-side template: no slot is
    // involved (slot and learn stay 0).
    MatchResult verifyFingerWithTemplate(const std::vector<uint8_t>& templ);
    MatchResult verifyFingerWithTemplate(const std::vector<uint8_t>& templ, const FingerWait& wait);
    bool fingerPresent();
    // Waits for a finger and uploads its image.
    Image captureImage(ImageKind kind = ImageKind::Full);
    Image captureImage(ImageKind kind, const FingerWait& wait);

    // Template store (slots 1 .. capacity).
    int templateCount();
    std::vector<int> enrolledSlots();
    bool isSlotUsed(int slot);
    int firstEmptySlot();
    // A store with none damaged is refused (RES_NO_BROKEN_ID).
    BrokenSlots brokenSlots();
    std::vector<uint8_t> getTemplate(int slot);
    // Refuses (BadInput, before any of it is sent) a template whose size is
    // not the module's. The size is the one of a template this Module has read or
    // stored; on the first put without one, a template is read from the
    // module's store to learn it. Into an empty store there is nothing to
    // learn from, and a wrong size is the module's own refusal (Module, 23).
    void putTemplate(int slot, const std::vector<uint8_t>& templ);
    void deleteTemplate(int slot);
    void deleteAll();

    // Maintenance.
    uint32_t getParam(Param param);
    void setParam(Param param, uint32_t value);
    std::string serialNumber();
    void setSerialNumber(const std::string& sn);  // at most 16 bytes
    ClockTime clock();
    void setClock(const ClockTime& time);  // BadInput unless clockFits(time)
    void enterStandby();
    void calibrateSensor();
    void upgradeFirmware(const std::vector<uint8_t>& image, const ProgressCallback& progress = {});

    // Backups: a folder of NNNN.fpt files and a checked manifest, the same
    // format as quorvane-cli's backup.
    BulkResult backup(const std::string& folder, const ProgressCallback& progress = {});
    // restore puts each file into the slot its manifest names (without one,
    // by position from slot 1). The module's duplication check is off while
    // it stores (a backup may hold a finger twice) and set back to what it
    // was on every way out. A finger held in another slot is not looked for:
    // without replace the module may then hold it twice.
    BulkResult restore(const std::string& folder, const RestoreOptions& options = {},
                       const ProgressCallback& progress = {});
    std::vector<DiffEntry> diff(const std::string& folder);
    // diff with the whole outcome: what is the same, what differs, and the
    // slots the module would not give (skipped; then BulkError, Module,
    // whose result holds the rest).
    BulkResult compare(const std::string& folder);

    // Makes this module hold exactly what source holds, as a replacing
    // restore from a backup of it would, with no folder between. source is
    // only read. progress: the slots read from source, then the slots this
    // module is given. Either module's cancel() stops it.
    BulkResult mirror(Module& source, const ProgressCallback& progress = {});

    class Impl;

private:
    explicit Module(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Library version, "MAJOR.MINOR.PATCH".
QUORVANE_API const char* version();

// Asks every Module of the process to give up its wait on the link at once,
// as for a program that must end. Safe in a signal handler; stays raised.
QUORVANE_API void requestStop() noexcept;
QUORVANE_API bool stopRequested() noexcept;
// Lowers it again (a process that goes on, such as a test run).
QUORVANE_API void clearStopRequest() noexcept;

// Where messages go that no Module takes (a drive scan, a port scan without
// its own callback). Unset, stderr.
QUORVANE_API void setMessageHandler(MessageCallback handler);

}  // namespace quorvane

#include "quorvane/Discovery.h"
#include "quorvane/Limits.h"
