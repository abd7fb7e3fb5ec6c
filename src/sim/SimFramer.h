// Cuts the bytes arriving on the serial line into the host's packets. Line
// noise, broken checksums and lengths no module packet has are skipped, and
// the next valid prefix starts a packet again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

using FramerTime = std::chrono::steady_clock::time_point;

class CSimFramer {
public:
    // The host writes a packet in one go: a packet still incomplete after this
    // long without a byte was noise with a plausible header.
    static constexpr std::chrono::milliseconds kStaleGap{200};

    // Appends received bytes; returns the packets they complete, in order.
    std::vector<std::vector<uint8_t>> Feed(const uint8_t* pby, size_t n, FramerTime now);
    // Once the line has been quiet for kStaleGap: whatever is pending is
    // searched for packets past its unfinished head, then dropped.
    std::vector<std::vector<uint8_t>> Expire(FramerTime now);
    // When Expire has work to do, if ever.
    std::optional<FramerTime> Deadline() const;
    void Reset();

private:
    enum class Head { Incomplete, Invalid, Complete };
    Head Examine(size_t* pnLen) const;
    void Drop(size_t n);
    void Extract(std::vector<std::vector<uint8_t>>* pOut, bool bFlush);

    std::vector<uint8_t> m_buf;
    FramerTime m_tLast{};
};
