#include "ScriptedUi.h"

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "protocol/Packet.h"
#include "scsi/Scsi.h"

ScriptedUi::ScriptedUi()
{
    SetProtocolMessageBox([this](const std::string& strText, const std::string& strCaption) {
        boxes.push_back({strText, strCaption, FlowIcon::None, FlowButtons::Ok});
    });
}

ScriptedUi::~ScriptedUi() { SetProtocolMessageBox(nullptr); }

std::vector<std::string> ScriptedUi::BoxTexts() const
{
    std::vector<std::string> texts;
    for (const Box& b : boxes) texts.push_back(b.strText);
    return texts;
}

bool ScriptedUi::SawResult(const std::string& strText) const
{
    for (const std::string& s : results)
        if (s == strText) return true;
    return false;
}

bool ScriptedUi::SawResultPrefix(const std::string& strPrefix) const
{
    for (const std::string& s : results)
        if (s.compare(0, strPrefix.size(), strPrefix) == 0) return true;
    return false;
}

int ScriptedUi::CountResult(const std::string& strText) const
{
    int n = 0;
    for (const std::string& s : results) n += s == strText;
    return n;
}

bool ScriptedUi::SawInOrder(const std::vector<std::string>& texts) const
{
    size_t k = 0;
    for (const std::string& s : results)
        if (k < texts.size() && s == texts[k]) ++k;
    return k == texts.size();
}

void ScriptedUi::ClearRecords()
{
    boxes.clear();
    results.clear();
    fileSpecs.clear();
    folderTitles.clear();
    commandToggles.clear();
    commandsAtPump.clear();
    leds.clear();
    progress.clear();
    nPumps = 0;
    tStart = std::chrono::steady_clock::now();
}

void ScriptedUi::ReadControls(FlowControls& c) { c = controls; }

void ScriptedUi::WriteControls(const FlowControls& c)
{
    // Only the value-bound members go back to the controls.
    controls.strResult = c.strResult;
    controls.strTemplate = c.strTemplate;
    controls.strUserId = c.strUserId;
    controls.strParamValue = c.strParamValue;
    controls.strModuleSN = c.strModuleSN;
    controls.nCommMode = c.nCommMode;
    controls.nLanguage = c.nLanguage;
    controls.nImageWidth = c.nImageWidth;
    controls.nImageHeight = c.nImageHeight;
    controls.nDeviceId = c.nDeviceId;
    controls.bStretch = c.bStretch;
    results.push_back(c.strResult);
}

void ScriptedUi::Pump()
{
    ++nPumps;
    commandsAtPump.push_back(commandsEnabled.value_or(false));
    if (!bClosing && std::chrono::steady_clock::now() - tStart > std::chrono::seconds(nSecondsLimit))
        bClosing = bWatchdogFired = true;
    if (onEveryPump) onEveryPump();
    auto it = atPump.find(nPumps);
    if (it != atPump.end()) it->second();
}

FlowAnswer ScriptedUi::MessageBox(const std::string& strText, const std::string& strCaption,
                                  FlowIcon icon, FlowButtons buttons)
{
    boxes.push_back({strText, strCaption, icon, buttons});
    if (!answers.empty()) {
        FlowAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    return buttons == FlowButtons::YesNo ? FlowAnswer::Yes : FlowAnswer::Ok;
}

bool ScriptedUi::AskYesNo(const std::string& strText, const std::string&)
{
    questions.push_back(strText);
    if (questionAnswers.empty()) return true;
    const bool bYes = questionAnswers.front();
    questionAnswers.pop_front();
    return bYes;
}

namespace {
bool Take(std::deque<std::optional<std::string>>& queue, std::string& strPath)
{
    if (queue.empty()) return false;
    std::optional<std::string> answer = queue.front();
    queue.pop_front();
    if (!answer) return false;
    strPath = *answer;
    return true;
}
}  // namespace

bool ScriptedUi::ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath)
{
    fileSpecs.push_back(spec);
    return Take(openFiles, strPath);
}

bool ScriptedUi::ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath)
{
    fileSpecs.push_back(spec);
    return Take(saveFiles, strPath);
}

bool ScriptedUi::ChooseFolder(const std::string& strTitle, std::string& strPath)
{
    folderTitles.push_back(strTitle);
    return Take(folders, strPath);
}

void ScriptedUi::EnableCommandControls(bool bEnable)
{
    commandsEnabled = bEnable;
    commandToggles.push_back(bEnable);
    enabled[CTRL_STOP] = bEnable;
}

void ScriptedUi::EnableControl(int nId, bool bEnable) { enabled[nId] = bEnable; }

void ScriptedUi::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch)
{
    ++nSetImageCalls;
    if (!pbyPixels) {
        ClearImage();
        return;
    }
    image.assign(pbyPixels, pbyPixels + static_cast<size_t>(nWidth) * static_cast<size_t>(nHeight));
    nImageWidth = nWidth;
    nImageHeight = nHeight;
    bImageStretch = bStretch;
}

void ScriptedUi::ClearImage()
{
    ++nClearImageCalls;
    image.clear();
    nImageWidth = nImageHeight = 0;
}

void ScriptedUi::SelectParamValue(int nIndex)
{
    nSelectedParamValue = nIndex;
    controls.nParamValueIndex = nIndex;
}

std::vector<uint8_t> ReadFileBytes(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& strPath, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::string NewUsbSocketPath()
{
    static int s_nRig = 0;
    return "/tmp/quorvane-flows-usb-" + std::to_string(::getpid()) + "-" + std::to_string(++s_nRig) + ".sock";
}

std::vector<std::string> WithUsbSocket(std::vector<std::string> args, const std::string& strSocket)
{
    if (!strSocket.empty()) args.insert(args.end(), {"--usb-socket", strSocket});
    return args;
}

}  // namespace

FlowRig::FlowRig(const std::vector<std::string>& simArgs, bool bConnect)
    : FlowRig(RigLink::Serial, simArgs, bConnect)
{
}

FlowRig::FlowRig(RigLink eLink, const std::vector<std::string>& simArgs, bool bConnect)
    : link(eLink),
      strUsbSocket(eLink == RigLink::Usb ? NewUsbSocketPath() : std::string()),
      sim(WithUsbSocket(simArgs, strUsbSocket))
{
    flows.m_comm.g_nFpCount = 3000;
    g_nImageWidth = g_nImageHeight = 0;
    flows.InitControls();
    // The texts the tests read are the English ones; a test of the Chinese
    // ones says so.
    ui.controls.nLanguage = 1;
    if (link == RigLink::Usb) {
        ::setenv(VIRTUAL_USB_ENV, strUsbSocket.c_str(), 1);
        ui.controls.nCommMode = COMM_MODE_USB;
    } else {
        ui.controls.strPortName = sim.PtyPath();
        ui.controls.nBaudIndex = 7;
    }
    if (bConnect && sim.Running()) Connect();
}

FlowRig::~FlowRig()
{
    if (flows.IsConnected()) flows.OnDisconnect();
    if (link == RigLink::Usb) ::unsetenv(VIRTUAL_USB_ENV);
}

void FlowRig::Connect()
{
    flows.OnConnect();
    ui.ClearRecords();
}

std::string FlowRig::Problem()
{
    if (!sim.Running()) return "simulator: " + sim.Error();
    std::string s = "not connected;";
    for (const auto& b : ui.boxes) s += " [" + b.strText + "]";
    return s;
}

std::string FlowRig::Run(void (CFlows::*pfn)())
{
    ui.ClearRecords();
    (flows.*pfn)();
    // As the dialog does after every flow.
    flows.AfterFlow();
    // Scripted actions belong to this flow only.
    ui.atPump.clear();
    ui.onEveryPump = nullptr;
    return ui.Result();
}

long FlowRig::SimValue(const std::string& strKey)
{
    const std::string s = sim.Status(strKey);
    return s.empty() ? -1 : std::strtol(s.c_str(), nullptr, 0);
}
