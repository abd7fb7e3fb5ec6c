#include "SimFramer.h"

#include "SimModule.h"
#include "protocol/Protocol.h"

namespace {
bool IsPrefixStart(uint8_t b) { return b == 0x55 || b == 0x5A; }
}  // namespace

void CSimFramer::Reset() { m_buf.clear(); }

CSimFramer::Head CSimFramer::Examine(size_t* pnLen) const
{
    const size_t n = m_buf.size();
    if (n == 0) return Head::Incomplete;
    if (!IsPrefixStart(m_buf[0])) return Head::Invalid;
    if (n < 2) return Head::Incomplete;
    const uint16_t wPrefix = GetU16(&m_buf[0]);
    if (wPrefix != PREFIX_COMMAND && wPrefix != PREFIX_COMMAND_DATA) return Head::Invalid;
    if (n < PACKET_HEADER_SIZE) return Head::Incomplete;
    const size_t nLenField = GetU16(&m_buf[6]);
    size_t nLen;
    if (wPrefix == PREFIX_COMMAND && GetU16(&m_buf[4]) != CMD_ENVELOPE) {
        nLen = COMMAND_PACKET_SIZE;
    } else {
        if (nLenField > static_cast<size_t>(SIM_MAX_DATA_LEN)) return Head::Invalid;
        if (GetU16(&m_buf[4]) == CMD_ENVELOPE && nLenField % 64 != 0) return Head::Invalid;
        nLen = nLenField + 10;
    }
    if (n < nLen) return Head::Incomplete;
    if (PacketChecksum(m_buf.data(), static_cast<int>(nLen - 2)) != GetU16(&m_buf[nLen - 2])) return Head::Invalid;
    *pnLen = nLen;
    return Head::Complete;
}

void CSimFramer::Drop(size_t n) { m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(n)); }

void CSimFramer::Extract(std::vector<std::vector<uint8_t>>* pOut, bool bFlush)
{
    while (!m_buf.empty()) {
        size_t nLen = 0;
        switch (Examine(&nLen)) {
        case Head::Complete:
            pOut->emplace_back(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(nLen));
            Drop(nLen);
            break;
        case Head::Incomplete:
            if (!bFlush) return;
            [[fallthrough]];
        case Head::Invalid: {
            // Skip to the next byte that can start a prefix.
            size_t i = 1;
            while (i < m_buf.size() && !IsPrefixStart(m_buf[i])) ++i;
            Drop(i);
            break;
        }
        }
    }
}

std::vector<std::vector<uint8_t>> CSimFramer::Feed(const uint8_t* pby, size_t n, FramerTime now)
{
    std::vector<std::vector<uint8_t>> out;
    if (!m_buf.empty() && now - m_tLast >= kStaleGap) Extract(&out, true);
    m_buf.insert(m_buf.end(), pby, pby + n);
    m_tLast = now;
    Extract(&out, false);
    return out;
}

std::vector<std::vector<uint8_t>> CSimFramer::Expire(FramerTime now)
{
    std::vector<std::vector<uint8_t>> out;
    if (!m_buf.empty() && now - m_tLast >= kStaleGap) Extract(&out, true);
    return out;
}

std::optional<FramerTime> CSimFramer::Deadline() const
{
    if (m_buf.empty()) return std::nullopt;
    return m_tLast + kStaleGap;
}
