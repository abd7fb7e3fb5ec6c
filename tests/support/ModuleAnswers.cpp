// The module-side packet builders of PtyPeer.h; apart from the pty so that
// the Windows tests can use them too.
#include "PtyPeer.h"

#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

Bytes MakeResponse(uint16_t wCode, uint16_t wResult, const Bytes& values, uint8_t byDst)
{
    return MakeResponsePacket(wCode, wResult, values.data(), values.size(), 0, byDst);
}

Bytes MakeResponseData(uint16_t wCode, uint16_t wResult, const Bytes& data, uint8_t byDst)
{
    return MakeResponseDataPacket(wCode, wResult, data.data(), data.size(), 0, byDst);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint16_t CodeOf(const Bytes& packet) { return packet.size() >= 6 ? GetU16(&packet[4]) : 0; }
