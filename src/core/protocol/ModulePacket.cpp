#include "protocol/ModulePacket.h"

#include <algorithm>
#include <cstring>

#include "protocol/Protocol.h"

std::vector<uint8_t> MakeResponsePacket(uint16_t wCode, uint16_t wResult, const uint8_t* pbyValues,
                                        size_t nValues, uint8_t bySrc, uint8_t byDst)
{
    std::vector<uint8_t> p(RESPONSE_PACKET_SIZE, 0);
    PutU16(&p[0], PREFIX_RESPONSE);
    p[2] = bySrc;
    p[3] = byDst;
    PutU16(&p[4], wCode);
    PutU16(&p[6], 16);
    PutU16(&p[8], wResult);
    if (pbyValues) std::memcpy(&p[10], pbyValues, std::min<size_t>(nValues, 14));
    PutU16(&p[24], PacketChecksum(p.data(), 24));
    return p;
}

std::vector<uint8_t> MakeResponseDataPacket(uint16_t wCode, uint16_t wResult, const uint8_t* pbyData,
                                            size_t n, uint8_t bySrc, uint8_t byDst)
{
    // The length field is 16 bits and counts the result code too.
    n = std::min<size_t>(n, MAX_DATA_LEN - 2);
    std::vector<uint8_t> p(n + 12, 0);
    PutU16(&p[0], PREFIX_RESPONSE_DATA);
    p[2] = bySrc;
    p[3] = byDst;
    PutU16(&p[4], wCode);
    PutU16(&p[6], static_cast<uint16_t>(n + 2));
    PutU16(&p[8], wResult);
    if (n && pbyData) std::memcpy(&p[10], pbyData, n);
    PutU16(&p[n + 10], PacketChecksum(p.data(), static_cast<int>(n + 10)));
    return p;
}
