#include "SimEnvelope.h"

#include <cstring>
#include <string>

#include "crypt/Rsa.h"
#include "protocol/Envelope.h"
#include "protocol/Protocol.h"

namespace {

struct KeyPair {
    bool bMade = false;
    uint8_t abN[64] = {}, abE[64] = {}, abD[64] = {};
    CRsaPrivateKey priv;  // with the primes: deciphers as the host does
    ~KeyPair() { SecureZero(abD, sizeof abD); }
};

// Made once, on first use: most runs never switch the envelope on, and a
// simulator runs one module, so the pair is the process's (making it costs
// more than all else a module does).
const KeyPair& ProcessKeyPair()
{
    static const std::unique_ptr<KeyPair> s_pair = [] {
        auto k = std::make_unique<KeyPair>();
        uint8_t abP[64], abQ[64];
        std::string strWhy;
        k->bMade = GenerateRsaKey512(k->abN, k->abE, k->abD, abP, abQ) && k->priv.Set(k->abN, k->abE, k->abD, abP, abQ, strWhy);
        SecureZero(abP, sizeof abP);
        SecureZero(abQ, sizeof abQ);
        return k;
    }();
    return *s_pair;
}

}  // namespace

struct CSimEnvelope::Keys {
    bool bFailed = false;
    const KeyPair* pPair = nullptr;
    uint8_t abHostN[64] = {}, abHostE[64] = {};

    bool Make()
    {
        if (!pPair && !bFailed) {
            const KeyPair& pair = ProcessKeyPair();
            if (pair.bMade) pPair = &pair;
            bFailed = !pair.bMade;
        }
        return pPair != nullptr;
    }
};

CSimEnvelope::CSimEnvelope() : m_keys(std::make_unique<Keys>()) {}
CSimEnvelope::~CSimEnvelope() = default;

bool CSimEnvelope::Available() const { return !m_keys->bFailed; }

void CSimEnvelope::ModuleKey(uint8_t* pbyN, uint8_t* pbyE) const
{
    if (!m_keys->Make()) {
        std::memset(pbyN, 0, 64);
        std::memset(pbyE, 0, 64);
        return;
    }
    std::memcpy(pbyN, m_keys->pPair->abN, 64);
    std::memcpy(pbyE, m_keys->pPair->abE, 64);
}

bool CSimEnvelope::SetHostKey(const uint8_t* pbyN, const uint8_t* pbyE)
{
    // A block needs a modulus of 505 to 512 bits, and a zero exponent would
    // encipher everything to 0 or 1.
    bool bExponent = false;
    for (int i = 0; i < 64; ++i) bExponent = bExponent || pbyE[i] != 0;
    if (pbyN[0] == 0 || !(pbyN[63] & 1) || !bExponent) return false;
    std::memcpy(m_keys->abHostN, pbyN, 64);
    std::memcpy(m_keys->abHostE, pbyE, 64);
    m_bHostKey = true;
    return true;
}

bool CSimEnvelope::Open(std::vector<uint8_t>* pPacket) const
{
    std::vector<uint8_t>& p = *pPacket;
    if (p.size() < 10 || !IsEnvelopePacket(p.data()) || !m_keys->Make()) return false;
    if (EnvelopeOpenBuffer(p.data(), static_cast<int>(p.size()), m_keys->pPair->priv) != 0) return false;
    const uint16_t wPrefix = GetU16(p.data());
    size_t nLen;
    if (wPrefix == PREFIX_COMMAND) nLen = COMMAND_PACKET_SIZE;
    else if (wPrefix == PREFIX_COMMAND_DATA) nLen = GetU16(p.data() + 6) + 10u;
    else return false;
    if (nLen > p.size()) return false;
    p.resize(nLen);
    return true;
}

bool CSimEnvelope::Wrap(std::vector<uint8_t>* pPacket) const
{
    if (!m_bHostKey) return false;
    std::vector<uint8_t>& p = *pPacket;
    // 60 plain bytes become 64: the envelope is at most a sixteenth longer, plus a block.
    std::vector<uint8_t> buf(p.size() + p.size() / 15 + 128, 0);
    std::memcpy(buf.data(), p.data(), p.size());
    int nLen = 0;
    if (EnvelopeWrapBuffer(buf.data(), static_cast<int>(buf.size()), &nLen, m_keys->abHostN, m_keys->abHostE) != 0)
        return false;
    buf.resize(static_cast<size_t>(nLen));
    p.swap(buf);
    return true;
}
