/*
 * Lets both ends of a connection prove that they know a shared secret, using HMAC-SHA-256 over two
 * nonces. The client sends its nonce, the server answers with its own, the client sends its proof,
 * and the server's proof comes back in the ok line. CHandshakeServer is a state machine fed with
 * whatever has arrived, while RunClientHandshake goes through the steps in one call over two
 * callbacks. The client proves itself first, so OkLine must not be sent until Feed has returned
 * Proven.
 */
#include "scsi/VirtualScsiHandshake.h"

#include <algorithm>
#include <cstring>

#include "crypt/Sha256.h"
#include "util/Random.h"

namespace {

// The space at the end belongs to the match, so a longer word does not pass for the prefix. The
// hex value starts right after it.
const char kHello[] = "quorvane-hello ";
const char kServer[] = "quorvane-server ";
const char kClient[] = "quorvane-client ";

bool StartsWith(const std::string& s, const char* pszPrefix) { return s.compare(0, std::strlen(pszPrefix), pszPrefix) == 0; }

// What a line must begin with could still follow from what is there.
bool MayBecome(const std::string& s, const char* pszPrefix)
{
    // Compares only what both have: "quorv" may still become a hello line, "GET /" cannot, and an
    // empty input may.
    const size_t n = std::min(s.size(), std::strlen(pszPrefix));
    return s.compare(0, n, pszPrefix, n) == 0;
}

// Takes one line (without its break) off the front of strIn; false while
// there is none yet.
bool TakeLine(std::string& strIn, std::string* pstrLine)
{
    // Bytes after the line break stay in strIn: "ab\ncd" yields "ab" and leaves "cd". What a
    // client sends behind its proof is thus kept for the caller.
    const size_t nBreak = strIn.find('\n');
    if (nBreak == std::string::npos) return false;
    pstrLine->assign(strIn, 0, nBreak);
    strIn.erase(0, nBreak + 1);
    return true;
}

void Wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

// Both ends must pass the nonces in the same order, client's first, whichever side is proving. The
// side's label makes the two proofs differ, so a peer cannot return our own proof as its own. The
// key is the secret's text as given, not the bytes its digits stand for.
void DriveProof(const std::string& strSecret, DriveProofSide side, const uint8_t* pbyClientNonce,
                const uint8_t* pbyServerNonce, uint8_t* pbyProof)
{
    // The terminating zero of the label goes in, so no label is another's prefix.
    const char* pszLabel = side == DriveProofSide::Server ? "quorvane-server" : "quorvane-client";
    CHmacSha256 mac(strSecret.data(), strSecret.size());
    mac.Update(pszLabel, std::strlen(pszLabel) + 1);
    mac.Update(pbyClientNonce, VDRIVE_NONCE_BYTES);
    mac.Update(pbyServerNonce, VDRIVE_NONCE_BYTES);
    mac.Final(pbyProof);
}

std::string HandshakeHex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 15];
    }
    return s;
}

// Takes exactly 2 * n lower-case digits, so "3f" gives 63 and "3F" fails. On a bad digit the bytes
// before it have already been written to p.
bool HandshakeUnhex(const std::string& s, uint8_t* p, size_t n)
{
    if (s.size() != 2 * n) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (size_t i = 0; i < n; ++i) {
        const int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        p[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// This and the two refusals below start with "error " and end in a line break; RunClientHandshake
// relies on both to find the reason.
std::string HandshakeRefusalNoProof()
{
    return "error no secret: quorvane-sim serves TCP clients that prove they know its secret first\n";
}
std::string HandshakeRefusalWrongSecret() { return "error wrong secret\n"; }
std::string HandshakeRefusalSlow() { return "error too slow: the secret was not proven in time\n"; }

// pbyNonce must be new for each connection: with a repeated one, the recorded lines of an earlier
// client would be accepted again.
CHandshakeServer::CHandshakeServer(const std::string& strSecret, const uint8_t* pbyNonce) : m_strSecret(strSecret)
{
    std::memcpy(m_abyServerNonce, pbyNonce, VDRIVE_NONCE_BYTES);
}

CHandshakeServer::~CHandshakeServer()
{
    Wipe(m_strSecret);
    WipeBytes(m_abyServerNonce, sizeof m_abyServerNonce);
}

// The caller appends new bytes to strIn and calls again after More. Text to send is added to
// *pstrOut, on a refusal too; Proven adds nothing for the proof itself. bEnd says that no more
// bytes will come, so an unfinished line is refused.
CHandshakeServer::Step CHandshakeServer::Feed(std::string& strIn, bool bEnd, std::string* pstrOut)
{
    // One pass takes one line. The loop is needed to use a proof that is already in strIn after
    // the hello, and to reach the Done test after the proof.
    for (;;) {
        if (m_state == State::Done) return Step::Proven;
        const char* pszPrefix = m_state == State::Hello ? kHello : kClient;
        // After the hello, a malformed proof gets the same answer as a wrong one.
        const std::string strRefusal = m_state == State::Hello ? HandshakeRefusalNoProof() : HandshakeRefusalWrongSecret();
        std::string strLine;
        if (!TakeLine(strIn, &strLine)) {
            // Judged as soon as it cannot be ours, not only at its end.
            if (!MayBecome(strIn, pszPrefix) || strIn.size() > VDRIVE_HANDSHAKE_LINE_MAX || bEnd) {
                *pstrOut += strRefusal;
                return Step::Refused;
            }
            return Step::More;
        }
        // The length is tested again because a whole line can arrive at once and never be seen as
        // an unfinished one.
        if (strLine.size() > VDRIVE_HANDSHAKE_LINE_MAX || !StartsWith(strLine, pszPrefix)) {
            *pstrOut += strRefusal;
            return Step::Refused;
        }
        const std::string strValue = strLine.substr(std::strlen(pszPrefix));
        if (m_state == State::Hello) {
            if (!HandshakeUnhex(strValue, m_abyClientNonce, VDRIVE_NONCE_BYTES)) {
                *pstrOut += strRefusal;
                return Step::Refused;
            }
            *pstrOut += kServer + HandshakeHex(m_abyServerNonce, VDRIVE_NONCE_BYTES) + "\n";
            m_state = State::Proof;
            continue;
        }
        // Zeroed because HandshakeUnhex may stop early, and the comparison below reads all of it.
        uint8_t abyGot[VDRIVE_PROOF_BYTES] = {}, abyWant[VDRIVE_PROOF_BYTES];
        const bool bForm = HandshakeUnhex(strValue, abyGot, VDRIVE_PROOF_BYTES);
        DriveProof(m_strSecret, DriveProofSide::Client, m_abyClientNonce, m_abyServerNonce, abyWant);
        // The comparison stands on the left so that it runs for a malformed proof too; bForm then
        // rejects that proof whatever the comparison gave.
        const bool bRight = EqualInConstantTime(abyGot, abyWant, VDRIVE_PROOF_BYTES) && bForm;
        WipeBytes(abyWant, sizeof abyWant);
        if (!bRight) {
            *pstrOut += strRefusal;
            return Step::Refused;
        }
        m_state = State::Done;
    }
}

// Needs the client's nonce, which Feed stores from the hello line.
std::string CHandshakeServer::OkLine() const
{
    uint8_t abyProof[VDRIVE_PROOF_BYTES];
    DriveProof(m_strSecret, DriveProofSide::Server, m_abyClientNonce, m_abyServerNonce, abyProof);
    return "ok " + HandshakeHex(abyProof, VDRIVE_PROOF_BYTES) + "\n";
}

// *pstrWhy is set for every end except Admitted. A null pbyNonce means a random nonce; one that is
// passed in makes the client's lines repeatable.
HandshakeEnd RunClientHandshake(const std::string& strSecret, const std::function<bool(const std::string&)>& fnSend,
                                const std::function<bool(uint8_t*)>& fnRecvByte, std::string* pstrWhy,
                                const uint8_t* pbyNonce)
{
    uint8_t abyNonce[VDRIVE_NONCE_BYTES];
    if (pbyNonce) std::memcpy(abyNonce, pbyNonce, sizeof abyNonce);
    else if (!RandomBytes(abyNonce, sizeof abyNonce)) {
        *pstrWhy = "the system's random source gave no nonce";
        return HandshakeEnd::NoAnswer;
    }
    auto recvLine = [&](std::string* pstrLine) {
        pstrLine->clear();
        // A line of exactly the maximum length still gets its line break read; one character more
        // fails. Reading single bytes leaves whatever follows the line in the connection.
        while (pstrLine->size() <= VDRIVE_HANDSHAKE_LINE_MAX) {
            uint8_t by = 0;
            if (!fnRecvByte(&by)) return false;
            if (by == '\n') return true;
            *pstrLine += static_cast<char>(by);
        }
        return false;
    };
    // Called only for lines that start with "error ", so position 6 exists or is the end: "error
    // wrong secret" gives "wrong secret".
    auto refused = [&](const std::string& strLine) {
        // A refusal without words still says what it is.
        *pstrWhy = strLine.find_first_not_of(' ', 6) != std::string::npos ? strLine.substr(6) : "it gave no reason";
        return HandshakeEnd::Refused;
    };
    const std::string strNoAnswer = "it did not answer our handshake (not a quorvane-sim of this version?)";
    std::string strLine;
    if (!fnSend(kHello + HandshakeHex(abyNonce, sizeof abyNonce) + "\n") || !recvLine(&strLine)) {
        *pstrWhy = strNoAnswer;
        return HandshakeEnd::NoAnswer;
    }
    // Tested before the nonce is parsed; otherwise a stated refusal would be reported as no
    // answer.
    if (StartsWith(strLine, "error ")) return refused(strLine);
    uint8_t abyServerNonce[VDRIVE_NONCE_BYTES], abyProof[VDRIVE_PROOF_BYTES];
    if (!StartsWith(strLine, kServer) ||
        !HandshakeUnhex(strLine.substr(std::strlen(kServer)), abyServerNonce, VDRIVE_NONCE_BYTES)) {
        *pstrWhy = strNoAnswer;
        return HandshakeEnd::NoAnswer;
    }
    DriveProof(strSecret, DriveProofSide::Client, abyNonce, abyServerNonce, abyProof);
    const bool bSent = fnSend(kClient + HandshakeHex(abyProof, VDRIVE_PROOF_BYTES) + "\n");
    if (!bSent || !recvLine(&strLine)) {
        *pstrWhy = strNoAnswer;
        return HandshakeEnd::NoAnswer;
    }
    if (StartsWith(strLine, "error ")) return refused(strLine);
    uint8_t abyGot[VDRIVE_PROOF_BYTES] = {};
    if (!StartsWith(strLine, "ok ") || !HandshakeUnhex(strLine.substr(3), abyGot, VDRIVE_PROOF_BYTES)) {
        *pstrWhy = strNoAnswer;
        return HandshakeEnd::NoAnswer;
    }
    // Overwrites our own proof with the one the server should have sent.
    DriveProof(strSecret, DriveProofSide::Server, abyNonce, abyServerNonce, abyProof);
    const bool bProven = EqualInConstantTime(abyGot, abyProof, VDRIVE_PROOF_BYTES);
    WipeBytes(abyProof, sizeof abyProof);
    // Kept apart from NoAnswer because the peer followed the protocol but does not hold this
    // secret.
    if (!bProven) {
        *pstrWhy = "it could not prove that it knows the secret";
        return HandshakeEnd::Unproven;
    }
    return HandshakeEnd::Admitted;
}
