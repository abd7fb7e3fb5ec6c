// Where a long transfer stands, and what a UI can honestly say about it: the
// share done, the rate measured so far, and the time left as the link itself
// needs it (10 bits a byte at the baud rate), known from the first packet on.
#pragma once

#include <string>

struct FlowProgress {
    std::string strWhat;      // "Uploading image", "Backing up templates", ...
    long long nDone = 0;      // payload bytes moved so far
    long long nWireDone = 0;  // bytes that crossed the line so far, framing and answers included
    long long nWireLeft = 0;  // the same still to come (an estimate where the module decides)
    unsigned nBaud = 0;       // the link's rate; 0 when it has none (the USB drive)
};

// What a progress display shows. Rate and time left are negative when they
// cannot be known: the rate before two reports of the same transfer, the time
// left on a link without a baud rate.
struct ProgressFigures {
    int nPercent = 0;
    double dRate = -1;         // payload bytes a second, measured
    double dSecondsLeft = -1;  // wire time of what is left
};

// The result box's first line for a link transfer of nKind (PROGRESS_KIND_*):
// "Uploading image...\r\n".
const char* TransferHeading(int nKind);
// Where a link transfer of nKind stands when the link reports it: nDone of
// nTotal payload bytes moved, on a link of nBaud (0: none).
FlowProgress TransferProgress(int nKind, long long nDone, long long nTotal, unsigned nBaud);

// dSeconds: time since the first report of this transfer, when nDoneAtFirst
// payload bytes had already moved.
ProgressFigures EstimateProgress(const FlowProgress& p, long long nDoneAtFirst, double dSeconds);

// "812 B/s", "11.5 kB/s", "1.2 MB/s".
std::string FormatRate(double dBytesPerSecond);
// "0:07", "12:34", "1:02:03"; the seconds are rounded up.
std::string FormatDuration(double dSeconds);

// Bytes on the line, both directions, for moving nBytes in chunked data packets.
long long ImageWireBytes(long long nBytes, bool bToModule);
long long FirmwareWireBytes(long long nBytes);
// One template between a RAM buffer and the host: its command, the answer and
// the data packets (with their answers when sent to the module).
long long TemplateWireBytes(long long nSize, bool bToModule);
// A command packet and its answer.
constexpr long long COMMAND_WIRE_BYTES = 52;
