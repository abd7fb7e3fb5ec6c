// What a Module's link says and how it stops: into the Error, never onto the
// program's terminal; cancel() ends a wait, not only the next step.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "ScopedEnv.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "quorvane/Module.h"

using namespace quorvane;

namespace {

// Everything written to stderr while f runs.
std::string StderrOf(const std::function<void()>& f)
{
    std::fflush(stderr);
    FILE* pCapture = std::tmpfile();
    const int hSaved = ::dup(2);
    ::dup2(::fileno(pCapture), 2);
    f();
    std::fflush(stderr);
    ::dup2(hSaved, 2);
    ::close(hSaved);
    std::string strOut;
    std::rewind(pCapture);
    for (int c; (c = std::fgetc(pCapture)) != EOF;) strOut += static_cast<char>(c);
    std::fclose(pCapture);
    return strOut;
}

// A loopback port that accepts connections and never says a word.
struct MuteListener {
    MuteListener()
    {
        h = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(h, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(h, 4) == 0 &&
            ::getsockname(h, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            strAddress = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~MuteListener() { ::close(h); }
    int h = -1;
    std::string strAddress;
};

TEST(ModuleLink, AFailedOpenPrintsNothingAndTheErrorSaysWhy)
{
    MuteListener listener;
    ASSERT_FALSE(listener.strAddress.empty());
    // Opening a virtual drive names it for the process: put things back after.
    ScopedEnv drive(VIRTUAL_USB_ENV, nullptr);
    ScopedEnv secret(VIRTUAL_USB_SECRET_ENV, "/nonexistent/quorvane-secret");
    const struct {
        std::function<Module()> open;
        std::vector<std::string> said;  // in the Error's text, in this order
    } cases[] = {
        {[] { return Module::open("/dev/quorvane-no-such-port"); },
         {"Failed to open /dev/quorvane-no-such-port port!\n"
          "/dev/quorvane-no-such-port does not exist on this computer"}},
        // The drive's refusal comes from below the link, and still goes to this Module.
        {[&] { return Module::openUsb(listener.strAddress); },
         {"Not connecting to " + listener.strAddress + ": ", "Failed to open USB port!\n"}},
    };
    for (const auto& c : cases) {
        std::string strText;
        ErrorKind kind = ErrorKind::File;
        const std::string strPrinted = StderrOf([&] {
            try {
                c.open();
                ADD_FAILURE() << "opened";
            } catch (const Error& e) {
                strText = e.text();
                kind = e.kind();
            }
        });
        EXPECT_EQ(strPrinted, "");
        EXPECT_EQ(kind, ErrorKind::Link);
        size_t nAt = 0;
        for (const std::string& s : c.said) {
            nAt = strText.find(s, nAt);
            ASSERT_NE(nAt, std::string::npos) << "\"" << s << "\" not in:\n" << strText;
        }
    }
}

}  // namespace
