// SPDX-License-Identifier: Apache-2.0
//
// What can be opened on this computer: the serial ports, the USB drives a
// module may sit behind, and which baud rate and device id a module answers
// on. Each call looks afresh; nothing is cached. Stands alone, so a Qt
// program may include it after Qt's own headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvane/Common.h"

namespace quorvane {

enum class PortKind {
    Device,     // a serial device (/dev/ttyUSB0, COM3)
    ById,       // a /dev/serial/by-id name with no other name listed
    Simulator,  // the pseudo-terminal of a running quorvane-sim
};

struct SerialPortInfo {
    std::string path;         // what Module::open takes
    std::string label;        // what a list shows
    std::string description;  // what the system says it is; may be empty
    PortKind kind = PortKind::Device;
    int simulatorPid = 0;     // Simulator: its process
    bool present = true;      // false: a name that may be typed, nothing behind it now (Windows)
};
// The ports present first: Linux lists the by-id names, ttyUSB, ttyACM, the
// ttyS with a UART behind them, then the running simulators; Windows COM1 to
// COM32.
QUORVANE_API std::vector<SerialPortInfo> listSerialPorts();

enum class DriveKind { Removable, CdRom, Virtual };

struct UsbDriveInfo {
    std::string path;     // a device, or a simulator's virtual drive (Module::openUsb takes it)
    DriveKind kind = DriveKind::Removable;
    int simulatorPid = 0; // Virtual: the simulator serving it
};
// Drives that could hold a module (which one answers is found on opening),
// then the running simulators' virtual drives, each once.
QUORVANE_API std::vector<UsbDriveInfo> listUsbDrives();
// The environment variable that points the USB transport at a virtual drive.
QUORVANE_API const char* virtualDriveVariable();

struct ScanOptions {
    uint8_t deviceId = 0;
    // Told each rate before it is tried; returning false ends the scan.
    std::function<bool(uint32_t baud)> onTry;
    // What the link has to say meanwhile; unset, the process's message handler.
    MessageCallback messages;
};
struct ScanResult {
    bool found = false;         // a module passed the connection test
    bool portOpened = false;    // the port itself opened (at some rate)
    uint32_t baud = 0;          // the rate it answered at
    bool deviceIdRead = false;  // it also told its device id
    uint32_t deviceId = 0;
};
// Tries one serial port at each baud rate, 115200 first, until a module
// answers; a port that does not open ends the scan at once.
QUORVANE_API ScanResult scanPort(const std::string& port, const ScanOptions& options = {});

}  // namespace quorvane
