/*
 * Holds the commands that do not work on an already chosen, connected module: listing ports and
 * drives, looking for modules on serial ports, and making a host key file. Each collects its
 * results in m_json and, with JSON output, emits them once at the end; otherwise Ports and Scan
 * print line by line as they go. Scan opens and closes links of its own instead of calling
 * Connect.
 */
#include <algorithm>

#include "Cli.h"
#include "CliPlatform.h"
#include "crypt/HostKeyFile.h"
#include "module/Ops.h"
#include "protocol/Communication.h"
#include "protocol/Protocol.h"
#include "scsi/Scsi.h"
#include "scsi/VirtualScsi.h"
#include "serial/PortList.h"

int Cli::Ports()
{
    std::vector<std::string> paths;
    for (const PortEntry& p : ListSerialPorts()) {
        // Collected in both output modes, but printed here only without JSON, where nothing else
        // may be mixed into the output.
        paths.push_back(p.strPath);
        if (m_opt.bJson) continue;
        if (p.strDescription.empty()) m_out.Out(p.strPath);
        else m_out.Out(Format("%-40s %s", p.strPath.c_str(), p.strDescription.c_str()));
    }
    std::vector<std::string> drives;
    if (m_opt.bUsb) {
        // Drives that could be the module; which one answers is found at connection.
        // Simulators' drives come last with their own label, once, though the scan
        // may list them too.
        const std::vector<VirtualDriveAdvert> adverts = ListVirtualDrives();
        // A candidate whose path equals a simulator's socket is skipped, so that drive appears
        // just once, under the simulator's label below.
        for (const ScsiCandidate& c : CurrentScsiBackend().ListCandidates()) {
            if (std::any_of(adverts.begin(), adverts.end(),
                            [&](const VirtualDriveAdvert& v) { return v.strSocket == c.strPath; }))
                continue;
            drives.push_back(c.strPath);
            if (!m_opt.bJson)
                m_out.Out(Format("%-40s %s", c.strPath.c_str(),
                                 c.kind == ScsiDriveKind::CdRom ? "USB drive (CD-ROM)" : "USB drive (removable)"));
        }
        for (const VirtualDriveAdvert& v : adverts) {
            drives.push_back(v.strSocket);
            if (!m_opt.bJson)
                m_out.Out(Format("%-40s quorvane-sim (pid %d) virtual drive: set %s=%s", v.strSocket.c_str(),
                                 v.nPid, VIRTUAL_USB_ENV, v.strSocket.c_str()));
        }
    }
    if (m_opt.bJson) {
        m_json.Add("ports", paths);
        if (m_opt.bUsb) m_json.Add("drives", drives);
        return Emit(true, 0, "", EXIT_OK);
    }
    return EXIT_OK;
}

int Cli::Scan(const std::vector<std::string>& a)
{
    bool bAll = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--all") bAll = true;
        else return Usage("scan [--all]");
    }
    if (m_opt.bUsb) return Usage("scan looks on serial ports only");
    std::vector<std::string> ports;
    // A port named by the operator is the only one tried; otherwise all listed serial ports are.
    if (!m_opt.strPort.empty()) ports.push_back(m_opt.strPort);
    else
        for (const PortEntry& p : ListSerialPorts()) ports.push_back(p.strPath);

    // The usual rate first, then the rest of the table.
    std::vector<int> order{4};
    // Gives the order 4, 0, 1, 2, 3, 5, 6, 7.
    for (int i = 0; i < 8; ++i)
        if (i != 4) order.push_back(i);
    std::vector<JsonObject> found;
    for (const std::string& strPort : ports) {
        for (int nBaud : order) {
            // This leaves only the loop over rates. The next port's loop stops here too, before
            // opening anything, so the scan runs out quickly and still reports what it has found.
            if (InterruptCount() > 0) break;
            if (!m_opt.bQuiet && !m_opt.bJson)
                m_out.Err(Format("%s at %u...", strPort.c_str(), BAUD_RATE_TABLE[nBaud]));
            // A fresh link for each try, so no state of a failed rate reaches the next one.
            CCommunication comm;
            ops::Opened opened;
            ops::OpenLink(comm, COMM_MODE_SERIAL, strPort, nBaud, 0, false, &opened);
            if (opened.stage == ops::OpenStage::Port) break;  // the port itself fails
            uint32_t dwId = 0;
            const bool bAnswered = opened.stage == ops::OpenStage::Done;
            // Parameter 0 is the device id, and a result of 0 means it was read. A module that
            // answered but did not give its id still counts as found.
            const bool bId = bAnswered && ops::GetParam(comm, 0, &dwId) == 0;
            // Must come before the continue below: the port has to be free again for the next
            // rate.
            comm.Disconnect();
            if (!bAnswered) continue;
            JsonObject o;
            o.Add("port", strPort);
            o.Add("baud", static_cast<long long>(BAUD_RATE_TABLE[nBaud]));
            if (bId) o.Add("device_id", static_cast<long long>(dwId));
            found.push_back(o);
            if (!m_opt.bJson) {
                if (bId) m_out.Out(Format("%s baud %u device id %u", strPort.c_str(), BAUD_RATE_TABLE[nBaud], dwId));
                else m_out.Out(Format("%s baud %u (device id not read)", strPort.c_str(), BAUD_RATE_TABLE[nBaud]));
            }
            break;  // one module a port
        }
        // Without --all the first module found ends the scan; with it the remaining ports are
        // tried as well.
        if (!found.empty() && !bAll) break;
    }
    m_json.Add("found", found);
    // Finding nothing is a failure for the exit code. The text goes to stderr or into the JSON,
    // not both.
    if (found.empty()) {
        const std::string strText = "No module answered on " + std::to_string(ports.size()) + " port(s)";
        if (!m_opt.bJson) m_out.Err(strText);
        return Emit(false, 0, m_opt.bJson ? strText : "", EXIT_FAILED);
    }
    if (m_opt.bJson) return Emit(true, 0, "", EXIT_OK);
    return EXIT_OK;
}

int Cli::Keygen(const std::vector<std::string>& a)
{
    std::string strOut;
    bool bForce = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "-o" && i + 1 < a.size()) strOut = a[++i];
        else if (a[i] == "--force") bForce = true;
        else return Usage("keygen [-o FILE] [--force]");
    }
    std::string strError, strWritten;
    // strWritten receives the path really used, which matters when no -o was given and strOut is
    // empty.
    if (!CreateHostKeyFile(strOut, bForce, strError, &strWritten)) {
        m_out.Err(Format("quorvane-cli: %s", strError.c_str()));
        m_json.Add("file", strOut);
        return Emit(false, 0, "", EXIT_FAILED);
    }
    m_json.Add("file", strWritten);
    return Emit(true, 0, "Host key written to " + strWritten, EXIT_OK);
}
