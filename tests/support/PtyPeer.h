// A scripted module on the far side of a pseudo-terminal: the host opens
// Path() exactly as it would open /dev/ttyUSB0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

class PtyPeer {
public:
    // Gets each complete host packet; returns the bytes to write back (may be empty).
    using Handler = std::function<Bytes(const Bytes& packet)>;

    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& Path() const { return m_strPath; }
    void SetHandler(Handler fn);
    // Writes bytes to the host now, outside any answer.
    void Send(const Bytes& bytes);
    // As Send, but gives up once the host has stopped reading for that long
    // (a flood must not leave the peer stuck in a full pseudo-terminal).
    bool SendWithin(const Bytes& bytes, std::chrono::milliseconds wait);
    // Every packet the host sent so far.
    std::vector<Bytes> Received();
    void ClearReceived();
    // Closes the master side: the host's port goes away.
    void Hangup();

private:
    void Run();

    int m_fdMaster = -1;
    std::string m_strPath;
    std::mutex m_mutex;
    Handler m_handler;
    std::vector<Bytes> m_received;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bHungUp{false};
    std::thread m_thread;
};

// Module-side packet builders.
Bytes MakeResponse(uint16_t wCode, uint16_t wResult, const Bytes& values = {}, uint8_t byDst = 0);
Bytes MakeResponseData(uint16_t wCode, uint16_t wResult, const Bytes& data, uint8_t byDst = 0);
Bytes Concat(std::initializer_list<Bytes> parts);
// A handler that answers as fn does, but only after the delay (a slow module).
PtyPeer::Handler AnswerAfter(std::chrono::milliseconds delay, PtyPeer::Handler fn);
uint16_t CodeOf(const Bytes& packet);
