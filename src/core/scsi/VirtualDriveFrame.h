// Frames of the virtual USB drive: one SCSI request from the host over a unix
// stream socket, one reply from the simulated module's drive.
//
// On loopback TCP, where any local user may connect, both sides first prove
// that they know the simulator's secret without sending it (the control
// channel's clients too; see VirtualScsiHandshake.h), and only then do frames
// or control lines follow.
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

constexpr size_t VDRIVE_SECRET_DIGITS = 64;

// A secret as the files hold it: 64 lower-case hex digits.
inline bool IsSecretText(const std::string& s)
{
    if (s.size() != VDRIVE_SECRET_DIGITS) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
