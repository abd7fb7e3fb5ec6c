// Module settings and maintenance: parameters, serial number, clock,
// standby, sensor calibration and firmware upgrade.
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <vector>

#include "flows/Flows.h"
#include "flows/FlowTexts.h"
#include "flows/FileAccess.h"
#include "flows/ParamRange.h"
#include "module/Ops.h"

using flows::Format;

namespace {

constexpr int PARAM_TYPE_BAUDRATE = 3;

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that
// cannot start one.
int SequenceLength(uint8_t by)
{
    if (by < 0x80) return 1;
    if (by >= 0xC2 && by <= 0xDF) return 2;
    if (by >= 0xE0 && by <= 0xEF) return 3;
    if (by >= 0xF0 && by <= 0xF4) return 4;
    return 0;
}

// Length of a well-formed UTF-8 character at p (n bytes left), 0 if malformed.
int ValidCharLength(const uint8_t* p, size_t n)
{
    const int nLen = SequenceLength(p[0]);
    if (nLen == 0 || static_cast<size_t>(nLen) > n) return 0;
    for (int k = 1; k < nLen; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and values past U+10FFFF.
    if (nLen == 3 && p[0] == 0xE0 && p[1] < 0xA0) return 0;
    if (nLen == 3 && p[0] == 0xED && p[1] >= 0xA0) return 0;
    if (nLen == 4 && p[0] == 0xF0 && p[1] < 0x90) return 0;
    if (nLen == 4 && p[0] == 0xF4 && p[1] >= 0x90) return 0;
    return nLen;
}

}  // namespace

// The local 8-bit encoding on Linux is UTF-8.
int CFlows::CountChars(const std::string& strText)
{
    int n = 0;
    for (unsigned char c : strText)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void CFlows::EncodeModuleSN(const std::string& strText, uint8_t abySN[MODULE_SN_CHARS + 1])
{
    std::memset(abySN, 0, MODULE_SN_CHARS + 1);
    const auto* p = reinterpret_cast<const uint8_t*>(strText.data());
    const size_t n = strText.size();
    size_t nOut = 0;
    for (size_t i = 0; i < n;) {
        int nLen = ValidCharLength(p + i, n - i);
        if (nLen == 0) nLen = 1;  // a stray byte is one character of its own
        // Whole characters only: a cut one would garble the number on the module.
        if (nOut + static_cast<size_t>(nLen) > MODULE_SN_CHARS) break;
        std::memcpy(abySN + nOut, p + i, static_cast<size_t>(nLen));
        nOut += static_cast<size_t>(nLen);
        i += static_cast<size_t>(nLen);
    }
}

std::string CFlows::DecodeModuleSN(const uint8_t* pbySN, int nLen)
{
    std::string s;
    size_t n = 0;
    while (static_cast<int>(n) < nLen && pbySN[n]) ++n;
    for (size_t i = 0; i < n;) {
        const int nChar = ValidCharLength(pbySN + i, n - i);
        if (nChar == 0) {
            s += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            s.append(reinterpret_cast<const char*>(pbySN + i), static_cast<size_t>(nChar));
            i += static_cast<size_t>(nChar);
        }
    }
    return s;
}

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
    if (nType < 0 || nType > 4) {
        Message("Please select parameter type!");
        return Finish(FlowStatus::BadInput);
    }
    long long nValue = 0;
    if (nType == PARAM_TYPE_BAUDRATE) {
        nValue = m_ctl.nParamValueIndex >= 0 ? m_ctl.nParamValueIndex + 1 : 0;
    } else {
        if (!IsDecimalText(m_ctl.strParamValue)) {
            Message(flows::PARAM_VALUE_BAD_TEXT);
            return Finish(FlowStatus::BadInput);
        }
        nValue = static_cast<long long>(std::strtoull(m_ctl.strParamValue.c_str(), nullptr, 10));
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
    if (nType < 0 || nType > 4) {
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
    if (CountChars(m_ctl.strModuleSN) < MODULE_SN_CHARS + 1) return true;
    Message(flows::SnTooLongText());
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
    EndSucceeded(flows::SN_READ_TEXT);
}

void CFlows::OnSetRtc()
{
    BeginReport("set_rtc");
    ReadControls();
    const FlowDateTime& dt = m_ctl.dateTime;
    const int nResult = ops::SetClock(m_comm, {dt.nYear, dt.nMonth, dt.nDay, dt.nHour, dt.nMinute, dt.nSecond});
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded(flows::RTC_SET_TEXT);
}

void CFlows::OnGetRtc()
{
    BeginReport("get_rtc");
    ReadControls();
    ops::DateTime t;
    const int nResult = ops::GetClock(m_comm, t);
    if (EndIfFailed(nResult)) return WriteControls();
    FlowDateTime dt;
    dt.nYear = t.nYear;
    dt.nMonth = t.nMonth;
    dt.nDay = t.nDay;
    dt.nHour = t.nHour;
    dt.nMinute = t.nMinute;
    dt.nSecond = t.nSecond;
    m_ui.SetDateTime(dt);
    m_ctl.dateTime = dt;
    m_report.SetText("rtc", flows::RtcText(dt.nYear, dt.nMonth, dt.nDay, dt.nHour, dt.nMinute, dt.nSecond));
    EndSucceeded(flows::RTC_GET_TEXT);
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
    ShowNow(flows::ADJUSTING_TEXT);
    const int nResult = ops::CalibrateSensor(m_comm);
    if (EndIfFailed(nResult)) return WriteControls();
    EndSucceeded(flows::ADJUSTED_TEXT);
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

    flows::CReadFile file;
    if (!file.Open(strPath)) {
        Message(flows::FirmwareOpenFailedText(flows::LastFileError()));
        return Finish(FlowStatus::Failed);
    }
    if (file.Size() > static_cast<uint64_t>(flows::FIRMWARE_MAX_BYTES)) {
        Message(flows::FirmwareTooLargeText(file.Size()));
        return Finish(FlowStatus::BadInput);
    }
    std::vector<uint8_t> image(static_cast<size_t>(file.Size()));
    errno = 0;
    if (file.ReadAt(0, image.data(), image.size()) != image.size()) {
        Message(flows::FirmwareOpenFailedText(errno ? flows::LastFileError() : flows::FILE_ENDED_EARLY_TEXT));
        return Finish(FlowStatus::Failed);
    }
    file.Close();
    EnableCommandButtons(false);
    const int nResult = ops::UpgradeFirmware(m_comm, image.data(), static_cast<uint32_t>(image.size()));
    EnableCommandButtons(true);
    Show(flows::FlowResultText(nResult));
    m_report.Set("size", static_cast<long long>(image.size()));
    Finish(nResult ? FlowStatus::Failed : FlowStatus::Success, nResult);
    WriteControls();
}
