#include "protocol/PacketMonitor.h"

#include <cstdio>

#include "protocol/Packet.h"
#include "protocol/Protocol.h"
#include "protocol/ResultText.h"
#include "util/Trace.h"

namespace {

std::string Hex(uint16_t w)
{
    char sz[8];
    std::snprintf(sz, sizeof sz, "0x%04X", w);
    return sz;
}

std::string HexBytes(const uint8_t* p, int n)
{
    std::string str;
    char sz[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(sz, sizeof sz, i ? " %02X" : "%02X", p[i]);
        str += sz;
    }
    return str;
}

std::string CommandText(uint16_t wCode)
{
    const char* pszName = CommandName(wCode);
    return *pszName ? std::string(pszName) + " (" + Hex(wCode) + ")" : "command " + Hex(wCode);
}

std::string ResultPart(uint16_t wResult)
{
    return "result " + Hex(wResult) + " \"" + ResultText(wResult) + "\"";
}

// Bytes up to the last that is not zero: the values a response really carries.
int Meaningful(const uint8_t* p, int n)
{
    while (n > 0 && p[n - 1] == 0) --n;
    return n;
}

}  // namespace

const char* CommandName(uint16_t wCode)
{
    switch (wCode) {
    case CMD_TEST_CONNECTION: return "CMD_TEST_CONNECTION";
    case CMD_SET_PARAM: return "CMD_SET_PARAM";
    case CMD_GET_PARAM: return "CMD_GET_PARAM";
    case CMD_SET_MODULE_SN: return "CMD_SET_MODULE_SN";
    case CMD_GET_MODULE_SN: return "CMD_GET_MODULE_SN";
    case CMD_ENTER_STANDBY: return "CMD_ENTER_STANDBY";
    case CMD_DOWN_FIRMWARE: return "CMD_DOWN_FIRMWARE";
    case CMD_GET_IMAGE: return "CMD_GET_IMAGE";
    case CMD_FINGER_DETECT: return "CMD_FINGER_DETECT";
    case CMD_UP_IMAGE: return "CMD_UP_IMAGE";
    case CMD_DOWN_IMAGE: return "CMD_DOWN_IMAGE";
    case CMD_LED_CONTROL: return "CMD_LED_CONTROL";
    case CMD_ADJUST_SENSOR: return "CMD_ADJUST_SENSOR";
    case CMD_STORE_TEMPLATE: return "CMD_STORE_TEMPLATE";
    case CMD_LOAD_TEMPLATE: return "CMD_LOAD_TEMPLATE";
    case CMD_UP_TEMPLATE: return "CMD_UP_TEMPLATE";
    case CMD_DOWN_TEMPLATE: return "CMD_DOWN_TEMPLATE";
    case CMD_DELETE_TEMPLATE: return "CMD_DELETE_TEMPLATE";
    case CMD_GET_EMPTY_ID: return "CMD_GET_EMPTY_ID";
    case CMD_GET_STATUS: return "CMD_GET_STATUS";
    case CMD_GET_BROKEN_ID: return "CMD_GET_BROKEN_ID";
    case CMD_GET_ENROLL_COUNT: return "CMD_GET_ENROLL_COUNT";
    case CMD_GET_ENROLLED_ID_LIST: return "CMD_GET_ENROLLED_ID_LIST";
    case CMD_GENERATE: return "CMD_GENERATE";
    case CMD_MERGE: return "CMD_MERGE";
    case CMD_MATCH: return "CMD_MATCH";
    case CMD_SEARCH: return "CMD_SEARCH";
    case CMD_VERIFY: return "CMD_VERIFY";
    case CMD_SET_RTC: return "CMD_SET_RTC";
    case CMD_GET_RTC: return "CMD_GET_RTC";
    case CMD_GET_MODULE_KEY: return "CMD_GET_MODULE_KEY";
    case CMD_SET_HOST_KEY: return "CMD_SET_HOST_KEY";
    case CMD_ENVELOPE: return "CMD_ENVELOPE";
    default: return "";
    }
}

std::string DecodePacket(const uint8_t* p, int nLen)
{
    if (!p || nLen < 10) return "short packet, " + std::to_string(nLen < 0 ? 0 : nLen) + " bytes";
    const uint16_t wPrefix = GetU16(p), wCode = GetU16(p + 4), wField = GetU16(p + 6);
    const std::string strIds = std::to_string(p[2]) + "->" + std::to_string(p[3]);
    std::string str;
    if (wCode == CMD_ENVELOPE) {
        str = "envelope " + strIds + ", " + std::to_string(wField) + "-byte enciphered body";
    } else if (wPrefix == PREFIX_COMMAND) {
        str = "command " + CommandText(wCode) + " " + strIds;
        const int n = wField > 16 ? 16 : wField;
        if (n == 0) str += ", no parameters";
        else str += ", param " + std::to_string(wField) + ": " + HexBytes(p + 8, nLen >= 8 + n ? n : nLen - 8);
    } else if (wPrefix == PREFIX_COMMAND_DATA) {
        str = "command-data " + CommandText(wCode) + " " + strIds + ", " + std::to_string(wField) + " data bytes";
    } else if (wPrefix == PREFIX_RESPONSE) {
        str = "response " + CommandText(wCode) + " " + strIds + ", " + ResultPart(GetU16(p + 8));
        const int n = Meaningful(p + 10, (nLen < 24 ? nLen : 24) - 10);
        if (n > 0) str += ", values " + HexBytes(p + 10, n);
    } else if (wPrefix == PREFIX_RESPONSE_DATA) {
        str = "response-data " + CommandText(wCode) + " " + strIds + ", " + ResultPart(GetU16(p + 8)) + ", " +
              std::to_string(wField >= 2 ? wField - 2 : 0) + " data bytes";
    } else {
        return "unknown prefix " + Hex(wPrefix) + ", " + std::to_string(nLen) + " bytes";
    }
    if (PacketChecksum(p, nLen - 2) != GetU16(p + nLen - 2)) str += ", BAD CHECKSUM";
    return str;
}

std::string FormatPacketTrace(long long llMs, PacketDirection direction, const char* pszStage,
                              const uint8_t* pbyPacket, int nLen)
{
    char szHead[64];
    std::snprintf(szHead, sizeof szHead, "%8lld ms %s ", llMs, direction == PacketDirection::Out ? "->" : "<-");
    const std::string strIndent(std::string(szHead).size(), ' ');
    std::string str = szHead;
    if (pszStage && *pszStage) str += std::string("(") + pszStage + ") ";
    const int n = pbyPacket && nLen > 0 ? nLen : 0;
    if (n == 0) str += "(no bytes)";
    for (int i = 0; i < n; i += 32) {
        if (i) str += "\n" + strIndent;
        str += HexBytes(pbyPacket + i, n - i < 32 ? n - i : 32);
    }
    str += "\n" + strIndent + DecodePacket(pbyPacket, nLen) + "\n";
    return str;
}

void CLink::MonitorPacket(unsigned nMsg)
{
    if (!TraceEnabled()) return;
    const int nLen = g_nPacketLen < 0 ? 0 : g_nPacketLen > PACKET_BUFFER_SIZE ? PACKET_BUFFER_SIZE : g_nPacketLen;
    const bool bOut = nMsg == WM_PROTOCOL_SEND;
    const char* pszStage = !bOut && g_bOpenedNext ? "opened" : nullptr;
    if (!bOut) g_bOpenedNext = false;
    TraceWrite(FormatPacketTrace(TraceElapsedMs(), bOut ? PacketDirection::Out : PacketDirection::In, pszStage,
                                 g_abPacket, nLen));
}

void CLink::MonitorWirePacket(unsigned nMsg, int nLen)
{
    if (!TraceEnabled()) return;
    if (nLen < 0) nLen = 0;
    if (nLen > PACKET_BUFFER_SIZE) nLen = PACKET_BUFFER_SIZE;
    const bool bOut = nMsg == WM_PROTOCOL_SEND;
    if (!bOut) g_bOpenedNext = true;
    TraceWrite(FormatPacketTrace(TraceElapsedMs(), bOut ? PacketDirection::Out : PacketDirection::In, "enveloped",
                                 g_abPacket, nLen));
}
