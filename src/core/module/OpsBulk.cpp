// Bulk pieces: the slots a backup visits, reading slots, the restore's
// read-back and duplication check, and the comparison with a backup.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/ModuleData.h"
#include "module/ParamRange.h"
#include "module/Texts.h"
#include "util/FileAccess.h"
#include "module/Ops.h"

namespace ops {

// The module's refusal as the reason a slot was passed over.
std::string SlotReason(int nResult)
{
    std::string s = texts::FlowResultText(nResult);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int BackupSlots(CCommunication& comm, std::vector<int>& slots, bool* pbListed)
{
    slots.clear();
    *pbListed = false;
    std::vector<int> ids;
    const int nResult = EnrolledSlots(comm, ids);
    // Only a lost link ends it; any other refusal of the list falls through to visiting every
    // slot.
    if (nResult == RES_COMM_FAIL) return nResult;
    if (nResult == 0) {
        *pbListed = true;
        // Numbers outside the capacity are dropped, then repeats. With a capacity of 100, the list
        // 7, 3, 0, 7, 101 becomes 3, 7.
        for (int nId : ids)
            if (nId >= 1 && nId <= comm.g_nFpCount) slots.push_back(nId);
        std::sort(slots.begin(), slots.end());
        // unique removes only neighbouring repeats, so it relies on the sort before it.
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    } else {
        for (int nSlot = 1; nSlot <= comm.g_nFpCount; ++nSlot) slots.push_back(nSlot);
    }
    return 0;
}

int ReadSlot(CCommunication& comm, int nSlot, int nRamBuf, std::vector<uint8_t>& templ, int* pnSize, bool* pbEmpty)
{
    *pnSize = 0;
    // Grown but never shrunk, so one vector can serve many slots. Its size is therefore not the
    // template's length; that is *pnSize.
    if (templ.size() < 0xFFFF) templ.resize(0xFFFF);
    const int nResult = comm.LoadTemplate(static_cast<uint16_t>(nSlot), static_cast<uint16_t>(nRamBuf));
    // Set from the load alone: a later failure of the upload cannot make a slot look empty.
    if (pbEmpty) *pbEmpty = nResult == RES_TEMPLATE_EMPTY;
    if (nResult) return nResult;
    return comm.UpTemplate(static_cast<uint16_t>(nRamBuf), templ.data(), pnSize, static_cast<int>(templ.size()));
}

int ReadBack(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, size_t nLen, bool* pbSame)
{
    *pbSame = false;
    std::vector<uint8_t> readBack(0xFFFF);
    int nSize = 0;
    // Goes through RAM buffer 1, since the restore came through buffer 0. The sizes are compared
    // before the bytes, so memcmp runs only over a length both sides have.
    const int nResult = ReadSlot(comm, nSlot, 1, readBack, &nSize);
    if (nResult) return nResult;
    *pbSame = nSize == static_cast<int>(nLen) && std::memcmp(readBack.data(), pbyTemplate, nLen) == 0;
    return 0;
}

SlotRead ReadBackupSlot(CCommunication& comm, int nSlot, std::vector<uint8_t>& templ, int* pnSize, int* pnResult,
                        std::string& strReason)
{
    bool bEmpty = false;
    *pnResult = ReadSlot(comm, nSlot, 0, templ, pnSize, &bEmpty);
    // Asked before the general failure test, because an empty slot also has a nonzero result and
    // would otherwise be reported as Refused.
    if (bEmpty) return SlotRead::Empty;
    if (*pnResult == RES_COMM_FAIL) return SlotRead::NoAnswer;
    if (*pnResult) {
        strReason = SlotReason(*pnResult);
        return SlotRead::Refused;
    }
    if (*pnSize > TEMPLATE_BUFFER_SIZE) {
        strReason = "template too large (" + std::to_string(*pnSize) + " bytes, at most " +
                    std::to_string(TEMPLATE_BUFFER_SIZE) + ")";
        return SlotRead::TooLarge;
    }
    return SlotRead::Read;
}

// Reads a stored slot back: 0 with strMismatch saying how it differs (empty
// when it is the same), or RES_COMM_FAIL when the module did not answer.
static int CheckStored(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, size_t nLen, std::string& strMismatch)
{
    bool bSame = false;
    const int nResult = ReadBack(comm, nSlot, pbyTemplate, nLen, &bSame);
    if (nResult == RES_COMM_FAIL) {
        strMismatch = "cannot be read back (no answer)";
        return nResult;
    }
    if (nResult)
        strMismatch = "cannot be read back: " + SlotReason(nResult) + " (result " + std::to_string(nResult) + ")";
    else if (!bSame)
        strMismatch = "differs when read back";
    return 0;
}

int RestoreTemplate(CCommunication& comm, int nSlot, const uint8_t* pbyTemplate, size_t nLen, bool bVerify,
                    std::string& strMismatch)
{
    strMismatch.clear();
    int nDupId = 0;
    int nResult = PutTemplate(comm, nSlot, pbyTemplate, static_cast<int>(nLen), &nDupId);
    if (nResult || !bVerify) return nResult;
    return CheckStored(comm, nSlot, pbyTemplate, nLen, strMismatch);
}

int DuplicationCheckOff(CCommunication& comm, uint32_t* pdwHeld, bool* pbMaybeOff)
{
    if (pbMaybeOff) *pbMaybeOff = false;
    int nResult = comm.GetParam(PARAM_TYPE_DUPLICATION_CHECK, pdwHeld);
    if (nResult) return nResult;
    nResult = comm.SetParam(PARAM_TYPE_DUPLICATION_CHECK, 0);
    // Without its answer the module may well have taken it.
    if (nResult && DuplicationCheckBack(comm, *pdwHeld) && pbMaybeOff) *pbMaybeOff = true;
    return nResult;
}

int DuplicationCheckBack(CCommunication& comm, uint32_t dwHeld)
{
    // The way out of a stopped restore too: the stop waits for this. An
    // answer still due to the exchange the stop cut short would be taken for
    // this one's, so it is drained first, and a wrong answer gets one more try;
    // a module that says nothing at all is not waited for twice.
    comm.HoldStops(true);
    int nResult = RES_COMM_FAIL;
    for (int nTry = 0; nTry < 2 && nResult == RES_COMM_FAIL; ++nTry) {
        if (comm.m_nMode == COMM_MODE_SERIAL) comm.DrainSerialInput();
        const auto tStart = std::chrono::steady_clock::now();
        nResult = comm.SetParam(PARAM_TYPE_DUPLICATION_CHECK, dwHeld);
        if (std::chrono::steady_clock::now() - tStart > std::chrono::seconds(4)) break;
    }
    comm.HoldStops(false);
    return nResult;
}

int RewriteTemplate(CCommunication& comm, int nSlot, bool bUsed, const uint8_t* pbyTemplate, size_t nLen,
                    std::string& strMismatch, bool* pbLeftEmpty)
{
    strMismatch.clear();
    *pbLeftEmpty = false;
    int nResult = comm.DownTemplate(0, pbyTemplate, static_cast<int>(nLen));
    if (nResult) return nResult;
    int nDupId = 0;
    if (bUsed) {
        // The delete and the store go together: a stop between them would
        // leave empty a slot the backup holds.
        comm.HoldStops(true);
        nResult = DeleteTemplate(comm, nSlot);
        if (nResult == 0) {
            nResult = Store(comm, nSlot, &nDupId);
            *pbLeftEmpty = nResult != 0;
        }
        comm.HoldStops(false);
    } else {
        nResult = Store(comm, nSlot, &nDupId);
    }
    if (nResult) return nResult;
    return CheckStored(comm, nSlot, pbyTemplate, nLen, strMismatch);
}

int Compare(CCommunication& comm, const std::vector<FolderFile>& files, const CancelCheck& cancelled,
            Comparison& out)
{
    std::vector<int> onModule;
    int nResult = EnrolledSlots(comm, onModule);
    if (nResult) return nResult;
    std::sort(onModule.begin(), onModule.end());

    std::vector<uint8_t> abModule(0xFFFF);
    size_t iModule = 0, iFile = 0;
    while (iModule < onModule.size() || iFile < files.size()) {
        if (cancelled && cancelled()) return RESULT_ENDED;
        const int nModuleSlot = iModule < onModule.size() ? onModule[iModule] : INT_MAX;
        const int nFileSlot = iFile < files.size() ? files[iFile].nSlot : INT_MAX;
        if (nModuleSlot < nFileSlot) {
            out.differences.push_back({nModuleSlot, "", "module"});
            ++iModule;
            continue;
        }
        if (nFileSlot < nModuleSlot) {
            out.differences.push_back({nFileSlot, files[iFile].strFile, "folder"});
            ++iFile;
            continue;
        }
        int nSize = 0;
        nResult = ReadSlot(comm, nModuleSlot, 0, abModule, &nSize);
        if (nResult == RES_COMM_FAIL) {
            // No valid answer: the comparison cannot go on, nor claim anything.
            out.nStoppedAt = nModuleSlot;
            return nResult;
        }
        const std::string& strPath = files[iFile].strFile;
        const std::vector<uint8_t>& abFile = files[iFile].bytes;
        const size_t nLen = abFile.size();
        if (nResult) {
            // Neither the same nor different: not known.
            out.nLastRefusal = nResult;
            out.unknown.push_back({nModuleSlot, strPath, SlotReason(nResult)});
        } else if (nLen != static_cast<size_t>(nSize) ||
                   std::memcmp(abFile.data(), abModule.data(), nLen) != 0) {
            out.differences.push_back({nModuleSlot, strPath, "different"});
        } else {
            ++out.nSame;
        }
        ++iModule;
        ++iFile;
    }
    return 0;
}

}  // namespace ops
