// The data phases: what follows a command as data packets, or as raw blocks
// on the USB drive.
#include <algorithm>
#include <cstring>

#include "SimModuleState.h"
#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

bool CSimModule::Impl::FinishImage()
{
    image.nWidth = xfer.nWidth;
    image.nHeight = xfer.nHeight;
    image.pixels = std::move(xfer.data);
    xfer = Transfer();
    return true;
}

bool CSimModule::Impl::FinishFirmware()
{
    firmware = std::move(xfer.data);
    ++nFirmwareLoads;
    xfer = Transfer();
    return true;
}

void CSimModule::Impl::HandleData(const Packet& pkt, SimReply* pReply)
{
    const uint16_t wCode = GetU16(&pkt[4]);
    const size_t n = GetU16(&pkt[6]);
    const uint8_t* D = &pkt[8];
    auto reply = [&](int nResult) { pReply->packets.push_back(Response(wCode, nResult)); };
    auto refuse = [&](int nResult) {
        xfer = Transfer();
        reply(nResult);
    };
    if (xfer.phase == Phase::None || xfer.wCode != wCode) return refuse(RES_INVALID_PARAMETER);

    switch (xfer.phase) {
    case Phase::ModuleSN:
        if (n != sizeof abSerial) return refuse(RES_INVALID_PARAMETER);
        std::memcpy(abSerial, D, sizeof abSerial);
        return refuse(RES_SUCCESS);
    case Phase::HostKey:
        if (n != 128) return refuse(RES_INVALID_PARAMETER);
        return refuse(envelope.SetHostKey(D, D + 64) ? RES_SUCCESS : RES_INVALID_PARAMETER);
    case Phase::Firmware: {
        const size_t nWant = std::min<size_t>(FIRMWARE_CHUNK, xfer.nExpected - xfer.data.size());
        if (xfer.bRaw || n != nWant) return refuse(RES_INVALID_PARAMETER);
        xfer.data.insert(xfer.data.end(), D, D + n);
        if (xfer.data.size() == xfer.nExpected) FinishFirmware();
        return reply(RES_SUCCESS);
    }
    case Phase::Image: {
        if (xfer.bRaw || n < 2) return refuse(RES_INVALID_PARAMETER);
        const size_t nWant = std::min<size_t>(IMAGE_CHUNK, xfer.nExpected - xfer.data.size());
        if (GetU16(D) != xfer.nNextChunk || n - 2 != nWant) return refuse(RES_INVALID_PARAMETER);
        xfer.data.insert(xfer.data.end(), D + 2, D + n);
        ++xfer.nNextChunk;
        if (xfer.data.size() == xfer.nExpected) FinishImage();
        return reply(RES_SUCCESS);
    }
    case Phase::TemplateOne: {
        if (n != xfer.nExpected + 2) return refuse(RES_INVALID_PARAMETER);
        const int buf = GetU16(D);
        if (buf >= SIM_RAM_BUFFERS) return refuse(RES_INVALID_BUFFER_ID);
        if (!codec.IsValid(D + 2, xfer.nExpected)) return refuse(RES_INVALID_TEMPLATE_DATA);
        ram[static_cast<size_t>(buf)] = Template(D + 2, D + n);
        return refuse(RES_SUCCESS);
    }
    case Phase::TemplateChunked: {
        // After a refused chunk the rest still arrives; each gets the reason,
        // the last one above all, since that is the one the host reads.
        if (xfer.nError) {
            xfer.data.resize(xfer.data.size() + (n > 4 ? n - 4 : 0));
            if (xfer.data.size() >= xfer.nExpected) return refuse(xfer.nError);
            return reply(xfer.nError);
        }
        auto fail = [&](int nResult) {
            xfer.nError = nResult;
            xfer.data.resize(xfer.data.size() + (n > 4 ? n - 4 : 0));
            if (xfer.data.size() >= xfer.nExpected) return refuse(nResult);
            reply(nResult);
        };
        if (n < 4) return fail(RES_INVALID_PARAMETER);
        const int buf = GetU16(D), k = GetU16(D + 2);
        const size_t nWant = std::min<size_t>(kTemplateChunk, xfer.nExpected - xfer.data.size());
        if (k != xfer.nNextChunk || n - 4 != nWant || (k > 0 && buf != xfer.nRamBuf))
            return fail(RES_INVALID_PARAMETER);
        if (buf >= SIM_RAM_BUFFERS) return fail(RES_INVALID_BUFFER_ID);
        xfer.nRamBuf = buf;
        xfer.data.insert(xfer.data.end(), D + 4, D + n);
        ++xfer.nNextChunk;
        if (xfer.data.size() < xfer.nExpected) return reply(RES_SUCCESS);
        if (!codec.IsValid(xfer.data.data(), xfer.data.size())) return refuse(RES_INVALID_TEMPLATE_DATA);
        ram[static_cast<size_t>(buf)] = std::move(xfer.data);
        return refuse(RES_SUCCESS);
    }
    case Phase::None:
        break;
    }
    refuse(RES_INVALID_PARAMETER);
}

std::vector<uint8_t> CSimModule::ImageBlock() const
{
    return m->byUpType ? CFingerGenerator::Quarter(m->image).pixels : m->image.pixels;
}

bool CSimModule::PutImageBlock(const uint8_t* pby, size_t n)
{
    Impl& s = *m;
    if (s.xfer.phase != Phase::Image || !s.xfer.bRaw || !pby || n > s.xfer.nExpected - s.xfer.data.size()) {
        s.xfer = Transfer();
        return false;
    }
    s.xfer.data.insert(s.xfer.data.end(), pby, pby + n);
    if (s.xfer.data.size() == s.xfer.nExpected) s.FinishImage();
    return true;
}

bool CSimModule::PutFirmwareBlock(const uint8_t* pby, size_t n)
{
    Impl& s = *m;
    if (s.xfer.phase != Phase::Firmware || !s.xfer.bRaw || !pby || n > s.xfer.nExpected - s.xfer.data.size()) {
        s.xfer = Transfer();
        return false;
    }
    s.xfer.data.insert(s.xfer.data.end(), pby, pby + n);
    if (s.xfer.data.size() == s.xfer.nExpected) s.FinishFirmware();
    return true;
}
