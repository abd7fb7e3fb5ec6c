// The finger on the sensor: placed and lifted by the control channel or, in
// auto mode, as the host asks; captured into an image.
#include "SimModuleState.h"
#include "protocol/Protocol.h"

void CSimModule::Impl::UpdateFinger(SimTime now)
{
    if (tLiftAt && now >= *tLiftAt) {
        nOn = 0;
        tLifted = *tLiftAt;
        tLiftAt.reset();
    }
    if (tPlaceAt && now >= *tPlaceAt) {
        if (!nOn) Place(nAutoFinger, true);
        tPlaceAt.reset();
    }
}

void CSimModule::Impl::Lift(SimTime now)
{
    nOn = 0;
    bCaptured = false;
    tLifted = now;
    tLiftAt.reset();
    tPlaceAt.reset();
}

void CSimModule::Impl::Place(int nFinger, bool bAutomatic)
{
    nOn = nFinger;
    bAutoPlaced = bAutomatic;
    bCaptured = false;
    tLiftAt.reset();
    tPlaceAt.reset();
}

namespace {

GreyImage Reframe(const GreyImage& press, int nWidth, int nHeight)
{
    GreyImage out;
    out.nWidth = nWidth;
    out.nHeight = nHeight;
    out.pixels.assign(static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight), 232);
    const int dx = (nWidth - press.nWidth) / 2, dy = (nHeight - press.nHeight) / 2;
    for (int y = std::max(0, dy); y < std::min(nHeight, dy + press.nHeight); ++y)
        for (int x = std::max(0, dx); x < std::min(nWidth, dx + press.nWidth); ++x)
            out.pixels[static_cast<size_t>(y) * nWidth + x] =
                press.pixels[static_cast<size_t>(y - dy) * press.nWidth + (x - dx)];
    return out;
}

}  // namespace

int CSimModule::Impl::CaptureCommand()
{
    const SimTime now = clock->Now();
    UpdateFinger(now);
    const auto placeDelay = std::chrono::milliseconds(opt.nPlaceDelayMs);
    if (bAuto && nOn && bAutoPlaced && bCaptured) {
        // Asked again without waiting for the finger to go: the operator lifts
        // it and presses anew, as a person at the sensor would.
        Lift(now);
        tPlaceAt = now + placeDelay;
        return RES_FINGER_NOT_DETECTED;
    }
    if (!nOn) {
        if (bAuto && !tPlaceAt) tPlaceAt = now + placeDelay;
        return RES_FINGER_NOT_DETECTED;
    }
    image = fingers.Press(nOn, rng());
    if (faults.nImageWidth > 0) image = Reframe(image, faults.nImageWidth, faults.nImageHeight);
    bCaptured = true;
    if (bAuto && bAutoPlaced && !tLiftAt) tLiftAt = now + std::chrono::milliseconds(opt.nLiftDelayMs);
    return RES_SUCCESS;
}
