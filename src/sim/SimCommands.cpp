// The module commands, one case each.
#include <algorithm>
#include <cstring>

#include "SimModuleState.h"
#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

void CSimModule::Impl::HandleCommand(const Packet& pkt, bool bRaw, SimReply* pReply)
{
    const uint16_t wCode = GetU16(&pkt[4]);
    const int nLen = GetU16(&pkt[6]);
    const uint8_t* P = &pkt[8];
    auto reply = [&](int nResult, const uint8_t* pbyValues = nullptr, size_t n = 0) {
        pReply->packets.push_back(Response(wCode, nResult, pbyValues, n));
    };
    // A new command ends whatever transfer the host gave up on.
    xfer = Transfer();

    if (OverrideFires(wCode, pReply)) return;
    auto need = [&](int n) { return nLen >= n && nLen <= 16; };
    uint8_t v[14] = {};

    switch (wCode) {
    case CMD_TEST_CONNECTION:
        reply(RES_SUCCESS);
        return;

    case CMD_SET_PARAM: {
        if (!need(5)) return reply(RES_INVALID_PARAMETER);
        const uint32_t dw = GetU32(P + 1);
        static const uint32_t kLimits[5][2] = {{1, 255}, {1, 10}, {0, 1}, {1, 8}, {0, 1}};
        if (P[0] > 4 || dw < kLimits[P[0]][0] || dw > kLimits[P[0]][1]) return reply(RES_INVALID_PARAMETER);
        const int nValue = static_cast<int>(dw);
        switch (P[0]) {
        case 0:
            reply(RES_SUCCESS);  // still from the old id
            nDeviceId = nValue;
            return;
        case 1: nSecurity = nValue; break;
        case 2: nDupCheck = nValue; break;
        case 3: nBaudParam = nValue; break;  // the reply still goes out at the old rate
        case 4: nAutoLearn = nValue; break;
        }
        return reply(RES_SUCCESS);
    }
    case CMD_GET_PARAM: {
        if (!need(1) || P[0] > 4) return reply(RES_INVALID_PARAMETER);
        const int anValues[5] = {nDeviceId, nSecurity, nDupCheck, nBaudParam, nAutoLearn};
        PutU32(v, static_cast<uint32_t>(anValues[P[0]]));
        return reply(RES_SUCCESS, v, 4);
    }
    case CMD_SET_MODULE_SN:
        if (!need(2) || GetU16(P) != 16) return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::ModuleSN;
        xfer.wCode = wCode;
        return reply(RES_SUCCESS);
    case CMD_GET_MODULE_SN:
        reply(RES_SUCCESS);
        pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, abSerial, sizeof abSerial));
        return;
    case CMD_ENTER_STANDBY:
        reply(RES_SUCCESS);
        bStandby = true;
        wLed = 0;
        return;
    case CMD_DOWN_FIRMWARE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const uint32_t dwSize = GetU32(P);
        if (dwSize == 0 || dwSize > kMaxFirmware) return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::Firmware;
        xfer.wCode = wCode;
        xfer.bRaw = bRaw;
        xfer.nExpected = dwSize;
        return reply(RES_SUCCESS);
    }
    case CMD_GET_IMAGE:
        return reply(CaptureCommand());
    case CMD_FINGER_DETECT: {
        const SimTime now = clock->Now();
        UpdateFinger(now);
        if (bAuto && !nOn && !tPlaceAt && now - tLifted > kReleaseCheckWindow)
            tPlaceAt = now + std::chrono::milliseconds(opt.nPlaceDelayMs);
        v[0] = nOn ? 1 : 0;
        return reply(RES_SUCCESS, v, 1);
    }
    case CMD_UP_IMAGE: {
        if (!need(1) || P[0] > 1) return reply(RES_INVALID_PARAMETER);
        byUpType = P[0];
        const GreyImage img = byUpType ? CFingerGenerator::Quarter(image) : image;
        PutU16(v, static_cast<uint16_t>(img.nWidth));
        PutU16(v + 2, static_cast<uint16_t>(img.nHeight));
        reply(RES_SUCCESS, v, 4);
        if (bRaw) return;  // the drive reads the pixels as one raw block
        const size_t nSize = img.pixels.size();
        uint8_t chunk[2 + IMAGE_CHUNK];
        for (size_t off = 0, k = 0; off < nSize; off += IMAGE_CHUNK, ++k) {
            const size_t n = std::min<size_t>(IMAGE_CHUNK, nSize - off);
            PutU16(chunk, static_cast<uint16_t>(k));
            std::memcpy(chunk + 2, &img.pixels[off], n);
            pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, chunk, n + 2));
        }
        return;
    }
    case CMD_DOWN_IMAGE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int w = GetU16(P), h = GetU16(P + 2);
        if (w < 1 || h < 1 || w > kMaxImageSide || h > kMaxImageSide ||
            static_cast<int64_t>(w) * h > kMaxImagePixels)
            return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::Image;
        xfer.wCode = wCode;
        xfer.bRaw = bRaw;
        xfer.nWidth = w;
        xfer.nHeight = h;
        xfer.nExpected = static_cast<size_t>(w) * h;
        return reply(RES_SUCCESS);
    }
    case CMD_LED_CONTROL:
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        wLed = GetU16(P);
        return reply(RES_SUCCESS);
    case CMD_ADJUST_SENSOR:
        ++nCalibrations;
        pReply->nDelayMs += opt.nCalibrationMs;
        return reply(RES_SUCCESS);

    case CMD_STORE_TEMPLATE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        if (SlotFaultFires(wCode, GetU16(P), pReply)) return;
        const int nResult = StoreCommand(GetU16(P), GetU16(P + 2), v);
        return reply(nResult, v, 2);
    }
    case CMD_LOAD_TEMPLATE: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int id = GetU16(P), buf = GetU16(P + 2);
        if (SlotFaultFires(wCode, id, pReply)) return;
        if (!SlotInRange(id)) return reply(RES_INVALID_TEMPLATE_NO);
        if (buf >= SIM_RAM_BUFFERS) return reply(RES_INVALID_BUFFER_ID);
        if (!slots[static_cast<size_t>(id)]) return reply(RES_TEMPLATE_EMPTY);
        if (broken[static_cast<size_t>(id)]) return reply(RES_INVALID_TEMPLATE_DATA);
        ram[static_cast<size_t>(buf)] = slots[static_cast<size_t>(id)];
        if (std::find(faults.altered.begin(), faults.altered.end(), id) != faults.altered.end()) {
            Template& t = *ram[static_cast<size_t>(buf)];
            t[t.size() / 2] ^= 0x01;
        }
        return reply(RES_SUCCESS);
    }
    case CMD_UP_TEMPLATE: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int buf = GetU16(P);
        if (buf >= SIM_RAM_BUFFERS) return reply(RES_INVALID_BUFFER_ID);
        if (!ram[static_cast<size_t>(buf)]) return reply(RES_TEMPLATE_EMPTY);
        const Template& t = *ram[static_cast<size_t>(buf)];
        PutU16(v, static_cast<uint16_t>(t.size()));
        reply(RES_SUCCESS, v, 2);
        if (t.size() < kTemplateOnePacketLimit) {
            pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, t.data(), t.size()));
            return;
        }
        for (size_t off = 0; off < t.size(); off += kTemplateChunk)
            pReply->packets.push_back(
                ResponseData(wCode, RES_SUCCESS, &t[off], std::min<size_t>(kTemplateChunk, t.size() - off)));
        return;
    }
    case CMD_DOWN_TEMPLATE: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int nParam = GetU16(P);
        Phase phase;
        int nSize;
        if (nParam >= 3 && nParam - 2 < static_cast<int>(kTemplateOnePacketLimit)) {
            phase = Phase::TemplateOne;
            nSize = nParam - 2;
        } else if (nParam - 4 >= static_cast<int>(kTemplateOnePacketLimit)) {
            phase = Phase::TemplateChunked;
            nSize = nParam - 4;
        } else {
            return reply(RES_INVALID_PARAMETER);
        }
        // Templates of this module all have one size; no data can make another one valid.
        if (nSize != codec.Size()) return reply(RES_INVALID_TEMPLATE_DATA);
        xfer.phase = phase;
        xfer.wCode = wCode;
        xfer.nExpected = static_cast<size_t>(nSize);
        return reply(RES_SUCCESS);
    }
    case CMD_DELETE_TEMPLATE:
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        return reply(DeleteCommand(GetU16(P), GetU16(P + 2)));
    case CMD_GET_EMPTY_ID: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nFirst = GetU16(P), nLast = GetU16(P + 2);
        if (int r = RangeCheck(nFirst, nLast)) return reply(r);
        for (int i = nFirst; i <= nLast; ++i) {
            if (!slots[static_cast<size_t>(i)]) {
                PutU16(v, static_cast<uint16_t>(i));
                return reply(RES_SUCCESS, v, 2);
            }
        }
        return reply(RES_NO_EMPTY_ID);
    }
    case CMD_GET_STATUS: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int id = GetU16(P);
        if (!SlotInRange(id)) return reply(RES_INVALID_TEMPLATE_NO);
        v[0] = slots[static_cast<size_t>(id)] ? 1 : 0;
        return reply(RES_SUCCESS, v, 1);
    }
    case CMD_GET_BROKEN_ID: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nFirst = GetU16(P), nLast = GetU16(P + 2);
        if (int r = RangeCheck(nFirst, nLast)) return reply(r);
        int nCount = 0, nFirstBroken = 0;
        for (int i = nFirst; i <= nLast; ++i) {
            if (slots[static_cast<size_t>(i)] && broken[static_cast<size_t>(i)]) {
                if (!nCount) nFirstBroken = i;
                ++nCount;
            }
        }
        if (!nCount) return reply(RES_NO_BROKEN_ID);
        PutU16(v, static_cast<uint16_t>(nCount));
        PutU16(v + 2, static_cast<uint16_t>(nFirstBroken));
        return reply(RES_SUCCESS, v, 4);
    }
    case CMD_GET_ENROLL_COUNT: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nFirst = GetU16(P), nLast = GetU16(P + 2);
        if (int r = RangeCheck(nFirst, nLast)) return reply(r);
        int nCount = 0;
        for (int i = nFirst; i <= nLast; ++i) nCount += slots[static_cast<size_t>(i)] ? 1 : 0;
        PutU16(v, static_cast<uint16_t>(nCount));
        return reply(RES_SUCCESS, v, 2);
    }
    case CMD_GET_ENROLLED_ID_LIST: {
        std::vector<uint8_t> bitmap(static_cast<size_t>(opt.nCapacity + 1 + 7) / 8, 0);
        for (int i = 1; i <= opt.nCapacity; ++i)
            if (slots[static_cast<size_t>(i)]) bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
        PutU16(v, static_cast<uint16_t>(bitmap.size()));
        reply(RES_SUCCESS, v, 2);
        pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, bitmap.data(), bitmap.size()));
        return;
    }
    case CMD_GENERATE: {
        if (!need(2)) return reply(RES_INVALID_PARAMETER);
        const int buf = GetU16(P);
        if (buf >= SIM_RAM_BUFFERS) return reply(RES_INVALID_BUFFER_ID);
        if (nBadQuality > 0) {
            --nBadQuality;
            return reply(RES_BAD_QUALITY);
        }
        Template t;
        if (!codec.Extract(image, &t)) return reply(RES_BAD_QUALITY);
        ram[static_cast<size_t>(buf)] = std::move(t);
        return reply(RES_SUCCESS);
    }
    case CMD_MERGE:
        if (!need(3)) return reply(RES_INVALID_PARAMETER);
        return reply(MergeCommand(GetU16(P), P[2]));
    case CMD_MATCH: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nResult = MatchCommand(GetU16(P), GetU16(P + 2), v);
        return reply(nResult, v, 1);
    }
    case CMD_SEARCH: {
        if (!need(6)) return reply(RES_INVALID_PARAMETER);
        const int nResult = SearchCommand(GetU16(P), GetU16(P + 2), GetU16(P + 4), v);
        return reply(nResult, v, 3);
    }
    case CMD_VERIFY: {
        if (!need(4)) return reply(RES_INVALID_PARAMETER);
        const int nResult = VerifyCommand(GetU16(P), GetU16(P + 2), v);
        return reply(nResult, v, 3);
    }
    case CMD_SET_RTC:
        if (!need(8) || !SetRtc(GetU16(P), P[2], P[3], P[4], P[5], P[6])) return reply(RES_INVALID_PARAMETER);
        return reply(RES_SUCCESS);
    case CMD_GET_RTC: {
        std::tm t{};
        RtcNow(&t);
        PutU16(v, static_cast<uint16_t>(t.tm_year + 1900));
        v[2] = static_cast<uint8_t>(t.tm_mon + 1);
        v[3] = static_cast<uint8_t>(t.tm_mday);
        v[4] = static_cast<uint8_t>(t.tm_hour);
        v[5] = static_cast<uint8_t>(t.tm_min);
        v[6] = static_cast<uint8_t>(t.tm_sec);
        return reply(RES_SUCCESS, v, 8);
    }
    case CMD_GET_MODULE_KEY: {
        if (!envelope.Available()) return reply(RES_INVALID_PARAMETER);
        uint8_t key[128];
        envelope.ModuleKey(key, key + 64);
        PutU16(v, 128);
        reply(RES_SUCCESS, v, 2);
        pReply->packets.push_back(ResponseData(wCode, RES_SUCCESS, key, sizeof key));
        return;
    }
    case CMD_SET_HOST_KEY:
        if (!envelope.Available() || !need(2) || GetU16(P) != 130) return reply(RES_INVALID_PARAMETER);
        xfer.phase = Phase::HostKey;
        xfer.wCode = wCode;
        return reply(RES_SUCCESS);
    default:
        return reply(RES_INVALID_PARAMETER);
    }
}
