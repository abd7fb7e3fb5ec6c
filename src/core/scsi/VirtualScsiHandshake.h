// How a TCP client and the simulator prove to each other that they know the
// simulator's secret, without either sending it. Whoever listens on a port
// learns nothing from a client that dials it, and a client believes only a
// server that proves it knows the secret before anything that matters goes.
//
//   client: "quorvane-hello " NC "\n"        NC: 32 fresh random bytes, hex
//   server: "quorvane-server " NS "\n"       NS: the same, the server's; or "error REASON\n"
//   client: "quorvane-client " PROOF_C "\n"
//   server: "ok " PROOF_S "\n", or "error REASON\n" ("wrong secret") and it closes
//
// The client sends nothing more until PROOF_S is right; an HMAC tells a
// listener that does not know the secret nothing about it.
//
//   PROOF_x = HMAC-SHA256(secret, "quorvane-" x "\0" NC NS), x "server" or "client"
//
// Both nonces are fresh on every connection and each proof names its side,
// so an old proof is worth nothing and a server's proof never passes for a
// client's. Proofs are compared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr size_t VDRIVE_NONCE_BYTES = 32;
constexpr size_t VDRIVE_PROOF_BYTES = 32;
// Longer than any line of the handshake.
constexpr size_t VDRIVE_HANDSHAKE_LINE_MAX = 256;

enum class DriveProofSide { Server, Client };

// PROOF for one side, over both nonces.
void DriveProof(const std::string& strSecret, DriveProofSide side, const uint8_t* pbyClientNonce,
                const uint8_t* pbyServerNonce, uint8_t* pbyProof);

std::string HandshakeHex(const uint8_t* p, size_t n);
// Exactly n bytes of lower-case hex; false for anything else.
bool HandshakeUnhex(const std::string& s, uint8_t* p, size_t n);

// The server's texts for a client it lets go.
std::string HandshakeRefusalNoProof();   // a client that does not start the handshake
std::string HandshakeRefusalWrongSecret();
std::string HandshakeRefusalSlow();      // one that took too long over it

// The server's side of one connection. Fed what the client sent; says what
// to send back.
class CHandshakeServer {
public:
    // pbyNonce: VDRIVE_NONCE_BYTES fresh random bytes of the server's.
    CHandshakeServer(const std::string& strSecret, const uint8_t* pbyNonce);
    ~CHandshakeServer();

    enum class Step {
        More,     // send *pstrOut (if any) and wait for more
        Proven,   // the client knows the secret: the caller sends OkLine() (or its own refusal)
        Refused,  // send *pstrOut, then close
    };
    // Takes the handshake's lines from the front of strIn (what follows is the
    // frames'); bEnd when the client closed its side.
    Step Feed(std::string& strIn, bool bEnd, std::string* pstrOut);
    // "ok PROOF_S\n", once Proven.
    std::string OkLine() const;

private:
    enum class State { Hello, Proof, Done };
    State m_state = State::Hello;
    std::string m_strSecret;
    uint8_t m_abyClientNonce[VDRIVE_NONCE_BYTES] = {};
    uint8_t m_abyServerNonce[VDRIVE_NONCE_BYTES] = {};
};

// The client's side. How it ended:
enum class HandshakeEnd {
    Admitted,
    Refused,     // the server said no; *pstrWhy is its reason
    Unproven,    // the server could not prove it knows the secret
    NoAnswer,    // no whole answer in time, or the connection went
};
// Runs the client's side over fnSend and fnRecvByte (one byte at a time: what
// follows "ok" is the server's, not the handshake's). pbyNonce, when given, is
// used instead of fresh random bytes (tests and fuzzing only).
HandshakeEnd RunClientHandshake(const std::string& strSecret, const std::function<bool(const std::string&)>& fnSend,
                                const std::function<bool(uint8_t*)>& fnRecvByte, std::string* pstrWhy,
                                const uint8_t* pbyNonce = nullptr);
