/*
 * Carries SCSI requests over a stream socket to a simulated drive, one framed request and one
 * framed reply at a time. ListCandidates takes the address from the environment, Open connects by
 * unix socket or loopback TCP, and Request does the exchange on the handle Open gave. On TCP, Open
 * hands out a handle only after the secret file was read and the handshake admitted us, so no
 * frame goes earlier. Each attempt leaves its outcome in a per-thread record, so
 * VirtualDriveFailureText must be called on the thread that tried.
 */
#include "scsi/VirtualScsi.h"

#include "util/LinkStop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/FileAccess.h"
#include "util/Folders.h"
#include "util/ParseInt.h"
#include "util/Random.h"
#include "util/Messages.h"
#include "scsi/VirtualDriveFrame.h"
#include "scsi/VirtualScsiHandshake.h"

namespace {

// How the last attempt on the drive named in the environment ended, so a
// failed connect can say what was tried.
enum class OpenOutcome { NotTried, Malformed, Absent, NoListener, Unreachable, Refused, Busy, Opened };
// strWhy is filled on the unix socket path alone and shown for Unreachable alone, an outcome the
// TCP path does not set.
struct LastOpen {
    std::string strAddress;
    std::string strWhy;
    OpenOutcome outcome = OpenOutcome::NotTried;
};
// Per thread: each connection scans and reports on its own thread.
thread_local LastOpen g_lastOpen;

// Refusals on who is listening are the operator's to read, beside the
// connection's own failure text.
void Refuse(const std::string& strWhy) { ShowProtocolMessage(strWhy, "Quorvane"); }

// Both sides prove they know the secret; nothing of it goes over the wire.
bool ProveSecret(int hConn, const std::string& strSecret, std::string* pstrWhy, HandshakeEnd* pEnd)
{
    // One absolute deadline covers all sends and receives of the handshake, so a peer that answers
    // byte by byte does not get its time renewed.
    const auto tDeadline = VirtualDriveClock::now() + std::chrono::seconds(VDRIVE_HANDSHAKE_SECONDS);
    *pEnd = RunClientHandshake(
        strSecret,
        [&](const std::string& s) {
            return VirtualDriveSend(hConn, reinterpret_cast<const uint8_t*>(s.data()), s.size(), tDeadline);
        },
        [&](uint8_t* pby) { return VirtualDriveRecv(hConn, pby, 1, tDeadline); }, pstrWhy);
    return *pEnd == HandshakeEnd::Admitted;
}

// Connects before it looks for the secret, so a simulator that is not running is reported as
// NoListener and not as a missing secret file. The connection belongs to this function until it is
// returned; both failure exits after the connect close it.
int ConnectTcp(const std::string& strAddress)
{
    uint16_t wPort = 0;
    if (!ParseVirtualDriveTcp(strAddress, &wPort)) {
        g_lastOpen.outcome = OpenOutcome::Malformed;
        return -1;
    }
    const int hConn =
        VirtualDriveConnectTcp(wPort, VirtualDriveClock::now() + std::chrono::seconds(VDRIVE_CONNECT_SECONDS));
    if (hConn < 0) {
        g_lastOpen.outcome = OpenOutcome::NoListener;
        return -1;
    }
    // Set ahead of the two checks below, so either of their exits reports Refused; only passing
    // both replaces it.
    g_lastOpen.outcome = OpenOutcome::Refused;
    const std::string strFile = VirtualDriveSecretPath(wPort);
    std::string strSecret, strWhy;
    if (!ReadVirtualDriveSecret(strFile, &strSecret, &strWhy)) {
        VirtualDriveClose(hConn);
        Refuse("Not connecting to " + strAddress + ": " + strWhy);
        return -1;
    }
    HandshakeEnd end = HandshakeEnd::NoAnswer;
    const bool bAdmitted = ProveSecret(hConn, strSecret, &strWhy, &end);
    std::fill(strSecret.begin(), strSecret.end(), '\0');
    if (!bAdmitted) {
        VirtualDriveClose(hConn);
        // Unproven means the listener said ok to our proof but gave a wrong one itself, so the
        // text doubts the listener. The other text serves both a refusal and a missing answer.
        if (end == HandshakeEnd::Unproven)
            Refuse("Not connecting to " + strAddress + ": whoever listens there " + strWhy + " in " + strFile +
                   " (not the simulator that wrote it?); refused");
        else
            Refuse("The simulator on " + strAddress + " refused us: " + strWhy + " (the secret came from " + strFile +
                   ")");
        return -1;
    }
    g_lastOpen.outcome = OpenOutcome::Opened;
    return hConn;
}

}  // namespace

// Only reads the thread's record, so it can be called repeatedly. bNamed changes nothing but the
// subject of the Malformed text.
std::string VirtualDriveFailureText(bool bNamed)
{
    const std::string& strAddress = g_lastOpen.strAddress;
    switch (g_lastOpen.outcome) {
    case OpenOutcome::Malformed:
        return std::string(bNamed ? "A virtual drive's address" : VIRTUAL_USB_ENV) + " must look like " + VirtualDriveAddressForms() + ", not \"" +
               strAddress + "\".";
    case OpenOutcome::Absent:
        return "There is no virtual drive at " + strAddress + " (is the simulator running?)";
    case OpenOutcome::NoListener:
        return "The virtual drive at " + strAddress + " refused the connection (is the simulator running?)";
    case OpenOutcome::Unreachable:
        return "Cannot reach the virtual drive: " + g_lastOpen.strWhy;
    case OpenOutcome::Refused:
        return "The virtual drive at " + strAddress + " was not trusted; see the message before this one.";
    case OpenOutcome::Busy:
        return "The virtual drive at " + strAddress +
               " is already open on another connection of this program; close that one first.";
    // Opened is a failure here too: the connection was made, but the scan that followed found no
    // module behind it.
    case OpenOutcome::Opened:
        return "The virtual drive at " + strAddress +
               " did not answer the module's inquiry (is the device id the module's own?)";
    case OpenOutcome::NotTried:
        break;
    }
    return "The virtual drive at " + strAddress + " was not tried.";
}

bool ParseVirtualDriveTcp(const std::string& strAddress, uint16_t* pwPort)
{
    static const char kPrefix[] = "tcp:127.0.0.1:";
    // sizeof counts the terminating zero, so 15 - 1 = 14 characters are compared and skipped.
    const size_t nPrefix = sizeof(kPrefix) - 1;
    if (strAddress.compare(0, nPrefix, kPrefix) != 0) return false;
    long long nPort = 0;
    if (!ParseInt(strAddress.substr(nPrefix), 1, 65535, &nPort)) return false;
    if (pwPort) *pwPort = static_cast<uint16_t>(nPort);
    return true;
}

// The text written is what ParseVirtualDriveSecretText accepts: 64 digits, a line break, then for
// example "pid=4242" and a line break. A change to one of the two functions needs the same change
// in the other.
bool WriteVirtualDriveSecret(const std::string& strPath, const std::string& strSecret, std::string* pstrWhy)
{
    const std::string strDir = files::ParentFolder(strPath);
    // A folder that exists already is used as it is; only a missing one is created private.
    if (!strDir.empty() && !files::IsFolder(strDir)) {
        const std::string strProblem = files::MakePrivateFolders(strDir);
        if (!strProblem.empty()) {
            *pstrWhy = "cannot create the folder of the secret file " + strPath + ": " + strProblem;
            return false;
        }
    }
    // Private from the first byte, whole, and never over a file already there.
    // The pid tells a host whether the simulator that keeps it still runs.
    const std::string strText = strSecret + "\npid=" + std::to_string(VirtualDriveOwnPid()) + "\n";
    const files::FileStatus status = files::WriteSecretFile(
        strPath, reinterpret_cast<const uint8_t*>(strText.data()), strText.size(), files::FileReplace::Never);
    if (status == files::FileStatus::Ok) return true;
    *pstrWhy = std::string(status == files::FileStatus::OpenFailed ? "cannot create" : "cannot write") +
               " the secret file " + strPath + ": " + files::LastFileError();
    return false;
}

// Turns 32 random bytes into 64 lower-case digits, the form IsSecretText demands. When the random
// source fails, *pstrSecret keeps its old value.
bool NewVirtualDriveSecret(std::string* pstrSecret)
{
    uint8_t ab[VDRIVE_SECRET_DIGITS / 2];
    if (!RandomBytes(ab, sizeof ab)) return false;
    static const char kHex[] = "0123456789abcdef";
    pstrSecret->assign(VDRIVE_SECRET_DIGITS, '0');
    for (size_t i = 0; i < sizeof ab; ++i) {
        (*pstrSecret)[2 * i] = kHex[ab[i] >> 4];
        (*pstrSecret)[2 * i + 1] = kHex[ab[i] & 15];
    }
    // These bytes are the secret in binary form, so they are cleared once the digits are made.
    WipeBytes(ab, sizeof ab);
    return true;
}

// Sets *pnPid to 0 at the start, but touches *pstrSecret only on success. The text may lack the
// last line break or the whole pid line.
bool ParseVirtualDriveSecretText(const std::string& strText, std::string* pstrSecret, int* pnPid)
{
    *pnPid = 0;
    const size_t nBreak = strText.find('\n');
    std::string strFirst = strText.substr(0, nBreak);
    std::string strRest = nBreak == std::string::npos ? std::string() : strText.substr(nBreak + 1);
    // Lets a file with CR LF line ends pass; IsSecretText would count the CR as a 65th character.
    if (!strFirst.empty() && strFirst.back() == '\r') strFirst.pop_back();
    while (!strRest.empty() && (strRest.back() == '\n' || strRest.back() == '\r')) strRest.pop_back();
    // Stays 0 when there is no pid line. The upper bound used below, 999999999, fits an int, so
    // the later cast loses nothing.
    long long nPid = 0;
    const bool bOk = IsSecretText(strFirst) &&
                     (strRest.empty() || (strRest.compare(0, 4, "pid=") == 0 &&
                                          ParseInt(strRest.substr(4), 1, 999999999, &nPid)));
    if (bOk) {
        *pstrSecret = strFirst;
        *pnPid = static_cast<int>(nPid);
    }
    std::fill(strFirst.begin(), strFirst.end(), '\0');
    return bOk;
}

// Records an outcome without an attempt to connect. It must run on the thread that will ask for
// the failure text, and a later scan or Open replaces it.
void MarkVirtualDriveBusy(const std::string& strAddress)
{
    g_lastOpen.strAddress = strAddress;
    g_lastOpen.outcome = OpenOutcome::Busy;
}

// A variable that is set but empty counts as unset. One that is set applies whatever the port is.
std::string VirtualDriveSecretPath(uint16_t wPort)
{
    const char* psz = std::getenv(VIRTUAL_USB_SECRET_ENV);
    return psz && *psz ? psz : VirtualDriveSecretDefaultPath(wPort);
}

std::vector<ScsiCandidate> CVirtualScsiBackend::ListCandidates()
{
    const char* pszPath = std::getenv(VIRTUAL_USB_ENV);
    // Cleared before the variable is checked, so a scan without an address cannot report an
    // earlier attempt as its own.
    g_lastOpen = LastOpen();
    if (!pszPath || !*pszPath) return {};
    g_lastOpen.strAddress = pszPath;
    // The address is passed on unchecked; a malformed one shows up in Open.
    return {{pszPath, ScsiDriveKind::Removable}};
}

int CVirtualScsiBackend::Open(const std::string& strPath)
{
    // Only the loopback address: the drive's frames are neither authenticated
    // nor encrypted, so they never leave this machine.
    g_lastOpen.strAddress = strPath;
    // The prefix alone decides, so a mistyped "tcp:" address is reported as Malformed instead of
    // being looked up as a socket file. ConnectTcp records its own outcome.
    if (strPath.compare(0, 4, "tcp:") == 0) return ConnectTcp(strPath);
    std::string strWhy;
    bool bRefused = false;
    VirtualDriveMiss miss = VirtualDriveMiss::None;
    const int hConn = ConnectOwnUnixSocket(strPath, &strWhy, &bRefused, &miss);
    if (hConn < 0 && bRefused) Refuse(strWhy);
    g_lastOpen.strWhy = strWhy;
    // A refusal is tested before the kind of miss, since miss only describes the other failures.
    // With NoFile, "drive1" ends as Malformed and "/tmp/drive1" as Absent.
    if (hConn >= 0) g_lastOpen.outcome = OpenOutcome::Opened;
    else if (bRefused) g_lastOpen.outcome = OpenOutcome::Refused;
    else if (miss == VirtualDriveMiss::BadPath) g_lastOpen.outcome = OpenOutcome::Malformed;
    else if (miss == VirtualDriveMiss::NoListener) g_lastOpen.outcome = OpenOutcome::NoListener;
    // A name with no folder in it was rather meant as an address than as a socket.
    else if (miss == VirtualDriveMiss::NoFile)
        g_lastOpen.outcome = strPath.find('/') == std::string::npos ? OpenOutcome::Malformed : OpenOutcome::Absent;
    else g_lastOpen.outcome = OpenOutcome::Unreachable;
    return hConn;
}

// False comes in two kinds. Bad arguments, a requested stop or a bad status without data leave the
// connection usable; a failed transfer or a malformed reply shuts it down, and later requests on
// the handle cannot succeed. *pnTransferred is written on success only.
bool CVirtualScsiBackend::Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction,
                                  uint8_t* pbyBuf, int nLen, int nTimeoutSec, int* pnTransferred)
{
    // The sign is tested before the cast, which would turn a negative length into a huge one. The
    // limit is the one DecodeRequestHeader applies at the other end.
    if (hDevice < 0 || !pbyCdb || nLen < 0 || static_cast<uint32_t>(nLen) > VDRIVE_MAX_DATA ||
        (nLen > 0 && !pbyBuf))
        return false;
    // Header, data and reply share this deadline; a timeout of 0 or less puts it at the present
    // moment.
    const auto tDeadline = VirtualDriveClock::now() + std::chrono::seconds(nTimeoutSec > 0 ? nTimeoutSec : 0);

    // Once asked to stop, no new request begins; one under way is let finish.
    if (LinkStopRequestedHere()) return false;

    VirtualDriveRequest req;
    std::memcpy(req.abCdb, pbyCdb, 6);
    req.byDirection = direction == ScsiDirection::Read ? VDRIVE_DIR_READ : VDRIVE_DIR_WRITE;
    req.dwLength = static_cast<uint32_t>(nLen);
    uint8_t abHeader[VDRIVE_REQUEST_HEADER];
    EncodeRequestHeader(req, abHeader);

    // Once a request is abandoned half way, a late reply would pass for the
    // answer to the next one: the connection is shut for good instead.
    auto abandon = [hDevice] {
        // Shut down but not closed: the caller still owns the handle and will pass it to Close.
        // Closing it here as well could hit a new connection that had been given the same number.
        VirtualDriveShutdown(hDevice);
        return false;
    };
    if (!VirtualDriveSend(hDevice, abHeader, sizeof abHeader, tDeadline)) return abandon();
    if (direction == ScsiDirection::Write && nLen > 0 &&
        !VirtualDriveSend(hDevice, pbyBuf, static_cast<size_t>(nLen), tDeadline))
        return abandon();

    uint8_t abReply[VDRIVE_REPLY_HEADER];
    if (!VirtualDriveRecv(hDevice, abReply, sizeof abReply, tDeadline)) return abandon();
    VirtualDriveReply rep;
    DecodeReplyHeader(abReply, &rep);
    // Checked before any data is read, because a reply of 600 bytes to a request for 512 would run
    // past pbyBuf.
    if (rep.dwLength > static_cast<uint32_t>(nLen)) return abandon();
    // A bad status with length 0 is a complete reply, so the stream stands at the start of the
    // next frame. With a length it breaks the format, and where the next reply begins is unknown.
    if (rep.byStatus != VDRIVE_STATUS_GOOD) return rep.dwLength == 0 ? false : abandon();
    // A short reply is valid: if 512 bytes were asked for and 36 announced, 36 are read and the
    // rest of pbyBuf is left as it was.
    if (direction == ScsiDirection::Read && rep.dwLength > 0 &&
        !VirtualDriveRecv(hDevice, pbyBuf, rep.dwLength, tDeadline))
        return abandon();
    if (pnTransferred) *pnTransferred = static_cast<int>(rep.dwLength);
    return true;
}

void CVirtualScsiBackend::Close(int hDevice)
{
    // Also needed after Request has shut the connection down, to give the handle back.
    if (hDevice >= 0) VirtualDriveClose(hDevice);
}
