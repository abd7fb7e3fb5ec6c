// Fingers: capture, enrollment, verification and identification.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/Texts.h"
#include "module/Ops.h"
#include "protocol/Packet.h"

namespace ops {

namespace {

// RAM buffer of the extra press a merge may ask for.
constexpr int EXTRA_PRESS_BUFFER = 10;

using Clock = std::chrono::steady_clock;

int MsSince(Clock::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

Match Verdict(CCommunication& comm, int nSlot, Clock::time_point start)
{
    Match m;
    m.bCompared = true;
    m.nSlot = nSlot;
    m.nResult = comm.Verify(static_cast<uint16_t>(nSlot), 0, &m.nLearn);
    m.nMs = MsSince(start);
    return m;
}

Match Search(CCommunication& comm, Clock::time_point start)
{
    Match m;
    m.bCompared = true;
    m.nResult = comm.Search(0, 1, static_cast<uint16_t>(comm.g_nFpCount), &m.nSlot, &m.nLearn);
    m.nMs = MsSince(start);
    return m;
}

// The link refuses an announced image that would overrun the buffer with the
// same code as a broken line; the answer that announced it is still in the
// packet buffer and tells the two apart.
bool AnnouncedImageTooLarge(const CLink& link)
{
    const uint8_t* pbyPacket = link.g_abPacket;
    if (!CheckPacket(pbyPacket, RESPONSE_PACKET_SIZE, PREFIX_RESPONSE, CMD_UP_IMAGE)) return false;
    if (GetU16(pbyPacket + 8) != RES_SUCCESS) return false;
    return static_cast<long long>(GetU16(pbyPacket + 10)) * GetU16(pbyPacket + 12) > IMAGE_BUFFER_SIZE;
}

Match Failed(int nResult)
{
    Match m;
    m.nResult = nResult;
    return m;
}

}  // namespace

int FingerPresent(CCommunication& comm, int* pnPresent) { return comm.FingerDetect(pnPresent); }

namespace {

// The looks at the sensor of one finger wait: no closer together than the
// poll interval, none past the deadline.
class Poll {
public:
    explicit Poll(std::chrono::milliseconds timeout) : m_deadline(Clock::time_point::max())
    {
        // Compared in milliseconds: a limit past the clock's end would overflow it into the past.
        const auto now = Clock::now();
        if (timeout.count() > 0 &&
            timeout < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
            m_deadline = now + timeout;
    }

    // Before each look: 0 to look now, else RESULT_ENDED or RESULT_TIMED_OUT.
    // The pause is spent in short steps that keep asking cancelled, so a stop
    // (and a dialog's pump) is seen at once.
    int Next(const CancelCheck& cancelled)
    {
        const auto due = m_bFirst ? Clock::now() : m_last + FINGER_POLL_INTERVAL;
        m_bFirst = false;
        for (;;) {
            if (cancelled && cancelled()) return RESULT_ENDED;
            const auto now = Clock::now();
            if (now >= m_deadline) return RESULT_TIMED_OUT;
            if (now >= due) break;
            const auto step = std::min({due - now, m_deadline - now,
                                        Clock::duration(std::chrono::milliseconds(10))});
            std::this_thread::sleep_for(step);
        }
        m_last = Clock::now();
        return 0;
    }

private:
    Clock::time_point m_deadline;
    Clock::time_point m_last{};
    bool m_bFirst = true;
};

}  // namespace

int CaptureFinger(CCommunication& comm, const CancelCheck& cancelled, bool bEndOnNotAuthorized,
                  std::chrono::milliseconds timeout)
{
    Poll poll(timeout);
    for (;;) {
        if (const int nEnd = poll.Next(cancelled)) return nEnd;
        const int nResult = comm.GetImage();
        if (nResult == 0) return 0;
        if (nResult == RES_COMM_FAIL || (bEndOnNotAuthorized && nResult == RES_NOT_AUTHORIZED)) return nResult;
    }
}

int UploadImage(CCommunication& comm, uint8_t byType, uint8_t* pbyDest, int nCapacity, int* pnWidth, int* pnHeight)
{
    // Into a buffer of its own: a failed or refused transfer leaves the
    // caller's image whole.
    std::vector<uint8_t> scratch(IMAGE_BUFFER_SIZE);
    int w = 0, h = 0;
    const int nResult = comm.UpImage(byType, scratch.data(), &w, &h, IMAGE_BUFFER_SIZE);
    if (nResult == RES_COMM_FAIL && AnnouncedImageTooLarge(comm)) return texts::FLOW_IMAGE_TOO_LARGE;
    if (nResult) return nResult;
    if (byType == 1) {
        if (!ops::EnlargeQuarterImage(scratch.data(), w, h, pbyDest, nCapacity)) return texts::FLOW_IMAGE_TOO_LARGE;
        w *= 2;
        h *= 2;
    } else {
        if (static_cast<long long>(w) * h > nCapacity) return texts::FLOW_IMAGE_TOO_LARGE;
        std::memcpy(pbyDest, scratch.data(), static_cast<size_t>(w) * static_cast<size_t>(h));
    }
    *pnWidth = w;
    *pnHeight = h;
    return 0;
}

Match VerifyFinger(CCommunication& comm, int nSlot)
{
    const auto start = Clock::now();
    const int nResult = comm.Generate(0);
    if (nResult) return Failed(nResult);
    return Verdict(comm, nSlot, start);
}

Match IdentifyFinger(CCommunication& comm)
{
    const auto start = Clock::now();
    const int nResult = comm.Generate(0);
    if (nResult) return Failed(nResult);
    return Search(comm, start);
}

Match VerifyImage(CCommunication& comm, int nSlot, const uint8_t* pbyPixels, int nWidth, int nHeight)
{
    const int nResult = comm.DownImage(pbyPixels, nWidth, nHeight);
    if (nResult) return Failed(nResult);
    return VerifyFinger(comm, nSlot);
}

Match IdentifyImage(CCommunication& comm, const uint8_t* pbyPixels, int nWidth, int nHeight)
{
    const int nResult = comm.DownImage(pbyPixels, nWidth, nHeight);
    if (nResult) return Failed(nResult);
    return IdentifyFinger(comm);
}

Match VerifyTemplate(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, int nLen)
{
    const auto start = Clock::now();
    const int nResult = comm.DownTemplate(0, pbyTemplate, nLen);
    if (nResult) return Failed(nResult);
    return Verdict(comm, nSlot, start);
}

Match IdentifyTemplate(CCommunication& comm, const uint8_t* pbyTemplate, int nLen)
{
    const auto start = Clock::now();
    const int nResult = comm.DownTemplate(0, pbyTemplate, nLen);
    if (nResult) return Failed(nResult);
    return Search(comm, start);
}

int LoadMatchTemplate(CCommunication& comm, const uint8_t* pbyTemplate, int nLen)
{
    return comm.DownTemplate(1, pbyTemplate, nLen);
}

Match MatchCapturedWithLoaded(CCommunication& comm)
{
    const auto start = Clock::now();
    const int nResult = comm.Generate(0);
    if (nResult) return Failed(nResult);
    Match m;
    m.bCompared = true;
    int nMatch = 0;
    m.nResult = comm.Match(0, 1, &nMatch);
    m.nMs = MsSince(start);
    return m;
}

int EnrollPresses(CCommunication& comm, int nPresses, const CancelCheck& cancelled, const EnrollHook& hook,
                  bool* pbWaitFailed, std::chrono::milliseconds timeout)
{
    *pbWaitFailed = false;
    auto tell = [&](EnrollEvent event, int nPress, const std::string& strText) {
        return !hook || hook(event, nPress, strText);
    };
    int i = 0;
    for (;;) {
        // One press: wait, capture, make a template into RAM buffer i.
        int nResult = CaptureFinger(comm, cancelled, false, timeout);
        if (nResult) {
            *pbWaitFailed = nResult != RESULT_ENDED && nResult != RESULT_TIMED_OUT;
            return nResult;
        }
        const int nPress = std::min(i, nPresses - 1) + 1;
        if (!tell(EnrollEvent::Captured, nPress, std::string())) return RESULT_ENDED;

        nResult = comm.Generate(static_cast<uint16_t>(i));
        if (nResult == RES_BAD_QUALITY || nResult == RES_FINGER_ROLLED || nResult == RES_PRESS_OTHER_SIDE) {
            if (!tell(EnrollEvent::TryAgain, nPress,
                      nResult == RES_BAD_QUALITY     ? "Bad Quality. Try Again!"
                      : nResult == RES_FINGER_ROLLED ? "Finger rolled too much"
                                                     : "Press other side of finger"))
                return RESULT_ENDED;
            continue;
        }
        if (nResult == RES_INVALID_BUFFER_ID) {
            // The module holds no more buffers: merge what it has.
            i = nPresses;
        } else if (nResult) {
            return nResult;
        }

        Poll lift(timeout);
        for (bool bFirst = true;; bFirst = false) {
            // The hook is the lift wait's own cancel check.
            if (const int nEnd = lift.Next({})) return nEnd;
            int nPresent = 0;
            nResult = comm.FingerDetect(&nPresent);
            if (nResult) {
                *pbWaitFailed = true;
                return nResult;
            }
            if (nPresent != 1) break;
            if (!tell(bFirst ? EnrollEvent::Lift : EnrollEvent::StillDown, std::min(i, nPresses - 1) + 1,
                      "Release your finger"))
                return RESULT_ENDED;
        }

        const std::string strNext = i == EXTRA_PRESS_BUFFER || !(i + 1 < nPresses)
                                        ? std::string("Input More Finger")
                                        : "Input " + std::to_string(nPresses - i - 1) + " More Finger";
        ++i;
        if (!tell(EnrollEvent::Next, i + 1, strNext)) return RESULT_ENDED;
        if (i < nPresses) continue;

        if (nPresses != 1) {
            nResult = comm.Merge(0, static_cast<uint8_t>(nPresses));
            if (nResult == RES_TEMPLATE_INFO_LEAK) {
                i = EXTRA_PRESS_BUFFER;
                if (!tell(EnrollEvent::ExtraPress, nPresses, "Input More Finger")) return RESULT_ENDED;
                continue;
            }
            if (nResult) return nResult;
        }
        return 0;
    }
}

int EnrollImages(CCommunication& comm, const std::vector<ImageRef>& images, const CancelCheck& cancelled)
{
    for (size_t i = 0; i < images.size(); ++i) {
        int nResult = comm.DownImage(images[i].pbyPixels, images[i].nWidth, images[i].nHeight);
        if (nResult) return nResult;
        if (cancelled && cancelled()) return RESULT_ENDED;
        nResult = comm.Generate(static_cast<uint16_t>(i));
        if (nResult) return nResult;
    }
    if (images.size() != 1) return comm.Merge(0, static_cast<uint8_t>(images.size()));
    return 0;
}

}  // namespace ops
