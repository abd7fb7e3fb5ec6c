// The envelope: sizes, round trips both ways, refusals, the plain path and the block helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TestKeys.h"
#include "crypt/Rsa.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "protocol/ModulePacket.h"
#include "protocol/Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Host key and module public key loaded as after a key exchange; envelope on.
class Envelope : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memcpy(link.g_abHostKeyN, TEST_HOST_KEY_N, 64);
        std::memcpy(link.g_abHostKeyE, TEST_HOST_KEY_E, 64);
        std::memcpy(link.g_abHostKeyD, TEST_HOST_KEY_D, 64);
        std::memcpy(link.g_abModuleKeyN, TEST_MODULE_KEY_N, 64);
        std::memcpy(link.g_abModuleKeyE, TEST_MODULE_KEY_E, 64);
        link.SetEnvelopeOn(true);
    }
    void TearDown() override
    {
        link.SetEnvelopeOn(false);
        for (uint8_t* p : {link.g_abHostKeyN, link.g_abHostKeyE, link.g_abHostKeyD, link.g_abModuleKeyN, link.g_abModuleKeyE})
            std::memset(p, 0, 64);
    }

    static Bytes DataPayload(int n, uint32_t seed)
    {
        std::mt19937 rng(seed);
        Bytes data(static_cast<size_t>(n));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        return data;
    }
    // A response-data packet as the module would build it.
    static Bytes ResponseData(uint16_t wCode, const Bytes& data)
    {
        return MakeResponseDataPacket(wCode, 0, data.data(), data.size());
    }
    Bytes Buffer() const { return Bytes(link.g_abPacket, link.g_abPacket + PACKET_BUFFER_SIZE); }
    // Puts a packet in the link's buffer as if it had just been read.
    void Receive(const Bytes& p)
    {
        std::memset(link.g_abPacket, 0, PACKET_BUFFER_SIZE);
        std::memcpy(link.g_abPacket, p.data(), p.size());
        link.g_nPacketLen = static_cast<int>(p.size());
    }
    // The module's side: wrap a packet for the host.
    static Bytes ModuleWraps(const Bytes& p)
    {
        Bytes buf(PACKET_BUFFER_SIZE, 0);
        std::copy(p.begin(), p.end(), buf.begin());
        int nLen = 0;
        EXPECT_EQ(EnvelopeWrapBuffer(buf.data(), PACKET_BUFFER_SIZE, &nLen, TEST_HOST_KEY_N, TEST_HOST_KEY_E), 0);
        buf.resize(static_cast<size_t>(nLen));
        return buf;
    }

    CLink link;
};

TEST_F(Envelope, HostPacketsWrapToTheExpectedSizesAndOpenWhole)
{
    struct {
        int nData;  // -1: a command packet
        int nEnvelope;
    } const aCases[] = {{-1, 74}, {54, 74}, {55, 138}, {1025, 1162}};
    for (const auto& c : aCases) {
        const Bytes data = DataPayload(c.nData < 0 ? 5 : c.nData, 21);
        if (c.nData < 0)
            link.BuildCommandPacket(CMD_GET_STATUS, 0, 9, data.data(), 5);
        else
            link.BuildDataPacket(CMD_DOWN_TEMPLATE, 0, 9, data.data(), static_cast<uint16_t>(c.nData));
        const Bytes sent(link.g_abPacket, link.g_abPacket + link.g_nPacketLen);

        ASSERT_EQ(link.WrapEnvelope(), 0) << c.nData;
        ASSERT_EQ(link.g_nPacketLen, c.nEnvelope) << c.nData;
        const int nCipher = c.nEnvelope - 10;
        EXPECT_EQ(std::memcmp(link.g_abPacket, sent.data(), 4), 0) << "prefix and ids kept";
        EXPECT_EQ(GetU16(link.g_abPacket + 4), CMD_ENVELOPE);
        EXPECT_EQ(GetU16(link.g_abPacket + 6), nCipher);
        EXPECT_TRUE(CheckPacket(link.g_abPacket, link.g_nPacketLen, GetU16(sent.data()), CMD_ENVELOPE));

        // Every block opens, with the module's private key, to the bytes sent.
        Bytes plain(sent.begin() + 4, sent.end());
        plain.resize(static_cast<size_t>(nCipher / 64 * 60), 0);
        for (int i = 0; i < nCipher / 64; ++i) {
            uint8_t abyOut[65];
            int nOut = 0;
            ASSERT_EQ(DecryptBlock(link.g_abPacket + 8 + 64 * i, 64, abyOut, &nOut, TEST_MODULE_KEY_N, TEST_MODULE_KEY_D), 0);
            uint8_t abyBlock[64] = {0};
            std::memcpy(abyBlock + 64 - nOut, abyOut, static_cast<size_t>(nOut));
            EXPECT_EQ(abyBlock[0] | abyBlock[1] | abyBlock[62] | abyBlock[63], 0) << "block " << i;
            EXPECT_EQ(std::memcmp(abyBlock + 2, plain.data() + 60 * i, 60), 0) << c.nData << " block " << i;
        }
        ASSERT_EQ(EnvelopeOpenBuffer(link.g_abPacket, PACKET_BUFFER_SIZE, TEST_MODULE_KEY_N, TEST_MODULE_KEY_D), 0);
        EXPECT_EQ(Bytes(link.g_abPacket, link.g_abPacket + sent.size()), sent) << c.nData;
    }
}

TEST_F(Envelope, PlainPathLeavesPacketsAsTheyAre)
{
    struct {
        const char* name;
        uint16_t wPrefix;
        uint16_t wCode;
        bool bOn;
    } const aCases[] = {
        {"connection test", PREFIX_COMMAND, CMD_TEST_CONNECTION, true},
        {"get module key", PREFIX_COMMAND, CMD_GET_MODULE_KEY, true},
        {"set host key", PREFIX_COMMAND, CMD_SET_HOST_KEY, true},
        {"set host key data", PREFIX_COMMAND_DATA, CMD_SET_HOST_KEY, true},
        {"envelope off", PREFIX_COMMAND, CMD_GET_STATUS, false},
        {"response prefix", PREFIX_RESPONSE, CMD_GET_STATUS, true},
        {"response-data prefix", PREFIX_RESPONSE_DATA, CMD_GET_STATUS, true},
    };
    for (const auto& c : aCases) {
        link.SetEnvelopeOn(c.bOn);
        const Bytes data = DataPayload(128, 22);
        if (c.wPrefix == PREFIX_COMMAND_DATA || c.wPrefix == PREFIX_RESPONSE_DATA)
            link.BuildDataPacket(c.wCode, 0, 0, data.data(), 128);
        else
            link.BuildCommandPacket(c.wCode, 0, 0, nullptr, 0);
        PutU16(link.g_abPacket, c.wPrefix);
        const int nLen = link.g_nPacketLen;
        const Bytes before = Buffer();
        EXPECT_EQ(link.WrapEnvelope(), 1) << c.name;
        EXPECT_EQ(link.g_nPacketLen, nLen) << c.name;
        EXPECT_TRUE(Buffer() == before) << c.name;
    }
}

TEST_F(Envelope, UnusableModuleKeyLeavesThePacketPlain)
{
    for (int nVariant = 0; nVariant < 2; ++nVariant) {
        if (nVariant == 0) std::memset(link.g_abModuleKeyN, 0, 64);  // before any key exchange
        else link.g_abModuleKeyN[0] = 0x00;                           // 504 bits: one block won't fit
        link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
        const Bytes before = Buffer();
        EXPECT_EQ(link.WrapEnvelope(), 1);
        EXPECT_EQ(link.g_nPacketLen, 26);
        EXPECT_TRUE(Buffer() == before);
    }
}

TEST_F(Envelope, AfterSwitchingOffTheNextCommandGoesPlain)
{
    link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
    EXPECT_EQ(link.WrapEnvelope(), 0);
    link.SetEnvelopeOn(false);  // disconnect; keys stay in the buffers
    link.BuildCommandPacket(CMD_GET_STATUS, 0, 0, nullptr, 0);
    EXPECT_EQ(link.WrapEnvelope(), 1);
    EXPECT_EQ(link.g_nPacketLen, 26);
    EXPECT_EQ(GetU16(link.g_abPacket + 4), CMD_GET_STATUS);
}

TEST_F(Envelope, ModuleAnswersOpenOnTheHost)
{
    // A response, a response-data packet, and one whose plain text starts with
    // many zero bytes (code 0, length 0, result 0): the deciphered value is
    // short and must still come back as the full 60 bytes.
    Bytes response(26, 0);
    PutU16(&response[0], PREFIX_RESPONSE);
    PutU16(&response[4], CMD_GET_STATUS);
    PutU16(&response[6], 16);
    response[10] = 1;
    PutU16(&response[24], PacketChecksum(response.data(), 24));
    Bytes zeros(26, 0);
    PutU16(&zeros[0], PREFIX_RESPONSE);
    PutU16(&zeros[24], PacketChecksum(zeros.data(), 24));
    const Bytes upData = ResponseData(CMD_UP_TEMPLATE, DataPayload(498, 23));

    for (const Bytes& p : {response, zeros, upData}) {
        Receive(ModuleWraps(p));
        ASSERT_EQ(link.OpenEnvelope(), 0);
        EXPECT_EQ(Bytes(link.g_abPacket, link.g_abPacket + p.size()), p);
        EXPECT_TRUE(CheckPacket(link.g_abPacket, static_cast<int>(p.size()), GetU16(p.data()), GetU16(p.data() + 4)));
    }
}

TEST_F(Envelope, PlainPacketPassesOpenUntouched)
{
    link.SetEnvelopeOn(false);
    Receive(ResponseData(CMD_UP_IMAGE, DataPayload(498, 24)));
    const Bytes before = Buffer();
    EXPECT_EQ(link.OpenEnvelope(), 0);
    EXPECT_TRUE(Buffer() == before);
}

TEST_F(Envelope, MalformedEnvelopesAreRefusedAndLeftAlone)
{
    const Bytes good = ModuleWraps(ResponseData(CMD_UP_TEMPLATE, DataPayload(200, 25)));
    auto FixSum = [](Bytes& p) {
        const int nCipher = GetU16(&p[6]);
        PutU16(&p[8 + static_cast<size_t>(nCipher)], PacketChecksum(p.data(), 8 + nCipher));
    };
    struct {
        const char* name;
        std::function<Bytes()> make;
    } const aCases[] = {
        {"length 100", [&] {
             Bytes p = good;
             PutU16(&p[6], 100);
             p.resize(110);
             FixSum(p);
             return p;
         }},
        {"bad checksum", [&] {
             Bytes p = good;
             p.back() ^= 0x40;
             return p;
         }},
        {"carried length beyond the plain text", [&] {
             // Wrap a packet whose length field claims more than it carries.
             Bytes inner = ResponseData(CMD_UP_TEMPLATE, DataPayload(40, 26));
             PutU16(&inner[6], 60000);
             // The wrapper reads the length field too: build this one by hand.
             Bytes plain(inner.begin() + 4, inner.end());
             plain.resize(60, 0);
             Bytes env(8 + 64 + 2, 0);
             std::copy(inner.begin(), inner.begin() + 4, env.begin());
             PutU16(&env[4], CMD_ENVELOPE);
             PutU16(&env[6], 64);
             uint8_t abyBlock[65], abyOut[65];
             std::memcpy(abyBlock, plain.data(), 60);
             PadBlock(abyBlock, 60, 64);
             int nOut = 0;
             EXPECT_EQ(EncryptBlock(abyBlock, 64, abyOut, &nOut, TEST_HOST_KEY_N, TEST_HOST_KEY_E), 0);
             std::memcpy(&env[8], abyOut, 64);
             FixSum(env);
             return env;
         }},
        {"host key missing", [&] {
             std::memset(link.g_abHostKeyN, 0, 64);
             return good;
         }},
        {"longest length field, no key", [&] {
             std::memset(link.g_abHostKeyN, 0, 64);
             Bytes p(PACKET_BUFFER_SIZE, 0x5A);
             PutU16(&p[4], CMD_ENVELOPE);
             PutU16(&p[6], 65472);
             p.resize(65482);
             FixSum(p);
             return p;
         }},
    };
    for (const auto& c : aCases) {
        SetUp();
        Receive(c.make());
        const Bytes before = Buffer();
        EXPECT_EQ(link.OpenEnvelope(), 1) << c.name;
        EXPECT_TRUE(Buffer() == before) << c.name;
    }
}

TEST_F(Envelope, EmptyEnvelopeIsAcceptedThenFailsThePacketCheck)
{
    Bytes p(10, 0);
    PutU16(&p[0], PREFIX_RESPONSE_DATA);
    PutU16(&p[4], CMD_ENVELOPE);
    PutU16(&p[8], PacketChecksum(p.data(), 8));
    Receive(p);
    EXPECT_EQ(link.OpenEnvelope(), 0);
    EXPECT_FALSE(CheckPacket(link.g_abPacket, 10, PREFIX_RESPONSE_DATA, CMD_UP_TEMPLATE));
}

TEST_F(Envelope, TamperedCipherIsCaughtByTheCarriedChecksum)
{
    const Bytes p = ResponseData(CMD_UP_TEMPLATE, DataPayload(100, 27));
    Bytes env = ModuleWraps(p);
    env[8 + 70] ^= 0x01;  // second block
    const int nCipher = GetU16(&env[6]);
    PutU16(&env[8 + static_cast<size_t>(nCipher)], PacketChecksum(env.data(), 8 + nCipher));
    Receive(env);
    if (link.OpenEnvelope() == 0) {
        EXPECT_FALSE(CheckPacket(link.g_abPacket, GetU16(link.g_abPacket + 6) + 10, PREFIX_RESPONSE_DATA, CMD_UP_TEMPLATE));
    }
}

TEST_F(Envelope, GenericWrapRespectsTheBufferSize)
{
    // 61,374 data bytes make 1,023 blocks, the most a 65,536-byte buffer holds.
    Bytes data = DataPayload(61375, 28);
    link.BuildDataPacket(CMD_DOWN_IMAGE, 0, 0, data.data(), 61375);
    Bytes before = Buffer();
    int nLen = 0;
    EXPECT_EQ(EnvelopeWrapBuffer(link.g_abPacket, PACKET_BUFFER_SIZE, &nLen, TEST_MODULE_KEY_N, TEST_MODULE_KEY_E), 1);
    EXPECT_TRUE(Buffer() == before);
    link.BuildDataPacket(CMD_DOWN_IMAGE, 0, 0, data.data(), 61374);
    EXPECT_EQ(EnvelopeWrapBuffer(link.g_abPacket, PACKET_BUFFER_SIZE, &nLen, TEST_MODULE_KEY_N, TEST_MODULE_KEY_E), 0);
    EXPECT_EQ(nLen, 1023 * 64 + 10);

    // A small buffer: packet fits, envelope would not.
    uint8_t aby[80] = {0};
    PutU16(aby, PREFIX_COMMAND_DATA);
    PutU16(aby + 6, 54);  // 64-byte packet, 74-byte envelope
    EXPECT_EQ(EnvelopeWrapBuffer(aby, 73, &nLen, TEST_MODULE_KEY_N, TEST_MODULE_KEY_E), 1);
    EXPECT_EQ(EnvelopeWrapBuffer(aby, 74, &nLen, TEST_MODULE_KEY_N, TEST_MODULE_KEY_E), 0);
    EXPECT_EQ(nLen, 74);
    // And opening refuses a length field that runs past the buffer.
    EXPECT_EQ(EnvelopeOpenBuffer(aby, 73, TEST_MODULE_KEY_N, TEST_MODULE_KEY_D), 1);
    EXPECT_EQ(EnvelopeOpenBuffer(aby, 74, TEST_MODULE_KEY_N, TEST_MODULE_KEY_D), 0);
    EXPECT_EQ(GetU16(aby + 6), 54);
}

TEST(EnvelopeBlocks, PadBlock)
{
    struct {
        const char* name;
        Bytes in;
        unsigned n, size;
        int nResult;
        Bytes out;
    } const aCases[] = {
        {"centred", {1, 2, 3, 9, 9, 9, 9}, 3, 7, 0, {0, 0, 1, 2, 3, 0, 0}},
        {"odd difference clears the last byte too", {1, 2, 9, 9, 9}, 2, 5, 0, {0, 1, 2, 0, 0}},
        {"n = 0 zeroes everything", {7, 7, 7, 7, 7}, 0, 5, 0, {0, 0, 0, 0, 0}},
        {"n = size changes nothing", {1, 2, 3}, 3, 3, 0, {1, 2, 3}},
        {"size < n refused", {1, 2, 3}, 3, 2, 2, {1, 2, 3}},
    };
    for (const auto& c : aCases) {
        Bytes buf = c.in;
        EXPECT_EQ(PadBlock(buf.data(), c.n, c.size), c.nResult) << c.name;
        EXPECT_EQ(buf, c.out) << c.name;
    }
    EXPECT_EQ(PadBlock(nullptr, 0, 4), 2);

    uint8_t aby[65];
    for (int i = 0; i < 65; ++i) aby[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(PadBlock(aby, 60, 64), 0);
    EXPECT_EQ(aby[0] | aby[1] | aby[62] | aby[63], 0);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(aby[2 + i], i + 1);
    EXPECT_EQ(aby[64], 65) << "nothing past size";
}

TEST(EnvelopeBlocks, UnpadBlock)
{
    struct {
        const char* name;
        Bytes in;
        unsigned len, n;
        int nResult;
        Bytes out;
    } const aCases[] = {
        {"middle to the front", {0, 0, 1, 2, 3, 0, 0}, 7, 3, 0, {1, 2, 3, 2, 3, 0, 0}},
        {"odd difference", {0, 5, 6, 0, 0}, 5, 2, 0, {5, 6, 6, 0, 0}},
        {"len = n changes nothing", {1, 2, 3}, 3, 3, 0, {1, 2, 3}},
        {"n = 0 refused", {1, 2, 3}, 3, 0, 2, {1, 2, 3}},
        {"len < n refused", {1, 2, 3}, 2, 3, 2, {1, 2, 3}},
    };
    for (const auto& c : aCases) {
        Bytes buf = c.in;
        EXPECT_EQ(UnpadBlock(buf.data(), c.len, c.n), c.nResult) << c.name;
        EXPECT_EQ(buf, c.out) << c.name;
    }
    EXPECT_EQ(UnpadBlock(nullptr, 4, 2), 2);
}

TEST(EnvelopeBlocks, TransformsRefuseWithoutComputing)
{
    uint8_t abyIn[64] = {0}, abyOut[65];
    uint8_t abyShortN[64];
    std::memcpy(abyShortN, TEST_HOST_KEY_N, 64);
    abyShortN[0] = 0;  // 504 bits
    const uint8_t abyZero[64] = {0};
    int nOut = -5;
    struct {
        const char* name;
        const uint8_t* in;
        int nIn;
        uint8_t* out;
        int* pnOut;
        const uint8_t* n;
        const uint8_t* x;
    } const aCases[] = {
        {"no input", nullptr, 64, abyOut, &nOut, TEST_HOST_KEY_N, TEST_HOST_KEY_E},
        {"no output", abyIn, 64, nullptr, &nOut, TEST_HOST_KEY_N, TEST_HOST_KEY_E},
        {"no length output", abyIn, 64, abyOut, nullptr, TEST_HOST_KEY_N, TEST_HOST_KEY_E},
        {"no modulus", abyIn, 64, abyOut, &nOut, nullptr, TEST_HOST_KEY_E},
        {"no exponent", abyIn, 64, abyOut, &nOut, TEST_HOST_KEY_N, nullptr},
        {"empty input", abyIn, 0, abyOut, &nOut, TEST_HOST_KEY_N, TEST_HOST_KEY_E},
        {"zero modulus", abyIn, 64, abyOut, &nOut, abyZero, TEST_HOST_KEY_E},
        {"504-bit modulus", abyIn, 64, abyOut, &nOut, abyShortN, TEST_HOST_KEY_E},
    };
    for (const auto& c : aCases) {
        std::memset(abyOut, 0xEE, sizeof(abyOut));
        EXPECT_EQ(EncryptBlock(c.in, c.nIn, c.out, c.pnOut, c.n, c.x), 2) << c.name;
        EXPECT_EQ(DecryptBlock(c.in, c.nIn, c.out, c.pnOut, c.n, c.x), 2) << c.name;
        EXPECT_EQ(abyOut[0], 0xEE) << c.name;
        EXPECT_EQ(nOut, -5) << c.name;
    }
}

}  // namespace
