// Module settings and maintenance: parameters, serial number, clock,
// standby, sensor calibration and firmware upgrade.
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "flows/DialogTexts.h"
#include "flows/Flows.h"
#include "flows/FlowTexts.h"
#include "quorvane/Files.h"
#include "module/ParamRange.h"
#include "module/Ops.h"
#include "util/ParseInt.h"

using texts::Format;

void CFlows::OnParamTypeChange()
{
    ReadControls();
    m_ui.ShowParamValueList(m_ctl.nParamType == PARAM_TYPE_BAUDRATE);
    m_ctl.strParamValue.clear();
    WriteControls();
}

void CFlows::OnSetParam()
{
    BeginReport("set_param");
    ReadControls();
    const int nType = m_ctl.nParamType;
    if (nType < 0 || nType >= PARAM_TYPE_COUNT) {
        Message("Please select parameter type!");
        return Finish(FlowStatus::BadInput);
    }
    long long nValue = 0;
    if (nType == PARAM_TYPE_BAUDRATE) {
        nValue = m_ctl.nParamValueIndex >= 0 ? m_ctl.nParamValueIndex + 1 : 0;
    } else {
        if (!ParseDecimalText(m_ctl.strParamValue, &nValue)) {
            Message(texts::PARAM_VALUE_BAD_TEXT);
            return Finish(FlowStatus::BadInput);
        }
        if (nValue > 2147483647) nValue = 2147483647;
    }
    const ParamRange& range = PARAM_RANGES[nType];
    if (!range.Contains(nValue)) {
        Message(range.Message());
        return Finish(FlowStatus::BadInput);
    }
    m_report.Set("type", nType);
    m_report.Set("value", nValue);
    const int nResult = ops::SetParam(m_comm, nType, static_cast<uint32_t>(nValue));
    if (EndIfFailed(nResult)) return WriteControls();
    m_ctl.strParamValue = Format("%d", static_cast<int>(nValue));
    Show("Result : Success");
    if (nType == PARAM_TYPE_BAUDRATE && m_ctl.nCommMode == COMM_MODE_SERIAL) {
        // The module answers at the new rate from now on.
        m_comm.Connect(COMM_MODE_SERIAL, m_ctl.strPortName, static_cast<int>(nValue) - 1, 0, 0);
        m_nLinkBaud = BAUD_RATE_TABLE[nValue - 1];
    }
    WriteControls();
    Finish(FlowStatus::Success);
}

void CFlows::OnGetParam()
{
    BeginReport("get_param");
    ReadControls();
    const int nType = m_ctl.nParamType;
    if (nType < 0 || nType >= PARAM_TYPE_COUNT) {
        Message("Please select parameter type!");
        return Finish(FlowStatus::BadInput);
    }
    uint32_t dwValue = 0;
    const int nResult = ops::GetParam(m_comm, nType, &dwValue);
    if (EndIfFailed(nResult)) return WriteControls();
    if (nType == PARAM_TYPE_BAUDRATE)
        m_ui.SelectParamValue(dwValue >= 1 && dwValue <= 8 ? static_cast<int>(dwValue) - 1 : -1);
    else
        m_ctl.strParamValue = Format("%d", static_cast<int>(dwValue));
    m_report.Set("type", nType);
    m_report.Set("value", static_cast<long long>(dwValue));
    EndSucceeded("Result : Success");
}

bool CFlows::CheckModuleSNLength()
{
    ReadControls();
    if (ops::SerialNumberFits(m_ctl.strModuleSN)) return true;
    Message(texts::SnTooLongText());
    return false;
}

void CFlows::OnSetModuleSN()
{
    BeginReport("set_module_sn");
    ReadControls();
    if (!CheckModuleSNLength()) return Finish(FlowStatus::BadInput);
    std::string strSent;
    const int nResult = ops::SetSerialNumber(m_comm, m_ctl.strModuleSN, &strSent);
    m_report.SetText("sn", strSent);
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded("Result : Success");
}

void CFlows::OnGetModuleSN()
{
    BeginReport("get_module_sn");
    ReadControls();
    std::string strSN;
    const int nResult = ops::GetSerialNumber(m_comm, strSN);
    if (EndIfFailed(nResult)) return WriteControls();
    m_ctl.strModuleSN = strSN;
    m_report.SetText("sn", m_ctl.strModuleSN);
    EndSucceeded(texts::SN_READ_TEXT);
}

void CFlows::OnSetRtc()
{
    BeginReport("set_rtc");
    ReadControls();
    if (!ops::ClockFits(m_ctl.dateTime)) {
        Message(flows::InLanguage(flows::CLOCK_INVALID, m_ctl.nLanguage));
        return Finish(FlowStatus::BadInput);
    }
    const int nResult = ops::SetClock(m_comm, m_ctl.dateTime);
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded(texts::RTC_SET_TEXT);
}

void CFlows::OnGetRtc()
{
    BeginReport("get_rtc");
    ReadControls();
    FlowDateTime dt;
    const int nResult = ops::GetClock(m_comm, dt);
    if (EndIfFailed(nResult)) return WriteControls();
    m_ui.SetDateTime(dt);
    m_ctl.dateTime = dt;
    m_report.SetText("rtc", texts::RtcText(dt.nYear, dt.nMonth, dt.nDay, dt.nHour, dt.nMinute, dt.nSecond));
    EndSucceeded(texts::RTC_GET_TEXT);
}

void CFlows::OnEnterStandby()
{
    BeginReport("enter_standby");
    ReadControls();
    const int nResult = ops::EnterStandby(m_comm);
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded("Result : Success");
}

void CFlows::OnAdjustSensor()
{
    BeginReport("adjust_sensor");
    ShowNow(texts::ADJUSTING_TEXT);
    const int nResult = ops::CalibrateSensor(m_comm);
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded(texts::ADJUSTED_TEXT);
}

void CFlows::OnUpgrade()
{
    BeginReport("upgrade");
    FileDialogSpec spec;
    spec.strFilter = "BINARY File(*.bin)|*.bin|All File(*.*)|*.*||";
    spec.bOverwritePrompt = true;
    std::string strPath;
    if (!m_ui.ChooseOpenFile(spec, strPath)) return Finish(FlowStatus::None);
    m_report.SetText("file", strPath);

    std::vector<uint8_t> image;
    try {
        image = quorvane::readFirmwareFile(strPath);
    } catch (const quorvane::Error& e) {
        std::error_code ec;
        const auto nSize = std::filesystem::file_size(strPath, ec);
        Message(flows::FirmwareFileErrorIn(m_ctl.nLanguage, e.text(), ec ? 0 : static_cast<unsigned long long>(nSize)));
        return Finish(e.kind() == quorvane::ErrorKind::BadInput ? FlowStatus::BadInput : FlowStatus::Failed);
    }
    EnableCommandButtons(false);
    const int nResult = ops::UpgradeFirmware(m_comm, image.data(), static_cast<uint32_t>(image.size()));
    EnableCommandButtons(true);
    Show(texts::FlowResultText(nResult));
    m_report.Set("size", static_cast<long long>(image.size()));
    Finish(nResult ? FlowStatus::Failed : FlowStatus::Success, nResult);
    WriteControls();
}
