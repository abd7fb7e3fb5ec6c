// Frames of the virtual USB drive: one SCSI request from the host over a unix
// stream socket, one reply from the simulated module's drive.
//
// On loopback TCP a client first presents the simulator's secret (the control
// channel's clients too), and only then do frames or control lines follow:
//
//   client: "quorvane-secret " 64 hex digits "\n"
//   server: "ok\n", or "error REASON\n" and the connection closes
//
//   request: CDB (6) | direction (1: 0 read, 1 write) | 0 (1) | data length (4, LE) | data (writes only)
//   reply:   SCSI status (1) | 0 (3) | transferred length (4, LE) | data (reads only, that many bytes)
//
// A reply never carries more bytes than the request asked for; a nonzero
// status carries none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/ByteOrder.h"

constexpr int VDRIVE_REQUEST_HEADER = 12;
constexpr int VDRIVE_REPLY_HEADER = 8;
constexpr uint8_t VDRIVE_DIR_READ = 0;
constexpr uint8_t VDRIVE_DIR_WRITE = 1;
constexpr uint8_t VDRIVE_STATUS_GOOD = 0x00;
constexpr uint8_t VDRIVE_STATUS_CHECK_CONDITION = 0x02;
// Far above any request of the transport (61,440 bytes); guards both ends against garbage.
constexpr uint32_t VDRIVE_MAX_DATA = 1u << 20;

struct VirtualDriveRequest {
    uint8_t abCdb[6] = {};
    uint8_t byDirection = VDRIVE_DIR_READ;
    uint32_t dwLength = 0;
};

struct VirtualDriveReply {
    uint8_t byStatus = VDRIVE_STATUS_GOOD;
    uint32_t dwLength = 0;
};

inline void EncodeRequestHeader(const VirtualDriveRequest& req, uint8_t* p)
{
    for (int i = 0; i < 6; ++i) p[i] = req.abCdb[i];
    p[6] = req.byDirection;
    p[7] = 0;
    PutU32(p + 8, req.dwLength);
}

// False for a header no host of ours would send.
inline bool DecodeRequestHeader(const uint8_t* p, VirtualDriveRequest* pReq)
{
    for (int i = 0; i < 6; ++i) pReq->abCdb[i] = p[i];
    pReq->byDirection = p[6];
    pReq->dwLength = GetU32(p + 8);
    return (p[6] == VDRIVE_DIR_READ || p[6] == VDRIVE_DIR_WRITE) && pReq->dwLength <= VDRIVE_MAX_DATA;
}

inline void EncodeReplyHeader(const VirtualDriveReply& rep, uint8_t* p)
{
    p[0] = rep.byStatus;
    p[1] = p[2] = p[3] = 0;
    PutU32(p + 4, rep.dwLength);
}

inline void DecodeReplyHeader(const uint8_t* p, VirtualDriveReply* pRep)
{
    pRep->byStatus = p[0];
    pRep->dwLength = GetU32(p + 4);
}

constexpr char VDRIVE_SECRET_PREFIX[] = "quorvane-secret ";
constexpr size_t VDRIVE_SECRET_DIGITS = 64;
// Longer than any answer to the secret line.
constexpr size_t VDRIVE_SECRET_REPLY_MAX = 256;

inline std::string SecretHelloLine(const std::string& strSecret) { return VDRIVE_SECRET_PREFIX + strSecret + "\n"; }

// A secret as the files hold it: 64 lower-case hex digits.
inline bool IsSecretText(const std::string& s)
{
    if (s.size() != VDRIVE_SECRET_DIGITS) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

enum class SecretHello { Incomplete, Good, Missing, Wrong };

// What a TCP client's first bytes say; on Good, *pnLine is the length of its
// secret line. The digits are compared in constant time.
inline SecretHello JudgeSecretHello(const uint8_t* p, size_t n, const std::string& strSecret, size_t* pnLine)
{
    const size_t nPrefix = sizeof VDRIVE_SECRET_PREFIX - 1;
    for (size_t i = 0; i < n && i < nPrefix; ++i)
        if (p[i] != static_cast<uint8_t>(VDRIVE_SECRET_PREFIX[i])) return SecretHello::Missing;
    const size_t nLine = nPrefix + VDRIVE_SECRET_DIGITS + 1;
    if (n < nLine) return std::memchr(p, '\n', n) ? SecretHello::Wrong : SecretHello::Incomplete;
    if (p[nLine - 1] != '\n' || strSecret.size() != VDRIVE_SECRET_DIGITS) return SecretHello::Wrong;
    unsigned nDiff = 0;
    for (size_t i = 0; i < VDRIVE_SECRET_DIGITS; ++i)
        nDiff |= static_cast<unsigned>(p[nPrefix + i] ^ static_cast<uint8_t>(strSecret[i]));
    if (nDiff != 0) return SecretHello::Wrong;
    *pnLine = nLine;
    return SecretHello::Good;
}

// The server's answer to a refused client, one line.
inline std::string SecretRefusalLine(SecretHello verdict)
{
    return verdict == SecretHello::Wrong
               ? "error wrong secret\n"
               : "error no secret: quorvane-sim serves TCP clients that present its secret first\n";
}
