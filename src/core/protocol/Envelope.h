// The encrypted envelope around packets, and the key exchange that turns it on.
//
// An envelope keeps bytes 0-3 of the packet it carries (prefix and ids), holds
// CMD_ENVELOPE at offset 4 and the cipher length L (a multiple of 64) at 6, then
// L cipher bytes and the usual 16-bit byte-sum checksum: L + 10 bytes in all.
// The plain text is the carried packet from offset 4 to its end, cut into
// 60-byte blocks (the last one zero-filled); each block, with two zero bytes on
// either side, is one 64-byte RSA block under a 505- to 512-bit modulus.
#pragma once

#include <cstdint>
#include <string>

class CRsaPrivateKey;

// Copies the configured host key (modulus, public, private exponent) from the
// host key file (HostKeyFile.h). 0 on success; 2 when a destination is
// missing; 1 when the key file is missing, refused or malformed, with the
// reason in LastHostKeyError(). The destinations are zero after a failure.
// pPrivate, when given, receives the key with its primes.
int LoadHostKey(uint8_t* pbyN, uint8_t* pbyE, uint8_t* pbyD, CRsaPrivateKey* pPrivate = nullptr);
// Why this thread's last LoadHostKey failed (empty after a success). Never holds key material.
const std::string& LastHostKeyError();

// The host side, over one link's packet buffer, is CLink's (Packet.h):
// WrapEnvelope, OpenEnvelope, and the envelope flag and keys.

// Buffer-generic forms, for either side of the link (the simulator uses them
// for the module: it opens with its own private key and wraps with the host's
// public key; it decides itself which packets to leave plain, e.g. the answers
// to the key exchange).
//
// Wraps the packet at the start of pbyBuf, a buffer of nBufSize bytes. Any of
// the four prefixes: 0xAA55 and 0x55AA packets are 26 bytes, 0xA55A and 0x5AA5
// packets are (length field) + 10 bytes. Every code is wrapped. Returns 0 with
// *pnLen = envelope length, or 1 with the buffer untouched (unknown prefix,
// packet or envelope longer than the buffer, keyN not a 505- to 512-bit
// modulus, missing pointer).
int EnvelopeWrapBuffer(uint8_t* pbyBuf, int nBufSize, int* pnLen, const uint8_t* pbyKeyN,
                       const uint8_t* pbyKeyE);
// Opens an envelope in place at the start of pbyBuf (nBufSize bytes). Returns
// 0 when the code at offset 4 is not CMD_ENVELOPE (untouched) or the envelope
// was opened (the carried packet then stands from offset 0; bytes behind it
// are left over). Returns 1, buffer untouched, when the envelope is
// malformed: L not a multiple of 64, L + 10 beyond the buffer, checksum
// wrong, a block that does not decipher, or a carried data packet whose
// length field claims more bytes than the envelope carried.
int EnvelopeOpenBuffer(uint8_t* pbyBuf, int nBufSize, const uint8_t* pbyKeyN, const uint8_t* pbyKeyD);
// The same with a private key object, which deciphers through its primes when it has them.
int EnvelopeOpenBuffer(uint8_t* pbyBuf, int nBufSize, const CRsaPrivateKey& key);
// True when the packet at pbyBuf (at least 6 bytes) is an envelope.
bool IsEnvelopePacket(const uint8_t* pbyBuf);

// RSA on one block with 64-byte big-endian key values. 0 on success, 2 (nothing
// computed) when a pointer is missing, nInLen is not positive or keyN is not a
// 505- to 512-bit modulus. pbyOut needs 65 bytes per 64-byte block.
int EncryptBlock(const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, int* pnOutLen,
                 const uint8_t* pbyKeyN, const uint8_t* pbyKeyE);
int DecryptBlock(const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, int* pnOutLen,
                 const uint8_t* pbyKeyN, const uint8_t* pbyKeyD);
// Centres the first n bytes of a size-byte block, zeroing the rest; 2 when
// pbyBuf is missing or size < n.
int PadBlock(uint8_t* pbyBuf, unsigned n, unsigned size);
// Moves the middle n bytes of a len-byte block to its front; 2 when pbyBuf is
// missing, n is 0 or len < n.
int UnpadBlock(uint8_t* pbyBuf, unsigned len, unsigned n);

class CCommunication;
// Runs the key exchange over an open link; true when that link's envelope is now on.
bool RunKeyExchange(CCommunication& comm);
// The same; on failure strReason says why (host key file refused, the module
// refused or did not answer, the module's key unusable). Callers tell the
// operator KEY_EXCHANGE_FAILED_TEXT followed by the reason.
bool RunKeyExchange(CCommunication& comm, std::string& strReason);
constexpr const char* KEY_EXCHANGE_FAILED_TEXT = "Secure communication is NOT active";
