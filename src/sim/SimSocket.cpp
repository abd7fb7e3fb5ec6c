#include "SimSocket.h"

#include <cstdio>

#include "scsi/VirtualScsi.h"

bool SimSendAll(int fd, const std::string& s)
{
    size_t nDone = 0;
    while (nDone < s.size()) {
        const long n = SimSend(fd, s.data() + nDone, s.size() - nDone);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

CSimSecretFile::~CSimSecretFile()
{
    if (!m_strPath.empty()) std::remove(m_strPath.c_str());
}

bool CSimSecretFile::Write(const std::string& strPath, const std::string& strSecret, bool bReplace,
                           std::string* pstrError)
{
    if (strPath.empty()) {
        *pstrError = "no per-user folder for the TCP secret file (give --secret-file PATH)";
        return false;
    }
    // We hold the port now, so a secret left for it is stale.
    if (bReplace) std::remove(strPath.c_str());
    if (!WriteVirtualDriveSecret(strPath, strSecret, pstrError)) return false;
    m_strPath = strPath;
    return true;
}
