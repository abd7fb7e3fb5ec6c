// The virtual drive's frames as each side reads them. Byte 0 picks the side:
// even, the host's client (the rest of the input is what the simulator's
// drive answers one request, over a real socket that then closes); odd, what
// the simulator's server judges (a request header, and a TCP client's secret
// line).
//
// Host side: byte 1 the direction and the request's length (its low 7 bits
// times 97), then the reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "scsi/Scsi.h"
#include "scsi/VirtualDriveFrame.h"

namespace {

[[noreturn]] void Finding(const char* pszWhat)
{
    std::fprintf(stderr, "\n*** finding: %s\n", pszWhat);
    std::abort();
}

void HostSide(const uint8_t* pby, size_t n)
{
    if (n < 1) return;
    const bool bRead = (pby[0] & 0x80) == 0;
    const int nLen = (pby[0] & 0x7F) * 97;
    ++pby;
    --n;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    // The whole answer is there before the request goes out, then the drive
    // closes: every read the client makes ends at once.
    if (n && write(fds[1], pby, n) != static_cast<ssize_t>(n)) abort();
    shutdown(fds[1], SHUT_WR);

    std::unique_ptr<uint8_t[]> buf(new uint8_t[nLen > 0 ? nLen : 1]);
    std::memset(buf.get(), 0x5C, static_cast<size_t>(nLen));
    const uint8_t abCdb[6] = {0xEF, static_cast<uint8_t>(bRead ? 0x15 : 0x13), 0, 0, 0, 0};
    int nTransferred = -1;
    const bool bOk = VirtualScsiBackend().Request(fds[0], abCdb, bRead ? ScsiDirection::Read : ScsiDirection::Write,
                                                  buf.get(), nLen, 1, &nTransferred);
    if (bOk) {
        VirtualDriveReply rep;
        if (n < VDRIVE_REPLY_HEADER) Finding("a request taken without a whole reply header");
        DecodeReplyHeader(pby, &rep);
        if (rep.byStatus != VDRIVE_STATUS_GOOD) Finding("a request taken although the drive reported an error");
        if (nTransferred < 0 || nTransferred > nLen || static_cast<uint32_t>(nTransferred) != rep.dwLength)
            Finding("a transferred length other than the reply's, or beyond the request");
        if (bRead) {
            if (n < VDRIVE_REPLY_HEADER + rep.dwLength) Finding("a read taken with fewer bytes than its reply said");
            if (std::memcmp(buf.get(), pby + VDRIVE_REPLY_HEADER, rep.dwLength) != 0)
                Finding("a read whose data is not the reply's");
        }
    }
    close(fds[0]);
    close(fds[1]);
}

void ServerSide(const uint8_t* pby, size_t n)
{
    if (n >= static_cast<size_t>(VDRIVE_REQUEST_HEADER)) {
        VirtualDriveRequest req;
        if (DecodeRequestHeader(pby, &req)) {
            if (req.dwLength > VDRIVE_MAX_DATA) Finding("a request header taken with a length beyond the limit");
            uint8_t abAgain[VDRIVE_REQUEST_HEADER];
            EncodeRequestHeader(req, abAgain);
            if (std::memcmp(abAgain, pby, 6) != 0 || abAgain[6] != pby[6] || std::memcmp(abAgain + 8, pby + 8, 4) != 0)
                Finding("a request header that does not encode back to itself");
        }
    }
    static const std::string s_strSecret(64, 'a');
    size_t nLine = 0;
    const SecretHello verdict = JudgeSecretHello(pby, n, s_strSecret, &nLine);
    const std::string strGood = SecretHelloLine(s_strSecret);
    const bool bRight = n >= strGood.size() && std::memcmp(pby, strGood.data(), strGood.size()) == 0;
    if ((verdict == SecretHello::Good) != bRight) Finding("a secret line judged otherwise than it is");
    if (verdict == SecretHello::Good && nLine != strGood.size()) Finding("a secret line of the wrong length taken");
    if (verdict == SecretHello::Incomplete && n >= strGood.size()) Finding("a whole line judged incomplete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    if (nSize < 1) return 0;
    if (pbyData[0] & 1) ServerSide(pbyData + 1, nSize - 1);
    else HostSide(pbyData + 1, nSize - 1);
    return 0;
}
