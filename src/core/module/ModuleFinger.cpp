// Module: enrollment, verification, identification and images.
//
// The sequences are the dialog's enroll and match flows (FlowsEnroll.cpp,
// FlowsMatch.cpp) without their result box; keep the two in step.
#include <algorithm>
#include <chrono>
#include <string>

#include "flows/Flows.h"
#include "module/ModuleImpl.h"

namespace quorvane {

namespace {

constexpr int MAX_PRESSES = 10;
// RAM buffer of the extra press a merge may ask for.
constexpr int EXTRA_PRESS_BUFFER = 10;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void CheckImage(const Image& image, int nCapacity)
{
    if (image.width <= 0 || image.height <= 0 ||
        static_cast<long long>(image.width) * image.height != static_cast<long long>(image.pixels.size()))
        ThrowBadInput("The image's pixels do not match its width and height");
    if (static_cast<long long>(image.width) * image.height > nCapacity)
        ThrowBadInput("The image has " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                      " pixels; at most " + std::to_string(nCapacity) + " fit.");
}

}  // namespace

void Module::Impl::CaptureFinger(bool bEndOnNotAuthorized)
{
    for (;;) {
        CheckCancel();
        const int nResult = comm.GetImage();
        if (nResult == 0) return;
        if (nResult == RES_COMM_FAIL || (bEndOnNotAuthorized && nResult == RES_NOT_AUTHORIZED)) Check(nResult);
    }
}

void Module::enroll(int slot, int presses, const EnrollCallback& callback)
{
    Impl& d = *m_impl;
    d.Begin();
    d.CheckSlot(slot);
    if (presses < 1 || presses > MAX_PRESSES)
        ThrowBadInput("Presses must be 1 to " + std::to_string(MAX_PRESSES));
    auto tell = [&](EnrollStep step, int nPress, const std::string& strText) {
        if (callback) callback(step, nPress, presses, strText);
    };

    d.RequireSlot(slot, true);
    tell(EnrollStep::PlaceFinger, 1, "Input your finger");
    int i = 0;
    for (;;) {
        d.CaptureFinger(false);
        int nResult = d.comm.Generate(static_cast<uint16_t>(i));
        if (nResult == RES_BAD_QUALITY || nResult == RES_FINGER_ROLLED || nResult == RES_PRESS_OTHER_SIDE) {
            tell(EnrollStep::TryAgain, std::min(i, presses - 1) + 1,
                 nResult == RES_BAD_QUALITY     ? "Bad Quality. Try Again!"
                 : nResult == RES_FINGER_ROLLED ? "Finger rolled too much"
                                                : "Press other side of finger");
            continue;
        }
        if (nResult == RES_INVALID_BUFFER_ID) {
            // The module holds no more buffers: merge what it has.
            i = presses;
        } else {
            Impl::Check(nResult);
        }

        bool bTold = false;
        for (;;) {
            int nPresent = 0;
            Impl::Check(d.comm.FingerDetect(&nPresent));
            if (nPresent != 1) break;
            if (!bTold) tell(EnrollStep::LiftFinger, std::min(i, presses - 1) + 1, "Release your finger");
            bTold = true;
            d.CheckCancel();
        }

        const std::string strNext = i == EXTRA_PRESS_BUFFER || !(i + 1 < presses)
                                        ? std::string("Input More Finger")
                                        : "Input " + std::to_string(presses - i - 1) + " More Finger";
        ++i;
        if (i < presses) {
            tell(EnrollStep::PlaceFinger, i + 1, strNext);
            continue;
        }
        if (presses != 1) {
            nResult = d.comm.Merge(0, static_cast<uint8_t>(presses));
            if (nResult == RES_TEMPLATE_INFO_LEAK) {
                i = EXTRA_PRESS_BUFFER;
                tell(EnrollStep::ExtraPress, presses, "Input More Finger");
                continue;
            }
            Impl::Check(nResult);
        }
        break;
    }
    d.CheckCancel();
    d.Store(slot);
}

void Module::enrollFromImages(int slot, const std::vector<Image>& images)
{
    Impl& d = *m_impl;
    d.Begin();
    d.CheckSlot(slot);
    if (images.empty() || images.size() > static_cast<size_t>(ENROLL_IMAGE_SLOTS))
        ThrowBadInput("Give 1 to " + std::to_string(ENROLL_IMAGE_SLOTS) + " images");
    for (const Image& image : images) CheckImage(image, IMAGE_BUFFER_SIZE);
    d.RequireSlot(slot, true);
    for (size_t i = 0; i < images.size(); ++i) {
        const Image& image = images[i];
        Impl::Check(d.comm.DownImage(image.pixels.data(), image.width, image.height));
        d.CheckCancel();
        Impl::Check(d.comm.Generate(static_cast<uint16_t>(i)));
    }
    if (images.size() != 1) Impl::Check(d.comm.Merge(0, static_cast<uint8_t>(images.size())));
    d.Store(slot);
}

namespace {

// A verify's answer: a finger that does not match is an outcome.
MatchResult VerifyOutcome(int nResult, int nSlot, int nLearn, Clock::time_point start)
{
    MatchResult r;
    r.time = Since(start);
    r.slot = nSlot;
    if (nResult == RES_VERIFY_NG) return r;
    Module::Impl::Check(nResult);
    r.matched = true;
    r.learn = nLearn;
    return r;
}

MatchResult SearchAll(Module::Impl& d, Clock::time_point start)
{
    int nId = 0, nLearn = 0;
    const int nResult = d.comm.Search(0, 1, static_cast<uint16_t>(d.options.capacity), &nId, &nLearn);
    MatchResult r;
    r.time = Since(start);
    if (nResult == RES_IDENTIFY_NG) return r;
    Module::Impl::Check(nResult);
    r.matched = true;
    r.slot = nId;
    r.learn = nLearn;
    return r;
}

}  // namespace

MatchResult Module::verify(int slot)
{
    Impl& d = *m_impl;
    d.Begin();
    d.CheckSlot(slot);
    d.RequireSlot(slot, false);
    d.CaptureFinger(false);
    const auto start = Clock::now();
    Impl::Check(d.comm.Generate(0));
    int nLearn = 0;
    const int nResult = d.comm.Verify(static_cast<uint16_t>(slot), 0, &nLearn);
    return VerifyOutcome(nResult, slot, nLearn, start);
}

MatchResult Module::identify()
{
    Impl& d = *m_impl;
    d.Begin();
    d.CaptureFinger(true);
    const auto start = Clock::now();
    Impl::Check(d.comm.Generate(0));
    return SearchAll(d, start);
}

MatchResult Module::verifyImage(int slot, const Image& image)
{
    Impl& d = *m_impl;
    d.Begin();
    d.CheckSlot(slot);
    CheckImage(image, IMAGE_BUFFER_SIZE);
    d.RequireSlot(slot, false);
    Impl::Check(d.comm.DownImage(image.pixels.data(), image.width, image.height));
    const auto start = Clock::now();
    Impl::Check(d.comm.Generate(0));
    int nLearn = 0;
    const int nResult = d.comm.Verify(static_cast<uint16_t>(slot), 0, &nLearn);
    return VerifyOutcome(nResult, slot, nLearn, start);
}

MatchResult Module::identifyImage(const Image& image)
{
    Impl& d = *m_impl;
    d.Begin();
    CheckImage(image, IMAGE_BUFFER_SIZE);
    Impl::Check(d.comm.DownImage(image.pixels.data(), image.width, image.height));
    const auto start = Clock::now();
    Impl::Check(d.comm.Generate(0));
    return SearchAll(d, start);
}

// A PC-side template against a stored slot: no finger involved.
MatchResult Module::verifyTemplate(int slot, const std::vector<uint8_t>& templ)
{
    Impl& d = *m_impl;
    d.Begin();
    d.CheckSlot(slot);
    if (templ.empty() || templ.size() > static_cast<size_t>(TEMPLATE_BUFFER_SIZE)) ThrowBadInput("Invalid template size");
    d.RequireSlot(slot, false);
    const auto start = Clock::now();
    Impl::Check(d.comm.DownTemplate(0, templ.data(), static_cast<int>(templ.size())));
    int nLearn = 0;
    const int nResult = d.comm.Verify(static_cast<uint16_t>(slot), 0, &nLearn);
    return VerifyOutcome(nResult, slot, nLearn, start);
}

MatchResult Module::identifyTemplate(const std::vector<uint8_t>& templ)
{
    Impl& d = *m_impl;
    d.Begin();
    if (templ.empty() || templ.size() > static_cast<size_t>(TEMPLATE_BUFFER_SIZE)) ThrowBadInput("Invalid template size");
    const auto start = Clock::now();
    Impl::Check(d.comm.DownTemplate(0, templ.data(), static_cast<int>(templ.size())));
    return SearchAll(d, start);
}

bool Module::fingerPresent()
{
    m_impl->Begin();
    int nPresent = 0;
    Impl::Check(m_impl->comm.FingerDetect(&nPresent));
    return nPresent != 0;
}

Image Module::captureImage(ImageKind kind)
{
    Impl& d = *m_impl;
    d.Begin();
    d.CaptureFinger(true);
    std::vector<uint8_t> raw(IMAGE_BUFFER_SIZE);
    int w = 0, h = 0;
    d.progress = nullptr;
    Impl::Check(d.comm.UpImage(static_cast<uint8_t>(kind), raw.data(), &w, &h, IMAGE_BUFFER_SIZE));
    Image image;
    if (kind == ImageKind::Quarter) {
        // Shown at the full image's size, as the dialog does.
        image.pixels.resize(static_cast<size_t>(4) * static_cast<size_t>(w) * static_cast<size_t>(h));
        if (!CFlows::EnlargeQuarterImage(raw.data(), w, h, image.pixels.data(), static_cast<int>(image.pixels.size())))
            Throw(ErrorKind::Link, RES_COMM_FAIL, "Result : Fail\r\nImage is too large");
        w *= 2;
        h *= 2;
    } else {
        image.pixels.assign(raw.begin(), raw.begin() + static_cast<long>(w) * h);
    }
    image.width = w;
    image.height = h;
    return image;
}

}  // namespace quorvane
