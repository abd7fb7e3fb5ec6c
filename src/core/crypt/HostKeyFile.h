// The host's RSA key pair for the envelope, kept in a file only its owner can read.
//
// File format (text, '#' starts a comment line, blank lines ignored):
//   N=<hex>   modulus
//   E=<hex>   public exponent
//   D=<hex>   private exponent
//   P=<hex>   first prime  } optional, both or neither: with them deciphering
//   Q=<hex>   second prime } works modulo each prime, four times faster
// each 1 to 128 hex digits, big-endian, read into 64 bytes right-aligned.
// Every error text names the file and the reason, never any key material.
#pragma once

#include <cstdint>
#include <string>

class CRsaPrivateKey;

// $QUORVANE_HOST_KEY, else the per-user configuration folder's
// quorvane/host-key (see HostKeyPlatformDefaultPath). Empty when unknown.
std::string HostKeyFilePath();

// Reads and checks a key file: a regular file (a symbolic link is refused) of
// the user running the tool that nobody else may read or write, judged on the
// very handle it is read from, well-formed, a key pair that works (see
// RsaKeyPairWorks) and, when P and Q are given, primes of N that decipher as D
// does. On failure returns false with the reason in strError and leaves the
// destinations zeroed (pPrivate empty). pPrivate, when given, receives the
// private key with its primes.
bool ReadHostKeyFile(const std::string& strPath, uint8_t abyN[64], uint8_t abyE[64],
                     uint8_t abyD[64], std::string& strError);
bool ReadHostKeyFile(const std::string& strPath, uint8_t abyN[64], uint8_t abyE[64],
                     uint8_t abyD[64], CRsaPrivateKey* pPrivate, std::string& strError);

// Writes a key file readable by its owner only, making missing parent
// directories private too. The file appears whole or not at all (written
// beside it, then linked or renamed into place). Without bReplace an existing
// file is left alone and reported as an error. pbyP and pbyQ (64 bytes each)
// may both be null: the file then has no P= and Q= lines.
bool WriteHostKeyFile(const std::string& strPath, const uint8_t abyN[64], const uint8_t abyE[64],
                      const uint8_t abyD[64], bool bReplace, std::string& strError);
bool WriteHostKeyFile(const std::string& strPath, const uint8_t abyN[64], const uint8_t abyE[64],
                      const uint8_t abyD[64], const uint8_t* pbyP, const uint8_t* pbyQ, bool bReplace,
                      std::string& strError);

// keygen: a fresh key pair with its primes written to strPath
// (HostKeyFilePath() when empty). pstrWrittenPath, when given, receives the
// path used.
bool CreateHostKeyFile(const std::string& strPath, bool bReplace, std::string& strError,
                       std::string* pstrWrittenPath = nullptr);
