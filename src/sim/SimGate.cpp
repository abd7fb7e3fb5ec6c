/*
 * Keeps TCP clients in a waiting map until their handshake ends: a proven one leaves its ok line
 * in a second map, a refused one is erased. The gate closes no descriptor itself; the caller drops
 * those that Add and Expired report. Time counts from Add, whatever the client sends meanwhile.
 */
#include "SimGate.h"

#include "util/Random.h"

bool CSimGate::Add(int fd, int* pfdDrop)
{
    *pfdDrop = -1;
    if (static_cast<int>(m_waiting.size()) >= kMaxWaiting) {
        auto oldest = m_waiting.begin();
        for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
            if (it->second.tSince < oldest->second.tSince) oldest = it;
        *pfdDrop = oldest->first;
        // Erased before the nonce is drawn, so *pfdDrop can name a client to drop even when Add
        // returns false.
        m_waiting.erase(oldest);
    }
    uint8_t abyNonce[VDRIVE_NONCE_BYTES];
    if (!RandomBytes(abyNonce, sizeof abyNonce)) return false;
    m_waiting[fd] = Pending{std::chrono::steady_clock::now(), std::make_unique<CHandshakeServer>(m_strSecret, abyNonce)};
    return true;
}

void CSimGate::Remove(int fd)
{
    m_waiting.erase(fd);
    m_proven.erase(fd);
}

CHandshakeServer::Step CSimGate::Feed(int fd, std::string& strIn, bool bEnd, std::string* pstrOut)
{
    const auto it = m_waiting.find(fd);
    if (it == m_waiting.end()) return CHandshakeServer::Step::Refused;
    const CHandshakeServer::Step step = it->second.handshake->Feed(strIn, bEnd, pstrOut);
    if (step == CHandshakeServer::Step::Refused) m_waiting.erase(it);
    if (step == CHandshakeServer::Step::Proven) {
        // The ok line is taken first, as the erase below destroys the handshake that makes it.
        m_proven[fd] = it->second.handshake->OkLine();
        m_waiting.erase(it);
    }
    return step;
}

std::string CSimGate::OkLine(int fd) const
{
    const auto it = m_proven.find(fd);
    return it == m_proven.end() ? std::string() : it->second;
}

std::optional<CSimGate::Time> CSimGate::NextDeadline() const
{
    std::optional<Time> tNext;
    for (const auto& [fd, w] : m_waiting)
        if (!tNext || w.tSince + kTimeToProve < *tNext) tNext = w.tSince + kTimeToProve;
    return tNext;
}

std::vector<int> CSimGate::Expired(Time now) const
{
    std::vector<int> out;
    // A client whose time ends exactly now counts, so waking at NextDeadline finds it.
    for (const auto& [fd, w] : m_waiting)
        if (w.tSince + kTimeToProve <= now) out.push_back(fd);
    return out;
}
