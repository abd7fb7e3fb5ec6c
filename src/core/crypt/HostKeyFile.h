// The host's RSA key pair for the envelope, kept in a file only its owner can read.
//
// File format (text, '#' starts a comment line, blank lines ignored):
//   N=<hex>   modulus
//   E=<hex>   public exponent
//   D=<hex>   private exponent
// each 1 to 128 hex digits, big-endian, read into 64 bytes right-aligned.
// Every error text names the file and the reason, never any key material.
#pragma once

#include <cstdint>
#include <string>

// $QUORVANE_HOST_KEY, else $XDG_CONFIG_HOME/quorvane/host-key, else
// ~/.config/quorvane/host-key. Empty when no home directory is known.
std::string HostKeyFilePath();

// Reads and checks a key file: a regular file, not readable or writable by
// group or others, well-formed, and a key pair that works (see
// RsaKeyPairWorks). On failure returns false with the reason in strError and
// leaves the destinations zeroed.
bool ReadHostKeyFile(const std::string& strPath, uint8_t abyN[64], uint8_t abyE[64],
                     uint8_t abyD[64], std::string& strError);

// Writes a key file with mode 0600, making missing parent directories with
// mode 0700. The file appears whole or not at all (written beside it, then
// linked or renamed into place). Without bReplace an existing file is left
// alone and reported as an error.
bool WriteHostKeyFile(const std::string& strPath, const uint8_t abyN[64], const uint8_t abyE[64],
                      const uint8_t abyD[64], bool bReplace, std::string& strError);

// keygen: a fresh key pair written to strPath (HostKeyFilePath() when empty).
// pstrWrittenPath, when given, receives the path used.
bool CreateHostKeyFile(const std::string& strPath, bool bReplace, std::string& strError,
                       std::string* pstrWrittenPath = nullptr);
