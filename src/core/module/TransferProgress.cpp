/*
 * Turns a transfer's payload count into line bytes, a percentage, a rate and a remaining time.
 * TransferProgress fills a FlowProgress by way of the wire byte functions, which add each chunk's
 * framing and answer. EstimateProgress derives the figures from it, and the two Format functions
 * make them readable. Nothing is kept between calls, so the caller has to remember the first
 * report it measures from.
 */
#include "module/TransferProgress.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/Protocol.h"

namespace {

// A data packet's frame: header, checksum, and the fields before the data.
constexpr long long FRAME = 10;

// Rounds up, so a short last chunk counts as a packet: 1000 bytes in chunks of 496 give 1495 / 496
// = 3. Zero or less gives 0.
long long Chunks(long long nBytes, long long nChunk) { return nBytes > 0 ? (nBytes + nChunk - 1) / nChunk : 0; }

}  // namespace

const char* TransferHeading(int nKind)
{
    if (nKind == PROGRESS_KIND_DOWN_IMAGE) return "Downloading image...\r\n";
    if (nKind == PROGRESS_KIND_UP_IMAGE) return "Uploading image...\r\n";
    if (nKind == PROGRESS_KIND_FIRMWARE) return "Downloading firmware...\r\n";
    return "Downloading ...\r\n";
}

FlowProgress TransferProgress(int nKind, long long nDone, long long nTotal, unsigned nBaud)
{
    const char* pszHeading = TransferHeading(nKind);
    auto wire = [nKind](long long n) {
        if (nKind == PROGRESS_KIND_FIRMWARE) return FirmwareWireBytes(n);
        return ImageWireBytes(n, nKind != PROGRESS_KIND_UP_IMAGE);
    };
    FlowProgress p;
    // Each string from TransferHeading must keep these five closing characters, or the cut would
    // eat into the name.
    p.strWhat = std::string(pszHeading, std::strlen(pszHeading) - 5);  // the heading without "...\r\n"
    p.nDone = nDone;
    // The done part is the whole minus what is left. Computing both directly could count a
    // half-finished chunk's framing twice.
    p.nWireLeft = wire(nTotal - nDone);
    p.nWireDone = wire(nTotal) - p.nWireLeft;
    p.nBaud = nBaud;
    return p;
}

ProgressFigures EstimateProgress(const FlowProgress& p, long long nDoneAtFirst, double dSeconds)
{
    ProgressFigures f;
    const long long nWire = p.nWireDone + p.nWireLeft;
    if (nWire > 0) f.nPercent = static_cast<int>(p.nWireDone * 100 / nWire);
    if (f.nPercent > 100) f.nPercent = 100;
    // Bytes moved before the clock started are left out, as they would inflate the rate.
    if (dSeconds > 0 && p.nDone > nDoneAtFirst) f.dRate = static_cast<double>(p.nDone - nDoneAtFirst) / dSeconds;
    // At ten bits a byte, 11520 bytes left at 115200 baud take 1 second.
    if (p.nBaud > 0) f.dSecondsLeft = static_cast<double>(p.nWireLeft > 0 ? p.nWireLeft : 0) * 10.0 / p.nBaud;
    return f;
}

std::string FormatRate(double dBytesPerSecond)
{
    char sz[32];
    if (dBytesPerSecond < 1000) std::snprintf(sz, sizeof sz, "%.0f B/s", dBytesPerSecond);
    else if (dBytesPerSecond < 1e6) std::snprintf(sz, sizeof sz, "%.1f kB/s", dBytesPerSecond / 1e3);
    else std::snprintf(sz, sizeof sz, "%.1f MB/s", dBytesPerSecond / 1e6);
    return sz;
}

std::string FormatDuration(double dSeconds)
{
    // Rounding up keeps 0.2 seconds from showing as 0:00; it gives 0:01. A negative time gives
    // 0:00.
    const long long n = dSeconds > 0 ? static_cast<long long>(std::ceil(dSeconds)) : 0;
    char sz[32];
    if (n >= 3600) std::snprintf(sz, sizeof sz, "%lld:%02lld:%02lld", n / 3600, n / 60 % 60, n % 60);
    else std::snprintf(sz, sizeof sz, "%lld:%02lld", n / 60, n % 60);
    return sz;
}

long long ImageWireBytes(long long nBytes, bool bToModule)
{
    // Each chunk carries its index; the module answers each one sent to it.
    return nBytes + Chunks(nBytes, IMAGE_CHUNK) * (FRAME + 2 + (bToModule ? RESPONSE_PACKET_SIZE : 2));
}

long long FirmwareWireBytes(long long nBytes)
{
    return nBytes + Chunks(nBytes, FIRMWARE_CHUNK) * (FRAME + RESPONSE_PACKET_SIZE);
}

long long TemplateWireBytes(long long nSize, bool bToModule)
{
    // The 2 is the buffer number on the way to the module and the result word on the way back.
    if (nSize < TEMPLATE_ONE_PACKET_LIMIT)
        return COMMAND_WIRE_BYTES + nSize + FRAME + 2 + (bToModule ? RESPONSE_PACKET_SIZE : 0);
    // Chunked: to the module each chunk carries the buffer and its index and is answered.
    const long long nChunks = Chunks(nSize, TEMPLATE_CHUNK);
    return COMMAND_WIRE_BYTES + nSize + nChunks * (bToModule ? FRAME + 4 + RESPONSE_PACKET_SIZE : FRAME + 2);
}
