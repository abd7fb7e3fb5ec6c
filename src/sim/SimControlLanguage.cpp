// The control language: one line in, one answer out ("ok ..." or "error ...").
#include <cstdio>
#include <sstream>

#include "SimModuleState.h"
#include "protocol/Protocol.h"

namespace {

// Splits at any run of white space and knows no quoting. A blank line gives an empty list, which
// Control must reject before it looks at the first word.
std::vector<std::string> Split(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// 32-bit FNV-1a: each byte is XORed in before the multiplication, and the unsigned product is
// meant to wrap. Empty data gives the starting value, so status shows 0x811c9dc5 when there are no
// firmware bytes.
uint32_t Fnv1a(const std::vector<uint8_t>& data)
{
    uint32_t h = 0x811C9DC5u;
    for (uint8_t b : data) h = (h ^ b) * 0x01000193u;
    return h;
}

}  // namespace

// Builds the single status line. Readers split it at spaces, so no value may contain one or be
// empty; the serial is adjusted below for that reason.
std::string CSimModule::Impl::Status() const
{
    int nEnrolled = 0, nBroken = 0;
    // Slots are numbered from 1 and the number is used directly as the index, so slots and broken
    // need nCapacity + 1 entries. Broken marks count only for slots that hold a template.
    for (int i = 1; i <= opt.nCapacity; ++i) {
        if (!slots[static_cast<size_t>(i)]) continue;
        ++nEnrolled;
        nBroken += broken[static_cast<size_t>(i)];
    }
    std::string strSerial;
    // The serial ends at its first zero byte. Spaces, control characters and bytes from 0x7F up
    // become underscores, so "A 1" is shown as "A_1"; an empty serial is printed as "-".
    for (uint8_t c : abSerial) {
        if (!c) break;
        strSerial += (c > ' ' && c < 0x7F) ? static_cast<char>(c) : '_';
    }
    // Room for "0x", eight digits and the terminator, 11 characters in all.
    char szFnv[16];
    std::snprintf(szFnv, sizeof szFnv, "0x%08x", Fnv1a(firmware));
    std::ostringstream o;
    o << "ok device_id=" << nDeviceId << " capacity=" << opt.nCapacity << " template_size=" << codec.Size()
      << " finger=" << nOn << " auto=" << (bAuto ? "on" : "off") << " auto_finger=" << nAutoFinger
      << " led=" << wLed << " standby=" << (bStandby ? 1 : 0) << " enrolled=" << nEnrolled
      << " broken=" << nBroken << " security=" << nSecurity << " dup_check=" << nDupCheck
      << " baud=" << nBaudParam << " auto_learn=" << nAutoLearn << " calibrations=" << nCalibrations
      << " firmware_loads=" << nFirmwareLoads << " firmware_bytes=" << firmware.size()
      << " firmware_fnv=" << szFnv << " image=" << image.nWidth << "x" << image.nHeight
      << " bad_quality=" << nBadQuality << " silent=" << (faults.bSilent ? 1 : 0)
      << " envelope=" << (envelope.Available() ? 1 : 0) << " host_key=" << (envelope.HasHostKey() ? 1 : 0)
      << " enveloped=" << nEnveloped
      << " serial=" << (strSerial.empty() ? "-" : strSerial) << " packets=" << nPacketsIn
      << " answers=" << nAnswersOut;
    return o.str();
}

// The text serves both the help command and the ctl client's --help, so it must be usable without
// a module. It lists quit, which CSimControlServer answers itself; Control has no branch for it.
const char* CSimModule::ControlHelp()
{
    return "press [FINGER]           put a finger on the sensor (default: the auto finger)\n"
           "lift                     take it away\n"
           "finger N                 the finger that auto mode presses\n"
           "auto on|off              press and lift automatically while the host asks\n"
           "quality bad [N]|good     the next N templates (default 1) fail with bad quality\n"
           "store ID [FINGER]        enrol a press of FINGER straight into slot ID\n"
           "break ID | repair ID     mark a stored template damaged, or sound again\n"
           "fault drop N [OFFSET]    drop one byte of the Nth answer packet from now\n"
           "fault corrupt N [OFFSET] flip one byte of the Nth answer packet from now\n"
           "fault delay MS [COUNT]   answer MS late (COUNT commands; 0 or none: until cleared)\n"
           "fault silent [on|off]    stop answering\n"
           "fault result CODE RESULT [COUNT]  answer command CODE with RESULT\n"
           "fault image W H          captures give W x H images (another sensor)\n"
           "fault oversize ID [BYTES] grow slot ID's template past the host's buffer (default 2049)\n"
           "fault load|store ID WHAT the first load from (store into) slot ID: WHAT is a RESULT\n"
           "                         code to answer, corrupt (one byte of the answer flipped),\n"
           "                         silent (no answer, nor any after it) or cut (the link\n"
           "                         closes and the simulator ends, as if unplugged)\n"
           "fault alter ID           loads from slot ID come back with one byte changed\n"
           "fault clear              no more faults\n"
           "status                   one line of key=value pairs\n"
           "quit                     end the simulator, as Ctrl-C does\n";
}

// Runs one command and returns its answer without a line break, which the server adds. The
// branches test the word count along with the name, so "lift 3" matches none of them and ends as
// an unknown command. A slot number must pass ParseArg's range check before it is used as an
// index.
std::string CSimModule::Control(const std::string& strLine)
{
    Impl& s = *m;
    const auto args = Split(strLine);
    if (args.empty()) return "error empty command";
    const std::string& cmd = args[0];
    const SimTime now = s.clock->Now();
    // Comes before the command is looked at, so status and press work on a finger state brought up
    // to now.
    s.UpdateFinger(now);
    long long a = 0, b = 0;

    if (cmd == "status" && args.size() == 1) return s.Status();
    if (cmd == "help" && args.size() == 1) {
        std::string strHelp = "ok\n";
        strHelp += ControlHelp();
        return strHelp;
    }
    if (cmd == "press" && args.size() <= 2) {
        if (args.size() == 2 && !ParseArg(args[1], 1, 1000000, &a)) return "error usage: press [FINGER]";
        s.Place(args.size() == 2 ? static_cast<int>(a) : s.nAutoFinger, false);
        // Reports the finger the module now holds, not the number that was asked for.
        return "ok finger=" + std::to_string(s.nOn);
    }
    if (cmd == "lift" && args.size() == 1) {
        s.Lift(now);
        return "ok";
    }
    if (cmd == "finger" && args.size() == 2) {
        if (!ParseArg(args[1], 1, 1000000, &a)) return "error usage: finger N";
        s.nAutoFinger = static_cast<int>(a);
        return "ok";
    }
    if (cmd == "auto" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        s.bAuto = args[1] == "on";
        // Both planned times are dropped whichever way the mode is set, so a press or lift
        // scheduled earlier does not carry over into the new setting.
        s.tPlaceAt.reset();
        s.tLiftAt.reset();
        return "ok";
    }
    if (cmd == "quality" && args.size() >= 2 && args.size() <= 3) {
        if (args[1] == "good" && args.size() == 2) {
            s.nBadQuality = 0;
            return "ok";
        }
        if (args[1] == "bad") {
            if (args.size() == 3 && !ParseArg(args[2], 0, 1000000, &a)) return "error usage: quality bad [N]";
            // Without a number one template fails. "quality bad 0" has the same effect as "quality
            // good".
            s.nBadQuality = args.size() == 3 ? static_cast<int>(a) : 1;
            return "ok";
        }
        return "error usage: quality bad [N] | quality good";
    }
    if (cmd == "store" && (args.size() == 2 || args.size() == 3)) {
        if (!ParseArg(args[1], 1, s.opt.nCapacity, &a) ||
            (args.size() == 3 && !ParseArg(args[2], 1, 1000000, &b)))
            return "error usage: store ID [FINGER] (ID 1.." + std::to_string(s.opt.nCapacity) + ")";
        const int nFinger = args.size() == 3 ? static_cast<int>(b) : s.nAutoFinger;
        // The template is extracted into a local first, so a press that gives none leaves the slot
        // as it was. On success an occupied slot is overwritten without asking.
        Template t;
        if (!s.codec.Extract(s.fingers.Press(nFinger, s.rng()), &t)) return "error the press gave no template";
        s.slots[static_cast<size_t>(a)] = std::move(t);
        // Clears the mark left by an earlier template, which the new one would otherwise inherit.
        s.broken[static_cast<size_t>(a)] = 0;
        return "ok";
    }
    if ((cmd == "break" || cmd == "repair") && args.size() == 2) {
        if (!ParseArg(args[1], 1, s.opt.nCapacity, &a)) return "error usage: " + cmd + " ID";
        // Only a stored template can be marked, so an empty slot is refused for repair as well as
        // for break.
        if (!s.slots[static_cast<size_t>(a)]) return "error slot " + args[1] + " is empty";
        s.broken[static_cast<size_t>(a)] = cmd == "break" ? 1 : 0;
        return "ok";
    }
    // Handled ahead of the other faults because it changes a slot, while ApplyFault is given only
    // s.faults. For the same reason "fault clear" does not shrink the template again; storing into
    // the slot replaces it.
    if (cmd == "fault" && args.size() >= 2 && args[1] == "oversize") {
        // A template no host buffer holds: only a fault can make one.
        if (args.size() < 3 || args.size() > 4 || !ParseArg(args[2], 1, s.opt.nCapacity, &a) ||
            (args.size() == 4 && !ParseArg(args[3], TEMPLATE_MAX_SIZE + 1, 0xFFFF, &b)))
            return "error usage: fault oversize ID [BYTES] (BYTES " + std::to_string(TEMPLATE_MAX_SIZE + 1) +
                   "..65535)";
        auto& slot = s.slots[static_cast<size_t>(a)];
        if (!slot) return "error slot " + args[2] + " is empty";
        // Grows the stored template in place: its bytes stay at the front and zeros fill the rest.
        // Without BYTES it becomes one byte larger than TEMPLATE_MAX_SIZE, the smallest size that
        // is too big.
        slot->resize(args.size() == 4 ? static_cast<size_t>(b) : static_cast<size_t>(TEMPLATE_MAX_SIZE + 1), 0);
        return "ok";
    }
    if (cmd == "fault") {
        // Passes on the words after "fault", possibly none. An empty result means success;
        // otherwise it is the reason, to which the "error " prefix is added here.
        const std::string strError = ApplyFault(&s.faults, std::vector<std::string>(args.begin() + 1, args.end()));
        return strError.empty() ? "ok" : "error " + strError;
    }
    return "error unknown command '" + strLine + "' (try help)";
}
