// The packet monitor: with the trace on, every packet in and out, as
//
//     1234 ms -> 55 AA 00 01 46 00 02 00 05 00 ...
//             command CMD_GET_STATUS (0x0046) 0->1, param 2: 05 00
//
// The exchange calls it at its two notifications, so every front end gets it
// without code of its own, beside any window it registered.
#pragma once

#include <cstdint>
#include <string>

// One line: the packet kind, the command, and its parameters or its result
// code with the result text. Works on any bytes, however malformed.
std::string DecodePacket(const uint8_t* pbyPacket, int nLen);

// "CMD_GET_STATUS"; "" for a code that is not one of ours.
const char* CommandName(uint16_t wCode);

// Direction of a packet on the trace.
enum class PacketDirection { Out, In };

// A whole monitor entry: time, direction, the bytes in hex (32 a line), then the
// decoded line. pszStage marks envelopes: "enveloped" for the packet as it
// crossed the wire, "opened" for what came out of it; null or "" for none.
std::string FormatPacketTrace(long long llMs, PacketDirection direction, const char* pszStage,
                              const uint8_t* pbyPacket, int nLen);

// Each link feeds the monitor from its own packet buffer: CLink::MonitorPacket
// and CLink::MonitorWirePacket (Packet.h), silent while the trace is off.
