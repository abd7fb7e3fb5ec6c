#include "protocol/Envelope.h"

#include <cstring>
#include <vector>

#include "crypt/HostKeyFile.h"
#include "crypt/Rsa.h"
#include "protocol/Communication.h"
#include "protocol/Packet.h"
#include "protocol/Protocol.h"
#include "protocol/ResultText.h"

namespace {

constexpr int PLAIN_BLOCK = 60;
constexpr int CIPHER_BLOCK = 64;

// Per thread: links on other threads load their keys at the same time.
thread_local std::string s_strHostKeyError;

bool UsableModulus(const uint8_t* pbyKeyN)
{
    const int nBits = CBigInt::FromBytes(pbyKeyN, 64).BitCount();
    return nBits >= 505 && nBits <= 512;
}

// Length of the packet at pbyBuf from its prefix, or -1 for an unknown prefix.
int CarriedPacketLength(const uint8_t* pbyBuf)
{
    switch (GetU16(pbyBuf)) {
    case PREFIX_COMMAND:
    case PREFIX_RESPONSE:
        return COMMAND_PACKET_SIZE;
    case PREFIX_COMMAND_DATA:
    case PREFIX_RESPONSE_DATA:
        return GetU16(pbyBuf + 6) + 10;
    default:
        return -1;
    }
}

int RsaBlock(bool bEncrypt, const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, int* pnOutLen,
             const uint8_t* pbyKeyN, const uint8_t* pbyKeyX)
{
    if (!pbyIn || nInLen <= 0 || !pbyOut || !pnOutLen || !pbyKeyN || !pbyKeyX) return 2;
    if (!UsableModulus(pbyKeyN)) return 2;
    const CRsaKey key{CBigInt::FromBytes(pbyKeyN, 64), CBigInt::FromBytes(pbyKeyX, 64)};
    const int n = bEncrypt ? RsaEncrypt(key, pbyIn, nInLen, pbyOut) : RsaDecrypt(key, pbyIn, nInLen, pbyOut);
    if (n < 0) return 2;
    *pnOutLen = n;
    return 0;
}

}  // namespace

int LoadHostKey(uint8_t* pbyN, uint8_t* pbyE, uint8_t* pbyD, CRsaPrivateKey* pPrivate)
{
    if (!pbyN || !pbyE || !pbyD) {
        s_strHostKeyError = "no destination for the host key";
        return 2;
    }
    if (!ReadHostKeyFile(HostKeyFilePath(), pbyN, pbyE, pbyD, pPrivate, s_strHostKeyError)) return 1;
    return 0;
}

const std::string& LastHostKeyError() { return s_strHostKeyError; }

int EncryptBlock(const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, int* pnOutLen,
                 const uint8_t* pbyKeyN, const uint8_t* pbyKeyE)
{
    return RsaBlock(true, pbyIn, nInLen, pbyOut, pnOutLen, pbyKeyN, pbyKeyE);
}

int DecryptBlock(const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, int* pnOutLen,
                 const uint8_t* pbyKeyN, const uint8_t* pbyKeyD)
{
    return RsaBlock(false, pbyIn, nInLen, pbyOut, pnOutLen, pbyKeyN, pbyKeyD);
}

int PadBlock(uint8_t* pbyBuf, unsigned n, unsigned size)
{
    if (!pbyBuf || size < n) return 2;
    const unsigned h = (size - n) / 2;
    // From the last byte down, so the move is safe in place.
    for (unsigned i = n; i > 0; --i) pbyBuf[i - 1 + h] = pbyBuf[i - 1];
    std::memset(pbyBuf, 0, h);
    // Up to size, not n + 2h: an odd difference leaves one more byte to clear.
    std::memset(pbyBuf + n + h, 0, size - n - h);
    return 0;
}

int UnpadBlock(uint8_t* pbyBuf, unsigned len, unsigned n)
{
    if (!pbyBuf || n == 0 || len < n) return 2;
    std::memmove(pbyBuf, pbyBuf + (len - n) / 2, n);
    return 0;
}

bool IsEnvelopePacket(const uint8_t* pbyBuf) { return pbyBuf && GetU16(pbyBuf + 4) == CMD_ENVELOPE; }

int EnvelopeWrapBuffer(uint8_t* pbyBuf, int nBufSize, int* pnLen, const uint8_t* pbyKeyN,
                       const uint8_t* pbyKeyE)
{
    if (!pbyBuf || !pnLen || !pbyKeyN || !pbyKeyE || nBufSize < COMMAND_PACKET_SIZE) return 1;
    const int nPacket = CarriedPacketLength(pbyBuf);
    if (nPacket < 0 || nPacket > nBufSize) return 1;
    const int nPlain = nPacket - 4;
    const int nBlocks = (nPlain - 1) / PLAIN_BLOCK + 1;
    const int nCipher = nBlocks * CIPHER_BLOCK;
    // The length field is 16 bits and the envelope must fit the buffer.
    if (nCipher > 0xFFFF || PACKET_HEADER_SIZE + nCipher + 2 > nBufSize) return 1;
    // The transform fails the same way for every block: find out before
    // touching anything, and build the key once rather than per block.
    if (!UsableModulus(pbyKeyN)) return 1;
    const CRsaKey key{CBigInt::FromBytes(pbyKeyN, 64), CBigInt::FromBytes(pbyKeyE, 64)};

    std::vector<uint8_t> abyPlain(static_cast<size_t>(nBlocks * PLAIN_BLOCK), 0);
    std::memcpy(abyPlain.data(), pbyBuf + 4, static_cast<size_t>(nPlain));
    std::vector<uint8_t> abyCipher(static_cast<size_t>(nCipher));
    for (int i = 0; i < nBlocks; ++i) {
        uint8_t abyBlock[CIPHER_BLOCK + 1];
        uint8_t abyOut[CIPHER_BLOCK + 1];
        std::memcpy(abyBlock, abyPlain.data() + i * PLAIN_BLOCK, PLAIN_BLOCK);
        PadBlock(abyBlock, PLAIN_BLOCK, CIPHER_BLOCK);
        if (RsaEncrypt(key, abyBlock, CIPHER_BLOCK, abyOut) != CIPHER_BLOCK) return 1;
        std::memcpy(abyCipher.data() + i * CIPHER_BLOCK, abyOut, CIPHER_BLOCK);
    }
    std::memcpy(pbyBuf + PACKET_HEADER_SIZE, abyCipher.data(), static_cast<size_t>(nCipher));
    PutU16(pbyBuf + 4, CMD_ENVELOPE);
    PutU16(pbyBuf + 6, static_cast<uint16_t>(nCipher));
    PutU16(pbyBuf + PACKET_HEADER_SIZE + nCipher, PacketChecksum(pbyBuf, PACKET_HEADER_SIZE + nCipher));
    *pnLen = nCipher + 10;
    return 0;
}

int EnvelopeOpenBuffer(uint8_t* pbyBuf, int nBufSize, const uint8_t* pbyKeyN, const uint8_t* pbyKeyD)
{
    CRsaPrivateKey key;
    if (pbyKeyN && pbyKeyD) key.SetPlain(pbyKeyN, pbyKeyD);
    return EnvelopeOpenBuffer(pbyBuf, nBufSize, key);
}

int EnvelopeOpenBuffer(uint8_t* pbyBuf, int nBufSize, const CRsaPrivateKey& key)
{
    if (!pbyBuf || nBufSize < 6) return 0;
    if (!IsEnvelopePacket(pbyBuf)) return 0;
    if (nBufSize < PACKET_HEADER_SIZE + 2) return 1;
    const int nCipher = GetU16(pbyBuf + 6);
    if (nCipher % CIPHER_BLOCK != 0) return 1;
    if (PACKET_HEADER_SIZE + nCipher + 2 > nBufSize) return 1;
    if (PacketChecksum(pbyBuf, PACKET_HEADER_SIZE + nCipher) != GetU16(pbyBuf + PACKET_HEADER_SIZE + nCipher))
        return 1;
    const int nBlocks = nCipher / CIPHER_BLOCK;
    if (nBlocks == 0) return 0;

    const int nBits = key.Modulus().BitCount();
    if (!key.IsSet() || nBits < 505 || nBits > 512) return 1;
    // Deciphered aside and copied in only when every block opened, so a
    // refused envelope leaves the buffer as it came.
    std::vector<uint8_t> abyPlain(static_cast<size_t>(nBlocks * PLAIN_BLOCK));
    for (int i = 0; i < nBlocks; ++i) {
        uint8_t abyOut[CIPHER_BLOCK + 1];
        const int nOut = RsaDecrypt(key, pbyBuf + PACKET_HEADER_SIZE + i * CIPHER_BLOCK, CIPHER_BLOCK, abyOut);
        if (nOut < 0 || nOut > CIPHER_BLOCK) return 1;
        // Right-aligned in 64 bytes: whole leading zero digits were not written.
        uint8_t abyBlock[CIPHER_BLOCK] = {0};
        std::memcpy(abyBlock + (CIPHER_BLOCK - nOut), abyOut, static_cast<size_t>(nOut));
        UnpadBlock(abyBlock, CIPHER_BLOCK, PLAIN_BLOCK);
        std::memcpy(abyPlain.data() + i * PLAIN_BLOCK, abyBlock, PLAIN_BLOCK);
    }
    // A data packet must lie within what the envelope carried; otherwise its
    // reader would judge left-over bytes, or bytes past the buffer.
    const uint16_t wPrefix = GetU16(pbyBuf);
    if (wPrefix == PREFIX_COMMAND_DATA || wPrefix == PREFIX_RESPONSE_DATA) {
        const int nInner = GetU16(abyPlain.data() + 2) + 10;
        if (nInner > 4 + nBlocks * PLAIN_BLOCK) return 1;
    }
    std::memcpy(pbyBuf + 4, abyPlain.data(), abyPlain.size());
    return 0;
}

int CLink::WrapEnvelope()
{
    if (!g_bEnvelopeOn) return 1;
    const uint16_t wCode = GetU16(g_abPacket + 4);
    if (wCode == CMD_TEST_CONNECTION || wCode == CMD_GET_MODULE_KEY || wCode == CMD_SET_HOST_KEY) return 1;
    const uint16_t wPrefix = GetU16(g_abPacket);
    if (wPrefix != PREFIX_COMMAND && wPrefix != PREFIX_COMMAND_DATA) return 1;
    int nLen = 0;
    if (EnvelopeWrapBuffer(g_abPacket, PACKET_BUFFER_SIZE, &nLen, g_abModuleKeyN, g_abModuleKeyE) != 0) return 1;
    g_nPacketLen = nLen;
    return 0;
}

int CLink::OpenEnvelope()
{
    if (m_hostPrivate.Matches(g_abHostKeyN, g_abHostKeyD))
        return EnvelopeOpenBuffer(g_abPacket, PACKET_BUFFER_SIZE, m_hostPrivate);
    return EnvelopeOpenBuffer(g_abPacket, PACKET_BUFFER_SIZE, g_abHostKeyN, g_abHostKeyD);
}

bool RunKeyExchange(CCommunication& comm, std::string& strReason)
{
    comm.SetEnvelopeOn(false);
    SecureZero(comm.g_abHostKeyD, sizeof(comm.g_abHostKeyD));
    comm.m_hostPrivate.Clear();
    std::memset(comm.g_abHostKeyN, 0, sizeof(comm.g_abHostKeyN));
    std::memset(comm.g_abHostKeyE, 0, sizeof(comm.g_abHostKeyE));
    std::memset(comm.g_abModuleKeyN, 0, sizeof(comm.g_abModuleKeyN));
    std::memset(comm.g_abModuleKeyE, 0, sizeof(comm.g_abModuleKeyE));

    if (LoadHostKey(comm.g_abHostKeyN, comm.g_abHostKeyE, comm.g_abHostKeyD, &comm.m_hostPrivate) != 0) {
        strReason = LastHostKeyError();
        return false;
    }
    int nResult = comm.SetHostKey(comm.g_abHostKeyN, comm.g_abHostKeyE, 64);
    if (nResult != 0) {
        strReason = nResult == RES_COMM_FAIL ? "the module did not answer the host key"
                                             : "the module refused the host key: " + ResultText(nResult);
        return false;
    }
    int nLen = -1;
    nResult = comm.GetModuleKey(comm.g_abModuleKeyN, comm.g_abModuleKeyE, &nLen);
    if (nResult == RES_INVALID_PARAMETER && nLen >= 0) {
        strReason = "the module's key packet carried " + std::to_string(nLen) + " key bytes instead of 128";
        return false;
    }
    if (nResult != 0) {
        strReason = nResult == RES_COMM_FAIL ? "the module did not send its key"
                                             : "the module refused to send its key: " + ResultText(nResult);
        return false;
    }
    // A key that cannot encipher would leave every packet plain with the
    // envelope nominally on.
    const CBigInt e = CBigInt::FromBytes(comm.g_abModuleKeyE, 64);
    if (!UsableModulus(comm.g_abModuleKeyN) || !CBigInt::FromBytes(comm.g_abModuleKeyN, 64).IsOdd() || !e.IsOdd() ||
        e.IsOne()) {
        strReason = "the module's key is not a usable RSA key with a 512-bit modulus";
        return false;
    }
    comm.SetEnvelopeOn(true);
    strReason.clear();
    return true;
}

bool RunKeyExchange(CCommunication& comm)
{
    std::string strReason;
    return RunKeyExchange(comm, strReason);
}
