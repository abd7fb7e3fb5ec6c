// The template store and the module's settings.
#include <algorithm>
#include <cstring>

#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/Texts.h"
#include "module/Ops.h"

namespace ops {

namespace {
uint16_t Capacity(const CCommunication& comm) { return static_cast<uint16_t>(comm.g_nFpCount); }
uint16_t Slot(int nSlot) { return static_cast<uint16_t>(nSlot); }
}  // namespace

// ---------------------------------------------------------------- template store

int TemplateCount(CCommunication& comm, int* pnCount) { return comm.GetEnrollCount(1, Capacity(comm), pnCount); }

int SlotStatus(CCommunication& comm, int nSlot, int* pnOccupied) { return comm.GetStatus(Slot(nSlot), pnOccupied); }

int RequireSlot(CCommunication& comm, int nSlot, bool bMustBeEmpty, bool* pbWrongState)
{
    *pbWrongState = false;
    int nOccupied = 0;
    const int nResult = comm.GetStatus(Slot(nSlot), &nOccupied);
    if (nResult) return nResult;
    *pbWrongState = true;
    if (bMustBeEmpty && nOccupied == 1) return RES_TEMPLATE_EXISTS;
    if (!bMustBeEmpty && nOccupied == 0) return RES_TEMPLATE_EMPTY;
    *pbWrongState = false;
    return 0;
}

int FirstEmptySlot(CCommunication& comm, int* pnSlot) { return comm.GetEmptyId(1, Capacity(comm), pnSlot); }

int BrokenSlots(CCommunication& comm, int* pnCount, int* pnFirst)
{
    return comm.GetBrokenId(1, Capacity(comm), pnCount, pnFirst);
}

int EnrolledSlots(CCommunication& comm, std::vector<int>& slots)
{
    std::vector<int> ids(ENROLLED_ID_LIST_SIZE);
    int nCount = 0;
    const int nResult = comm.GetEnrolledIdList(&nCount, ids.data(), ENROLLED_ID_LIST_SIZE);
    if (nResult) return nResult;
    ids.resize(static_cast<size_t>(std::clamp(nCount, 0, ENROLLED_ID_LIST_SIZE)));
    slots = std::move(ids);
    return 0;
}

int DeleteTemplate(CCommunication& comm, int nSlot) { return comm.DeleteTemplate(Slot(nSlot), Slot(nSlot)); }

int DeleteAll(CCommunication& comm) { return comm.DeleteTemplate(1, Capacity(comm)); }

int GetTemplate(CCommunication& comm, int nSlot, std::vector<uint8_t>& templ)
{
    int nResult = comm.LoadTemplate(Slot(nSlot), 0);
    if (nResult) return nResult;
    // Into a buffer of its own: a failed upload must not spoil what the caller holds.
    std::vector<uint8_t> abTemplate(TEMPLATE_BUFFER_SIZE);
    int nSize = 0;
    nResult = comm.UpTemplate(0, abTemplate.data(), &nSize, TEMPLATE_BUFFER_SIZE);
    if (nResult) return nResult;
    abTemplate.resize(static_cast<size_t>(nSize));
    templ = std::move(abTemplate);
    return 0;
}

int Store(CCommunication& comm, int nSlot, int* pnDupId) { return comm.StoreTemplate(Slot(nSlot), 0, pnDupId); }

int PutTemplate(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, int nLen, int* pnDupId)
{
    const int nResult = comm.DownTemplate(0, pbyTemplate, nLen);
    if (nResult) return nResult;
    return Store(comm, nSlot, pnDupId);
}

// ---------------------------------------------------------------- settings

int GetParam(CCommunication& comm, int nType, uint32_t* pdwValue)
{
    return comm.GetParam(static_cast<uint8_t>(nType), pdwValue);
}

int SetParam(CCommunication& comm, int nType, uint32_t dwValue)
{
    return comm.SetParam(static_cast<uint8_t>(nType), dwValue);
}

int GetSerialNumber(CCommunication& comm, std::string& strSN)
{
    uint8_t abySN[MODULE_SN_CHARS + 1] = {};
    const int nResult = comm.GetModuleSN(abySN);
    if (nResult) return nResult;
    strSN = ops::DecodeModuleSN(abySN, MODULE_SN_CHARS);
    return 0;
}

int SetSerialNumber(CCommunication& comm, const std::string& strSN, std::string* pstrSent)
{
    uint8_t abySN[MODULE_SN_CHARS + 1];
    ops::EncodeModuleSN(strSN, abySN);
    if (pstrSent) *pstrSent = ops::DecodeModuleSN(abySN, MODULE_SN_CHARS);
    return comm.SetModuleSN(abySN);
}

int GetClock(CCommunication& comm, DateTime& dt)
{
    uint8_t abRecord[8] = {};
    const int nResult = comm.GetRtc(abRecord);
    if (nResult) return nResult;
    dt.nYear = GetU16(abRecord);
    dt.nMonth = abRecord[2];
    dt.nDay = abRecord[3];
    dt.nHour = abRecord[4];
    dt.nMinute = abRecord[5];
    dt.nSecond = abRecord[6];
    return 0;
}

int SetClock(CCommunication& comm, const DateTime& dt)
{
    uint8_t abRecord[8] = {};
    PutU16(abRecord, static_cast<uint16_t>(dt.nYear));
    abRecord[2] = static_cast<uint8_t>(dt.nMonth);
    abRecord[3] = static_cast<uint8_t>(dt.nDay);
    abRecord[4] = static_cast<uint8_t>(dt.nHour);
    abRecord[5] = static_cast<uint8_t>(dt.nMinute);
    abRecord[6] = static_cast<uint8_t>(dt.nSecond);
    return comm.SetRtc(abRecord);
}

int EnterStandby(CCommunication& comm) { return comm.EnterStandby(); }

int CalibrateSensor(CCommunication& comm) { return comm.AdjustSensor(); }

int UpgradeFirmware(CCommunication& comm, const uint8_t* pbyImage, uint32_t nLen)
{
    return comm.DownFirmware(pbyImage, nLen);
}

}  // namespace ops
