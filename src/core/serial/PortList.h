// The serial ports a user can pick: the devices on this machine and the
// pseudo-terminals of running quorvane-sim instances.
#pragma once

#include <string>
#include <vector>

#include "util/SimAdverts.h"

struct PortEntry {
    std::string strPath;         // what to open
    std::string strLabel;        // what to show
    std::string strDescription;  // what the system says it is; may be empty
    bool bPresent = true;        // false: a name that may be typed, nothing behind it now
    bool bById = false;          // a /dev/serial/by-id name listed on its own
    int nSimulatorPid = 0;       // a running quorvane-sim's pseudo-terminal: its pid
};

// Linux: /dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*, the /dev/ttyS* that
// have a UART behind them, then the running simulators by pid. Windows: COM1 to
// COM32, those the system has first. The ports present always come first.
// Read afresh each call.
std::vector<PortEntry> ListSerialPorts();
// "COM3 - USB Serial Device", or the path alone when nothing is known of it.
std::string PortDisplayText(const PortEntry& entry);

// What the operator is told when a serial port will not open: "Failed to open
// <port> port!" and, on the next lines, why and what to do. lError is CSerial's
// error, a Win32 value on every system. A refused permission names
// the device's group and how to join it; strGroup is that group ("dialout" when
// unknown). A port that does not exist names the ports that do, from present.
std::string PortOpenFailureText(const std::string& strPort, long lError, const std::string& strGroup,
                                const std::vector<std::string>& present);
// The same, with the group read from the device and the ports present listed.
std::string PortOpenFailureText(const std::string& strPort, long lError);
// The lines after a refused permission (POSIX): join the device's group, or,
// when joining would not help (the group is root, or the mode lets no group
// member in; nMode 0 for unknown), a udev rule that gives the port a group.
std::string PortAccessText(const std::string& strPort, const std::string& strGroup, unsigned nMode);
// An error (a Win32 value on every system) that says the port itself went
// away, not that the module on it was slow: unplugged, or its peer closed.
bool IsPortGoneError(long lError);
// "<port> does not exist on this computer (present: A, B)".
std::string PortMissingText(const std::string& strPort, const std::vector<std::string>& present);
