// The TCP clients of a listener that have not yet proven they know the
// secret: each gets a few seconds for it, and only so many wait at once, so
// idle connections can neither hold the simulator's descriptors nor starve
// the clients that do the handshake.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scsi/VirtualScsiHandshake.h"

class CSimGate {
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr int kMaxWaiting = 32;
    static constexpr std::chrono::seconds kTimeToProve{5};

    void SetSecret(const std::string& strSecret) { m_strSecret = strSecret; }
    // A new client, waiting from now. When kMaxWaiting already wait, the one
    // that has waited longest is to be dropped: its fd, else -1. False when
    // no nonce could be drawn for it (drop it).
    bool Add(int fd, int* pfdDrop);
    void Remove(int fd);
    bool Waiting(int fd) const { return m_waiting.count(fd) != 0; }
    // Runs the client's handshake on what it sent; once Proven it waits no more.
    // Its proof stays for OkLine until Remove.
    CHandshakeServer::Step Feed(int fd, std::string& strIn, bool bEnd, std::string* pstrOut);
    // "ok PROOF\n" for a client whose handshake was Proven.
    std::string OkLine(int fd) const;
    // When the next client's time runs out, and the clients whose time has.
    std::optional<Time> NextDeadline() const;
    std::vector<int> Expired(Time now) const;

private:
    struct Pending {
        Time tSince;
        std::unique_ptr<CHandshakeServer> handshake;
    };
    std::string m_strSecret;
    std::map<int, Pending> m_waiting;
    std::map<int, std::string> m_proven;
};
