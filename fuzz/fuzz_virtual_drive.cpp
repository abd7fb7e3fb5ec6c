// The virtual drive's frames and its TCP handshake as each side reads them.
// Byte 0 picks, by its value modulo 4:
//   0  the host's client: the rest is what the simulator's drive answers one
//      request, over a real socket that then closes;
//   1  the simulator's handshake server, fed the rest as a client's bytes (and
//      a request header judged on its own);
//   2  the host's handshake client, reading the rest as the server's answers;
//   3  the simulator's frame loop, serving the rest as an admitted host's bytes.
// Both handshake sides use a fixed secret and fixed nonces, so the seeds can
// carry proofs that are right.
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

#include "SimModule.h"
#include "SimVirtualDrive.h"
#include "crypt/Sha256.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualDriveFrame.h"
#include "scsi/VirtualScsiHandshake.h"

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

void HandshakeServerSide(const uint8_t* pby, size_t n);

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
    HandshakeServerSide(pby, n);
}

const std::string kSecret(64, 'a');
const uint8_t kServerNonce[VDRIVE_NONCE_BYTES] = {0x5a};
const uint8_t kClientNonce[VDRIVE_NONCE_BYTES] = {0xa5};

std::string Proof(DriveProofSide side, const uint8_t* pbyClientNonce, const uint8_t* pbyServerNonce)
{
    uint8_t aby[VDRIVE_PROOF_BYTES];
    DriveProof(kSecret, side, pbyClientNonce, pbyServerNonce, aby);
    return HandshakeHex(aby, sizeof aby);
}

void HandshakeServerSide(const uint8_t* pby, size_t n)
{
    CHandshakeServer server(kSecret, kServerNonce);
    // Fed in two parts where the input says, as a socket may cut it.
    const size_t nCut = n ? pby[0] % (n + 1) : 0;
    const std::string strAll(reinterpret_cast<const char*>(pby), n);
    std::string strIn = strAll.substr(0, nCut), strOut;
    CHandshakeServer::Step step = server.Feed(strIn, false, &strOut);
    if (step == CHandshakeServer::Step::More) {
        strIn += strAll.substr(nCut);
        step = server.Feed(strIn, true, &strOut);
    }
    if (strOut.find(kSecret) != std::string::npos) Finding("the server sent its secret");
    if (step == CHandshakeServer::Step::More) Finding("a handshake still open after the client closed");
    if (step == CHandshakeServer::Step::Refused &&
        (strOut.size() < 7 || strOut.compare(strOut.size() - 1, 1, "\n") != 0 ||
         strOut.rfind("error ") == std::string::npos))
        Finding("a refusal without its reason line");
    if (step != CHandshakeServer::Step::Proven) return;
    // Only a hello and the right proof for its nonce get in, and what follows stays.
    const size_t nHello = strAll.find('\n');
    uint8_t abyNonce[VDRIVE_NONCE_BYTES];
    if (nHello == std::string::npos || strAll.compare(0, 15, "quorvane-hello ") != 0 ||
        !HandshakeUnhex(strAll.substr(15, nHello - 15), abyNonce, sizeof abyNonce))
        Finding("admitted without a hello");
    const std::string strProof = "quorvane-client " + Proof(DriveProofSide::Client, abyNonce, kServerNonce) + "\n";
    if (strAll.compare(nHello + 1, strProof.size(), strProof) != 0) Finding("admitted without the right proof");
    if (strIn != strAll.substr(nHello + 1 + strProof.size())) Finding("the bytes after the handshake were not kept");
    if (server.OkLine() != "ok " + Proof(DriveProofSide::Server, abyNonce, kServerNonce) + "\n")
        Finding("an ok without the server's proof");
}

void HandshakeClientSide(const uint8_t* pby, size_t n)
{
    size_t nRead = 0;
    std::vector<std::string> sent;
    std::string strWhy;
    const HandshakeEnd end = RunClientHandshake(
        kSecret,
        [&](const std::string& s) {
            sent.push_back(s);
            return true;
        },
        [&](uint8_t* pbyOut) {
            if (nRead >= n) return false;
            *pbyOut = pby[nRead++];
            return true;
        },
        &strWhy, kClientNonce);
    for (const std::string& s : sent)
        if (s.find(kSecret) != std::string::npos) Finding("the client sent its secret");
    if (sent.size() > 2) Finding("the client sent more than its hello and its proof");
    const std::string strAll(reinterpret_cast<const char*>(pby), n);
    if (end == HandshakeEnd::Admitted) {
        const size_t nServer = strAll.find('\n');
        uint8_t abyNonce[VDRIVE_NONCE_BYTES];
        if (nServer == std::string::npos || strAll.compare(0, 16, "quorvane-server ") != 0 ||
            !HandshakeUnhex(strAll.substr(16, nServer - 16), abyNonce, sizeof abyNonce))
            Finding("admitted without the server's nonce");
        const std::string strOk = "ok " + Proof(DriveProofSide::Server, kClientNonce, abyNonce) + "\n";
        if (strAll.compare(nServer + 1, strOk.size(), strOk) != 0) Finding("a server believed without its proof");
        if (nRead != nServer + 1 + strOk.size()) Finding("the client read past the handshake");
    }
    if (end == HandshakeEnd::Refused && strWhy.find_first_not_of(' ') == std::string::npos)
        Finding("a refusal without its reason");
}

// The drive's frame loop, on one module that lives across inputs as a real
// simulator's does.
void FrameLoop(const uint8_t* pby, size_t n)
{
    static CSimModule s_module{SimOptions()};
    static CSimLoop s_loop;
    static CSimVirtualDrive s_drive(s_module, s_loop);
    bool bBad = false;
    const std::vector<uint8_t> out = s_drive.ServeStream(std::vector<uint8_t>(pby, pby + n), &bBad);
    // Each reply: a header, and for a good read no more data than asked for.
    size_t nAt = 0, nIn = 0;
    while (nAt < out.size()) {
        if (out.size() - nAt < static_cast<size_t>(VDRIVE_REPLY_HEADER)) Finding("a reply cut short");
        VirtualDriveRequest req;
        if (n - nIn < static_cast<size_t>(VDRIVE_REQUEST_HEADER) || !DecodeRequestHeader(pby + nIn, &req))
            Finding("a reply to no request");
        VirtualDriveReply rep;
        DecodeReplyHeader(out.data() + nAt, &rep);
        if (rep.dwLength > req.dwLength) Finding("a reply longer than its request");
        if (rep.byStatus != VDRIVE_STATUS_GOOD && rep.dwLength != 0) Finding("an error reply that carries data");
        const bool bData = rep.byStatus == VDRIVE_STATUS_GOOD && req.byDirection == VDRIVE_DIR_READ;
        nAt += VDRIVE_REPLY_HEADER + (bData ? rep.dwLength : 0);
        nIn += VDRIVE_REQUEST_HEADER + (req.byDirection == VDRIVE_DIR_WRITE ? req.dwLength : 0);
    }
    if (nAt != out.size()) Finding("replies that do not add up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t nSize)
{
    if (nSize < 1) return 0;
    switch (pbyData[0] % 4) {
    case 0: HostSide(pbyData + 1, nSize - 1); break;
    case 1: ServerSide(pbyData + 1, nSize - 1); break;
    case 2: HandshakeClientSide(pbyData + 1, nSize - 1); break;
    default: FrameLoop(pbyData + 1, nSize - 1); break;
    }
    return 0;
}
