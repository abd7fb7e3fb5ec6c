#include <cstdio>

#include <quorvane/Texts.h>

#include "Cli.h"
#include "CliPlatform.h"

Cli::Cli(const Options& opt, CliOutput& out, bool bProgress)
    : m_opt(opt), m_out(out), m_ui(out, bProgress && !opt.bQuiet && !opt.bJson)
{
}

void Cli::Close()
{
    if (m_pModule) m_pModule->close();
    m_pModule.reset();
}

void Cli::OnProgress(const quorvane::Progress& p)
{
    // What the dialog's result box shows meanwhile; a transfer that is
    // stopped leaves it as the result.
    m_strResult = p.what + "...\r\n" + quorvane::format("%d%%...", p.percent);
    m_ui.OnProgress(p);
}

void Cli::FingerLed(bool bOn)
{
    if (!m_pModule) return;
    try {
        m_pModule->setLed(bOn);
    } catch (const quorvane::Error&) {
        // The LED only shows what the module does; the link has said why.
    }
}

quorvane::Module& Cli::Mod()
{
    // Every command connects first; the code is a link failure's.
    if (!m_pModule) throw quorvane::Error(quorvane::ErrorKind::Link, 2, "The module is not open");
    return *m_pModule;
}

int Cli::Connect()
{
    // Only once the command's own arguments passed.
    if (!m_opt.bUsb && m_opt.strPort.empty()) return Usage("no port given: use --port PATH or set QUORVANE_PORT");
    quorvane::OpenOptions o;
    if (m_opt.bUsb) {
        o.transport = quorvane::Transport::Usb;
    } else {
        o.port = m_opt.strPort;
        o.baud = quorvane::baudRates()[m_opt.nBaudIndex];
    }
    o.deviceId = static_cast<uint8_t>(m_opt.nDeviceId);
    o.secure = m_opt.bSecure;
    o.capacity = m_opt.bCapacityGiven ? m_opt.nCapacity : 0;
    // What the link has to say goes with this module's lines.
    o.messages = [this](const std::string& strText, const std::string& strCaption) {
        m_out.Err(strCaption.empty() ? strText : strCaption + ": " + strText);
    };
    try {
        m_pModule = std::make_unique<quorvane::Module>(quorvane::Module::open(o));
    } catch (const quorvane::OpenError& e) {
        switch (e.stage()) {
        case quorvane::OpenStage::Port:
            // The link has said why on stderr.
            return Emit(false, e.code(), "", EXIT_LINK);
        case quorvane::OpenStage::ConnectionTest:
            m_ui.Message(e.reason().empty() ? e.text() : e.text() + "\n" + e.reason());
            return Emit(false, e.code(), "", EXIT_LINK);
        case quorvane::OpenStage::Capacity:
            m_ui.Message(e.text());
            return Emit(false, e.code(), "", EXIT_USAGE);
        case quorvane::OpenStage::KeyExchange: {
            // Asked for privacy: nothing more goes out once the exchange failed.
            const std::string& strWhy = e.reason();
            m_json.Add("secure", false);
            m_ui.Message(e.text(), "Secure Comm");
            if (!strWhy.empty()) m_json.Add("envelope_error", strWhy);
            return Emit(false, e.code(), m_opt.bJson ? quorvane::keyExchangeFailedText(strWhy, ": ") : "", EXIT_LINK);
        }
        }
    }
    if (m_opt.bSecure) m_json.Add("secure", true);
    quorvane::Module& mod = *m_pModule;
    mod.setStopCheck([this] { return InterruptCount() >= m_nStopAt; });
    // The module's LED as the dialog lights it.
    mod.setFingerWaitCallback([this](bool bWaiting) { FingerLed(bWaiting); });
    mod.setProgressObserver([this](const quorvane::Progress& p) { OnProgress(p); });
    return EXIT_OK;
}

