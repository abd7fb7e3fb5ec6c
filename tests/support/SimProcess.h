// Runs quorvane-sim for a test: starts it, tells where its serial port is,
// drives it through its control channel, and stops it again.
//
//     SimProcess sim({"--manual", "--template-size", "1500"});
//     ASSERT_TRUE(sim.Running()) << sim.Error();
//     CCommunication comm;
//     ASSERT_EQ(comm.Connect(COMM_MODE_SERIAL, sim.PtyPath(), 4, 0, 1), 0);
//     EXPECT_EQ(sim.Control("press 2"), "ok finger=2");
//     EXPECT_EQ(sim.Status("finger"), "2");
//     ...
//     comm.Disconnect();
//     // the destructor stops the simulator (or call Stop() to see how it ended)
//
// Unless told otherwise the simulator gets quick timings for tests: fingers
// land and leave 30 ms after being asked for and calibration takes 200 ms.
// Options given to the constructor come after these and win.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args = {}, bool bQuickTimings = true);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True once the simulator printed its pty and announced its control socket.
    bool Running() const { return m_pid > 0 && !m_strPty.empty(); }
    // Why it is not running (start failures).
    const std::string& Error() const { return m_strError; }
    pid_t Pid() const { return m_pid; }
    const std::string& PtyPath() const { return m_strPty; }
    const std::string& ControlPath() const { return m_strControl; }

    // Sends one control command; the reply ("ok ..." or "error ..."), or
    // "error: ..." when the simulator cannot be reached.
    std::string Control(const std::string& strCommand);
    // One value of `status` ("" when the key is not there).
    std::string Status(const std::string& strKey);

    // SIGTERM, then waits (SIGKILL after 5 s); the exit status, or -1 when
    // it did not exit normally. Safe to call twice.
    int Stop();

private:
    pid_t m_pid = -1;
    int m_nExit = -1;
    std::string m_strPty;
    std::string m_strControl;
    std::string m_strError;
};

// Sends one line to a simulator's control socket and returns the reply
// (without the trailing line break), or "error: ..." on failure.
std::string SimControlLine(const std::string& strSocket, const std::string& strLine);
