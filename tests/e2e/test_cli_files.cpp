// quorvane-cli and the operator's files: what it writes is whole or not there
// at all and the owner's alone; what it reads is a regular file, judged
// before the port is opened and never waited on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "RunProcess.h"
#include "ScriptedUi.h"
#include "SimProcess.h"

namespace {

// Programs started while it lives cannot write a byte to a file (EFBIG, as
// `ulimit -f 0` in a shell): a full disk that also bites root.
class NoFileBytes {
public:
    NoFileBytes()
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit r = m_old;
        r.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~NoFileBytes()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = SIG_DFL;
};

mode_t ModeOf(const std::string& strPath)
{
    struct stat st {};
    return ::stat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class CliFiles : public ::testing::Test {
protected:
    ProcessResult Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{QUORVANE_CLI_PATH, "--port", sim ? sim->PtyPath() : "/dev/quorvane-absent"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, 30000);
    }

    std::unique_ptr<SimProcess> sim;
    TempDir dir;
};

TEST_F(CliFiles, OutputsAreWholeOrUntouchedAndOwnerOnly)
{
    sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->Running()) << sim->Error();
    ASSERT_EQ(Run({"enroll", "2", "--count", "1"}).nExit, 0);

    // The disk is full: the files already there stay as they were.
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    WriteFileBytes(dir / "keep.fpt", old);
    WriteFileBytes(dir / "keep.bmp", old);
    const std::vector<std::vector<std::string>> writes = {
        {"template", "get", "2", "-o", dir / "keep.fpt"},
        {"image", "capture", "-o", dir / "keep.bmp"},
    };
    for (const auto& args : writes) {
        ProcessResult r;
        {
            NoFileBytes full;
            r = Run(args);
        }
        EXPECT_EQ(r.nExit, 1) << args[0] << ": " << r.strOut << r.strErr;
        EXPECT_NE(r.strErr.find("File too large"), std::string::npos) << r.strErr;
    }
    EXPECT_EQ(ReadFileBytes(dir / "keep.fpt"), old);
    EXPECT_EQ(ReadFileBytes(dir / "keep.bmp"), old);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"keep.bmp", "keep.fpt"}));

    // Written, they are the owner's alone whatever the umask.
    const mode_t nOldMask = ::umask(022);
    const auto rTemplate = Run({"template", "get", "2", "-o", dir / "t.fpt"});
    const auto rImage = Run({"image", "capture", "-o", dir / "f.bmp"});
    ::umask(nOldMask);
    ASSERT_EQ(rTemplate.nExit, 0) << rTemplate.strErr;
    ASSERT_EQ(rImage.nExit, 0) << rImage.strErr;
    EXPECT_EQ(ModeOf(dir / "t.fpt"), 0600u);
    EXPECT_EQ(ModeOf(dir / "f.bmp"), 0600u);
}

// A write that fails says so where the result goes: no "Result : Success" on
// stdout for a file that is not there. A path under a regular file fails for
// root too.
TEST_F(CliFiles, AFailedWriteIsTheResult)
{
    sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->Running()) << sim->Error();
    ASSERT_EQ(Run({"enroll", "2", "--count", "1"}).nExit, 0);
    WriteFileBytes(dir / "plain", {'x'});

    const struct {
        std::vector<std::string> args;
        bool bFull;
        const char* pszOut;
    } cases[] = {
        {{"template", "get", "2", "-o", dir / "plain/t.fpt"}, false, "Error creating template file!\n"},
        {{"image", "capture", "-o", dir / "plain/f.bmp"}, false, "Save Fail!!!\n"},
        {{"template", "get", "2", "-o", dir / "full.fpt"}, true, "Error writing template file!\n"},
        {{"image", "capture", "-o", dir / "full.bmp"}, true, "Save Fail!!!\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r;
        if (c.bFull) {
            NoFileBytes full;
            r = Run(c.args);
        } else {
            r = Run(c.args);
        }
        const std::string& strFile = c.args.back();
        EXPECT_EQ(r.nExit, 1) << strFile << ": " << r.strOut << r.strErr;
        EXPECT_EQ(r.strOut.find("Success"), std::string::npos) << strFile << ": " << r.strOut;
        EXPECT_EQ(r.strOut.rfind(c.pszOut, 0), 0u) << strFile << ": " << r.strOut;
        EXPECT_NE(r.strErr.find(c.pszOut), std::string::npos) << strFile << ": " << r.strErr;
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"plain"}));
}

// The port does not exist: status 2 shows the file was judged before it was
// tried. A FIFO must neither be read nor hang the program.
TEST_F(CliFiles, OnlyRegularFilesOfAFittingSizeAreRead)
{
    for (const char* pszName : {"fifo.bin", "fifo.fpt", "fifo.bmp"})
        ASSERT_EQ(::mkfifo((dir / pszName).c_str(), 0600), 0);
    const auto sparse = [&](const std::string& strName, off_t nSize) {
        const int fd = ::open((dir / strName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, nSize), 0);
        ::close(fd);
        return dir / strName;
    };
    const std::string strBig = sparse("big.bin", 16 * 1024 * 1024 + 1);
    const std::string strMost = sparse("most.bin", 16 * 1024 * 1024);

    const struct {
        std::vector<std::string> args;
        const char* pszErr;
    } cases[] = {
        {{"upgrade", dir / "fifo.bin"}, "fifo.bin: not a regular file (a FIFO)"},
        {{"template", "put", "1", dir / "fifo.fpt"}, "fifo.fpt: not a regular file (a FIFO)"},
        {{"identify", "--image", dir / "fifo.bmp"}, "fifo.bmp: not a regular file (a FIFO)"},
        {{"enroll", "1", "--image", dir / "fifo.bmp"}, "fifo.bmp: not a regular file (a FIFO)"},
        {{"upgrade", "/dev/null"}, "/dev/null: not a regular file (a device)"},
        {{"upgrade", strBig}, "big.bin: too large (16777217 bytes; a firmware file holds at most 16 MiB)"},
        {{"upgrade", strMost}, ""},  // fits: the absent port is what stops it
    };
    for (const auto& c : cases) {
        const auto r = Run(c.args);
        ASSERT_FALSE(r.bTimedOut) << c.args.back();
        if (*c.pszErr == '\0') {
            EXPECT_EQ(r.nExit, 3) << c.args.back() << ": " << r.strErr;
            continue;
        }
        EXPECT_EQ(r.nExit, 2) << c.args.back() << ": " << r.strErr;
        EXPECT_NE(r.strErr.find(c.pszErr), std::string::npos) << r.strErr;
    }
}

}  // namespace
