// Arbitrary received bytes through the envelope's open step and the packet
// check behind it, as the reader does them, with a working host key loaded.
// The first input byte steers: bit 0 forces the envelope code, bit 1 makes
// the outer checksum right, bit 2 first wraps the bytes as the module would
// (exercising the wrap step's bounds on arbitrary packets), bit 3 wraps a
// 26-byte packet with the public exponent and opens it again, which must
// give back the very packet.
//
// Beyond not crashing: a refused envelope leaves the buffer as it was; an
// opened one was well formed (length, checksum) and carries no packet longer
// than its blocks hold.
//
// The key's private exponent is 65537 (its public one is large), so that
// opening costs a short exponentiation and the fuzzer runs quickly in an
// unoptimised build. The seeds are envelopes made with its public exponent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/Envelope.h"
#include "protocol/Packet.h"

namespace {

constexpr uint8_t FUZZ_KEY_N[64] = {
    0xDF, 0x3C, 0xB5, 0x3C, 0xF6, 0xFB, 0x90, 0x1E, 0x9F, 0x0F, 0xEB, 0x32,
    0x3E, 0x54, 0x4B, 0x7E, 0x66, 0x54, 0x49, 0x19, 0x17, 0x4E, 0x38, 0x45,
    0xAD, 0x17, 0x82, 0x0B, 0xE1, 0x9A, 0x94, 0x72, 0x29, 0xA7, 0xBA, 0xD1,
    0xD4, 0x72, 0xB6, 0xA2, 0x19, 0x53, 0x34, 0x85, 0x26, 0xAD, 0x02, 0x97,
    0x97, 0x3F, 0xEB, 0x27, 0xD1, 0xFD, 0x32, 0x40, 0xB3, 0x0C, 0xAC, 0x9E,
    0x2A, 0x26, 0xC8, 0x89,
};
constexpr uint8_t FUZZ_KEY_E[64] = {
    0x16, 0x11, 0x13, 0xF0, 0x46, 0x10, 0xC9, 0x67, 0x01, 0x7D, 0xAB, 0x17,
    0xE1, 0x19, 0xE7, 0x89, 0x83, 0xD7, 0x7E, 0x8F, 0x4C, 0xA2, 0xB6, 0x84,
    0xCA, 0xAE, 0xA9, 0x73, 0xFF, 0xB5, 0xCE, 0x49, 0x08, 0x61, 0x46, 0xE7,
    0x53, 0x2C, 0xA8, 0x53, 0x5B, 0x40, 0x51, 0x0E, 0x15, 0x83, 0xDE, 0x66,
    0x53, 0x30, 0x0E, 0xA1, 0xA4, 0xE0, 0xFF, 0xB2, 0xE7, 0x45, 0x9E, 0xBC,
    0x10, 0xA4, 0x3A, 0x65,
};
constexpr uint8_t FUZZ_KEY_D[64] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x01,
};

[[noreturn]] void Finding(const char* pszWhat)
{
    std::fprintf(stderr, "\n*** finding: %s\n", pszWhat);
    std::abort();
}

// A response or command packet wrapped as the other side would and opened
// again: one block each way with the long exponent, so only these.
void RoundTrip(CLink& link, const uint8_t* pby, size_t n)
{
    uint8_t abPacket[COMMAND_PACKET_SIZE] = {};
    std::memcpy(abPacket, pby, n < sizeof abPacket ? n : sizeof abPacket);
    PutU16(abPacket, (abPacket[0] & 1) ? PREFIX_RESPONSE : PREFIX_COMMAND);
    if (GetU16(abPacket + 4) == CMD_ENVELOPE) PutU16(abPacket + 4, CMD_GET_PARAM);
    PutU16(abPacket + 24, PacketChecksum(abPacket, 24));
    std::memset(link.g_abPacket, 0, PACKET_BUFFER_SIZE);
    std::memcpy(link.g_abPacket, abPacket, sizeof abPacket);
    int nLen = 0;
    if (EnvelopeWrapBuffer(link.g_abPacket, PACKET_BUFFER_SIZE, &nLen, FUZZ_KEY_N, FUZZ_KEY_E) != 0)
        Finding("a 26-byte packet that does not wrap");
    if (nLen != 74) Finding("a 26-byte packet wrapped into other than one block");
    if (link.OpenEnvelope() != 0) Finding("an envelope we made that does not open");
    if (std::memcmp(link.g_abPacket, abPacket, sizeof abPacket) != 0) Finding("an envelope that opens to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    static CLink link;
    std::memcpy(link.g_abHostKeyN, FUZZ_KEY_N, 64);
    std::memcpy(link.g_abHostKeyE, FUZZ_KEY_E, 64);
    std::memcpy(link.g_abHostKeyD, FUZZ_KEY_D, 64);
    if (nSize < 1) return 0;
    const uint8_t byCtl = pbyData[0];
    ++pbyData;
    --nSize;
    if (byCtl & 8) {
        RoundTrip(link, pbyData, nSize);
        return 0;
    }
    if (nSize > PACKET_BUFFER_SIZE) nSize = PACKET_BUFFER_SIZE;
    std::memset(link.g_abPacket, 0, PACKET_BUFFER_SIZE);
    std::memcpy(link.g_abPacket, pbyData, nSize);

    // Wrapping a long packet is many exponentiations; its bounds are what
    // matter, and they are checked before any block is enciphered.
    if ((byCtl & 4) && (GetU16(link.g_abPacket + 6) <= 32 * 60 || GetU16(link.g_abPacket + 6) > 61374)) {
        // Wrapped with the short exponent for speed: it will not open to the
        // same bytes, which is not what this path is for.
        int nLen = 0;
        if (EnvelopeWrapBuffer(link.g_abPacket, PACKET_BUFFER_SIZE, &nLen, FUZZ_KEY_N, FUZZ_KEY_D) == 0 &&
            (nLen < 74 || nLen > PACKET_BUFFER_SIZE || GetU16(link.g_abPacket + 4) != CMD_ENVELOPE ||
             !CheckPacket(link.g_abPacket, nLen, GetU16(link.g_abPacket), CMD_ENVELOPE)))
            abort();
    } else {
        if (byCtl & 1) PutU16(link.g_abPacket + 4, CMD_ENVELOPE);
        const int nLenField = GetU16(link.g_abPacket + 6);
        if ((byCtl & 2) && nLenField + 10 <= PACKET_BUFFER_SIZE)
            PutU16(link.g_abPacket + 8 + nLenField, PacketChecksum(link.g_abPacket, 8 + nLenField));
    }

    // The reader refuses a header announcing more than the buffer holds.
    const int nLenField = GetU16(link.g_abPacket + 6);
    if (nLenField > MAX_DATA_LEN) return 0;
    // Long envelopes keep their bounds and checksum checks but meet a key
    // that refuses at the first block: a thousand exponentiations per input
    // would starve the fuzzer.
    if (nLenField > 32 * 64) std::memset(link.g_abHostKeyN, 0, 64);
    const uint16_t wCode = GetU16(link.g_abPacket + 4);
    const std::vector<uint8_t> before(link.g_abPacket, link.g_abPacket + PACKET_BUFFER_SIZE);
    if (link.OpenEnvelope() == 0) {
        if (wCode != CMD_ENVELOPE) {
            if (std::memcmp(before.data(), link.g_abPacket, PACKET_BUFFER_SIZE) != 0)
                Finding("a packet that is no envelope changed by opening");
            return 0;
        }
        // Opened: it was an envelope as the format has it.
        if (nLenField % 64 != 0) Finding("an envelope opened whose length is not whole blocks");
        if (PacketChecksum(before.data(), 8 + nLenField) != GetU16(before.data() + 8 + nLenField))
            Finding("an envelope opened with a wrong checksum");
        if (std::memcmp(before.data(), link.g_abPacket, 4) != 0) Finding("an opened packet with other prefix or ids");
        // Nothing to open: left as it came, so its code still fails the reader's check.
        if (nLenField == 0) {
            if (std::memcmp(before.data(), link.g_abPacket, PACKET_BUFFER_SIZE) != 0)
                Finding("an empty envelope changed by opening");
            return 0;
        }
        // Judged as the reader judges it: length from the (inner) prefix.
        const uint16_t wPrefix = GetU16(link.g_abPacket);
        int nLen = 0;
        if (wPrefix == PREFIX_RESPONSE)
            nLen = 26;
        else if (wPrefix == PREFIX_RESPONSE_DATA)
            nLen = GetU16(link.g_abPacket + 6) + 10;
        else
            return 0;
        if (nLen > PACKET_BUFFER_SIZE) Finding("an opened packet reaching past the buffer");
        if (nLen > 4 + nLenField / 64 * 60) Finding("an opened packet longer than its envelope carried");
        CheckPacket(link.g_abPacket, nLen, wPrefix, wCode);
    } else {
        if (std::memcmp(before.data(), link.g_abPacket, PACKET_BUFFER_SIZE) != 0)
            Finding("a refused envelope changed the buffer");
        CheckPacket(link.g_abPacket, nLenField + 10, PREFIX_RESPONSE_DATA, wCode);
    }
    return 0;
}
