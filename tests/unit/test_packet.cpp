/*
 * Checks how CLink lays out command and data packets in its own buffer, and what CheckPacket
 * accepts. Each packet has an 8-byte header that starts with the prefix, then the payload, then a
 * 16-bit byte sum, low byte first. The tests build a packet, read fields back at fixed offsets,
 * and hand the same buffer to CheckPacket with the prefix and code to expect. The last test covers
 * the response time allowed for a command code.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/Packet.h"

namespace {

uint16_t SumOf(const uint8_t* p, int n)
{
    unsigned s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    // The cast keeps the sum modulo 65536, as the packet's 16-bit field does.
    return static_cast<uint16_t>(s);
}

TEST(Packet, CommandWithoutParametersIsZeroPaddedAndSummed)
{
    CLink link;
    link.g_abPacket[100] = 0x77;  // the whole buffer is cleared first
    link.BuildCommandPacket(0x0046, 0, 7, nullptr, 0);
    EXPECT_EQ(link.g_nPacketLen, 26);
    EXPECT_EQ(link.g_abPacket[0], 0x55);
    EXPECT_EQ(link.g_abPacket[1], 0xAA);
    EXPECT_EQ(link.g_abPacket[3], 7);
    EXPECT_EQ(link.g_abPacket[4], 0x46);
    for (int i = 6; i < 24; ++i) EXPECT_EQ(link.g_abPacket[i], 0) << i;
    // 0x55 + 0xAA + 7 + 0x46 is 0x14C, stored as 4C 01 in bytes 24 and 25.
    EXPECT_EQ(GetU16(link.g_abPacket + 24), 0x55 + 0xAA + 7 + 0x46);
    EXPECT_EQ(link.g_abPacket[100], 0);
    EXPECT_TRUE(CheckPacket(link.g_abPacket, 26, PREFIX_COMMAND, 0x0046));
}

TEST(Packet, CommandParametersLandAtOffsetEight)
{
    CLink link;
    const uint8_t ab[5] = {3, 0x78, 0x56, 0x34, 0x12};
    link.BuildCommandPacket(CMD_SET_PARAM, 0, 1, ab, 5);
    EXPECT_EQ(GetU16(link.g_abPacket + 6), 5);
    EXPECT_EQ(link.g_abPacket[8], 3);
    EXPECT_EQ(GetU32(link.g_abPacket + 9), 0x12345678u);
    EXPECT_EQ(link.g_abPacket[13], 0);
}

TEST(Packet, DataPacketOf512BytesHasItsChecksumAt520)
{
    CLink link;
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    link.BuildDataPacket(CMD_DOWN_FIRMWARE, 0, 0, data.data(), 512);
    // 8 header bytes, 512 of data and 2 of checksum.
    EXPECT_EQ(link.g_nPacketLen, 522);
    EXPECT_EQ(link.g_abPacket[0], 0x5A);
    EXPECT_EQ(link.g_abPacket[1], 0xA5);
    const uint16_t sum = SumOf(link.g_abPacket, 520);
    EXPECT_EQ(link.g_abPacket[520], sum & 0xFF);
    EXPECT_EQ(link.g_abPacket[521], sum >> 8);
}

TEST(Packet, ChecksumWrapsAtSixteenBits)
{
    CLink link;
    std::vector<uint8_t> data(300, 0xFF);  // 76,500 + header > 65,535
    link.BuildDataPacket(0x0043, 0, 0, data.data(), 300);
    const unsigned full = 0x5A + 0xA5 + 0x43 + (300 & 0xFF) + (300 >> 8) + 300u * 0xFF;
    ASSERT_GT(full, 0xFFFFu);
    // The full sum is 76,867, which leaves 11,331 after taking off 65,536. The field sits at 8 +
    // 300 = 308.
    EXPECT_EQ(GetU16(link.g_abPacket + 308), static_cast<uint16_t>(full));
    EXPECT_TRUE(CheckPacket(link.g_abPacket, 310, PREFIX_COMMAND_DATA, 0x0043));
}

TEST(Packet, CheckPacketRejects)
{
    CLink link;
    link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
    struct Case {
        const char* name;
        int offset;
        uint8_t value;
        uint16_t prefix;
        uint16_t code;
    } cases[] = {
        {"right packet", -1, 0, PREFIX_COMMAND, CMD_GET_STATUS},
        {"wrong prefix asked", -1, 0, PREFIX_RESPONSE, CMD_GET_STATUS},
        {"wrong code asked", -1, 0, PREFIX_COMMAND, CMD_GET_EMPTY_ID},
        {"payload byte changed", 12, 1, PREFIX_COMMAND, CMD_GET_STATUS},
        {"checksum byte changed", 25, 0x99, PREFIX_COMMAND, CMD_GET_STATUS},
    };
    uint8_t original[26];
    std::copy(link.g_abPacket, link.g_abPacket + 26, original);
    for (const auto& c : cases) {
        uint8_t ab[26];
        std::copy(original, original + 26, ab);
        // Applied to a fresh copy, so changes do not add up from case to case. Byte 12 was zero,
        // so writing 1 puts the sum off by one.
        if (c.offset >= 0) ab[c.offset] = c.value;
        const bool bExpect = c.offset < 0 && c.prefix == PREFIX_COMMAND && c.code == CMD_GET_STATUS;
        EXPECT_EQ(CheckPacket(ab, 26, c.prefix, c.code), bExpect) << c.name;
    }
}

TEST(Packet, EchoedCodeMustMatchEvenWithGoodChecksum)
{
    CLink link;
    link.BuildCommandPacket(CMD_VERIFY, 0, 0, nullptr, 0);
    // The packet is intact and its prefix is right, so the code is the sole reason to reject it:
    // an answer to another command must not pass.
    EXPECT_FALSE(CheckPacket(link.g_abPacket, 26, PREFIX_COMMAND, CMD_MATCH));
}

TEST(Packet, ResponseTimeOutsPerCode)
{
    EXPECT_EQ(ResponseTimeoutMs(CMD_TEST_CONNECTION), 2000u);
    EXPECT_EQ(ResponseTimeoutMs(CMD_ADJUST_SENSOR), 30000u);
    for (uint16_t c : {CMD_GET_IMAGE, CMD_UP_IMAGE, CMD_DOWN_FIRMWARE, CMD_SEARCH, CMD_GET_MODULE_KEY})
        EXPECT_EQ(ResponseTimeoutMs(c), 5000u) << c;
}

}  // namespace
