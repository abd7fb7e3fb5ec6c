// The serial front end: the module on a pseudo-terminal, whose slave side the
// host opens like any serial port.
#pragma once

#include <deque>
#include <string>

#include "SimFramer.h"
#include "SimLoop.h"
#include "SimModule.h"

class CSimPty {
public:
    // bPace: answers leave no faster than the line's baud rate allows.
    CSimPty(CSimModule& module, CSimLoop& loop, bool bPace);
    // Bytes sent at another rate than the module's line rate are noise to it.
    void SetStrictBaud(bool bStrict) { m_bStrictBaud = bStrict; }
    ~CSimPty();
    CSimPty(const CSimPty&) = delete;
    CSimPty& operator=(const CSimPty&) = delete;

    bool Open(std::string* pstrError);
    const std::string& Path() const { return m_strPath; }

private:
    struct Out {
        std::vector<uint8_t> bytes;
        size_t nDone = 0;
        SimTime tNotBefore;
        uint32_t dwBaud = 0;  // 0: unpaced
        bool bStarted = false;
        SimTime tStart;
    };

    void OnMaster(short nRevents);
    void OnNotify();
    void ReadMaster();
    void Answer(const std::vector<uint8_t>& pkt);
    void DropOutput();
    // Reads what the host sent, then writes what is due.
    void Pump();
    std::optional<SimTime> NextWake() const;
    uint32_t TermiosBaud() const;
    void ReleaseExclusive();
    void HostGone();

    CSimModule& m_module;
    CSimLoop& m_loop;
    bool m_bPace;
    bool m_bStrictBaud = false;
    int m_fdMaster = -1;
    int m_fdSlave = -1;   // held open so the line survives the host's reconnects
    int m_fdNotify = -1;  // opens and closes of the slave
    int m_nOpeners = 0;
    std::string m_strPath;
    CSimFramer m_framer;
    std::deque<Out> m_out;
    SimTime m_tLineFree{};
    SimTime m_tResume{};  // no writing before this
    std::optional<SimTime> m_tRelease;  // when to lift a new opener's exclusive mode
    bool m_bBlocked = false;  // the pty buffer is full; wait for POLLOUT
};
