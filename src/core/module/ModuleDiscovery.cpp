// What can be opened here: serial ports, USB drives, and a module's rate on a port.
#include <algorithm>

#include "module/Ops.h"
#include "protocol/Communication.h"
#include "quorvane/Discovery.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "serial/PortList.h"

namespace quorvane {

std::vector<SerialPortInfo> listSerialPorts()
{
    std::vector<SerialPortInfo> out;
    for (const PortEntry& e : ListSerialPorts()) {
        SerialPortInfo p;
        p.path = e.strPath;
        p.label = e.strLabel;
        p.description = e.strDescription;
        // The simulator test comes first: an entry with a simulator pid is listed as Simulator
        // even when bById is set too.
        p.kind = e.nSimulatorPid ? PortKind::Simulator : e.bById ? PortKind::ById : PortKind::Device;
        p.simulatorPid = e.nSimulatorPid;
        p.present = e.bPresent;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<UsbDriveInfo> listUsbDrives()
{
    std::vector<UsbDriveInfo> out;
    // A simulator's drive may be among the candidates too: it is listed once, as its own.
    const std::vector<VirtualDriveAdvert> adverts = ListVirtualDrives();
    for (const ScsiCandidate& c : CurrentScsiBackend().ListCandidates()) {
        // A candidate whose path equals an advertised socket is skipped here and added by the loop
        // below, with its pid.
        if (std::any_of(adverts.begin(), adverts.end(),
                        [&](const VirtualDriveAdvert& v) { return v.strSocket == c.strPath; }))
            continue;
        // The 0 stands where a virtual drive carries its pid.
        out.push_back({c.strPath, c.kind == ScsiDriveKind::CdRom ? DriveKind::CdRom : DriveKind::Removable, 0});
    }
    for (const VirtualDriveAdvert& v : adverts) out.push_back({v.strSocket, DriveKind::Virtual, v.nPid});
    return out;
}

const char* virtualDriveVariable() { return VIRTUAL_USB_ENV; }

// Tries the usual rate first, then the other table entries in order, and stops at the first one
// where a module answers. If the port opens but none answers, portOpened is true and found stays
// false.
ScanResult scanPort(const std::string& port, const ScanOptions& options)
{
    constexpr int USUAL = 4;  // 115200
    std::vector<int> order{USUAL};
    for (int i = 0; i < 8; ++i)
        if (i != USUAL) order.push_back(i);
    ScanResult r;
    for (int nBaud : order) {
        // A false from onTry ends the scan before this rate is tried, and the result holds what
        // was learned so far.
        if (options.onTry && !options.onTry(BAUD_RATE_TABLE[nBaud])) break;
        // Each rate gets its own link object, so nothing carries over from a failed try.
        CCommunication comm;
        if (options.messages) comm.SetMessageBox(options.messages);
        ops::Opened opened;
        ops::OpenLink(comm, COMM_MODE_SERIAL, port, nBaud, options.deviceId, false, &opened);
        // The port itself did not open, so the remaining rates are not tried.
        if (opened.stage == ops::OpenStage::Port) break;
        r.portOpened = true;
        uint32_t dwId = 0;
        const bool bAnswered = opened.stage == ops::OpenStage::Done;
        // A module that answered but whose parameter 0 could not be read still counts as found,
        // with deviceIdRead false and deviceId 0.
        const bool bId = bAnswered && ops::GetParam(comm, 0, &dwId) == 0;
        // Closes the link on both outcomes, after the last read from it and before the next rate
        // opens the same port.
        comm.Disconnect();
        if (!bAnswered) continue;
        r.found = true;
        r.baud = BAUD_RATE_TABLE[nBaud];
        r.deviceIdRead = bId;
        r.deviceId = bId ? dwId : 0;
        break;
    }
    return r;
}

}  // namespace quorvane
