#include "dialog/DialogController.h"

#include "dialog/Captions.h"
#include "dialog/ControlIds.h"
#include "module/ParamRange.h"
#include "protocol/Packet.h"
#include "protocol/Protocol.h"
#include "util/ParseInt.h"

const int g_anCommandControls[COMMAND_CONTROL_COUNT] = {
    IDC_SET_PARAM, IDC_GET_PARAM, IDC_ENROLL, IDC_VERIFY, IDC_IDENTIFY, IDC_IDENTIFY_TEMPLATE,
    IDC_IDENTIFY_IMAGE, IDC_IS_PRESS_FINGER, IDC_GET_USER_COUNT, IDC_DELETE_ID, IDC_DELETE_ALL,
    IDC_GET_EMPTY_ID, IDC_GET_STATUS, IDC_GET_BROKEN_ID, IDC_UP_TEMPLATE, IDC_DOWN_TEMPLATE,
    IDC_DOWN_MULTI_TEMPLATE, IDC_GET_DEVICE_INFO, IDC_UP_IMAGE, IDC_VERIFY_DOWN_TEMPLATE, IDC_STOP,
    IDC_ENROLL_FROM_IMAGE, IDC_SET_MODULE_SN, IDC_GET_MODULE_SN, IDC_OPEN_IMAGE, IDC_SAVE_IMAGE, IDC_STRETCH,
    IDC_OPEN_TEMPLATE, IDC_SAVE_TEMPLATE, IDC_GET_ENROLLED_ID_LIST, IDC_ENTER_STANDBY, IDC_ADJUST_SENSOR,
    IDC_SHOW_IMAGE, IDC_UPGRADE, IDC_UP_MULTI_TEMPLATE, IDC_RTC_DATE, IDC_RTC_TIME, IDC_SET_RTC, IDC_GET_RTC,
};

namespace {

const char* const IMAGE_TYPES[] = {"Full", "Quarter"};

std::string Trimmed(const std::string& str)
{
    const char* const pszBlanks = " \t\r\n\v\f";
    const size_t b = str.find_first_not_of(pszBlanks);
    if (b == std::string::npos) return std::string();
    return str.substr(b, str.find_last_not_of(pszBlanks) - b + 1);
}

}  // namespace

bool ParseDecimal(const std::string& strText, bool bSigned, long long* pnValue)
{
    std::string str = Trimmed(strText);
    const bool bNegative = bSigned && !str.empty() && str[0] == '-';
    if (bSigned && !str.empty() && (str[0] == '+' || str[0] == '-')) str.erase(0, 1);
    long long nValue = 0;
    if (!ParseInt(str, 0, bSigned ? (bNegative ? 2147483648LL : 2147483647LL) : 4294967295LL, &nValue)) return false;
    *pnValue = bNegative ? -nValue : nValue;
    return true;
}

const char* CaptionOf(int nId, int nLanguage)
{
    for (const CaptionEntry& entry : g_aCaptions)
        if (entry.nId == nId) return nLanguage == LANGUAGE_ENGLISH ? entry.pszEnglish : entry.pszChinese;
    return "";
}

CDialogController::CDialogController(DialogView& view) : m_view(view), m_flows(*this)
{
    SetProtocolMessageBox([this](const std::string& strText, const std::string& strCaption) {
        MessageBox(strText, strCaption, FlowIcon::Warning);
    });
}

CDialogController::~CDialogController() { SetProtocolMessageBox(nullptr); }

void CDialogController::InitControls()
{
    for (uint32_t nBaud : BAUD_RATE_TABLE) m_view.AddItem(IDC_BAUD_RATE, std::to_string(nBaud));
    m_view.SetSelection(IDC_BAUD_RATE, 4);
    for (uint32_t nBaud : BAUD_RATE_TABLE) m_view.AddItem(IDC_PARAM_VALUE_LIST, std::to_string(nBaud));
    m_view.SetSelection(IDC_PARAM_VALUE_LIST, 0);
    for (const ParamRange& param : PARAM_RANGES) m_view.AddItem(IDC_PARAM_TYPE, param.pszName);
    m_view.SetSelection(IDC_PARAM_TYPE, 0);
    for (const char* psz : IMAGE_TYPES) m_view.AddItem(IDC_IMAGE_TYPE, psz);
    m_view.SetSelection(IDC_IMAGE_TYPE, 0);
    for (int nCount : g_anFpCountList) m_view.AddItem(IDC_FP_COUNT, std::to_string(nCount));
    m_view.SetSelection(IDC_FP_COUNT, 1);
    for (int i = 1; i <= 10; ++i) m_view.AddItem(IDC_ENROLL_COUNT, std::to_string(i));
    m_view.SetSelection(IDC_ENROLL_COUNT, 2);

    // Capacity, enabled state, value edit shown and the members written.
    m_flows.InitControls();
}

void CDialogController::RestoreSettings(SettingsStore& store)
{
    // What is not stored stays as the first start has it.
    m_settings.nLanguage = m_flows.m_ctl.nLanguage;
    m_settings.nCommMode = m_flows.m_ctl.nCommMode;
    m_settings.nDeviceId = m_flows.m_ctl.nDeviceId;
    m_settings.nBaudIndex = m_view.Selection(IDC_BAUD_RATE);
    m_settings.nFpCountIndex = m_view.Selection(IDC_FP_COUNT);
    m_settings.Load(store);
    // A port that has gone since is no error: the list keeps its first entry.
    if (!m_settings.strPort.empty()) m_view.SelectText(IDC_COM_PORT, m_settings.strPort);
    m_view.SetSelection(IDC_BAUD_RATE, m_settings.nBaudIndex);
    m_view.SetSelection(IDC_FP_COUNT, m_settings.nFpCountIndex);
    m_settings.ApplyTo(m_flows);
    ApplyLanguage(m_settings.nLanguage);
    WriteControls(m_flows.m_ctl);
    OnCommModeChange();
}

void CDialogController::SaveSettings(SettingsStore& store)
{
    m_settings.nLanguage = m_view.IsChecked(IDC_ENGLISH) ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;
    m_settings.nCommMode = m_view.IsChecked(IDC_USB) ? 1 : 0;
    const std::string strPort = Trimmed(m_view.ControlText(IDC_COM_PORT));
    if (!strPort.empty()) m_settings.strPort = strPort;
    if (m_view.Selection(IDC_BAUD_RATE) >= 0) m_settings.nBaudIndex = m_view.Selection(IDC_BAUD_RATE);
    if (m_view.Selection(IDC_FP_COUNT) >= 0) m_settings.nFpCountIndex = m_view.Selection(IDC_FP_COUNT);
    // A device id the module cannot take is not worth keeping.
    long long nId = 0;
    if (ParseDecimal(m_view.ControlText(IDC_DEVICE_ID), true, &nId) && nId >= 0 && nId <= 255)
        m_settings.nDeviceId = static_cast<int>(nId);
    m_settings.Save(store);
}

void CDialogController::ApplyLanguage(int nLanguage)
{
    const bool bEnglish = nLanguage == LANGUAGE_ENGLISH;
    for (const CaptionEntry& entry : g_aCaptions)
        m_view.SetControlText(entry.nId, bEnglish ? entry.pszEnglish : entry.pszChinese);
    g_bEnglish = bEnglish ? 1 : 0;
}

// ---------------------------------------------------------------- handlers

void CDialogController::OnClick(int nId)
{
    switch (nId) {
    case IDC_CONNECT: OnConnect(); return;
    case IDC_DISCONNECT: OnDisconnect(); return;
    case IDC_STOP: OnStop(); return;
    case IDC_CHINESE: OnChinese(); return;
    case IDC_ENGLISH: OnEnglish(); return;
    case IDC_SERIAL:
    case IDC_USB: OnCommModeChange(); return;
    default: break;
    }
    for (const CommandButton& flow : CommandButtons()) {
        if (flow.nId != nId) continue;
        const auto pfnFlow = flow.pfnFlow;
        RunFlow([this, pfnFlow] { (m_flows.*pfnFlow)(); });
        return;
    }
}

void CDialogController::OnSelChange(int nId)
{
    if (nId == IDC_FP_COUNT) m_flows.OnFpCountChange(m_view.Selection(IDC_FP_COUNT));
    if (nId == IDC_PARAM_TYPE) RunFlow([this] { m_flows.OnParamTypeChange(); });
}

void CDialogController::OnConnect()
{
    RunFlow([this] { m_flows.OnConnect(); });
}

void CDialogController::OnDisconnect()
{
    if (m_nFlowDepth > 0) {
        // Closing the port under a running exchange would cut a transfer in
        // half; stop the flow and disconnect as soon as it has ended.
        m_flows.OnStop();
        m_bDisconnectPending = true;
        return;
    }
    RunFlow([this] { m_flows.OnDisconnect(); });
}

void CDialogController::OnStop() { m_flows.OnStop(); }

void CDialogController::OnCommModeChange()
{
    // Connected, they stay off whatever the mode.
    if (m_flows.IsConnected()) return;
    const bool bSerial = !m_view.IsChecked(IDC_USB);
    EnableControl(CTRL_COM_PORT, bSerial);
    EnableControl(CTRL_BAUD_RATE, bSerial);
}

void CDialogController::OnChinese()
{
    ApplyLanguage(LANGUAGE_CHINESE);
    // Keeps the radio button from flipping back when a flow next writes the controls.
    m_flows.m_ctl.nLanguage = LANGUAGE_CHINESE;
}

void CDialogController::OnEnglish()
{
    ApplyLanguage(LANGUAGE_ENGLISH);
    m_flows.m_ctl.nLanguage = LANGUAGE_ENGLISH;
}

bool CDialogController::OnCloseRequest()
{
    if (m_nFlowDepth > 0) {
        // The flow ends at its next pump and RunFlow closes the dialog then.
        m_bClosing = true;
        m_flows.OnStop();
        return false;
    }
    ReleaseLink();
    m_bClosing = false;
    return true;
}

void CDialogController::RunFlow(const std::function<void()>& fnFlow)
{
    if (m_nFlowDepth > 0 || m_bClosing) return;
    ++m_nFlowDepth;
    fnFlow();
    m_flows.AfterFlow();
    if (m_bDisconnectPending) {
        m_bDisconnectPending = false;
        m_flows.OnDisconnect();
    }
    --m_nFlowDepth;
    if (m_bClosing) m_view.CloseView();
}

void CDialogController::ReleaseLink()
{
    if (m_flows.IsConnected()) m_flows.OnDisconnect();
}

// ---------------------------------------------------------------- FlowUi

void CDialogController::ReadControls(FlowControls& c)
{
    c.strResult = m_view.ControlText(IDC_RESULT);
    c.strTemplate = m_view.ControlText(IDC_TEMPLATE);
    c.strUserId = m_view.ControlText(IDC_USER_ID);
    c.strParamValue = m_view.ControlText(IDC_PARAM_VALUE);
    c.strModuleSN = m_view.ControlText(IDC_MODULE_SN);
    c.nCommMode = m_view.IsChecked(IDC_USB) ? 1 : 0;
    c.nLanguage = m_view.IsChecked(IDC_ENGLISH) ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;

    // The control-bound fields are read live, whatever the numbers below do.
    c.strPortName = m_view.PortPath();
    c.nBaudIndex = m_view.Selection(IDC_BAUD_RATE);
    c.nFpCountIndex = m_view.Selection(IDC_FP_COUNT);
    c.bShowImage = m_view.IsChecked(IDC_SHOW_IMAGE);
    c.nEnrollCountIndex = m_view.Selection(IDC_ENROLL_COUNT);
    c.nImageType = m_view.Selection(IDC_IMAGE_TYPE);
    c.nParamType = m_view.Selection(IDC_PARAM_TYPE);
    c.nParamValueIndex = m_view.Selection(IDC_PARAM_VALUE_LIST);
    c.bSecureComm = m_view.IsChecked(IDC_SECURE_COMM);
    m_view.ReadDateTime(c.dateTime);

    // A number that does not parse stops the exchange there: the fields after
    // it keep their values and the flow goes on with them.
    long long nValue = 0;
    if (!ParseDecimal(m_view.ControlText(IDC_DEVICE_ID), true, &nValue)) {
        m_view.FocusControl(IDC_DEVICE_ID);
        MessageBox("Please enter an integer.", "", FlowIcon::Warning);
        return;
    }
    c.nDeviceId = static_cast<int>(nValue);
    if (!ParseDecimal(m_view.ControlText(IDC_IMAGE_WIDTH), false, &nValue)) {
        MessageBox("Please enter a positive integer.", "", FlowIcon::Warning);
        return;
    }
    c.nImageWidth = static_cast<unsigned>(nValue);
    if (!ParseDecimal(m_view.ControlText(IDC_IMAGE_HEIGHT), false, &nValue)) {
        MessageBox("Please enter a positive integer.", "", FlowIcon::Warning);
        return;
    }
    c.nImageHeight = static_cast<unsigned>(nValue);
    c.bStretch = m_view.IsChecked(IDC_STRETCH);
}

void CDialogController::WriteControls(const FlowControls& c)
{
    m_view.SetControlText(IDC_RESULT, c.strResult);
    m_view.SetControlText(IDC_TEMPLATE, c.strTemplate);
    m_view.SetControlText(IDC_USER_ID, c.strUserId);
    m_view.SetControlText(IDC_PARAM_VALUE, c.strParamValue);
    m_view.SetControlText(IDC_MODULE_SN, c.strModuleSN);
    // The radio button to check first: unchecking the other one cannot leave
    // a group without a checked button then.
    const bool bUsb = c.nCommMode == 1;
    m_view.SetChecked(bUsb ? IDC_USB : IDC_SERIAL, true);
    m_view.SetChecked(bUsb ? IDC_SERIAL : IDC_USB, false);
    const bool bEnglish = c.nLanguage == LANGUAGE_ENGLISH;
    m_view.SetChecked(bEnglish ? IDC_ENGLISH : IDC_CHINESE, true);
    m_view.SetChecked(bEnglish ? IDC_CHINESE : IDC_ENGLISH, false);
    m_view.SetControlText(IDC_DEVICE_ID, std::to_string(c.nDeviceId));
    m_view.SetControlText(IDC_IMAGE_WIDTH, std::to_string(c.nImageWidth));
    m_view.SetControlText(IDC_IMAGE_HEIGHT, std::to_string(c.nImageHeight));
    m_view.SetChecked(IDC_STRETCH, c.bStretch);
    // Shows the operator when a failed key exchange left the link unencrypted.
    m_view.SetChecked(IDC_SECURE_COMM, c.bSecureComm);
}

void CDialogController::Pump() { m_view.Pump(); }

FlowAnswer CDialogController::MessageBox(const std::string& strText, const std::string& strCaption, FlowIcon icon,
                                         FlowButtons buttons)
{
    return m_view.MessageBox(strText, strCaption, icon, buttons);
}

bool CDialogController::AskYesNo(const std::string& strText, const std::string& strCaption)
{
    return m_view.AskYesNo(strText, strCaption);
}

bool CDialogController::ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath)
{
    return ChooseFile(false, spec, strPath);
}

bool CDialogController::ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath)
{
    return ChooseFile(true, spec, strPath);
}

bool CDialogController::ChooseFile(bool bSave, const FileDialogSpec& spec, std::string& strPath)
{
    std::string& strLast = m_settings.Folder(FolderKindOfFilter(spec.strFilter));
    std::string strFolder;
    if (!m_view.ChooseFile(bSave, spec, strLast, strPath, strFolder)) return false;
    if (!strFolder.empty()) strLast = strFolder;
    return true;
}

bool CDialogController::ChooseFolder(const std::string& strTitle, std::string& strPath)
{
    // Backups and restores of one session usually go to one place.
    std::string& strLast = m_settings.Folder(FolderKind::Bulk);
    std::string strFolder;
    if (!m_view.ChooseFolder(strTitle, strLast, strPath, strFolder)) return false;
    if (!strFolder.empty()) strLast = strFolder;
    return true;
}

void CDialogController::EnableCommandControls(bool bEnable)
{
    for (int nId : g_anCommandControls) m_view.EnableControl(nId, bEnable);
}

void CDialogController::EnableControl(int nId, bool bEnable)
{
    static const int kIds[] = {0, IDC_CONNECT, IDC_DISCONNECT, IDC_STOP, IDC_COM_PORT, IDC_BAUD_RATE, IDC_SECURE_COMM};
    if (nId > 0 && nId < static_cast<int>(sizeof kIds / sizeof kIds[0])) m_view.EnableControl(kIds[nId], bEnable);
}

void CDialogController::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch)
{
    m_view.SetImage(pbyPixels, nWidth, nHeight, bStretch);
}

void CDialogController::ClearImage() { m_view.ClearImage(); }

void CDialogController::ShowParamValueList(bool bList)
{
    m_view.ShowControl(IDC_PARAM_VALUE_LIST, bList);
    m_view.ShowControl(IDC_PARAM_VALUE, !bList);
    const int nLanguage = g_bEnglish ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;
    m_view.SetControlText(IDC_SET_PARAM, CaptionOf(IDC_SET_PARAM, nLanguage));
    m_view.SetControlText(IDC_GET_PARAM, CaptionOf(IDC_GET_PARAM, nLanguage));
}

void CDialogController::SelectParamValue(int nIndex) { m_view.SetSelection(IDC_PARAM_VALUE_LIST, nIndex); }

void CDialogController::SetDateTime(const FlowDateTime& dateTime) { m_view.SetDateTime(dateTime); }

const std::vector<CommandButton>& CommandButtons()
{
    static const std::vector<CommandButton> buttons = {
        {IDC_SET_PARAM, &CFlows::OnSetParam},
        {IDC_GET_PARAM, &CFlows::OnGetParam},
        {IDC_ENROLL, &CFlows::OnEnroll},
        {IDC_VERIFY, &CFlows::OnVerify},
        {IDC_IDENTIFY, &CFlows::OnIdentify},
        {IDC_IDENTIFY_TEMPLATE, &CFlows::OnIdentifyTemplate},
        {IDC_IDENTIFY_IMAGE, &CFlows::OnIdentifyImage},
        {IDC_IS_PRESS_FINGER, &CFlows::OnIsPressFinger},
        {IDC_GET_USER_COUNT, &CFlows::OnGetUserCount},
        {IDC_DELETE_ID, &CFlows::OnDeleteId},
        {IDC_DELETE_ALL, &CFlows::OnDeleteAll},
        {IDC_GET_EMPTY_ID, &CFlows::OnGetEmptyId},
        {IDC_GET_STATUS, &CFlows::OnGetStatus},
        {IDC_GET_BROKEN_ID, &CFlows::OnGetBrokenId},
        {IDC_UP_TEMPLATE, &CFlows::OnUpTemplate},
        {IDC_DOWN_TEMPLATE, &CFlows::OnDownTemplate},
        {IDC_DOWN_MULTI_TEMPLATE, &CFlows::OnDownMultiTemplate},
        {IDC_UP_IMAGE, &CFlows::OnUpImage},
        {IDC_VERIFY_DOWN_TEMPLATE, &CFlows::OnVerifyDownTemplate},
        {IDC_ENROLL_FROM_IMAGE, &CFlows::OnEnrollFromImage},
        {IDC_SET_MODULE_SN, &CFlows::OnSetModuleSN},
        {IDC_GET_MODULE_SN, &CFlows::OnGetModuleSN},
        {IDC_OPEN_IMAGE, &CFlows::OnOpenImage},
        {IDC_SAVE_IMAGE, &CFlows::OnSaveImage},
        {IDC_OPEN_TEMPLATE, &CFlows::OnOpenTemplate},
        {IDC_SAVE_TEMPLATE, &CFlows::OnSaveTemplate},
        {IDC_GET_ENROLLED_ID_LIST, &CFlows::OnGetEnrolledIdList},
        {IDC_ENTER_STANDBY, &CFlows::OnEnterStandby},
        {IDC_ADJUST_SENSOR, &CFlows::OnAdjustSensor},
        {IDC_UPGRADE, &CFlows::OnUpgrade},
        {IDC_UP_MULTI_TEMPLATE, &CFlows::OnUpMultiTemplate},
        {IDC_SET_RTC, &CFlows::OnSetRtc},
        {IDC_GET_RTC, &CFlows::OnGetRtc},
    };
    return buttons;
}
