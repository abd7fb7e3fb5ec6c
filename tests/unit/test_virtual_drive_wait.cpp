// The virtual drive's waits: signals do not end them, a stop request does.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "util/LinkStop.h"
#include "scsi/VirtualScsi.h"

namespace {

void Ignore(int) {}

class VirtualDriveWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // No SA_RESTART: each signal breaks the wait with EINTR, as the CLI's handlers do.
        struct sigaction sa {};
        sa.sa_handler = Ignore;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old);
    }
    void TearDown() override
    {
        sigaction(SIGUSR1, &old, nullptr);
        ClearLinkStop();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Signals the waiting thread now and then; raises the stop request at the end if asked.
    std::thread Pester(pthread_t waiter, int nSignals, bool bStop)
    {
        return std::thread([=] {
            for (int i = 0; i < nSignals; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                pthread_kill(waiter, SIGUSR1);
            }
            if (bStop) RequestLinkStop();
        });
    }

    int fds[2] = {-1, -1};
    struct sigaction old {};
};

TEST_F(VirtualDriveWait, SignalsDoNotEndTheWaitAStopRequestDoes)
{
    // A first Ctrl-C only asks the flow to stop: the exchange under way goes on.
    std::thread pester = Pester(pthread_self(), 6, false);
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uint8_t ab[4] = {1, 2, 3, 4};
        EXPECT_EQ(::write(fds[1], ab, 4), 4);
    });
    uint8_t ab[4] = {};
    EXPECT_TRUE(VirtualDriveRecv(fds[0], ab, 4, VirtualDriveClock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(ab[3], 4);
    pester.join();
    late.join();

    // Then a drive that never answers, a deadline far off, and a stop request.
    pester = Pester(pthread_self(), 4, true);
    const auto t0 = VirtualDriveClock::now();
    EXPECT_FALSE(VirtualDriveRecv(fds[0], ab, 4, t0 + std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(VirtualDriveClock::now() - t0).count(), 3000);
    pester.join();
    // Once asked to stop, no new request begins: nothing reaches the drive.
    const uint8_t abCdb[6] = {0xEF, 0x11, 0, 0, 0, 0};
    int nTransferred = 0;
    EXPECT_FALSE(CVirtualScsiBackend().Request(fds[0], abCdb, ScsiDirection::Read, ab, 4, 10, &nTransferred));
    uint8_t abSeen[16];
    EXPECT_EQ(::recv(fds[1], abSeen, sizeof abSeen, MSG_DONTWAIT), -1);
}

TEST_F(VirtualDriveWait, AStopLetsAReplyOnItsWayArrive)
{
    // The reply comes 300 ms after the stop: the connection stays in step for
    // what undoes the stopped operation.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RequestLinkStop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint8_t ab[4] = {1, 2, 3, 4};
        EXPECT_EQ(::write(fds[1], ab, 4), 4);
    });
    uint8_t ab[4] = {};
    EXPECT_TRUE(VirtualDriveRecv(fds[0], ab, 4, VirtualDriveClock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(ab[3], 4);
    late.join();
}

}  // namespace
