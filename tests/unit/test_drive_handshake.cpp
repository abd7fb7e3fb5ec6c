// The TCP handshake of the virtual drive and the control channel, both sides
// in memory: who gets in, what each side sends, and that a listener without
// the secret learns nothing it could use.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "scsi/VirtualScsiHandshake.h"

namespace {

const std::string kSecret(64, 'a');
const uint8_t kServerNonce[VDRIVE_NONCE_BYTES] = {1, 2, 3};

// Runs a client against a server over two byte queues; what the client sent.
struct Wire {
    CHandshakeServer server;
    std::string strToServer, strSentByClient, strToClient;
    CHandshakeServer::Step step = CHandshakeServer::Step::More;
    explicit Wire(const std::string& strServerSecret) : server(strServerSecret, kServerNonce) {}

    HandshakeEnd Run(const std::string& strClientSecret, std::string* pstrWhy)
    {
        return RunClientHandshake(
            strClientSecret,
            [this](const std::string& s) {
                strSentByClient += s;
                strToServer += s;
                if (step != CHandshakeServer::Step::More) return false;
                std::string strOut;
                step = server.Feed(strToServer, false, &strOut);
                if (step == CHandshakeServer::Step::Proven) strOut += server.OkLine();
                strToClient += strOut;
                return true;
            },
            [this](uint8_t* pby) {
                if (strToClient.empty()) return false;
                *pby = static_cast<uint8_t>(strToClient[0]);
                strToClient.erase(0, 1);
                return true;
            },
            pstrWhy);
    }
};

TEST(DriveHandshake, OnlyTheSameSecretGetsIn)
{
    std::string strWhy;
    Wire same(kSecret);
    EXPECT_EQ(same.Run(kSecret, &strWhy), HandshakeEnd::Admitted) << strWhy;
    EXPECT_EQ(same.step, CHandshakeServer::Step::Proven);
    // Nothing of the secret went over the wire.
    EXPECT_EQ(same.strSentByClient.find(kSecret.substr(0, 16)), std::string::npos);

    std::string strOther = kSecret;
    strOther.back() = 'b';
    Wire other(kSecret);
    EXPECT_EQ(other.Run(strOther, &strWhy), HandshakeEnd::Refused);
    EXPECT_EQ(strWhy, "wrong secret");
    EXPECT_EQ(other.step, CHandshakeServer::Step::Refused);
}

// A server that does not know the secret: the client refuses it once its
// "ok" comes with a proof it cannot have made, and never sends more.
TEST(DriveHandshake, AServerWithoutTheSecretIsRefused)
{
    std::string strServerSecret = kSecret;
    strServerSecret[0] = 'f';
    // The impostor admits everyone: it cannot judge the client's proof.
    std::string strWhy;
    int nSends = 0;
    std::string strToClient;
    const HandshakeEnd end = RunClientHandshake(
        kSecret,
        [&](const std::string&) {
            ++nSends;
            if (nSends == 1) strToClient = "quorvane-server " + std::string(64, '0') + "\n";
            if (nSends == 2) {
                uint8_t nc[32] = {}, ns[32] = {}, proof[32];
                DriveProof(strServerSecret, DriveProofSide::Server, nc, ns, proof);
                strToClient = "ok " + HandshakeHex(proof, 32) + "\n";
            }
            return true;
        },
        [&](uint8_t* pby) {
            if (strToClient.empty()) return false;
            *pby = static_cast<uint8_t>(strToClient[0]);
            strToClient.erase(0, 1);
            return true;
        },
        &strWhy);
    EXPECT_EQ(end, HandshakeEnd::Unproven);
    EXPECT_EQ(nSends, 2);
}

// Each side's proof binds both nonces and its side: a client proof that is
// right but for its last byte, one made for other nonces, and the server's
// own proof reflected back are all refused.
TEST(DriveHandshake, ProofsThatAreAlmostRightAreRefused)
{
    uint8_t abyClientNonce[VDRIVE_NONCE_BYTES] = {9};
    uint8_t abyRight[32], abyOtherNonce[32], abyServerSide[32];
    DriveProof(kSecret, DriveProofSide::Client, abyClientNonce, kServerNonce, abyRight);
    uint8_t abyOldNonce[VDRIVE_NONCE_BYTES] = {7};
    DriveProof(kSecret, DriveProofSide::Client, abyClientNonce, abyOldNonce, abyOtherNonce);
    DriveProof(kSecret, DriveProofSide::Server, abyClientNonce, kServerNonce, abyServerSide);
    uint8_t abyLastByte[32];
    std::memcpy(abyLastByte, abyRight, 32);
    abyLastByte[31] ^= 1;
    std::string strLastDigit = HandshakeHex(abyRight, 32);
    strLastDigit.back() = strLastDigit.back() == '0' ? '1' : '0';

    const struct {
        const char* name;
        std::string strProof;
        CHandshakeServer::Step want;
    } cases[] = {
        {"the right proof", HandshakeHex(abyRight, 32), CHandshakeServer::Step::Proven},
        {"wrong in its last byte", HandshakeHex(abyLastByte, 32), CHandshakeServer::Step::Refused},
        {"wrong in its last digit", strLastDigit, CHandshakeServer::Step::Refused},
        {"one short", HandshakeHex(abyRight, 32).substr(0, 63), CHandshakeServer::Step::Refused},
        {"made for another server nonce", HandshakeHex(abyOtherNonce, 32), CHandshakeServer::Step::Refused},
        {"the server's own, reflected", HandshakeHex(abyServerSide, 32), CHandshakeServer::Step::Refused},
        {"upper-case digits", [&] {
             std::string s = HandshakeHex(abyRight, 32);
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
         }(), CHandshakeServer::Step::Refused},
    };
    for (const auto& c : cases) {
        CHandshakeServer server(kSecret, kServerNonce);
        std::string strIn = "quorvane-hello " + HandshakeHex(abyClientNonce, 32) + "\n", strOut;
        ASSERT_EQ(server.Feed(strIn, false, &strOut), CHandshakeServer::Step::More) << c.name;
        EXPECT_EQ(strOut, "quorvane-server " + HandshakeHex(kServerNonce, 32) + "\n") << c.name;
        strOut.clear();
        strIn = "quorvane-client " + c.strProof + "\nframes";
        EXPECT_EQ(server.Feed(strIn, false, &strOut), c.want) << c.name;
        if (c.want == CHandshakeServer::Step::Proven) {
            EXPECT_EQ(strIn, "frames") << "what follows the handshake is the frames'";
            EXPECT_EQ(server.OkLine(), "ok " + HandshakeHex(abyServerSide, 32) + "\n");
        } else {
            EXPECT_EQ(strOut, HandshakeRefusalWrongSecret()) << c.name;
        }
    }
}

// What a client that does not do the handshake gets, as soon as its bytes
// show it, and not before its line is whole otherwise.
TEST(DriveHandshake, AClientWithoutAHelloIsToldWhy)
{
    const struct {
        const char* name;
        std::string strIn;
        bool bEnd;
        CHandshakeServer::Step want;
    } cases[] = {
        {"a request header straight away", std::string("\xEF\x12\0\0\0\0\0\0\x1a\0\0\0", 12), false,
         CHandshakeServer::Step::Refused},
        {"the old secret line", "quorvane-secret " + kSecret + "\n", false, CHandshakeServer::Step::Refused},
        {"a hello with a short nonce", "quorvane-hello abcd\n", false, CHandshakeServer::Step::Refused},
        {"half a hello", "quorvane-he", false, CHandshakeServer::Step::More},
        {"half a hello, then it closes", "quorvane-he", true, CHandshakeServer::Step::Refused},
        {"a hello that never ends", "quorvane-hello " + std::string(300, 'a'), false,
         CHandshakeServer::Step::Refused},
    };
    for (const auto& c : cases) {
        CHandshakeServer server(kSecret, kServerNonce);
        std::string strIn = c.strIn, strOut;
        EXPECT_EQ(server.Feed(strIn, c.bEnd, &strOut), c.want) << c.name;
        EXPECT_EQ(strOut, c.want == CHandshakeServer::Step::Refused ? HandshakeRefusalNoProof() : "") << c.name;
    }
}

}  // namespace
