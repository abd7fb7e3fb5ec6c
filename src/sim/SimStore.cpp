// The template store: slots, RAM buffers, and what matching does with them.
#include <algorithm>
#include <cstring>

#include "SimModuleState.h"
#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

int CSimModule::Impl::RangeCheck(int nFirst, int nLast) const
{
    if (!SlotInRange(nFirst) || !SlotInRange(nLast)) return RES_INVALID_TEMPLATE_NO;
    if (nFirst > nLast) return RES_INVALID_PARAMETER;
    return RES_SUCCESS;
}

int CSimModule::Impl::StoreCommand(int id, int buf, uint8_t* pbyValues)
{
    if (!SlotInRange(id)) return RES_INVALID_TEMPLATE_NO;
    if (buf >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    if (!ram[static_cast<size_t>(buf)]) return RES_TEMPLATE_EMPTY;
    if (slots[static_cast<size_t>(id)]) return RES_TEMPLATE_EXISTS;
    const Template& t = *ram[static_cast<size_t>(buf)];
    if (nDupCheck) {
        for (int i = 1; i <= opt.nCapacity; ++i) {
            const auto& slot = slots[static_cast<size_t>(i)];
            if (slot && !broken[static_cast<size_t>(i)] && codec.Score(*slot, t) >= Threshold()) {
                PutU16(pbyValues, static_cast<uint16_t>(i));
                return RES_DUPLICATED_ID;
            }
        }
    }
    slots[static_cast<size_t>(id)] = t;
    broken[static_cast<size_t>(id)] = 0;
    return RES_SUCCESS;
}

// Auto learn: a better single-press image of the finger replaces a stored
// single-press template. Merged templates are already the better ones.
uint8_t CSimModule::Impl::Learn(int id, const Template& live, int nScore)
{
    auto& slot = slots[static_cast<size_t>(id)];
    if (!nAutoLearn || !slot || nScore < Threshold()) return 0;
    if ((*slot)[7] != 1 || live[8] <= (*slot)[8]) return 0;
    slot = live;
    return 1;
}

int CSimModule::Impl::SearchCommand(int buf, int nFirst, int nLast, uint8_t* pbyValues)
{
    if (buf >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    if (int r = RangeCheck(nFirst, nLast)) return r;
    if (!ram[static_cast<size_t>(buf)]) return RES_TEMPLATE_EMPTY;
    const Template& live = *ram[static_cast<size_t>(buf)];
    int nBest = -1, nBestScore = -1;
    bool bAny = false;
    for (int i = nFirst; i <= nLast; ++i) {
        const auto& slot = slots[static_cast<size_t>(i)];
        if (!slot || broken[static_cast<size_t>(i)]) continue;
        bAny = true;
        const int nScore = codec.Score(*slot, live);
        if (nScore > nBestScore) {
            nBestScore = nScore;
            nBest = i;
        }
    }
    if (!bAny) return RES_ALL_EMPTY;
    if (nBestScore < Threshold()) return RES_IDENTIFY_NG;
    PutU16(pbyValues, static_cast<uint16_t>(nBest));
    pbyValues[2] = Learn(nBest, live, nBestScore);
    return RES_SUCCESS;
}

int CSimModule::Impl::VerifyCommand(int id, int buf, uint8_t* pbyValues)
{
    if (!SlotInRange(id)) return RES_INVALID_TEMPLATE_NO;
    if (buf >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    const auto& slot = slots[static_cast<size_t>(id)];
    if (!slot) return RES_TEMPLATE_EMPTY;
    if (broken[static_cast<size_t>(id)]) return RES_INVALID_TEMPLATE_DATA;
    if (!ram[static_cast<size_t>(buf)]) return RES_TEMPLATE_EMPTY;
    const Template& live = *ram[static_cast<size_t>(buf)];
    const int nScore = codec.Score(*slot, live);
    PutU16(pbyValues, static_cast<uint16_t>(id));
    if (nScore < Threshold()) return RES_VERIFY_NG;
    pbyValues[2] = Learn(id, live, nScore);
    return RES_SUCCESS;
}

int CSimModule::Impl::MatchCommand(int a, int b, uint8_t* pbyValues)
{
    if (a >= SIM_RAM_BUFFERS || b >= SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    if (!ram[static_cast<size_t>(a)] || !ram[static_cast<size_t>(b)]) return RES_TEMPLATE_EMPTY;
    const int nScore = codec.Score(*ram[static_cast<size_t>(a)], *ram[static_cast<size_t>(b)]);
    pbyValues[0] = static_cast<uint8_t>(nScore);
    return nScore >= Threshold() ? RES_SUCCESS : RES_VERIFY_NG;
}

int CSimModule::Impl::MergeCommand(int buf, int nCount)
{
    if (nCount < 1 || nCount > 10) return RES_INVALID_GEN_COUNT;
    if (buf + nCount > SIM_RAM_BUFFERS) return RES_INVALID_BUFFER_ID;
    std::vector<const Template*> parts;
    for (int i = buf; i < buf + nCount; ++i) {
        if (!ram[static_cast<size_t>(i)]) return RES_MERGE_FAILED;
        parts.push_back(&*ram[static_cast<size_t>(i)]);
    }
    Template merged;
    if (!codec.Merge(parts, Threshold(), &merged)) return RES_MERGE_FAILED;
    ram[static_cast<size_t>(buf)] = std::move(merged);
    return RES_SUCCESS;
}

int CSimModule::Impl::DeleteCommand(int nFirst, int nLast)
{
    if (int r = RangeCheck(nFirst, nLast)) return r;
    int nFound = 0;
    for (int i = nFirst; i <= nLast; ++i) {
        if (slots[static_cast<size_t>(i)]) ++nFound;
        slots[static_cast<size_t>(i)].reset();
        broken[static_cast<size_t>(i)] = 0;
    }
    if (!nFound) return nFirst == nLast ? RES_TEMPLATE_EMPTY : RES_ALL_EMPTY;
    return RES_SUCCESS;
}
