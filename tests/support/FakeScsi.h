// A scripted SCSI back end: drives with handlers in place of devices, and a
// record of every request the USB transport makes.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PtyPeer.h"
#include "scsi/Scsi.h"

struct ScsiCall {
    std::string strPath;
    int hDevice = -1;
    uint8_t abCdb[6] = {};
    ScsiDirection direction = ScsiDirection::Read;
    int nLen = 0;
    int nTimeoutSec = 0;
    Bytes written;  // the data phase of a write

    uint8_t Op() const { return abCdb[1]; }
    uint16_t CdbLen() const { return static_cast<uint16_t>(abCdb[4] | (abCdb[5] << 8)); }
};

struct ScsiAnswer {
    bool bOk = true;
    Bytes data;  // what a read delivers; its size is the length reported back
};

class CFakeScsi : public IScsiBackend {
public:
    using Handler = std::function<ScsiAnswer(const ScsiCall&)>;

    CFakeScsi() { SetScsiBackend(this); }
    ~CFakeScsi() override { SetScsiBackend(nullptr); }

    // bOpens false: the drive is listed but cannot be opened.
    void AddDrive(const std::string& strPath, Handler handler, bool bOpens = true);

    std::vector<ScsiCandidate> ListCandidates() override;
    int Open(const std::string& strPath) override;
    bool Request(int hDevice, const uint8_t* pbyCdb, ScsiDirection direction, uint8_t* pbyBuf, int nLen,
                 int nTimeoutSec, int* pnTransferred) override;
    void Close(int hDevice) override;

    int HandleOf(const std::string& strPath) const;

    std::vector<ScsiCall> calls;
    std::vector<std::string> opened;
    std::vector<int> closed;

private:
    struct Drive {
        std::string strPath;
        Handler handler;
        bool bOpens;
    };
    std::vector<Drive> m_drives;
    std::map<int, size_t> m_open;  // handle to drive
};

// A drive that plays the module: each packet written with 0x11 or 0x13 goes to
// the responder, whose answer packets are then read with 0x12 or 0x15 + 0x14,
// each after nNotReady answers of 0xAF. Raw blocks are served from bulkOut and
// collected in bulkIn; firmware chunks in firmware.
class CScriptedModule {
public:
    using Responder = std::function<std::vector<Bytes>(const Bytes& packet)>;

    explicit CScriptedModule(Responder responder) : m_responder(std::move(responder)) {}
    ScsiAnswer operator()(const ScsiCall& call);

    int nNotReady = 0;
    Bytes bulkOut;
    Bytes bulkIn;
    Bytes firmware;
    std::vector<Bytes> packets;

private:
    Responder m_responder;
    std::deque<Bytes> m_pending;
    Bytes m_body;  // the rest of the packet whose header went out
    int m_nNotReadyLeft = 0;
};
