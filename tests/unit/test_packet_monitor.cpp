// The packet monitor's decoding and layout, and the trace switch it hangs on.
#include <gtest/gtest.h>

#include <cstring>

#include "PtyPeer.h"
#include "ScopedEnv.h"
#include "protocol/Packet.h"
#include "protocol/PacketMonitor.h"
#include "util/Trace.h"

namespace {

// The packet is copied out, because the link that owns the buffer ends with the function. The
// default destination 1 is what the decoded lines show as "0->1".
Bytes Command(uint16_t wCode, const Bytes& params, uint8_t byDst = 1)
{
    CLink link;
    link.BuildCommandPacket(wCode, 0, byDst, params.data(), static_cast<uint16_t>(params.size()));
    return Bytes(link.g_abPacket, link.g_abPacket + link.g_nPacketLen);
}

Bytes CommandData(uint16_t wCode, const Bytes& data)
{
    CLink link;
    link.BuildDataPacket(wCode, 0, 1, data.data(), static_cast<uint16_t>(data.size()));
    return Bytes(link.g_abPacket, link.g_abPacket + link.g_nPacketLen);
}

// Builds the frame by hand: 8 header bytes, the body, 2 bytes of checksum. A 64-byte body gives 74
// bytes, with the sum of the first 72 stored at offset 72. The body is plain filler, as the
// monitor reports its length and does not open it.
Bytes Envelope(const Bytes& body)
{
    Bytes p(body.size() + 10);
    const uint8_t abHead[8] = {0x55, 0xAA, 0, 1, 0x0F, 0x33, 0, 0};
    std::memcpy(p.data(), abHead, 8);
    PutU16(&p[6], static_cast<uint16_t>(body.size()));
    std::memcpy(&p[8], body.data(), body.size());
    PutU16(&p[p.size() - 2], PacketChecksum(p.data(), static_cast<int>(p.size()) - 2));
    return p;
}

Bytes BadChecksum(Bytes p)
{
    // Flipping one bit is certain to change the stored sum, whatever it was; writing a fixed value
    // could happen to match.
    p.back() ^= 0x01;
    return p;
}

Bytes WithPrefix(Bytes p, uint16_t wPrefix)
{
    PutU16(p.data(), wPrefix);
    // Summed again over the new prefix, so the packet differs from a good one in its prefix alone.
    PutU16(&p[p.size() - 2], PacketChecksum(p.data(), static_cast<int>(p.size()) - 2));
    return p;
}

TEST(PacketMonitor, DecodesEachKindOfPacket)
{
    const struct {
        const char* name;
        Bytes packet;
        const char* pszExpected;
    } cases[] = {
        {"command without parameters", Command(CMD_TEST_CONNECTION, {}),
         "command CMD_TEST_CONNECTION (0x0001) 0->1, no parameters"},
        {"command with parameters", Command(CMD_GET_STATUS, {5, 0}, 7),
         "command CMD_GET_STATUS (0x0046) 0->7, param 2: 05 00"},
        {"command of an unknown code", Command(0x0777, {1}), "command command 0x0777 0->1, param 1: 01"},
        {"command-data", CommandData(CMD_DOWN_TEMPLATE, Bytes(498, 3)),
         "command-data CMD_DOWN_TEMPLATE (0x0043) 0->1, 498 data bytes"},
        {"success with values", MakeResponse(CMD_GET_STATUS, 0, {1, 0}),
         "response CMD_GET_STATUS (0x0046) 0->0, result 0x0000 \"Succcess\", values 01"},
        {"refusal", MakeResponse(CMD_VERIFY, RES_VERIFY_NG),
         "response CMD_VERIFY (0x0064) 0->0, result 0x0010 \"Verify NG\""},
        {"unknown result", MakeResponse(CMD_GET_IMAGE, 0x99),
         "response CMD_GET_IMAGE (0x0020) 0->0, result 0x0099 \"Fail, error code=153\""},
        {"response-data", MakeResponseData(CMD_UP_IMAGE, 0, Bytes(496, 9)),
         "response-data CMD_UP_IMAGE (0x0022) 0->0, result 0x0000 \"Succcess\", 496 data bytes"},
        {"envelope", Envelope(Bytes(64, 0x42)), "envelope 0->1, 64-byte enciphered body"},
        {"bad checksum", BadChecksum(MakeResponse(CMD_MATCH, 0)),
         "response CMD_MATCH (0x0062) 0->0, result 0x0000 \"Succcess\", BAD CHECKSUM"},
        {"foreign prefix", WithPrefix(MakeResponse(CMD_MATCH, 0), 0x1234), "unknown prefix 0x1234, 26 bytes"},
        {"too short to be a packet", Bytes{0xAA, 0x55, 0, 0}, "short packet, 4 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodePacket(c.packet.data(), static_cast<int>(c.packet.size())), c.pszExpected) << c.name;
}

TEST(PacketMonitor, EntryShowsTimeDirectionHexAndDecodedLine)
{
    const Bytes cmd = Command(CMD_TEST_CONNECTION, {});
    EXPECT_EQ(FormatPacketTrace(1234, PacketDirection::Out, nullptr, cmd.data(), 26),
              "    1234 ms -> 55 AA 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 01\n"
              "               command CMD_TEST_CONNECTION (0x0001) 0->1, no parameters\n");

    // Long packets wrap at 32 bytes, under the first byte of an unmarked entry;
    // envelopes are marked.
    const Bytes env = Envelope(Bytes(64, 0xEE));
    const std::string str = FormatPacketTrace(7, PacketDirection::In, "enveloped", env.data(), 74);
    // rfind with position 0 matches at the very start or not at all, so this is a test for a
    // prefix.
    EXPECT_EQ(str.rfind("       7 ms <- (enveloped) 55 AA 00 01 0F 33 40 00 EE", 0), 0u) << str;
    // 8 columns of time and 7 for " ms -> " make 15, where the hex of an unmarked entry begins.
    const std::string strIndent(15, ' ');
    EXPECT_NE(str.find("\n" + strIndent + "EE EE"), std::string::npos) << str;
    EXPECT_NE(str.find("\n" + strIndent + "envelope 0->1, 64-byte enciphered body\n"), std::string::npos) << str;
    size_t nLines = 0;
    for (char ch : str) nLines += ch == '\n';
    EXPECT_EQ(nLines, 4u);  // 74 bytes: 32 + 32 + 10, then the decoded line
}

TEST(PacketMonitor, FollowsTheTraceSwitch)
{
    CLink link;
    std::string strTrace;
    // The sink holds strTrace by reference, so it has to be removed before that string goes out of
    // scope, which the last line of the test does.
    SetTraceSink([&](const std::string& s) { strTrace += s; });
    link.BuildCommandPacket(CMD_GET_IMAGE, 0, 1, nullptr, 0);
    {
        ScopedEnv off(TRACE_ENV, nullptr);
        EXPECT_FALSE(TraceEnabled());
        link.MonitorPacket(WM_PROTOCOL_SEND);
        // Text written directly must stay silent as well, not just packets; the empty string below
        // covers both calls.
        TraceWrite("CSerial::Read - Unable to read the data\n");
        EXPECT_EQ(strTrace, "");
    }
    {
        ScopedEnv on(TRACE_ENV, "1");
        EXPECT_TRUE(TraceEnabled());
        link.MonitorPacket(WM_PROTOCOL_SEND);
        EXPECT_NE(strTrace.find(" ms -> 55 AA 00 01 20 00"), std::string::npos) << strTrace;
        EXPECT_NE(strTrace.find("command CMD_GET_IMAGE (0x0020) 0->1, no parameters\n"), std::string::npos)
            << strTrace;

        // An envelope that came in marks the packet opened from it, and only that one.
        strTrace.clear();
        const Bytes env = Envelope(Bytes(64, 1));
        std::memcpy(link.g_abPacket, env.data(), env.size());
        link.MonitorWirePacket(WM_PROTOCOL_RECEIVE, static_cast<int>(env.size()));
        const Bytes resp = MakeResponse(CMD_GET_IMAGE, 0);
        std::memcpy(link.g_abPacket, resp.data(), resp.size());
        // MonitorPacket is given no length, unlike MonitorWirePacket, so the field is set by hand
        // to match the 26 bytes copied in.
        link.g_nPacketLen = 26;
        link.MonitorPacket(WM_PROTOCOL_RECEIVE);
        // The same packet a second time: the mark was used up by the first call, so this entry
        // must come out without it.
        link.MonitorPacket(WM_PROTOCOL_RECEIVE);
        EXPECT_NE(strTrace.find("<- (enveloped) 55 AA"), std::string::npos) << strTrace;
        const size_t nOpened = strTrace.find("<- (opened) AA 55");
        ASSERT_NE(nOpened, std::string::npos) << strTrace;
        // The match starts at "<-" and its bracket opens 3 characters later, so searching from 10
        // on skips that mark and would find just a second one. The ASSERT above keeps npos out of
        // this sum.
        EXPECT_EQ(strTrace.find("(opened)", nOpened + 10), std::string::npos) << strTrace;
    }
    SetTraceSink(nullptr);
}

}  // namespace
