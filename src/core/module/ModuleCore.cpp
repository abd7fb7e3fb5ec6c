// Module: opening the link, errors, the template store and the module's settings.
#include <cstdlib>
#include <string>
#include <vector>

#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/Texts.h"
#include "module/ParamRange.h"
#include "module/ModuleImpl.h"
#include "module/TransferProgress.h"
#include "module/ModulePlatform.h"
#include "module/Ops.h"
#include "protocol/Envelope.h"
#include "protocol/ResultText.h"
#include "scsi/Scsi.h"
#include "serial/PortList.h"
#include "serial/Serial.h"

#ifndef QUORVANE_VERSION_STRING
// Used only when the build defines no version; backup writes the version into each manifest.
#define QUORVANE_VERSION_STRING "0.0.0"
#endif

namespace quorvane {

// The slot is for errors that point at one, such as the duplicate CheckStored reports; Throw
// leaves it at its default.
Error::Error(ErrorKind kind, int code, const std::string& text, int slot)
    : std::runtime_error(text), m_kind(kind), m_code(code), m_text(text), m_slot(slot)
{
}

Error::Error(ErrorKind kind, int code, const std::string& text, int slot, const std::string& message)
    : std::runtime_error(message.empty() ? text : message), m_kind(kind), m_code(code), m_text(text), m_slot(slot)
{
}

OpenError::OpenError(ErrorKind kind, int code, const std::string& text, OpenStage stage, std::string reason)
    : Error(kind, code, text), m_stage(stage), m_reason(std::move(reason))
{
}

void Throw(ErrorKind kind, int nCode, const std::string& strText) { throw Error(kind, nCode, strText); }
void Throw(ErrorKind kind, int nCode, const std::string& strText, const std::string& strMessage)
{
    throw Error(kind, nCode, strText, 0, strMessage);
}
void ThrowBadInput(const std::string& strText) { Throw(ErrorKind::BadInput, 0, strText); }

const char* version() { return QUORVANE_VERSION_STRING; }

// ---------------------------------------------------------------- Impl

namespace {
// The Impl whose operation runs on this thread, for Check, which has no Impl
// to hand. Set by Begin, so only ever read during an operation of its own.
thread_local Module::Impl* t_pRunning = nullptr;

const char CANCELLED_MESSAGE[] = "the operation was cancelled";

std::string RefusedMessage(int nResult, const std::string& strText)
{
    return "the module refused: " + strText + " (result code " + std::to_string(nResult) + ")";
}

[[noreturn]] void ThrowNotOpen()
{
    Throw(ErrorKind::Link, RES_COMM_FAIL, "The module is not open", "the module is not open");
}
}  // namespace

Module::Impl& Live(const std::unique_ptr<Module::Impl>& impl)
{
    if (!impl) ThrowNotOpen();
    return *impl;
}

std::string Module::Impl::Where() const
{
    if (options.transport == Transport::Serial) return "the module on " + options.port;
    return options.port.empty() ? std::string("the module on the USB drive") : "the module on " + options.port;
}

Module::Impl::Impl(MessageCallback messages)
{
    comm.SetProgressWindow(this);
    comm.SetStopFlag(&bCancel);
    comm.SetMessageBox([this, messages = std::move(messages)](const std::string& strText, const std::string& strCaption) {
        strMessages += strMessages.empty() ? strText : "\n" + strText;
        if (messages) messages(strText, strCaption);
    });
}

Module::Impl::~Impl()
{
    // Otherwise Check on this thread could follow a pointer to a destroyed Impl.
    if (t_pRunning == this) t_pRunning = nullptr;
}

namespace {

ProgressKind KindOf(int nKind)
{
    if (nKind == PROGRESS_KIND_DOWN_IMAGE) return ProgressKind::ImageToModule;
    if (nKind == PROGRESS_KIND_FIRMWARE) return ProgressKind::Firmware;
    return ProgressKind::ImageFromModule;
}

}  // namespace

void Module::Impl::OnProtocolMessage(unsigned nMsg, int nPercent, int nKind)
{
    if (nMsg != WM_PROTOCOL_PROGRESS) return;
    if (progress) progress(comm.m_nProgressDone, comm.m_nProgressTotal);
    if (!observer) return;
    const FlowProgress f = TransferProgress(nKind, comm.m_nProgressDone, comm.m_nProgressTotal, LineBaud());
    Progress p;
    p.kind = KindOf(nKind);
    p.what = f.strWhat;
    p.percent = nPercent;
    p.done = comm.m_nProgressDone;
    p.total = comm.m_nProgressTotal;
    p.wireDone = f.nWireDone;
    p.wireLeft = f.nWireLeft;
    p.baud = f.nBaud;
    observer(p);
}

void Module::Impl::ReportBulk(ProgressKind kind, long long nDone, long long nTotal, long long nDoneBytes,
                              long long nTotalBytes, long long nWireDone, long long nWireLeft)
{
    if (!observer) return;
    Progress p;
    p.kind = kind;
    p.what = kind == ProgressKind::Backup ? "Backing up templates" : "Restoring templates";
    p.percent = nTotal > 0 ? static_cast<int>(nDone * 100 / nTotal) : 0;
    p.done = nDoneBytes;
    p.total = nTotalBytes;
    p.items = nDone;
    p.itemsTotal = nTotal;
    p.wireDone = nWireDone;
    p.wireLeft = nWireLeft;
    p.baud = LineBaud();
    observer(p);
}

void Module::Impl::RequireOpen() const
{
    if (!bOpen) ThrowNotOpen();
}

void Module::Impl::Begin()
{
    RequireOpen();
    if (bDupCheckOwed && ops::DuplicationCheckBack(comm, dwDupCheckOwed) == 0) bDupCheckOwed = false;
    bCancel = false;
    strMessages.clear();
    lastMatch = ops::Match();
    bEnrollWaitFailed = false;
    t_pRunning = this;
}

void Module::Impl::CheckCancel()
{
    if (bCancel || (stopCheck && stopCheck())) {
        bCancel = false;
        Throw(ErrorKind::Cancelled, 0, "Operation canceled", CANCELLED_MESSAGE);
    }
}

bool Module::Impl::CancelledWait()
{
    // Tells a wait broken off by cancel from a link that failed, and uses the request up: a second
    // call returns false. It looks at no result, so callers ask only after RES_COMM_FAIL.
    if (!bCancel) return false;
    bCancel = false;
    // The module may still be sending the answer we stopped waiting for.
    if (comm.m_nMode == COMM_MODE_SERIAL) comm.DrainSerialInput();
    return true;
}

void Module::Impl::CheckSlot(int nSlot) const
{
    if (nSlot < 1 || nSlot > options.capacity)
        Throw(ErrorKind::BadInput, 0, texts::UserIdRangeText(options.capacity),
              "slot " + std::to_string(nSlot) + " is outside 1.." + std::to_string(options.capacity));
}

void Module::Impl::Check(int nResult)
{
    if (nResult == 0) return;
    if (nResult == RES_COMM_FAIL && t_pRunning && t_pRunning->CancelledWait())
        Throw(ErrorKind::Cancelled, 0, "Operation canceled", CANCELLED_MESSAGE);
    if (nResult == RES_COMM_FAIL)
        Throw(ErrorKind::Link, RES_COMM_FAIL, ResultText(nResult),
              t_pRunning ? t_pRunning->Where() + " stopped answering" : std::string());
    Throw(ErrorKind::Module, nResult, ResultText(nResult), RefusedMessage(nResult, ResultText(nResult)));
}

void Module::Impl::RequireSlot(int nSlot, bool bMustBeEmpty)
{
    bool bWrongState = false;
    const int nResult = ops::RequireSlot(comm, nSlot, bMustBeEmpty, &bWrongState);
    const std::string strSlot = "slot " + std::to_string(nSlot);
    if (bWrongState && nResult == RES_TEMPLATE_EXISTS)
        Throw(ErrorKind::Module, nResult, texts::SLOT_USED_TEXT, strSlot + " already holds a template");
    if (bWrongState && nResult == RES_TEMPLATE_EMPTY)
        Throw(ErrorKind::Module, nResult, texts::SLOT_EMPTY_TEXT, strSlot + " holds no template");
    Check(nResult);
}

void Module::Impl::CheckStored(int nResult, int nDupId)
{
    if (nResult == RES_DUPLICATED_ID)
        throw Error(ErrorKind::Module, nResult, "Duplication ID = " + std::to_string(nDupId), nDupId,
                    "the finger is already stored in slot " + std::to_string(nDupId));
    Check(nResult);
}

void Module::Impl::Store(int nSlot)
{
    int nDupId = 0;
    const int nResult = ops::Store(comm, nSlot, &nDupId);
    CheckStored(nResult, nDupId);
}

// ---------------------------------------------------------------- opening

Module::Module(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Module::Module(Module&&) noexcept = default;
// The link held so far is closed before the other is taken over, and the self-test keeps an object
// from closing its own. The source is left without an Impl, which isOpen and close allow for.
Module& Module::operator=(Module&& other) noexcept
{
    if (this != &other) {
        close();
        m_impl = std::move(other.m_impl);
    }
    return *this;
}
Module::~Module() { close(); }

namespace {

constexpr int SMALL_CAPACITY = 500;
constexpr int LARGE_CAPACITY = 3000;

// The module's slots, from its answer about the last slot of the larger
// store: a 500-slot module refuses it as a slot it does not have. 0 when the
// answer says neither.
int ModuleCapacity(CCommunication& comm, int* pnResult)
{
    int nOccupied = 0;
    *pnResult = ops::SlotStatus(comm, LARGE_CAPACITY, &nOccupied);
    if (*pnResult == 0) return LARGE_CAPACITY;
    if (*pnResult == RES_INVALID_TEMPLATE_NO) return SMALL_CAPACITY;
    return 0;
}

}  // namespace

Module Module::open(const OpenOptions& o)
{
    if (o.capacity != 0 && o.capacity != SMALL_CAPACITY && o.capacity != LARGE_CAPACITY)
        ThrowBadInput("The capacity must be 500 or 3000");
    const bool bUsb = o.transport == Transport::Usb;
    const int nBaudIndex = bUsb ? 0 : BaudRateIndex(o.baud);
    if (nBaudIndex < 0) ThrowBadInput("Unsupported baud rate " + std::to_string(o.baud));
    if (!bUsb && o.port.empty()) ThrowBadInput("No port selected");
    if (bUsb && !o.port.empty() && !IsVirtualDriveName(o.port))
        ThrowBadInput("Only a virtual drive can be named: " + o.port);

    auto impl = std::make_unique<Impl>(o.messages);
    impl->options = o;
    // A named drive is this Module's alone; the process's way of finding drives is left as it is.
    if (bUsb) impl->comm.SetVirtualDrive(o.port);
    // The enrolled-ID list is bounded by the capacity in force.
    impl->comm.g_nFpCount = o.capacity ? o.capacity : LARGE_CAPACITY;
    ops::Opened opened;
    const int nResult = ops::OpenLink(impl->comm, bUsb ? COMM_MODE_USB : COMM_MODE_SERIAL, o.port, nBaudIndex,
                                      o.deviceId, o.secure, &opened);
    if (opened.stage == ops::OpenStage::Port) {
        // The link said why, refusals of the drives it tried included.
        throw OpenError(ErrorKind::Link, nResult ? nResult : RES_COMM_FAIL,
                        !impl->strMessages.empty() ? impl->strMessages
                        : bUsb                     ? "Failed to open USB port!\n" + UsbNoModuleText()
                                                   : PortOpenFailureText(o.port, impl->comm.g_serial.GetLastError()),
                        OpenStage::Port);
    }
    // Open from here on: closed again on the way out when something fails.
    impl->bOpen = true;
    Module m(std::move(impl));
    if (opened.stage == ops::OpenStage::Test)
        throw OpenError(nResult == RES_COMM_FAIL ? ErrorKind::Link : ErrorKind::Module, nResult,
                        texts::TEST_FAILED_TEXT, OpenStage::ConnectionTest,
                        texts::TestFailedHintText(nResult, o.port, bUsb ? 0 : o.baud, opened.nTestBytes));
    if (opened.stage == ops::OpenStage::Envelope)
        throw OpenError(ErrorKind::Link, RES_COMM_FAIL, texts::KeyExchangeFailedText(opened.strEnvelopeError, "\n"),
                        OpenStage::KeyExchange, opened.strEnvelopeError);
    m.m_impl->bSecure = o.secure;

    int nProbe = 0;
    const int nHas = ModuleCapacity(m.m_impl->comm, &nProbe);
    if (nProbe == RES_COMM_FAIL)
        throw OpenError(ErrorKind::Link, RES_COMM_FAIL,
                        "The module did not answer when asked for its template slots: " + ResultText(nProbe),
                        OpenStage::ConnectionTest);
    if (nHas && o.capacity > nHas)
        throw OpenError(ErrorKind::Module, RES_INVALID_TEMPLATE_NO,
                        "The module has " + std::to_string(nHas) + " template slots, not " +
                            std::to_string(o.capacity) + " (open it without a capacity to use its own)",
                        OpenStage::Capacity);
    // Asked for none: the module's own; a module that would not say is taken as the larger store.
    const int nCapacity = o.capacity ? o.capacity : nHas ? nHas : LARGE_CAPACITY;
    m.m_impl->options.capacity = nCapacity;
    m.m_impl->comm.g_nFpCount = nCapacity;
    return m;
}

Module Module::open(const std::string& port, uint32_t baud)
{
    OpenOptions o;
    o.port = port;
    o.baud = baud;
    return open(o);
}

Module Module::openUsb(const std::string& drive)
{
    OpenOptions o;
    o.transport = Transport::Usb;
    o.port = drive;
    return open(o);
}

void Module::close()
{
    if (!m_impl || !m_impl->bOpen) return;
    m_impl->comm.SetEnvelopeOn(false);
    m_impl->bSecure = false;
    m_impl->comm.Disconnect();
    m_impl->bOpen = false;
}

bool Module::isOpen() const { return m_impl && m_impl->bOpen; }
bool Module::isSecure() const { return isOpen() && m_impl->bSecure && m_impl->comm.IsEnvelopeOn(); }
// A moved-from Module has no Impl and behaves as a closed one: what it is
// told is dropped, what it is asked is a closed Module's answer.
const OpenOptions& Module::options() const
{
    static const OpenOptions none;
    return m_impl ? m_impl->options : none;
}
void Module::cancel()
{
    if (m_impl) m_impl->bCancel = true;
}
void Module::setStopCheck(std::function<bool()> check)
{
    if (m_impl) m_impl->stopCheck = std::move(check);
}

void Module::setProgressObserver(ProgressObserver observer)
{
    if (m_impl) m_impl->observer = std::move(observer);
}
void Module::setFingerWaitCallback(std::function<void(bool)> callback)
{
    if (m_impl) m_impl->fingerLed = std::move(callback);
}

void Module::setLed(bool on)
{
    // Neither Begin() nor Check(): the LED goes with the operation around it,
    // whose match and pending cancel are not the LED's to take.
    Live(m_impl).RequireOpen();
    const int nResult = ops::FingerLed(m_impl->comm, on);
    if (nResult == RES_COMM_FAIL)
        Throw(ErrorKind::Link, RES_COMM_FAIL, ResultText(nResult), m_impl->Where() + " stopped answering");
    if (nResult) Throw(ErrorKind::Module, nResult, ResultText(nResult), RefusedMessage(nResult, ResultText(nResult)));
}

MatchAttempt Module::lastMatch() const
{
    MatchAttempt a;
    if (!m_impl) return a;
    const ops::Match& m = m_impl->lastMatch;
    a.compared = m.bCompared;
    a.result = m.nResult;
    a.slot = m.nSlot;
    a.learn = m.nLearn;
    a.time = std::chrono::milliseconds(m.nMs);
    return a;
}

bool Module::enrollWaitFailed() const { return m_impl && m_impl->bEnrollWaitFailed; }

void Module::test()
{
    Live(m_impl).Begin();
    Impl::Check(m_impl->comm.TestConnection());
}

// ---------------------------------------------------------------- template store

int Module::templateCount()
{
    Live(m_impl).Begin();
    int nCount = 0;
    Impl::Check(ops::TemplateCount(m_impl->comm, &nCount));
    return nCount;
}

std::vector<int> Module::enrolledSlots()
{
    Live(m_impl).Begin();
    std::vector<int> slots;
    Impl::Check(ops::EnrolledSlots(m_impl->comm, slots));
    return slots;
}

bool Module::isSlotUsed(int slot)
{
    Live(m_impl).Begin();
    m_impl->CheckSlot(slot);
    int nOccupied = 0;
    Impl::Check(ops::SlotStatus(m_impl->comm, slot, &nOccupied));
    return nOccupied != 0;
}

int Module::firstEmptySlot()
{
    Live(m_impl).Begin();
    int nId = 0;
    Impl::Check(ops::FirstEmptySlot(m_impl->comm, &nId));
    return nId;
}

BrokenSlots Module::brokenSlots()
{
    Live(m_impl).Begin();
    BrokenSlots b;
    Impl::Check(ops::BrokenSlots(m_impl->comm, &b.count, &b.first));
    return b;
}

std::vector<uint8_t> Module::getTemplate(int slot)
{
    Live(m_impl).Begin();
    m_impl->CheckSlot(slot);
    std::vector<uint8_t> templ;
    Impl::Check(ops::GetTemplate(m_impl->comm, slot, templ));
    m_impl->nTemplateSize = static_cast<int>(templ.size());
    return templ;
}

void Module::putTemplate(int slot, const std::vector<uint8_t>& templ)
{
    Live(m_impl).Begin();
    m_impl->CheckSlot(slot);
    if (templ.empty()) ThrowBadInput("Template file is empty!");
    if (templ.size() > static_cast<size_t>(TEMPLATE_BUFFER_SIZE))
        ThrowBadInput("Template is too large! (at most " + std::to_string(TEMPLATE_BUFFER_SIZE) + " bytes)");
    if (m_impl->nTemplateSize == 0) m_impl->LearnTemplateSize();
    if (m_impl->nTemplateSize > 0 && static_cast<int>(templ.size()) != m_impl->nTemplateSize)
        ThrowBadInput("Template has " + std::to_string(templ.size()) + " bytes, but the module's templates have " +
                      std::to_string(m_impl->nTemplateSize) + " bytes!");
    int nDupId = 0;
    const int nResult = ops::PutTemplate(m_impl->comm, slot, templ.data(), static_cast<int>(templ.size()), &nDupId);
    Impl::CheckStored(nResult, nDupId);
    // The module took it: its templates have this size.
    m_impl->nTemplateSize = static_cast<int>(templ.size());
}

void Module::Impl::LearnTemplateSize()
{
    std::vector<int> slots;
    const int nList = ops::EnrolledSlots(comm, slots);
    if (nList == RES_COMM_FAIL) Check(nList);
    // A damaged slot teaches nothing; the next may.
    constexpr size_t TRIES = 3;
    for (size_t i = 0; i < slots.size() && i < TRIES; ++i) {
        std::vector<uint8_t> templ;
        const int nResult = ops::GetTemplate(comm, slots[i], templ);
        if (nResult == RES_COMM_FAIL) Check(nResult);
        if (nResult == 0 && !templ.empty()) {
            nTemplateSize = static_cast<int>(templ.size());
            return;
        }
    }
}

void Module::deleteTemplate(int slot)
{
    Live(m_impl).Begin();
    m_impl->CheckSlot(slot);
    Impl::Check(ops::DeleteTemplate(m_impl->comm, slot));
}

void Module::deleteAll()
{
    Live(m_impl).Begin();
    Impl::Check(ops::DeleteAll(m_impl->comm));
}

// ---------------------------------------------------------------- settings and maintenance

namespace {

const ParamRange& RangeOf(Param param)
{
    // Checked because any integer can be cast to Param; a negative one turns into a huge index and
    // is caught too.
    const auto n = static_cast<size_t>(param);
    if (n >= PARAM_TYPE_COUNT) ThrowBadInput("Unknown parameter type " + std::to_string(n));
    return PARAM_RANGES[n];
}

}  // namespace

uint32_t Module::getParam(Param param)
{
    Live(m_impl).Begin();
    RangeOf(param);
    uint32_t dwValue = 0;
    Impl::Check(ops::GetParam(m_impl->comm, static_cast<int>(param), &dwValue));
    return dwValue;
}

void Module::setParam(Param param, uint32_t value)
{
    Live(m_impl).Begin();
    const ParamRange& range = RangeOf(param);
    if (!range.Contains(value)) ThrowBadInput(range.Message());
    Impl::Check(ops::SetParam(m_impl->comm, static_cast<int>(param), value));
    Impl& d = Live(m_impl);
    // The module answers at the new rate from now on: so must our own line.
    if (param != Param::Baudrate || d.options.transport != Transport::Serial) return;
    const int nBaudIndex = static_cast<int>(value) - 1;
    d.strMessages.clear();
    if (d.comm.Connect(COMM_MODE_SERIAL, d.options.port, nBaudIndex, 0, d.options.deviceId)) {
        d.bOpen = false;
        d.bSecure = false;
        d.comm.SetEnvelopeOn(false);
        Throw(ErrorKind::Link, RES_COMM_FAIL,
              "The module now answers at " + std::to_string(BAUD_RATE_TABLE[nBaudIndex]) +
                  " baud, but the port would not reopen at that rate: " + d.strMessages);
    }
    d.options.baud = BAUD_RATE_TABLE[nBaudIndex];
}

std::string Module::serialNumber()
{
    Live(m_impl).Begin();
    std::string strSN;
    Impl::Check(ops::GetSerialNumber(m_impl->comm, strSN));
    return strSN;
}

void Module::setSerialNumber(const std::string& sn)
{
    Live(m_impl).Begin();
    if (!ops::SerialNumberFits(sn)) ThrowBadInput(texts::SnTooLongText());
    Impl::Check(ops::SetSerialNumber(m_impl->comm, sn));
}

ClockTime Module::clock()
{
    Live(m_impl).Begin();
    ops::DateTime dt;
    Impl::Check(ops::GetClock(m_impl->comm, dt));
    ClockTime t;
    t.year = dt.nYear;
    t.month = dt.nMonth;
    t.day = dt.nDay;
    t.hour = dt.nHour;
    t.minute = dt.nMinute;
    t.second = dt.nSecond;
    return t;
}

void Module::setClock(const ClockTime& t)
{
    Live(m_impl).Begin();
    const ops::DateTime dt{t.year, t.month, t.day, t.hour, t.minute, t.second};
    if (!ops::ClockFits(dt)) ThrowBadInput(texts::CLOCK_INVALID_TEXT);
    Impl::Check(ops::SetClock(m_impl->comm, dt));
}

void Module::enterStandby()
{
    Live(m_impl).Begin();
    Impl::Check(ops::EnterStandby(m_impl->comm));
}

void Module::calibrateSensor()
{
    Live(m_impl).Begin();
    Impl::Check(ops::CalibrateSensor(m_impl->comm));
}

void Module::upgradeFirmware(const std::vector<uint8_t>& image, const ProgressCallback& progress)
{
    Live(m_impl).Begin();
    if (image.empty()) ThrowBadInput("The firmware image is empty");
    if (image.size() > static_cast<size_t>(texts::FIRMWARE_MAX_BYTES))
        ThrowBadInput(std::string("Firmware file is too large! (a firmware file holds at most ") +
                      texts::FIRMWARE_MAX_TEXT + ")");
    m_impl->progress = progress;
    const int nResult = ops::UpgradeFirmware(m_impl->comm, image.data(), static_cast<uint32_t>(image.size()));
    m_impl->progress = nullptr;
    Impl::Check(nResult);
}

}  // namespace quorvane
