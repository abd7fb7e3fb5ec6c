#include <quorvane/Files.h>
#include <quorvane/Module.h>

#include "Cli.h"
#include "CliPlatform.h"

int Cli::Ports()
{
    std::vector<std::string> paths;
    for (const quorvane::SerialPortInfo& p : quorvane::listSerialPorts()) {
        paths.push_back(p.path);
        if (m_opt.bJson) continue;
        // Names and descriptions come from the system's device files: one line each.
        if (p.description.empty()) m_out.Out(Shown(p.path));
        else m_out.Out(quorvane::format("%-40s %s", Shown(p.path).c_str(), Shown(p.description).c_str()));
    }
    std::vector<std::string> drives;
    if (m_opt.bUsb) {
        // Drives that could be the module; which one answers is found at connection.
        for (const quorvane::UsbDriveInfo& d : quorvane::listUsbDrives()) {
            drives.push_back(d.path);
            if (m_opt.bJson) continue;
            if (d.kind == quorvane::DriveKind::Virtual)
                m_out.Out(quorvane::format("%-40s quorvane-sim (pid %d) virtual drive: set %s=%s", d.path.c_str(),
                                 d.simulatorPid, quorvane::virtualDriveVariable(), d.path.c_str()));
            else
                m_out.Out(quorvane::format("%-40s %s", d.path.c_str(),
                                 d.kind == quorvane::DriveKind::CdRom ? "USB drive (CD-ROM)" : "USB drive (removable)"));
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
    if (!m_opt.strPort.empty()) ports.push_back(m_opt.strPort);
    else
        for (const quorvane::SerialPortInfo& p : quorvane::listSerialPorts()) ports.push_back(p.path);

    std::vector<JsonObject> found;
    for (const std::string& strPort : ports) {
        quorvane::ScanOptions so;
        so.onTry = [&](uint32_t nBaud) {
            if (InterruptCount() > 0) return false;
            if (!m_opt.bQuiet && !m_opt.bJson) m_out.Err(quorvane::format("%s at %u...", strPort.c_str(), nBaud));
            return true;
        };
        const quorvane::ScanResult r = quorvane::scanPort(strPort, so);
        if (r.found) {
            JsonObject o;
            o.Add("port", strPort);
            o.Add("baud", static_cast<long long>(r.baud));
            if (r.deviceIdRead) o.Add("device_id", static_cast<long long>(r.deviceId));
            found.push_back(o);
            if (!m_opt.bJson) {
                if (r.deviceIdRead) m_out.Out(quorvane::format("%s baud %u device id %u", strPort.c_str(), r.baud, r.deviceId));
                else m_out.Out(quorvane::format("%s baud %u (device id not read)", strPort.c_str(), r.baud));
            }
        }
        if (!found.empty() && !bAll) break;
    }
    m_json.Add("found", found);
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
    std::string strWritten;
    try {
        strWritten = quorvane::makeHostKeyFile(strOut, bForce);
    } catch (const quorvane::Error& e) {
        m_out.Err(quorvane::format("quorvane-cli: %s", e.text().c_str()));
        m_json.Add("file", strOut);
        return Emit(false, 0, "", EXIT_FAILED);
    }
    m_json.Add("file", strWritten);
    return Emit(true, 0, "Host key written to " + strWritten, EXIT_OK);
}
