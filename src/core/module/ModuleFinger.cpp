// Module: enrollment, verification, identification and images, on the
// operations the dialog's flows run too.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/Texts.h"
#include "module/ModuleImpl.h"
#include "module/Ops.h"

namespace quorvane {

// Shared between a token and the calls it is bound to. The mutex guards both fields, and nothing
// sets bCancelled back to false, so a cancelled token ends every later call it is given to.
struct CancelToken::State {
    std::mutex mutex;
    bool bCancelled = false;
    // The cancel flags of the Modules whose calls hold the token now.
    std::vector<std::atomic<bool>*> bound;
};

namespace {

constexpr int MAX_PRESSES = 10;

void CheckImage(const Image& image, int nCapacity)
{
    // The product is taken in 64 bits, so large sizes cannot wrap around to match the pixel count.
    // A 100 x 50 image must bring exactly 5000 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        static_cast<long long>(image.width) * image.height != static_cast<long long>(image.pixels.size()))
        ThrowBadInput("The image's pixels do not match its width and height");
    if (static_cast<long long>(image.width) * image.height > nCapacity)
        ThrowBadInput("The image has " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                      " pixels; at most " + std::to_string(nCapacity) + " fit.");
}

// A match's answer: a finger that does not match is an outcome.
MatchResult Outcome(const ops::Match& m, int nNoMatch)
{
    // Without a comparison the code belongs to an earlier step, such as a failed Generate, so it
    // goes to Check before it can be read as a plain no-match.
    if (!m.bCompared) Module::Impl::Check(m.nResult);
    MatchResult r;
    r.time = std::chrono::milliseconds(m.nMs);
    r.slot = m.nSlot;
    // Returns with matched still false. A failed verify keeps the slot it was compared with.
    if (m.nResult == nNoMatch) {
        // Identify names no slot when nothing matched.
        if (nNoMatch == RES_IDENTIFY_NG) r.slot = 0;
        return r;
    }
    // Codes other than the no-match one are judged here, before matched is set.
    Module::Impl::Check(m.nResult);
    r.matched = true;
    r.learn = m.nLearn;
    return r;
}

// The two wrappers differ only in which code means "no match"; with the wrong one an ordinary
// mismatch would reach Check as an error.
MatchResult VerifyOutcome(const ops::Match& m) { return Outcome(m, RES_VERIFY_NG); }
MatchResult SearchOutcome(const ops::Match& m) { return Outcome(m, RES_IDENTIFY_NG); }

// "0.3 s", whatever the process's locale says of decimal points.
std::string Seconds(std::chrono::milliseconds t)
{
    // Rounds to the nearest tenth using integers: 250 ms gives (250 + 50) / 100 = 3, shown as "0.3
    // s", and 1249 ms gives 12, shown as "1.2 s".
    const long long nTenths = (t.count() + 50) / 100;
    return std::to_string(nTenths / 10) + "." + std::to_string(nTenths % 10) + " s";
}

// A wait past its time limit; as a cancel, nothing more is sent or told.
void CheckTimedOut(int nResult, std::chrono::milliseconds timeout, bool bLift)
{
    // Other results pass through untouched; the callers hand them to Check next.
    if (nResult != ops::RESULT_TIMED_OUT) return;
    Throw(ErrorKind::Timeout, 0,
          (bLift ? "Timed out: the finger was not lifted within " : "Timed out: no finger within ") +
              Seconds(timeout));
}

// A token given to the call: its cancel() reaches this Module while the call
// runs, and a cancel() that came before the call ends it at once.
class TokenBinding {
public:
    TokenBinding(Module::Impl& d, const CancelToken& token) : m_state(token.state())
    {
        // A token without state binds nothing: m_pFlag stays null and the destructor has nothing
        // to undo.
        if (!m_state) return;
        // The lock covers both the test and the push, so a cancel() from another thread either is
        // seen here or finds the flag in the list. Without it a cancel could slip in between and
        // be lost.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Throws before anything is added to the list. The destructor does not run for an object
        // whose constructor threw, so no entry may be left behind by then.
        if (m_state->bCancelled) Throw(ErrorKind::Cancelled, 0, "Operation canceled");
        m_pFlag = &d.bCancel;
        m_state->bound.push_back(m_pFlag);
    }
    ~TokenBinding()
    {
        if (!m_pFlag) return;
        // Taken so that the entry cannot be removed while cancel() walks the list; once it is
        // gone, cancel() no longer touches this Module's flag.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto& v = m_state->bound;
        // The find succeeds because a set m_pFlag means the constructor pushed it. Only one entry
        // is removed, so bindings of other Modules to the same token stay.
        v.erase(std::find(v.begin(), v.end(), m_pFlag));
    }
    TokenBinding(const TokenBinding&) = delete;
    TokenBinding& operator=(const TokenBinding&) = delete;

private:
    // Shared ownership keeps the state alive until the call ends, even if the caller's token goes
    // first.
    std::shared_ptr<CancelToken::State> m_state;
    std::atomic<bool>* m_pFlag = nullptr;
};

}  // namespace

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

// Only raises flags and does not wait: a running call notices at its next CheckCancel. Setting
// bCancelled too makes the request hold for calls that have not yet bound the token.
void CancelToken::cancel() const noexcept
{
    if (!m_state) return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->bCancelled = true;
    for (std::atomic<bool>* p : m_state->bound) *p = true;
}

// Tells that a cancel was asked for, not that the calls have already ended.
bool CancelToken::cancelled() const noexcept
{
    if (!m_state) return false;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->bCancelled;
}

void Module::Impl::CaptureFinger(bool bEndOnNotAuthorized, std::chrono::milliseconds timeout)
{
    if (fingerLed) fingerLed(true);
    // The poll always returns false, so a cancel can end this wait only through CheckCancel
    // itself.
    const int nResult = ops::CaptureFinger(
        comm,
        [this] {
            CheckCancel();
            return false;
        },
        bEndOnNotAuthorized, timeout);
    // Must come before the general Check, so that a timeout is reported as ErrorKind::Timeout with
    // its time limit in the text.
    CheckTimedOut(nResult, timeout, false);
    Check(nResult);
    if (fingerLed) fingerLed(false);
}

void Module::enroll(int slot, int presses, const EnrollCallback& callback)
{
    enroll(slot, presses, callback, FingerWait());
}

// The arguments and the slot are checked before the user is asked for a finger. EnrollPresses then
// runs the presses and reports events, which the handler turns into callback steps, and Store
// comes last, once all presses have succeeded.
void Module::enroll(int slot, int presses, const EnrollCallback& callback, const FingerWait& wait)
{
    Impl& d = Live(m_impl);
    d.Begin();
    const TokenBinding bound(d, wait.cancel);
    d.CheckSlot(slot);
    if (presses < 1 || presses > MAX_PRESSES)
        ThrowBadInput("Presses must be 1 to " + std::to_string(MAX_PRESSES));
    // The callback may be empty. Each call also passes the total, so a caller can show "press 2 of
    // 3".
    auto tell = [&](EnrollStep step, int nPress, const std::string& strText) {
        if (callback) callback(step, nPress, presses, strText);
    };

    d.RequireSlot(slot, true);
    // The prompt for the first press goes out here, before EnrollPresses starts to wait.
    tell(EnrollStep::PlaceFinger, 1, "Input your finger");
    bool bWaitFailed = false;
    bool bLifting = false;
    const int nResult = ops::EnrollPresses(
        d.comm, presses,
        [&d] {
            d.CheckCancel();
            return false;
        },
        [&](ops::EnrollEvent event, int nPress, const std::string& strText) {
            // Remembers the kind of wait the latest event leads into, for the timeout text below:
            // after Lift it is "not lifted", while after TryAgain or Next it is "no finger".
            bLifting = event == ops::EnrollEvent::Captured || event == ops::EnrollEvent::Lift ||
                       event == ops::EnrollEvent::StillDown;
            switch (event) {
            case ops::EnrollEvent::Captured: break;
            case ops::EnrollEvent::TryAgain: tell(EnrollStep::TryAgain, nPress, strText); break;
            case ops::EnrollEvent::Lift:
                tell(EnrollStep::LiftFinger, nPress, strText);
                // Checked after the callback, so a cancel made from inside it takes effect here.
                d.CheckCancel();
                break;
            case ops::EnrollEvent::StillDown: d.CheckCancel(); break;
            case ops::EnrollEvent::Next:
                // A Next numbered past the total is not passed on: with 3 presses, number 4 would
                // ask for a finger that is not needed.
                if (nPress <= presses) tell(EnrollStep::PlaceFinger, nPress, strText);
                break;
            case ops::EnrollEvent::ExtraPress: tell(EnrollStep::ExtraPress, nPress, strText); break;
            }
            // The handler never stops the flow by its return value.
            return true;
        },
        &bWaitFailed, wait.timeout);
    // Kept before the checks below, since they may leave by an exception.
    d.bEnrollWaitFailed = bWaitFailed;
    // Which wait ran out: a press is captured before it is lifted.
    CheckTimedOut(nResult, wait.timeout, bLifting);
    Impl::Check(nResult);
    // The last look at the cancel flag before the slot is written; a cancel that came during the
    // final press still keeps Store from being called.
    d.CheckCancel();
    d.Store(slot);
}

void Module::enrollFromImages(int slot, const std::vector<Image>& images)
{
    Impl& d = Live(m_impl);
    d.Begin();
    d.CheckSlot(slot);
    if (images.empty() || images.size() > static_cast<size_t>(ENROLL_IMAGE_SLOTS))
        ThrowBadInput("Give 1 to " + std::to_string(ENROLL_IMAGE_SLOTS) + " images");
    // All images are checked before the first is sent, so a bad third image does not leave an
    // enrollment half done.
    for (const Image& image : images) CheckImage(image, IMAGE_BUFFER_SIZE);
    d.RequireSlot(slot, true);
    // The refs only point into the caller's pixels, which must stay unchanged until EnrollImages
    // returns.
    std::vector<ops::ImageRef> refs;
    for (const Image& image : images) refs.push_back({image.pixels.data(), image.width, image.height});
    Impl::Check(ops::EnrollImages(d.comm, refs, [&d] {
        d.CheckCancel();
        return false;
    }));
    d.Store(slot);
}

MatchResult Module::verify(int slot) { return verify(slot, FingerWait()); }

MatchResult Module::verify(int slot, const FingerWait& wait)
{
    Impl& d = Live(m_impl);
    d.Begin();
    const TokenBinding bound(d, wait.cancel);
    d.CheckSlot(slot);
    // Comes before the capture, so nobody is asked for a finger for a slot that fails the check.
    d.RequireSlot(slot, false);
    d.CaptureFinger(false, wait.timeout);
    // The raw match is stored in lastMatch first, so it is there even when VerifyOutcome throws.
    // The other matching calls do the same.
    return VerifyOutcome(d.lastMatch = ops::VerifyFinger(d.comm, slot));
}

MatchResult Module::identify() { return identify(FingerWait()); }

MatchResult Module::identify(const FingerWait& wait)
{
    Impl& d = Live(m_impl);
    d.Begin();
    const TokenBinding bound(d, wait.cancel);
    // Identification passes true for bEndOnNotAuthorized, where verify passes false.
    d.CaptureFinger(true, wait.timeout);
    return SearchOutcome(d.lastMatch = ops::IdentifyFinger(d.comm));
}

// The module's Search over part of the store; timed as identify() is, from
// the template's making to the module's answer.
MatchResult Module::identify(int first, int last) { return identify(first, last, FingerWait()); }

MatchResult Module::identify(int first, int last, const FingerWait& wait)
{
    Impl& d = Live(m_impl);
    d.Begin();
    const TokenBinding bound(d, wait.cancel);
    d.CheckSlot(first);
    d.CheckSlot(last);
    // Equal ends are allowed and search a single slot; 5 to 3 is refused before a finger is asked
    // for.
    if (first > last)
        Throw(ErrorKind::BadInput, 0, texts::UserIdRangeText(d.options.capacity),
              "the first slot " + std::to_string(first) + " is after the last " + std::to_string(last));
    d.CaptureFinger(true, wait.timeout);
    // Started after the capture, so the time the user took to place the finger is not counted.
    const auto start = std::chrono::steady_clock::now();
    ops::Match m;
    m.nResult = d.comm.Generate(0);
    if (m.nResult == 0) {
        // Set only once Generate has succeeded, so that SearchOutcome treats a Generate failure as
        // an error and not as an unknown finger.
        m.bCompared = true;
        m.nResult = d.comm.Search(0, static_cast<uint16_t>(first), static_cast<uint16_t>(last), &m.nSlot, &m.nLearn);
    }
    // Taken on failure too, so lastMatch carries a time either way; the steady clock keeps changes
    // to the system time out of it.
    m.nMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return SearchOutcome(d.lastMatch = m);
}

MatchResult Module::verifyImage(int slot, const Image& image)
{
    Impl& d = Live(m_impl);
    d.Begin();
    d.CheckSlot(slot);
    CheckImage(image, IMAGE_BUFFER_SIZE);
    d.RequireSlot(slot, false);
    return VerifyOutcome(d.lastMatch = ops::VerifyImage(d.comm, slot, image.pixels.data(), image.width, image.height));
}

MatchResult Module::identifyImage(const Image& image)
{
    Impl& d = Live(m_impl);
    d.Begin();
    CheckImage(image, IMAGE_BUFFER_SIZE);
    return SearchOutcome(d.lastMatch = ops::IdentifyImage(d.comm, image.pixels.data(), image.width, image.height));
}

// A PC-side template against a stored slot: no finger involved.
MatchResult Module::verifyTemplate(int slot, const std::vector<uint8_t>& templ)
{
    Impl& d = Live(m_impl);
    d.Begin();
    d.CheckSlot(slot);
    // An empty template is refused along with one too long for the buffer, before anything is sent
    // for the match.
    if (templ.empty() || templ.size() > static_cast<size_t>(TEMPLATE_BUFFER_SIZE)) ThrowBadInput("Invalid template size");
    d.RequireSlot(slot, false);
    return VerifyOutcome(d.lastMatch = ops::VerifyTemplate(d.comm, slot, templ.data(), static_cast<int>(templ.size())));
}

MatchResult Module::identifyTemplate(const std::vector<uint8_t>& templ)
{
    Impl& d = Live(m_impl);
    d.Begin();
    if (templ.empty() || templ.size() > static_cast<size_t>(TEMPLATE_BUFFER_SIZE)) ThrowBadInput("Invalid template size");
    return SearchOutcome(d.lastMatch = ops::IdentifyTemplate(d.comm, templ.data(), static_cast<int>(templ.size())));
}

MatchResult Module::verifyFingerWithTemplate(const std::vector<uint8_t>& templ)
{
    return verifyFingerWithTemplate(templ, FingerWait());
}

MatchResult Module::verifyFingerWithTemplate(const std::vector<uint8_t>& templ, const FingerWait& wait)
{
    Impl& d = Live(m_impl);
    d.Begin();
    const TokenBinding bound(d, wait.cancel);
    if (templ.empty() || templ.size() > static_cast<size_t>(TEMPLATE_BUFFER_SIZE)) ThrowBadInput("Invalid template size");
    // The template is loaded before the finger is captured, so a template that fails to load ends
    // the call without asking for a finger. The match below compares the capture with this loaded
    // template.
    Impl::Check(ops::LoadMatchTemplate(d.comm, templ.data(), static_cast<int>(templ.size())));
    d.CaptureFinger(false, wait.timeout);
    d.lastMatch = ops::MatchCapturedWithLoaded(d.comm);
    MatchResult r = VerifyOutcome(d.lastMatch);
    // No stored slot took part, so the number that VerifyOutcome copied from the match is cleared.
    r.slot = 0;
    return r;
}

bool Module::fingerPresent()
{
    Live(m_impl).Begin();
    int nPresent = 0;
    Impl::Check(ops::FingerPresent(m_impl->comm, &nPresent));
    // Any nonzero answer counts as a finger; a failed query goes to Check and is not taken for "no
    // finger".
    return nPresent != 0;
}

Image Module::captureImage(ImageKind kind) { return captureImage(kind, FingerWait()); }

Image Module::captureImage(ImageKind kind, const FingerWait& wait)
{
    Impl& d = Live(m_impl);
    d.Begin();
    const TokenBinding bound(d, wait.cancel);
    d.CaptureFinger(true, wait.timeout);
    // A quarter image comes back enlarged, as the dialog shows it.
    const int nCapacity = kind == ImageKind::Quarter ? 4 * IMAGE_BUFFER_SIZE : IMAGE_BUFFER_SIZE;
    Image image;
    // The real size is known only after the upload, so the buffer starts at the largest size and
    // is cut down at the end.
    image.pixels.resize(static_cast<size_t>(nCapacity));
    d.progress = nullptr;
    const int nResult = ops::UploadImage(d.comm, static_cast<uint8_t>(kind), image.pixels.data(), nCapacity,
                                         &image.width, &image.height);
    // Picked out before Check so that an image too large for the buffer is reported as a link
    // error with the flow's own text.
    if (nResult == texts::FLOW_IMAGE_TOO_LARGE) Throw(ErrorKind::Link, RES_COMM_FAIL, texts::FlowResultText(nResult));
    Impl::Check(nResult);
    // Leaves exactly width x height bytes, the match that CheckImage demands when an image is
    // handed back to enrollFromImages or verifyImage.
    image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    return image;
}

}  // namespace quorvane
