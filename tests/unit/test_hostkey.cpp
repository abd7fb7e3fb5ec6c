// The host key file: where it is, what is refused, how it is written, and that D never leaks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestKeys.h"
#include "crypt/HostKeyFile.h"
#include "crypt/Rsa.h"
#include "protocol/Envelope.h"
#include "protocol/ModulePacket.h"
#include "protocol/Packet.h"

namespace {

// The high digit comes first and each byte takes two, so 0x0F gives "0F" and 64 bytes give 128
// digits, the longest value a key file may hold.
std::string Hex(const uint8_t* p, int n)
{
    static const char s_ach[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += s_ach[p[i] >> 4];
        s += s_ach[p[i] & 15];
    }
    return s;
}

std::string Lower(std::string s)
{
    // The cast to unsigned char comes first because tolower is undefined for a negative value,
    // which a plain char above 0x7F can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// No 8-digit run of the private exponent, in either case, anywhere in the text.
::testing::AssertionResult NoSecretIn(const std::string& strText)
{
    const std::string strD = Hex(TEST_HOST_KEY_D, 64);
    // strUpper is the text just as it came; the lowered copy is what catches a run printed in
    // small or mixed letters.
    const std::string strLower = Lower(strText), strUpper = strText;
    // The 128 digits give starts 0 to 120, odd ones included, so four bytes' worth of D is found
    // even when the text begins in the middle of a byte. Seven digits in a row or fewer pass.
    for (size_t i = 0; i + 8 <= strD.size(); ++i) {
        const std::string strRun = strD.substr(i, 8);
        if (strUpper.find(strRun) != std::string::npos || strLower.find(Lower(strRun)) != std::string::npos)
            return ::testing::AssertionFailure() << "private exponent in: " << strText;
    }
    return ::testing::AssertionSuccess();
}

// Returns 0 when stat fails, so a missing file shows up as a failed comparison with 0600. The mask
// drops the file type but keeps the set-id and sticky bits, so one of those left on also breaks
// equality. Links are followed.
mode_t ModeOf(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string KeyText(const uint8_t* n, const uint8_t* e, const uint8_t* d)
{
    return "N=" + Hex(n, 64) + "\nE=" + Hex(e, 64) + "\nD=" + Hex(d, 64) + "\n";
}

// A private directory per test and the environment restored afterwards.
class HostKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* psz : {"QUORVANE_HOST_KEY", "XDG_CONFIG_HOME", "HOME"}) {
            // getenv gives null for a variable that is not set, and a std::string cannot be built
            // from null. The value is copied because a later setenv may invalidate the pointer.
            const char* pszVal = std::getenv(psz);
            m_saved.push_back({psz, pszVal ? pszVal : "", pszVal != nullptr});
        }
        // A writable array, because mkdtemp replaces the six X in place. The directory it makes
        // has mode 0700.
        char szTemplate[] = "/tmp/quorvane-hostkey-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
    }
    void TearDown() override
    {
        for (const auto& s : m_saved) {
            // A variable that was set but empty goes back to empty, and one that was absent is
            // removed again; the saved string alone could not tell the two apart.
            if (s.bSet) setenv(s.strName.c_str(), s.strValue.c_str(), 1);
            else unsetenv(s.strName.c_str());
        }
        std::error_code ec;
        // The error_code form reports a failed cleanup through ec instead of throwing out of
        // TearDown. Links are removed themselves, not what they point to.
        std::filesystem::remove_all(m_strDir, ec);
    }
    std::string Write(const std::string& strName, const std::string& strText, mode_t mode)
    {
        const std::string strPath = m_strDir + "/" + strName;
        // The stream is a temporary, so the text is flushed and the file closed before the next
        // statement runs. An existing file of that name is truncated, which lets a loop reuse one
        // name.
        std::ofstream(strPath) << strText;
        // Set explicitly because the mode at creation depends on the umask, while the cases need
        // exact values such as 0602.
        chmod(strPath.c_str(), mode);
        return strPath;
    }
    // Hidden names are listed too, so a temporary file with a leading dot would be noticed. A
    // directory that cannot be opened gives an empty list. The order is whatever readdir returns,
    // so comparing whole lists is sound for one expected name, not for several.
    std::vector<std::string> Entries(const std::string& strDir)
    {
        std::vector<std::string> out;
        if (DIR* p = opendir(strDir.c_str())) {
            while (dirent* e = readdir(p))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
            closedir(p);
        }
        return out;
    }

    struct Saved {
        std::string strName, strValue;
        bool bSet;
    };
    std::vector<Saved> m_saved;
    std::string m_strDir;
};

TEST_F(HostKey, WrittenFileIsPrivateAndLoads)
{
    // Neither a nor b exists yet, so the writer has to create both parents, and their modes are
    // checked along with the file's.
    const std::string strPath = m_strDir + "/a/b/host-key";
    std::string strError;
    ASSERT_TRUE(WriteHostKeyFile(strPath, TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError))
        << strError;
    EXPECT_EQ(ModeOf(strPath), 0600u);
    EXPECT_EQ(ModeOf(m_strDir + "/a"), 0700u);
    EXPECT_EQ(ModeOf(m_strDir + "/a/b"), 0700u);

    uint8_t n[64], e[64], d[64];
    ASSERT_TRUE(ReadHostKeyFile(strPath, n, e, d, strError)) << strError;
    EXPECT_EQ(std::memcmp(n, TEST_HOST_KEY_N, 64), 0);
    EXPECT_EQ(std::memcmp(e, TEST_HOST_KEY_E, 64), 0);
    EXPECT_EQ(std::memcmp(d, TEST_HOST_KEY_D, 64), 0);

    setenv("QUORVANE_HOST_KEY", strPath.c_str(), 1);
    // Wiped so that the comparison below proves LoadHostKey filled D itself, and not that the
    // earlier read left it there.
    std::memset(d, 0, 64);
    EXPECT_EQ(LoadHostKey(n, e, d), 0);
    EXPECT_EQ(std::memcmp(d, TEST_HOST_KEY_D, 64), 0);
    EXPECT_TRUE(LastHostKeyError().empty());
    // Without a place for D the answer is 2, distinct from the 1 that a refused file gives,
    // although the file itself is good.
    EXPECT_EQ(LoadHostKey(n, e, nullptr), 2);
}

TEST_F(HostKey, ShortValuesCommentsAndBlankLinesAreRead)
{
    // E as "10001", spaces around '=', CR LF line ends.
    const std::string strText = "# made by hand\r\n\r\n  N = " + Hex(TEST_HOST_KEY_N, 64) +
                                "\r\nE=10001\r\n\tD=" + Hex(TEST_HOST_KEY_D, 64) + "  \r\n";
    const std::string strPath = Write("k", strText, 0600);
    uint8_t n[64], e[64], d[64];
    std::string strError;
    ASSERT_TRUE(ReadHostKeyFile(strPath, n, e, d, strError)) << strError;
    // Five digits are an odd count and far short of 128, so the value has to be read as a number
    // and padded with zeros on the left: the 64 bytes end in 01 00 01.
    EXPECT_EQ(std::memcmp(e, TEST_HOST_KEY_E, 64), 0);
}

TEST_F(HostKey, RefusedFilesSayWhyWithoutTheSecret)
{
    const std::string strGood = KeyText(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D);
    uint8_t abyBadD[64];
    std::memcpy(abyBadD, TEST_HOST_KEY_D, 64);
    // Flips one bit of the last byte that is not the lowest, so D keeps its length, its form and
    // its parity. What is left to refuse the file is the check that the three values work
    // together.
    abyBadD[63] ^= 2;
    // These are 128 digits, so "D=0" followed by them is 129, one over the limit. The cases that
    // fail on form still carry the real D, which gives a careless message something to leak.
    const std::string strD = Hex(TEST_HOST_KEY_D, 64);
    // Each make runs when the loop reaches its case, not while the table is built, because nearly
    // all of them put a different thing at the same name "k". In the "too large" case the extra
    // 20000 characters form a comment line, which leaves size as the reason for refusal.
    struct {
        const char* name;
        std::function<std::string()> make;  // returns the path
        const char* expect;
    } const aCases[] = {
        {"readable by others", [&] { return Write("k", strGood, 0644); }, "mode 0644"},
        {"readable by group", [&] { return Write("k", strGood, 0640); }, "mode 0640"},
        {"writable by others", [&] { return Write("k", strGood, 0602); }, "mode 0602"},
        {"missing", [&] { return m_strDir + "/none"; }, "does not exist"},
        {"a directory", [&] { return m_strDir; }, "not a regular file"},
        {"empty", [&] { return Write("k", "", 0600); }, "no N= line"},
        {"no D", [&] { return Write("k", strGood.substr(0, strGood.find("D=")), 0600); }, "no D= line"},
        {"N twice", [&] { return Write("k", "N=1\n" + strGood, 0600); }, "N is given twice"},
        {"unknown name", [&] { return Write("k", strGood + "X=12\n", 0600); }, "line 4 is not"},
        {"not hex", [&] { return Write("k", "N=12G4\nE=3\nD=" + strD + "\n", 0600); }, "line 1"},
        {"value too long", [&] { return Write("k", "D=0" + strD + "\n", 0600); }, "1 to 128 hex digits"},
        {"empty value", [&] { return Write("k", "D=\n", 0600); }, "1 to 128 hex digits"},
        {"D that does not match",
         [&] { return Write("k", KeyText(TEST_HOST_KEY_N, TEST_HOST_KEY_E, abyBadD), 0600); },
         "usable RSA key pair"},
        {"module's D with host's N",
         [&] { return Write("k", KeyText(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_MODULE_KEY_D), 0600); },
         "usable RSA key pair"},
        {"too large", [&] { return Write("k", strGood + std::string(20000, '#') + "\n", 0600); }, "too large"},
        // A link is refused even to a private key of our own: whoever can
        // change the link chooses what the tool reads.
        {"a link to a private key",
         [&] {
             const std::string strPath = m_strDir + "/k";
             // The target is a valid key with mode 0600, so nothing but the link can be the reason
             // for the refusal.
             symlink(Write("target", strGood, 0600).c_str(), strPath.c_str());
             return strPath;
         },
         "is a symbolic link"},
        // Opened without waiting for a writer that never comes.
        {"a FIFO",
         [&] {
             const std::string strPath = m_strDir + "/k";
             mkfifo(strPath.c_str(), 0600);
             return strPath;
         },
         "not a regular file"},
    };
    for (const auto& c : aCases) {
        const std::string strPath = c.make();
        uint8_t n[64], e[64], d[64];
        // Filled with a value other than zero, so that the zeros found after the failed read show
        // that D was cleared and not merely left alone.
        std::memset(d, 0xEE, 64);
        std::string strError;
        EXPECT_FALSE(ReadHostKeyFile(strPath, n, e, d, strError)) << c.name;
        EXPECT_NE(strError.find(c.expect), std::string::npos) << c.name << ": " << strError;
        EXPECT_NE(strError.find(strPath), std::string::npos) << c.name << ": names the file";
        EXPECT_TRUE(NoSecretIn(strError)) << c.name;
        // The OR of the three bytes is zero just when each of them is, so one comparison covers N,
        // E and D.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(d[i] | n[i] | e[i], 0) << c.name << ": destinations cleared";

        // The same file again, now found through the environment: the loader has to answer 1 and
        // keep the very message the direct read gave. This must come before the unlink, or each
        // case would turn into "does not exist".
        setenv("QUORVANE_HOST_KEY", strPath.c_str(), 1);
        EXPECT_EQ(LoadHostKey(n, e, d), 1) << c.name;
        EXPECT_EQ(LastHostKeyError(), strError) << c.name;
        // Clears the name for the next case; mkfifo, for one, fails if the link is still there.
        // For the missing file and the directory there is no "k", and the failed unlink does no
        // harm.
        unlink((m_strDir + "/k").c_str());
    }
}

TEST_F(HostKey, WhatIsJudgedIsWhatIsRead)
{
    // The name keeps changing between our private key and a file anyone may
    // read that holds another key. Judged by name and then opened by name, a
    // read can accept the open file; judged on the open handle, never.
    const std::string strPrivate = Write("private", KeyText(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D), 0600);
    // This is a complete, matching key pair, so its mode is the one thing that can get it refused.
    // An accepted read of it therefore shows that the mode was taken from the other file.
    const std::string strOpen = Write("open", KeyText(TEST_MODULE_KEY_N, TEST_MODULE_KEY_E, TEST_MODULE_KEY_D), 0644);
    const std::string strPath = m_strDir + "/host-key";
    ASSERT_EQ(rename(strPrivate.c_str(), strPath.c_str()), 0);
    // The exchange is atomic: both names exist at each moment, so the reader meets one file or the
    // other and not a gap.
    auto swap = [&] { return renameat2(AT_FDCWD, strPath.c_str(), AT_FDCWD, strOpen.c_str(), RENAME_EXCHANGE) == 0; };
    // The first swap tells whether the file system supports the exchange, the second puts the
    // private key back at strPath. The skip has to happen here, before there is a thread to join.
    if (!swap() || !swap()) GTEST_SKIP() << "this file system cannot exchange two names";
    std::atomic<bool> bStop{false};
    std::thread swapper([&] {
        while (!bStop) swap();
    });
    // Enough reads that meet the private key for the swaps to have fallen
    // between judging and reading many times.
    int nAccepted = 0;
    // Refused reads are expected, whenever the 0644 file has the name, and just cost one of the
    // 200000 tries. The loop ends at 600 accepted reads, or at the try limit on a machine where
    // fewer get through.
    for (int i = 0; i < 200000 && nAccepted < 600; ++i) {
        uint8_t n[64], e[64], d[64];
        std::string strError;
        if (!ReadHostKeyFile(strPath, n, e, d, strError)) continue;
        ++nAccepted;
        if (std::memcmp(n, TEST_HOST_KEY_N, 64) != 0) {
            // Records the failure and breaks rather than using ASSERT, which would return from the
            // test with the thread still joinable, and destroying such a thread calls
            // std::terminate.
            ADD_FAILURE() << "read " << i << " accepted the file anyone may read";
            break;
        }
    }
    // The flag must be set before the join, since the thread loops until it sees it. The join in
    // turn has to come before TearDown removes the directory being swapped in.
    bStop = true;
    swapper.join();
}

TEST_F(HostKey, ExistingFileIsKeptUnlessReplaced)
{
    const std::string strPath = m_strDir + "/host-key";
    std::string strError;
    ASSERT_TRUE(WriteHostKeyFile(strPath, TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError));
    // A different key is offered, so reading the file back tells which of the two survived.
    EXPECT_FALSE(WriteHostKeyFile(strPath, TEST_MODULE_KEY_N, TEST_MODULE_KEY_E, TEST_MODULE_KEY_D, false, strError));
    EXPECT_NE(strError.find("already exists"), std::string::npos) << strError;
    uint8_t n[64], e[64], d[64];
    ASSERT_TRUE(ReadHostKeyFile(strPath, n, e, d, strError));
    EXPECT_EQ(std::memcmp(n, TEST_HOST_KEY_N, 64), 0);

    // A replaced file that was too open comes back private, and no temporary is left.
    chmod(strPath.c_str(), 0644);
    // The true argument allows the replacement; the same call with false was refused above.
    ASSERT_TRUE(WriteHostKeyFile(strPath, TEST_MODULE_KEY_N, TEST_MODULE_KEY_E, TEST_MODULE_KEY_D, true, strError))
        << strError;
    EXPECT_EQ(ModeOf(strPath), 0600u);
    ASSERT_TRUE(ReadHostKeyFile(strPath, n, e, d, strError));
    EXPECT_EQ(std::memcmp(n, TEST_MODULE_KEY_N, 64), 0);
    // Lists the directory rather than testing for one name, since the name of a temporary file is
    // not known here.
    EXPECT_EQ(Entries(m_strDir), std::vector<std::string>{"host-key"});

    // A key that does not work is not written at all.
    uint8_t abyBadD[64];
    std::memcpy(abyBadD, TEST_HOST_KEY_D, 64);
    abyBadD[0] ^= 1;
    EXPECT_FALSE(WriteHostKeyFile(m_strDir + "/other", TEST_HOST_KEY_N, TEST_HOST_KEY_E, abyBadD, false, strError));
    EXPECT_TRUE(NoSecretIn(strError));
    // Still the one host-key, so the refused write left neither "other" nor a temporary file
    // behind.
    EXPECT_EQ(Entries(m_strDir).size(), 1u);
}

TEST_F(HostKey, PathComesFromTheEnvironment)
{
    // None of these directories has to exist, as the path is only worked out and not opened. The
    // variables are then taken away one by one to show the order: the explicit file,
    // XDG_CONFIG_HOME, then .config under HOME.
    setenv("QUORVANE_HOST_KEY", "/etc/x/key", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("HOME", "/home/op", 1);
    EXPECT_EQ(HostKeyFilePath(), "/etc/x/key");
    unsetenv("QUORVANE_HOST_KEY");
    EXPECT_EQ(HostKeyFilePath(), "/cfg/quorvane/host-key");
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
    EXPECT_EQ(HostKeyFilePath(), "/home/op/.config/quorvane/host-key");
    unsetenv("XDG_CONFIG_HOME");
    // An empty value counts as not set, so the choice falls through to HOME instead of giving an
    // empty path.
    setenv("QUORVANE_HOST_KEY", "", 1);
    EXPECT_EQ(HostKeyFilePath(), "/home/op/.config/quorvane/host-key");
}

TEST_F(HostKey, KeygenMakesALoadableKeyAtTheDefaultPath)
{
    unsetenv("QUORVANE_HOST_KEY");
    setenv("XDG_CONFIG_HOME", m_strDir.c_str(), 1);
    std::string strError, strPath;
    // An empty path asks for the default one, and the last argument receives the path that was
    // chosen.
    ASSERT_TRUE(CreateHostKeyFile("", false, strError, &strPath)) << strError;
    EXPECT_EQ(strPath, m_strDir + "/quorvane/host-key");
    EXPECT_EQ(ModeOf(m_strDir + "/quorvane"), 0700u);
    EXPECT_EQ(ModeOf(strPath), 0600u);
    uint8_t n[64], e[64], d[64];
    EXPECT_EQ(LoadHostKey(n, e, d), 0) << LastHostKeyError();
    // The first byte is the most significant, so this asks for the top bit of N: the modulus has
    // the full 512 bits, not a few less.
    EXPECT_GE(n[0], 0x80);
    // The key just made is in the way: without force it is kept and the call fails, with force the
    // next call replaces it.
    EXPECT_FALSE(CreateHostKeyFile("", false, strError));
    EXPECT_TRUE(CreateHostKeyFile("", true, strError)) << strError;
}

TEST_F(HostKey, PrimesAreKeptCheckedAndOptional)
{
    uint8_t n[64], e[64], d[64], p[64], q[64];
    ASSERT_TRUE(GenerateRsaKey512(n, e, d, p, q));
    std::string strError;
    const std::string strPath = m_strDir + "/with-primes";
    ASSERT_TRUE(WriteHostKeyFile(strPath, n, e, d, p, q, false, strError)) << strError;
    std::string strText;
    // The text holds no NUL, so reading up to one takes in the whole file, line ends included.
    std::getline(std::ifstream(strPath), strText, '\0');
    // The line end in front pins "P=" to the start of a line, and the one behind it rules out
    // extra digits.
    EXPECT_NE(strText.find("\nP=" + Hex(p, 64) + "\n"), std::string::npos);
    EXPECT_NE(strText.find("\nQ=" + Hex(q, 64) + "\n"), std::string::npos);

    uint8_t n2[64], e2[64], d2[64];
    CRsaPrivateKey key;
    ASSERT_TRUE(ReadHostKeyFile(strPath, n2, e2, d2, &key, strError)) << strError;
    EXPECT_TRUE(key.HasPrimes());
    EXPECT_TRUE(key.Matches(n, d));

    // A file of N, E and D only (as written before primes were kept) still loads, on the plain path.
    ASSERT_TRUE(ReadHostKeyFile(Write("old", KeyText(n, e, d), 0600), n2, e2, d2, &key, strError)) << strError;
    EXPECT_TRUE(key.IsSet());
    // The key object still held primes from the read before, so this also shows that a new read
    // does not keep the old ones.
    EXPECT_FALSE(key.HasPrimes());

    uint8_t pWrong[64];
    std::memcpy(pWrong, p, 64);
    // As only the last byte differs, the first 16 digits of pWrong equal those of P, and the leak
    // check in the loop works for this case too.
    pWrong[63] ^= 2;
    // For "1 and N" the product is right, 1 times N being N, yet the pair is no real factoring and
    // has to be refused, under the same message. In the last case Q is repeated while P is absent,
    // and the repetition is what gets reported.
    const struct {
        const char* name;
        std::string text;
        const char* expect;
    } aCases[] = {
        {"P times Q is not N", KeyText(n, e, d) + "P=" + Hex(pWrong, 64) + "\nQ=" + Hex(q, 64) + "\n", "P times Q is not N"},
        {"1 and N", KeyText(n, e, d) + "P=1\nQ=" + Hex(n, 64) + "\n", "P times Q is not N"},
        {"P without Q", KeyText(n, e, d) + "P=" + Hex(p, 64) + "\n", "P and Q come together"},
        {"Q twice", KeyText(n, e, d) + "Q=" + Hex(q, 64) + "\nQ=" + Hex(q, 64) + "\n", "Q is given twice"},
    };
    for (const auto& c : aCases) {
        const std::string strBad = Write("bad", c.text, 0600);
        EXPECT_FALSE(ReadHostKeyFile(strBad, n2, e2, d2, &key, strError)) << c.name;
        EXPECT_NE(strError.find(c.expect), std::string::npos) << c.name << ": " << strError;
        EXPECT_NE(strError.find(strBad), std::string::npos) << c.name;
        EXPECT_EQ(strError.find(Hex(p, 64).substr(0, 16)), std::string::npos) << c.name;
        // On the first pass the object still holds the key read from "old", so a failed read has
        // to clear it and not just leave it unfilled.
        EXPECT_FALSE(key.IsSet()) << c.name;
        for (int i = 0; i < 64; ++i) ASSERT_EQ(d2[i], 0) << c.name;
    }
    // Nor are primes that do not match written.
    EXPECT_FALSE(WriteHostKeyFile(m_strDir + "/never", n, e, d, pWrong, q, false, strError));
    EXPECT_FALSE(std::filesystem::exists(m_strDir + "/never"));
}

TEST_F(HostKey, AFileOfAnotherUserIsRefused)
{
    // Giving a file to another owner takes root, so for an ordinary user the test is skipped
    // rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    std::string strError;
    const std::string strPath = m_strDir + "/host-key";
    ASSERT_TRUE(WriteHostKeyFile(strPath, TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError));
    // The mode stays 0600 and root may read the file regardless, so the refusal has to come from
    // comparing the owner.
    ASSERT_EQ(chown(strPath.c_str(), 65534, 65534), 0);
    uint8_t n[64], e[64], d[64];
    EXPECT_FALSE(ReadHostKeyFile(strPath, n, e, d, strError));
    EXPECT_NE(strError.find("belongs to another user"), std::string::npos) << strError;
    EXPECT_NE(strError.find(strPath), std::string::npos) << strError;
    EXPECT_TRUE(NoSecretIn(strError));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(d[i], 0);
}

TEST_F(HostKey, KeygenWithoutForceNeverTouchesWhatIsThere)
{
    // Whatever stands at the path (a key, another file, a dangling link) stays
    // as it was, and no temporary file is left beside it.
    const std::string strPath = m_strDir + "/host-key";
    // The makers return void because ASSERT inside a lambda returns from that lambda with no
    // value. It does not end the test; the lstat that follows does so if nothing was made.
    const struct {
        const char* name;
        std::function<void()> make;
    } aCases[] = {
        {"a key", [&] { Write("host-key", KeyText(TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D), 0600); }},
        {"a text file", [&] { Write("host-key", "notes\n", 0644); }},
        {"a dangling link", [&] { ASSERT_EQ(symlink((m_strDir + "/elsewhere").c_str(), strPath.c_str()), 0); }},
    };
    for (const auto& c : aCases) {
        c.make();
        struct stat before;
        // lstat looks at the link itself; stat would follow it and fail, as the target does not
        // exist.
        ASSERT_EQ(lstat(strPath.c_str(), &before), 0) << c.name;
        std::string strError;
        EXPECT_FALSE(CreateHostKeyFile(strPath, false, strError)) << c.name;
        EXPECT_NE(strError.find("already exists"), std::string::npos) << c.name << ": " << strError;
        struct stat after;
        ASSERT_EQ(lstat(strPath.c_str(), &after), 0) << c.name;
        // A file written elsewhere and renamed into place would have another inode, so an equal
        // number shows that the entry was not replaced, even by one of the same size.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        EXPECT_EQ(Entries(m_strDir), std::vector<std::string>{"host-key"}) << c.name;
        // A create that followed the dangling link would have made this file and left the link
        // looking untouched.
        EXPECT_FALSE(std::filesystem::exists(m_strDir + "/elsewhere")) << c.name;
        unlink(strPath.c_str());
    }
    // With nothing there the key appears, private, with its primes, and alone.
    std::string strError;
    ASSERT_TRUE(CreateHostKeyFile(strPath, false, strError)) << strError;
    EXPECT_EQ(ModeOf(strPath), 0600u);
    EXPECT_EQ(Entries(m_strDir), std::vector<std::string>{"host-key"});
    uint8_t n[64], e[64], d[64];
    CRsaPrivateKey key;
    ASSERT_TRUE(ReadHostKeyFile(strPath, n, e, d, &key, strError)) << strError;
    EXPECT_TRUE(key.HasPrimes());
}

TEST_F(HostKey, EnvelopesOpenWithTheLoadedKeyOrWhateverTheBuffersHold)
{
    uint8_t n[64], e[64], d[64], p[64], q[64];
    ASSERT_TRUE(GenerateRsaKey512(n, e, d, p, q));
    std::string strError;
    const std::string strPath = m_strDir + "/host-key";
    ASSERT_TRUE(WriteHostKeyFile(strPath, n, e, d, p, q, false, strError)) << strError;
    setenv("QUORVANE_HOST_KEY", strPath.c_str(), 1);
    CLink link;
    // Fills the link's three key buffers and its key object from the same file, so at this point
    // the two agree.
    ASSERT_EQ(LoadHostKey(link.g_abHostKeyN, link.g_abHostKeyE, link.g_abHostKeyD, &link.m_hostPrivate), 0)
        << LastHostKeyError();

    std::vector<uint8_t> data(1025);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> plain = MakeResponseDataPacket(0x0020, 0, data.data(), data.size());
    // The module's side wraps for the key given; the host opens in place.
    auto roundTrip = [&](const uint8_t* pbyN, const uint8_t* pbyE) {
        // Cleared first so that bytes left by an earlier round cannot make the comparison pass.
        std::memset(link.g_abPacket, 0, PACKET_BUFFER_SIZE);
        std::memcpy(link.g_abPacket, plain.data(), plain.size());
        int nLen = 0;
        if (EnvelopeWrapBuffer(link.g_abPacket, PACKET_BUFFER_SIZE, &nLen, pbyN, pbyE) != 0) return false;
        // Takes no key: it works from what the link holds, so a round succeeds when the public
        // half given to the wrapper matches the private key that the link settles on.
        if (link.OpenEnvelope() != 0) return false;
        return std::memcmp(link.g_abPacket, plain.data(), plain.size()) == 0;
    };
    EXPECT_TRUE(roundTrip(n, e)) << "the loaded key, through its primes";

    // Buffers changed behind the loaded key's back: theirs is the key used.
    std::memcpy(link.g_abHostKeyN, TEST_HOST_KEY_N, 64);
    std::memcpy(link.g_abHostKeyE, TEST_HOST_KEY_E, 64);
    std::memcpy(link.g_abHostKeyD, TEST_HOST_KEY_D, 64);
    // m_hostPrivate still holds the generated key, which cannot open this envelope. Success means
    // the opening went by the buffers and did not rely on the stale object.
    EXPECT_TRUE(roundTrip(TEST_HOST_KEY_N, TEST_HOST_KEY_E)) << "the buffers' key";
    for (uint8_t* pby : {link.g_abHostKeyN, link.g_abHostKeyE, link.g_abHostKeyD}) std::memset(pby, 0, 64);
}

}  // namespace
