// The key exchange and enveloped traffic over a pseudo-terminal, against a
// module that speaks the envelope with its own key pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyPeer.h"
#include "TestKeys.h"
#include "crypt/HostKeyFile.h"
#include "protocol/Communication.h"
#include "protocol/Envelope.h"
#include "protocol/Packet.h"

namespace {

// The module side: frames packets including envelopes, opens them with the
// module's private key and answers an enveloped command with an envelope
// under the host key it was given.
class CSecureModule {
public:
    CSecureModule()
    {
        // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal,
        // and O_CLOEXEC keeps the descriptor out of programs started by exec.
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The host side can open the path from Path() once grantpt and unlockpt have succeeded. A
        // constructor cannot use ASSERT_*, which returns from the enclosing function, so a failure
        // here aborts.
        if (m_fd < 0 || ::grantpt(m_fd) != 0 || ::unlockpt(m_fd) != 0) std::abort();
        // Packets are binary. Without raw mode the terminal layer could echo them, translate
        // carriage returns or take a byte such as 0x03 for an interrupt character.
        termios tio;
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_fd, TCSANOW, &tio);
        // ptsname hands back static storage, so the name is copied into a string before another
        // call can overwrite it.
        m_strPath = ::ptsname(m_fd);
        // Started last, because Run() uses m_fd at once.
        m_thread = std::thread([this] { Run(); });
    }
    ~CSecureModule()
    {
        // Run() looks at this flag between polls of at most 10 ms. The join must come before the
        // close, or the thread could poll a descriptor that is closed or already reused.
        m_bStop = true;
        m_thread.join();
        ::close(m_fd);
    }
    const std::string& Path() const { return m_strPath; }

    // The test thread sets these three switches while the module thread reads them, hence the
    // atomics. This one is the result code for the host key command; 0 accepts it.
    std::atomic<int> m_nRefuseHostKey{0};
    std::atomic<bool> m_bGarbleHostKeyAnswer{false};
    std::atomic<bool> m_bBadModuleKey{false};

    struct Seen {
        Bytes wire;   // as it came over the line
        Bytes plain;  // opened, for an envelope; else the same
    };
    // Returns a copy, so a test can walk it while the module thread appends. Answer() records a
    // packet before Run() sends the reply, so a host call that got its answer finds its packet
    // here.
    std::vector<Seen> Packets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // Stays 64 zero bytes until a host key data packet has arrived.
    Bytes HostKeyN()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Bytes(m_abyHostN, m_abyHostN + 64);
    }

private:
    // Needs at least 8 bytes, since the length field sits at offsets 6 and 7. Plain commands have
    // a fixed 26 bytes; data packets and envelopes have 8 bytes before the payload and 2 after it,
    // so a 64-byte payload makes a frame of 74.
    static size_t FrameLength(const Bytes& p)
    {
        if (p[0] == 0x55 && GetU16(&p[4]) != CMD_ENVELOPE) return 26;
        return static_cast<size_t>(GetU16(&p[6])) + 10;
    }

    // Tells the data phase from the command phase by the prefix. The switches for refusing and
    // garbling act on the command phase, so a host key that is refused there has not been stored.
    Bytes AnswerPlain(const Bytes& p)
    {
        const uint16_t wCode = CodeOf(p);
        if (GetU16(p.data()) == PREFIX_COMMAND_DATA) {
            // The size check covers both halves of the key: the modulus at offsets 8 to 71 and the
            // exponent at 72 to 135.
            if (wCode == CMD_SET_HOST_KEY && p.size() >= 8 + 128) {
                std::lock_guard<std::mutex> lock(m_mutex);
                std::memcpy(m_abyHostN, &p[8], 64);
                std::memcpy(m_abyHostE, &p[72], 64);
            }
            return MakeResponse(wCode, 0);
        }
        switch (wCode) {
        case CMD_SET_HOST_KEY:
            if (m_bGarbleHostKeyAnswer) return Bytes(26, 0x3C);
            return MakeResponse(wCode, static_cast<uint16_t>(m_nRefuseHostKey.load()));
        case CMD_GET_MODULE_KEY: {
            Bytes key(128);
            std::copy(TEST_MODULE_KEY_N, TEST_MODULE_KEY_N + 64, key.begin());
            std::copy(TEST_MODULE_KEY_E, TEST_MODULE_KEY_E + 64, key.begin() + 64);
            // The first byte is the most significant one, so clearing it leaves at most 512 - 8 =
            // 504 bits.
            if (m_bBadModuleKey) key[0] = 0;  // a 504-bit modulus
            // Two packets go out back to back: the response announcing 128 bytes, low byte first,
            // then the data packet with modulus and exponent.
            return Concat({MakeResponse(wCode, 0, {128, 0}), MakeResponseData(wCode, 0, key)});
        }
        case CMD_GET_STATUS: return MakeResponse(wCode, 0, {1});
        default: return MakeResponse(wCode, 0);
        }
    }

    // Opens an envelope if there is one, gets the plain answer from AnswerPlain() and seals it
    // under the stored host key. An empty result means silence on the line: Send() then writes
    // nothing, and the packet is not recorded.
    Bytes Answer(const Bytes& wire)
    {
        Seen seen{wire, wire};
        Bytes answer;
        if (IsEnvelopePacket(wire.data())) {
            // The envelope is opened in place, so the packet is first copied into a buffer of the
            // full size that is passed along.
            Bytes buf(PACKET_BUFFER_SIZE, 0);
            std::copy(wire.begin(), wire.end(), buf.begin());
            if (EnvelopeOpenBuffer(buf.data(), PACKET_BUFFER_SIZE, TEST_MODULE_KEY_N, TEST_MODULE_KEY_D) != 0)
                return {};
            // The opened buffer still has its full size; the inner packet's own header tells where
            // it ends.
            buf.resize(FrameLength(buf));
            seen.plain = buf;
            Bytes plainAnswer = AnswerPlain(buf);
            // Enveloped question, enveloped answer.
            plainAnswer.resize(PACKET_BUFFER_SIZE, 0);
            int nLen = 0;
            uint8_t abyN[64], abyE[64];
            {
                // The key is copied out under the lock so that the RSA work runs without holding
                // it.
                std::lock_guard<std::mutex> lock(m_mutex);
                std::memcpy(abyN, m_abyHostN, 64);
                std::memcpy(abyE, m_abyHostE, 64);
            }
            if (EnvelopeWrapBuffer(plainAnswer.data(), PACKET_BUFFER_SIZE, &nLen, abyN, abyE) != 0) return {};
            plainAnswer.resize(static_cast<size_t>(nLen));
            answer = plainAnswer;
        } else {
            answer = AnswerPlain(wire);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(seen);
        return answer;
    }

    // A write may take just part of the bytes, so the loop goes on from nDone. Interrupted or
    // would-block writes are tried again; another error drops the rest.
    void Send(const Bytes& bytes)
    {
        size_t nDone = 0;
        while (nDone < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + nDone, bytes.size() - nDone);
            if (n > 0) nDone += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        }
    }

    void Run()
    {
        // Holds bytes across reads, because one read may deliver half a packet or several at once.
        Bytes pending;
        while (!m_bStop) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0 || !(pfd.revents & POLLIN)) {
                // While no one has the terminal's other end open, poll can return at once with a
                // hang-up; the pause keeps this loop from spinning.
                if (pfd.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            uint8_t ab[4096];
            const ssize_t n = ::read(m_fd, ab, sizeof(ab));
            // A failed read does not end the thread, since the host may disconnect and open the
            // port again.
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            pending.insert(pending.end(), ab, ab + n);
            // The 8-byte test must come first, as FrameLength() reads that far into the header.
            while (pending.size() >= 8 && pending.size() >= FrameLength(pending)) {
                const size_t nLen = FrameLength(pending);
                const Bytes packet(pending.begin(), pending.begin() + static_cast<long>(nLen));
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(nLen));
                Send(Answer(packet));
            }
        }
    }

    int m_fd = -1;
    std::string m_strPath;
    // Guards m_seen and the two host key arrays, which both threads touch.
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    uint8_t m_abyHostN[64] = {0};
    uint8_t m_abyHostE[64] = {0};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

class KeyExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The callback captures this fixture, so TearDown() must remove it before m_messages is
        // destroyed.
        SetProtocolMessageBox([this](const std::string& t, const std::string& c) { m_messages.push_back(c + "|" + t); });
        const char* psz = std::getenv("QUORVANE_HOST_KEY");
        // An unset variable and an empty one are restored differently, so the difference is kept
        // apart from the saved text.
        m_bHadKeyVar = psz != nullptr;
        if (psz) m_strSavedKeyVar = psz;
        // mkdtemp writes the real name over the X characters, which takes a writable array rather
        // than a literal.
        char szDir[] = "/tmp/quorvane-kx-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
        m_strKeyPath = m_strDir + "/host-key";
        std::string strError;
        ASSERT_TRUE(WriteHostKeyFile(m_strKeyPath, TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError));
        setenv("QUORVANE_HOST_KEY", m_strKeyPath.c_str(), 1);
        ASSERT_EQ(m_comm.Connect(COMM_MODE_SERIAL, m_module.Path(), 4, 0, 0), 0);
        ASSERT_EQ(m_comm.TestConnection(), 0);
    }
    void TearDown() override
    {
        m_comm.Disconnect();
        m_comm.SetEnvelopeOn(false);
        SetProtocolMessageBox(nullptr);
        if (m_bHadKeyVar) setenv("QUORVANE_HOST_KEY", m_strSavedKeyVar.c_str(), 1);
        else unsetenv("QUORVANE_HOST_KEY");
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }

    // Declared before m_comm and so destroyed after it: the module thread is still there when the
    // host side goes away.
    CSecureModule m_module;
    CCommunication m_comm;
    std::vector<std::string> m_messages;
    std::string m_strDir, m_strKeyPath, m_strSavedKeyVar;
    bool m_bHadKeyVar = false;
};

TEST_F(KeyExchange, SwitchesTheEnvelopeOnAndCommandsTravelEnciphered)
{
    // A non-empty start value, so that the empty check below shows that the exchange cleared it.
    std::string strReason = "unset";
    ASSERT_TRUE(RunKeyExchange(m_comm, strReason)) << strReason;
    EXPECT_TRUE(strReason.empty());
    EXPECT_TRUE(m_comm.IsEnvelopeOn());
    EXPECT_EQ(m_module.HostKeyN(), Bytes(TEST_HOST_KEY_N, TEST_HOST_KEY_N + 64));
    EXPECT_EQ(std::memcmp(m_comm.g_abModuleKeyN, TEST_MODULE_KEY_N, 64), 0);

    // The key exchange itself went plain.
    for (const auto& s : m_module.Packets()) EXPECT_FALSE(IsEnvelopePacket(s.wire.data()));

    // A command and a command with a data phase, each answered in an envelope.
    int nOccupied = 0;
    EXPECT_EQ(m_comm.GetStatus(7, &nOccupied), 0);
    EXPECT_EQ(nOccupied, 1);
    uint8_t abySN[16];
    for (int i = 0; i < 16; ++i) abySN[i] = static_cast<uint8_t>('A' + i);
    EXPECT_EQ(m_comm.SetModuleSN(abySN), 0);
    // The serial number never crossed the line in clear, in any packet.
    for (const auto& s : m_module.Packets()) {
        const std::string strWire(s.wire.begin(), s.wire.end());
        EXPECT_EQ(strWire.find("ABCDEFGH"), std::string::npos);
    }

    std::vector<CSecureModule::Seen> enveloped;
    for (const auto& s : m_module.Packets())
        if (IsEnvelopePacket(s.wire.data())) enveloped.push_back(s);
    // At least the status command, the serial number command and its data packet.
    ASSERT_GE(enveloped.size(), 3u);
    // A 26-byte command fits one 64-byte RSA block; with 10 bytes of framing that makes 74.
    EXPECT_EQ(enveloped[0].wire.size(), 74u);
    EXPECT_EQ(CodeOf(enveloped[0].plain), CMD_GET_STATUS);
    EXPECT_EQ(enveloped[0].plain[8], 7);
    // The last envelope is the serial number's data phase because SetModuleSN() was the latest
    // call; another command before this point would break that.
    const auto& dataPhase = enveloped.back();
    EXPECT_EQ(GetU16(dataPhase.plain.data()), PREFIX_COMMAND_DATA);
    EXPECT_EQ(CodeOf(dataPhase.plain), CMD_SET_MODULE_SN);
    EXPECT_EQ(Bytes(dataPhase.plain.begin() + 8, dataPhase.plain.begin() + 24), Bytes(abySN, abySN + 16));

    // Switched off (disconnect): the next command goes plain although keys remain.
    m_comm.SetEnvelopeOn(false);
    EXPECT_EQ(m_comm.GetStatus(8, &nOccupied), 0);
    EXPECT_FALSE(IsEnvelopePacket(m_module.Packets().back().wire.data()));
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(KeyExchange, FailuresLeaveTheEnvelopeOffAndSayWhy)
{
    struct {
        const char* name;
        std::function<void()> arrange;
        const char* expect;
    } const aCases[] = {
        {"key file missing", [&] { unlink(m_strKeyPath.c_str()); }, "does not exist"},
        {"key file readable by others", [&] { chmod(m_strKeyPath.c_str(), 0644); }, "mode 0644"},
        {"module refuses the host key", [&] { m_module.m_nRefuseHostKey = RES_NOT_AUTHORIZED; }, "refused the host key"},
        {"no sensible answer", [&] { m_module.m_bGarbleHostKeyAnswer = true; }, "did not answer"},
        {"module key unusable", [&] { m_module.m_bBadModuleKey = true; }, "not a usable RSA key"},
    };
    for (const auto& c : aCases) {
        std::string strError;
        // An earlier case may have deleted the file or changed its mode, so it is made anew, and
        // the module's switches are put back, before the case arranges its own fault.
        unlink(m_strKeyPath.c_str());
        ASSERT_TRUE(WriteHostKeyFile(m_strKeyPath, TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError));
        m_module.m_nRefuseHostKey = 0;
        m_module.m_bGarbleHostKeyAnswer = false;
        m_module.m_bBadModuleKey = false;
        m_comm.SetEnvelopeOn(true);  // a stale switch must not survive a failed exchange
        c.arrange();
        std::string strReason;
        EXPECT_FALSE(RunKeyExchange(m_comm, strReason)) << c.name;
        EXPECT_FALSE(m_comm.IsEnvelopeOn()) << c.name;
        EXPECT_NE(strReason.find(c.expect), std::string::npos) << c.name << ": " << strReason;
        // The link still works, plain.
        int nOccupied = 0;
        // This works even with the fault still arranged, because the module's switches touch the
        // key commands and not the status command.
        EXPECT_EQ(m_comm.GetStatus(1, &nOccupied), 0) << c.name;
        EXPECT_FALSE(IsEnvelopePacket(m_module.Packets().back().wire.data())) << c.name;
    }
}

}  // namespace
