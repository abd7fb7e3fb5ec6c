// The module's operations, each written once: quorvane::Module and the
// dialog's flows (CFlows) both run these sequences on their own link. An
// operation returns the module's result code (0: done) and leaves the
// presentation to its caller: the Module throws, a flow writes its result box.
// Hooks let the caller watch and end the finger waits; a hook that ends an
// operation has reported why (a flow) or throws (the Module).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "module/BackupFolder.h"
#include "module/ModuleData.h"
#include "protocol/Communication.h"

namespace ops {

// A hook ended the operation; it has said why.
constexpr int RESULT_ENDED = -100;
// A finger wait given a time limit reached it.
constexpr int RESULT_TIMED_OUT = -101;

// ---------------------------------------------------------------- the link

// How far opening a link got.
enum class OpenStage {
    Port,      // the port or drive did not open
    Test,      // it opened, but the module failed the connection test
    Envelope,  // the module answered; the key exchange asked for failed
    Done,
};
struct Opened {
    OpenStage stage = OpenStage::Port;
    std::string strEnvelopeError;  // Envelope: why, in the exchange's words (may be empty)
    unsigned long long nTestBytes = 0;  // Test: what came back to the failed test, in bytes
};
// Opens the serial port (nMode COMM_MODE_SERIAL) or finds the drive, tests
// that the module answers and, with bSecure, runs the key exchange. The
// result code of the step that failed, or 0: also for a failed exchange, the
// link then open in plain text, since going on is the caller's decision. A
// link that opened stays open until the caller disconnects it.
int OpenLink(CCommunication& comm, int nMode, const std::string& strPort, int nBaudIndex, uint8_t byDeviceId,
             bool bSecure, Opened* pOpened);
// The module's LED while a finger is awaited (on) or once it is captured (off).
int FingerLed(CCommunication& comm, bool bOn);

// ---------------------------------------------------------------- template store
// Ranges run over slots 1 .. the link's capacity (g_nFpCount).

int TemplateCount(CCommunication& comm, int* pnCount);
// pnOccupied: 1 used, 0 empty (as the module says).
int SlotStatus(CCommunication& comm, int nSlot, int* pnOccupied);
// The slot's state as an enrollment (bMustBeEmpty) or a verification needs
// it: RES_TEMPLATE_EXISTS / RES_TEMPLATE_EMPTY when it is not; *pbWrongState
// tells those apart from the same codes coming from the module.
int RequireSlot(CCommunication& comm, int nSlot, bool bMustBeEmpty, bool* pbWrongState);
int FirstEmptySlot(CCommunication& comm, int* pnSlot);
int BrokenSlots(CCommunication& comm, int* pnCount, int* pnFirst);
// The module's list, cut to what the list can hold.
int EnrolledSlots(CCommunication& comm, std::vector<int>& slots);
int DeleteTemplate(CCommunication& comm, int nSlot);
int DeleteAll(CCommunication& comm);
// Into templ only when the whole template arrived.
int GetTemplate(CCommunication& comm, int nSlot, std::vector<uint8_t>& templ);
// Stores RAM buffer 0 into nSlot; a refused duplicate names the slot that
// holds the finger in *pnDupId.
int Store(CCommunication& comm, int nSlot, int* pnDupId);
// Down to RAM buffer 0, then Store.
int PutTemplate(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, int nLen, int* pnDupId);

// ---------------------------------------------------------------- settings

int GetParam(CCommunication& comm, int nType, uint32_t* pdwValue);
int SetParam(CCommunication& comm, int nType, uint32_t dwValue);
int GetSerialNumber(CCommunication& comm, std::string& strSN);
// Cut to the module's 16 bytes at a character boundary; *pstrSent is what
// was sent, as text.
int SetSerialNumber(CCommunication& comm, const std::string& strSN, std::string* pstrSent = nullptr);

int GetClock(CCommunication& comm, DateTime& dt);
int SetClock(CCommunication& comm, const DateTime& dt);
int EnterStandby(CCommunication& comm);
int CalibrateSensor(CCommunication& comm);
// Progress reaches the link's progress window.
int UpgradeFirmware(CCommunication& comm, const uint8_t* pbyImage, uint32_t nLen);

// ---------------------------------------------------------------- fingers

// Asked before each look at the sensor; true ends the wait with RESULT_ENDED
// (or throws).
using CancelCheck = std::function<bool()>;

// pnPresent: 1 when a finger is on the sensor.
int FingerPresent(CCommunication& comm, int* pnPresent);

// The shortest time between two looks at the sensor. A module that answers
// at once is not asked again sooner; one slower than this is asked as soon
// as it has answered, so a real capture is never held up.
constexpr std::chrono::milliseconds FINGER_POLL_INTERVAL{50};

// Waits for a finger and captures it into the module's image buffer. Ends on
// a link failure, and with bEndOnNotAuthorized on RES_NOT_AUTHORIZED too;
// other refusals mean "no finger yet". A timeout above zero ends the wait
// with RESULT_TIMED_OUT once that long has passed without a finger.
int CaptureFinger(CCommunication& comm, const CancelCheck& cancelled, bool bEndOnNotAuthorized,
                  std::chrono::milliseconds timeout = {});

// The captured finger's image (byType 0 full, 1 quarter, enlarged to twice
// its width and height) into pbyDest: at most nCapacity bytes, and nothing
// unless the whole image arrived. texts::FLOW_IMAGE_TOO_LARGE for an image
// larger than the image buffer or than nCapacity.
int UploadImage(CCommunication& comm, uint8_t byType, uint8_t* pbyDest, int nCapacity, int* pnWidth, int* pnHeight);

// Outcome of a 1:1 or 1:N match.
struct Match {
    int nResult = 0;         // 0: matched
    bool bCompared = false;  // the comparison ran (nResult is its verdict or its failure)
    int nSlot = 0;           // identify: the slot found
    int nLearn = 0;
    int nMs = 0;             // match time
};
// The captured finger against nSlot / against every slot.
Match VerifyFinger(CCommunication& comm, int nSlot);
Match IdentifyFinger(CCommunication& comm);
// A grey image (sent first) against nSlot / every slot.
Match VerifyImage(CCommunication& comm, int nSlot, const uint8_t* pbyPixels, int nWidth, int nHeight);
Match IdentifyImage(CCommunication& comm, const uint8_t* pbyPixels, int nWidth, int nHeight);
// A PC-side template against nSlot / every slot: no finger.
Match VerifyTemplate(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, int nLen);
Match IdentifyTemplate(CCommunication& comm, const uint8_t* pbyTemplate, int nLen);
// A PC-side template against a live finger: the template goes to RAM buffer
// 1 before the wait, the captured finger is then compared with it.
int LoadMatchTemplate(CCommunication& comm, const uint8_t* pbyTemplate, int nLen);
// nResult 0 matched; bCompared once the finger's template was made.
Match MatchCapturedWithLoaded(CCommunication& comm);

// What an enrollment tells its caller while it runs; press counts from 1.
enum class EnrollEvent {
    Captured,    // a press is on the sensor and captured
    TryAgain,    // bad quality, rolled, other side: the same press again (text says which)
    Lift,        // the finger is still down after a press (first look)
    StillDown,   // ... and at every further look
    Next,        // the press is done; text asks for the next (press may exceed presses)
    ExtraPress,  // the merge wants one more press
};
// false ends the enrollment with RESULT_ENDED.
using EnrollHook = std::function<bool(EnrollEvent event, int nPress, const std::string& strText)>;

// Presses merged into RAM buffer 0 (not stored). *pbWaitFailed: the failure
// came from a finger wait (capture or lift), not from the module's processing.
// A timeout above zero bounds each wait on its own: every press and every lift.
int EnrollPresses(CCommunication& comm, int nPresses, const CancelCheck& cancelled, const EnrollHook& hook,
                  bool* pbWaitFailed, std::chrono::milliseconds timeout = {});

struct ImageRef {
    const uint8_t* pbyPixels = nullptr;
    int nWidth = 0;
    int nHeight = 0;
};
// Images merged into RAM buffer 0 (not stored); cancelled is asked after each
// image is sent.
int EnrollImages(CCommunication& comm, const std::vector<ImageRef>& images, const CancelCheck& cancelled);

// ---------------------------------------------------------------- bulk

// The module's refusal as the reason a slot was passed over (its result
// text without trailing blanks).
std::string SlotReason(int nResult);
// The slots a backup visits: the module's list when it gives one (a nearly
// empty store is then quick), else every slot. *pbListed: the list was given.
// Only a link failure fails.
int BackupSlots(CCommunication& comm, std::vector<int>& slots, bool* pbListed);
// A stored template through RAM buffer nRamBuf into templ (sized to hold any
// size the module can announce, so that a template too large for a file of
// ours is read off the line whole); *pnSize its size. *pbEmpty: the module
// said the slot is empty (its word only makes a slot empty).
int ReadSlot(CCommunication& comm, int nSlot, int nRamBuf, std::vector<uint8_t>& templ, int* pnSize,
             bool* pbEmpty = nullptr);
// One slot of a backup, as the backup takes it: only the module's own word
// makes a slot empty; a refused slot or a template too large for a file of
// ours is passed over with its reason; no answer stops the backup.
enum class SlotRead { Empty, Read, Refused, TooLarge, NoAnswer };
SlotRead ReadBackupSlot(CCommunication& comm, int nSlot, std::vector<uint8_t>& templ, int* pnSize, int* pnResult,
                        std::string& strReason);
// One template of a restore into nSlot and, with bVerify, read back. A failed
// store or a read-back without answer returns its code (the restore stops); a
// read-back that was refused or differs is named in strMismatch.
int RestoreTemplate(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, size_t nLen, bool bVerify,
                    std::string& strMismatch);
// Reads a restored slot back from the slot itself (not from the RAM buffer
// it came through); *pbSame when it holds exactly these bytes.
int ReadBack(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, size_t nLen, bool* pbSame);
// The duplication check off for a restore (a backup may well hold the same
// finger twice); *pdwHeld is what to put back. On failure it is put back;
// *pbMaybeOff when that failed too.
int DuplicationCheckOff(CCommunication& comm, uint32_t* pdwHeld, bool* pbMaybeOff = nullptr);
// Puts it back, even while a stop is requested (each wait still bounded).
int DuplicationCheckBack(CCommunication& comm, uint32_t dwHeld);
// A replacing restore's store into nSlot: a used slot is deleted first, then
// the template is read back (strMismatch as RestoreTemplate's).
// *pbLeftEmpty when the slot was deleted and the store then failed.
int RewriteTemplate(CCommunication& comm, int nSlot, bool bUsed, const uint8_t* pbyTemplate, size_t nLen,
                    std::string& strMismatch, bool* pbLeftEmpty);

// The module's store against the files of a backup, read and checked, sorted by slot.
struct Comparison {
    struct Entry {
        int nSlot = 0;
        std::string strPath;  // empty for a slot only on the module
        std::string strWhere; // "module", "folder" or "different"
    };
    std::vector<Entry> differences;
    std::vector<Entry> unknown;  // the module refused the slot: strWhere is its reason
    int nLastRefusal = 0;        // the module's last refusal
    int nSame = 0;
    int nStoppedAt = 0;          // the slot a link failure stopped at
};
// cancelled is asked before each slot. RESULT_ENDED when cancelled; a link
// failure ends it.
int Compare(CCommunication& comm, const std::vector<FolderFile>& files, const CancelCheck& cancelled,
            Comparison& out);

}  // namespace ops
