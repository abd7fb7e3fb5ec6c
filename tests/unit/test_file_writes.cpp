// What a write to a name the operator gave may do when others can write the
// folder: replace the operator's own file or make a new one, and nothing else.
// Another user is played by uid 12345, which only root can hand files to;
// without root those cases are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "util/FileAccess.h"

namespace {

constexpr uid_t kOtherUser = 12345;

const std::vector<uint8_t> kOld = {'v', 'i', 'c', 't', 'i', 'm'};
const std::vector<uint8_t> kNew = {'n', 'e', 'w'};

files::FileStatus WriteWhole(const std::string& strPath)
{
    return files::WriteWholeFile(strPath, kNew.data(), kNew.size(), false, files::FileAccess::Private);
}

files::FileStatus WriteSecret(const std::string& strPath)
{
    return files::WriteSecretFile(strPath, kNew.data(), kNew.size(), files::FileReplace::Always);
}

bool IsLink(const std::string& strPath)
{
    struct stat st {};
    return ::lstat(strPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct Case {
    const char* pszName;
    bool bNeedsRoot;
    // Puts something at the name; may open a reader on it.
    std::function<void(const TempDir&, const std::string&)> make;
    const char* pszError;   // empty: the write succeeds
};

class FileWrites : public ::testing::TestWithParam<files::FileStatus (*)(const std::string&)> {
protected:
    void TearDown() override
    {
        if (m_fdReader >= 0) ::close(m_fdReader);
    }

    TempDir dir;
    int m_fdReader = -1;
};

TEST_P(FileWrites, OnlyTheUsersOwnRegularFileIsReplaced)
{
    const bool bRoot = ::geteuid() == 0;
    const Case cases[] = {
        {"a link to another file", false,
         [](const TempDir& d, const std::string& s) { ASSERT_EQ(::symlink((d / "victim").c_str(), s.c_str()), 0); },
         "not a regular file (a symbolic link)"},
        {"another user's link", true,
         [](const TempDir& d, const std::string& s) {
             ASSERT_EQ(::symlink((d / "victim").c_str(), s.c_str()), 0);
             ASSERT_EQ(::lchown(s.c_str(), kOtherUser, kOtherUser), 0);
         },
         "not a regular file (a symbolic link)"},
        {"a link that leads nowhere yet", false,
         [](const TempDir& d, const std::string& s) { ASSERT_EQ(::symlink((d / "later").c_str(), s.c_str()), 0); },
         "not a regular file (a symbolic link)"},
        // Someone reads it: written to, it would take the bytes.
        {"a FIFO with a reader", false,
         [this](const TempDir&, const std::string& s) {
             ASSERT_EQ(::mkfifo(s.c_str(), 0666), 0);
             m_fdReader = ::open(s.c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(m_fdReader, 0);
         },
         "not a regular file (a FIFO)"},
        {"another user's file", true,
         [](const TempDir&, const std::string& s) {
             WriteFileBytes(s, kOld);
             ASSERT_EQ(::chown(s.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to another user"},
        {"the user's own file", false, [](const TempDir&, const std::string& s) { WriteFileBytes(s, kOld); }, ""},
        {"a new name", false, [](const TempDir&, const std::string&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.bNeedsRoot && !bRoot) {
            std::printf("skipped without root: %s\n", c.pszName);
            continue;
        }
        const std::string strPath = dir / "out";
        WriteFileBytes(dir / "victim", kOld);
        c.make(dir, strPath);
        if (::testing::Test::HasFatalFailure()) return;
        struct stat before {};
        const bool bWasThere = ::lstat(strPath.c_str(), &before) == 0;

        const files::FileStatus status = GetParam()(strPath);
        EXPECT_EQ(ReadFileBytes(dir / "victim"), kOld);
        if (*c.pszError == '\0') {
            EXPECT_EQ(status, files::FileStatus::Ok) << files::LastFileError();
            EXPECT_EQ(ReadFileBytes(strPath), kNew);
            struct stat st {};
            ASSERT_EQ(::lstat(strPath.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_EQ(status, files::FileStatus::OpenFailed);
            EXPECT_EQ(files::LastFileError(), c.pszError);
            EXPECT_EQ(errno, EPERM);
            // What stood at the name still stands there, as it was.
            struct stat after {};
            ASSERT_TRUE(bWasThere);
            ASSERT_EQ(::lstat(strPath.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(ReadFileBytes(strPath), kOld);
            }
        }
        if (m_fdReader >= 0) {
            uint8_t by = 0;
            EXPECT_EQ(::read(m_fdReader, &by, 1), 0) << "the FIFO received bytes";
            ::close(m_fdReader);
            m_fdReader = -1;
        }
        EXPECT_FALSE(IsLink(dir / "later") || ::access((dir / "later").c_str(), F_OK) == 0);
        // No side file is left behind.
        const std::vector<std::string> names = dir.List();
        EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        ::unlink(strPath.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(WholeAndSecret, FileWrites, ::testing::Values(&WriteWhole, &WriteSecret),
                         [](const auto& info) { return info.index == 0 ? "WholeFile" : "SecretFile"; });

// A device named as the output is refused like a FIFO, not written to.
TEST(FileWritesDevice, ADeviceIsNotWrittenTo)
{
    for (const char* pszDevice : {"/dev/null", "/dev/full"}) {
        if (::access(pszDevice, W_OK) != 0) continue;
        EXPECT_EQ(WriteWhole(pszDevice), files::FileStatus::OpenFailed) << pszDevice;
        EXPECT_EQ(files::LastFileError(), "not a regular file (a device)") << pszDevice;
    }
}

}  // namespace
