// Fault injection: answers withheld, cut short, altered or late.
#include <algorithm>
#include <cstring>
#include <csignal>

#include "SimModuleState.h"
#include "protocol/ModulePacket.h"
#include "protocol/Protocol.h"

bool CSimModule::Impl::OverrideFires(uint16_t wCode, SimReply* pReply)
{
    for (auto it = faults.overrides.begin(); it != faults.overrides.end(); ++it) {
        if (it->wCode != wCode) continue;
        const uint16_t wResult = it->wResult;
        if (it->nCount > 0 && --it->nCount == 0) faults.overrides.erase(it);
        pReply->packets.push_back(Response(wCode, wResult));
        return true;
    }
    return false;
}

void CSimModule::Impl::ApplyOutputFaults(SimReply* pReply)
{
    if (faults.nDelayMs > 0 && !pReply->packets.empty()) {
        pReply->nDelayMs += faults.nDelayMs;
        if (faults.nDelayCount > 0 && --faults.nDelayCount == 0) faults.nDelayMs = 0;
    }
    for (auto& p : pReply->packets) {
        ++nAnswersOut;
        if (faults.nCorruptAt > 0 && --faults.nCorruptAt == 0 && !p.empty()) {
            size_t i = faults.nCorruptOffset >= 0 ? static_cast<size_t>(faults.nCorruptOffset) : p.size() / 2;
            p[std::min(i, p.size() - 1)] ^= 0xFF;
        }
        if (faults.nDropAt > 0 && --faults.nDropAt == 0 && !p.empty()) {
            size_t i = faults.nDropOffset >= 0 ? static_cast<size_t>(faults.nDropOffset) : p.size() / 2;
            p.erase(p.begin() + static_cast<std::ptrdiff_t>(std::min(i, p.size() - 1)));
        }
    }
}

bool CSimModule::Impl::SlotFaultFires(uint16_t wCode, int nSlot, SimReply* pReply)
{
    auto it = std::find_if(faults.slotFaults.begin(), faults.slotFaults.end(),
                           [&](const SimFaults::SlotFault& f) { return f.wCode == wCode && f.nSlot == nSlot; });
    if (it == faults.slotFaults.end()) return false;
    const SimFaults::SlotFault f = *it;
    faults.slotFaults.erase(it);
    switch (f.kind) {
    case SimFaults::SlotFault::Kind::Result:
        pReply->packets.push_back(Response(wCode, f.wResult));
        return true;
    case SimFaults::SlotFault::Kind::Corrupt:
        // The usual answer, one byte of it flipped on the way out.
        faults.nCorruptAt = 1;
        faults.nCorruptOffset = -1;
        return false;
    case SimFaults::SlotFault::Kind::Cut:
        // Unplugged: the front ends close as on SIGTERM, this answer unsent.
        std::raise(SIGTERM);
        faults.bSilent = true;
        return true;
    case SimFaults::SlotFault::Kind::Silent:
        faults.bSilent = true;
        return true;
    }
    return false;
}

std::string ApplyFault(SimFaults* pFaults, const std::vector<std::string>& args)
{
    SimFaults& f = *pFaults;
    if (args.empty())
        return "fault: what kind? (drop, corrupt, delay, silent, result, image, load, store, alter, clear)";
    const std::string& kind = args[0];
    long long a = 0, b = -1, c = 0;
    if (kind == "clear" && args.size() == 1) {
        f = SimFaults();
        return "";
    }
    if (kind == "drop" || kind == "corrupt") {
        if (args.size() < 2 || args.size() > 3 || !ParseArg(args[1], 1, 1000000, &a) ||
            (args.size() == 3 && !ParseArg(args[2], 0, 65535, &b)))
            return "usage: fault " + kind + " N [OFFSET]";
        (kind == "drop" ? f.nDropAt : f.nCorruptAt) = static_cast<int>(a);
        (kind == "drop" ? f.nDropOffset : f.nCorruptOffset) = static_cast<int>(b);
        return "";
    }
    if (kind == "delay") {
        if (args.size() < 2 || args.size() > 3 || !ParseArg(args[1], 0, 600000, &a) ||
            (args.size() == 3 && !ParseArg(args[2], 0, 1000000, &c)))
            return "usage: fault delay MS [COUNT]";
        f.nDelayMs = static_cast<int>(a);
        f.nDelayCount = static_cast<int>(c);
        return "";
    }
    if (kind == "silent") {
        if (args.size() > 2 || (args.size() == 2 && args[1] != "on" && args[1] != "off"))
            return "usage: fault silent [on|off]";
        f.bSilent = args.size() == 1 || args[1] == "on";
        return "";
    }
    if (kind == "image") {
        if (args.size() != 3 || !ParseArg(args[1], 1, kMaxImageSide, &a) || !ParseArg(args[2], 1, kMaxImageSide, &b) ||
            a * b > kMaxImagePixels)
            return "usage: fault image W H (1.." + std::to_string(kMaxImageSide) + " each, at most " +
                   std::to_string(kMaxImagePixels) + " pixels)";
        f.nImageWidth = static_cast<int>(a);
        f.nImageHeight = static_cast<int>(b);
        return "";
    }
    if (kind == "result") {
        if (args.size() < 3 || args.size() > 4 || !ParseArg(args[1], 0, 0xFFFF, &a) ||
            !ParseArg(args[2], 0, 0xFFFF, &b) || (args.size() == 4 && !ParseArg(args[3], 0, 1000000, &c)))
            return "usage: fault result CODE RESULT [COUNT]";
        f.overrides.push_back({static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<int>(c)});
        return "";
    }
    if (kind == "load" || kind == "store") {
        using Kind = SimFaults::SlotFault::Kind;
        SimFaults::SlotFault sf{static_cast<uint16_t>(kind == "load" ? CMD_LOAD_TEMPLATE : CMD_STORE_TEMPLATE), 0,
                                Kind::Result, 0};
        if (args.size() != 3 || !ParseArg(args[1], 1, 0xFFFF, &a))
            return "usage: fault " + kind + " ID RESULT|corrupt|silent|cut";
        sf.nSlot = static_cast<int>(a);
        if (args[2] == "corrupt") sf.kind = Kind::Corrupt;
        else if (args[2] == "silent") sf.kind = Kind::Silent;
        else if (args[2] == "cut") sf.kind = Kind::Cut;
        else if (ParseArg(args[2], 0, 0xFFFF, &b)) sf.wResult = static_cast<uint16_t>(b);
        else return "usage: fault " + kind + " ID RESULT|corrupt|silent|cut";
        f.slotFaults.push_back(sf);
        return "";
    }
    if (kind == "alter") {
        if (args.size() != 2 || !ParseArg(args[1], 1, 0xFFFF, &a)) return "usage: fault alter ID";
        f.altered.push_back(static_cast<int>(a));
        return "";
    }
    return "fault: unknown kind '" + kind + "'";
}
