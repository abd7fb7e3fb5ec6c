// The module's side of the encrypted envelope: its own 512-bit key pair, the
// host's public key once the host has sent it, and the two block directions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CSimEnvelope {
public:
    CSimEnvelope();
    ~CSimEnvelope();

    // False when no key pair could be made: the key exchange is then refused.
    bool Available() const;

    // Modulus and public exponent, 64 bytes each, big-endian.
    void ModuleKey(uint8_t* pbyN, uint8_t* pbyE) const;
    // False (and no key kept) when the modulus is not a 64-byte one.
    bool SetHostKey(const uint8_t* pbyN, const uint8_t* pbyE);
    bool HasHostKey() const { return m_bHostKey; }
    void ForgetHostKey() { m_bHostKey = false; }

    // An envelope (code 0x330F) becomes the packet it carries, opened with
    // the module's private key; false when it is malformed.
    bool Open(std::vector<uint8_t>* pPacket) const;
    // A packet becomes its envelope under the host's public key.
    bool Wrap(std::vector<uint8_t>* pPacket) const;

private:
    struct Keys;
    std::unique_ptr<Keys> m_keys;
    bool m_bHostKey = false;
};
