#include "SimVirtualDrive.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "SimUnixSocket.h"
#include "scsi/VirtualScsi.h"
#include "util/FileAccess.h"

bool CSimVirtualDrive::Open(const std::string& strSocket, std::string* pstrError)
{
    UnixListenFault fault;
    m_fdListen = ListenUnixSocket(strSocket, 8, &fault);
    if (m_fdListen < 0) {
        if (fault == UnixListenFault::BadPath) *pstrError = "USB socket path empty or too long: " + strSocket;
        else if (fault == UnixListenFault::NotASocket) *pstrError = strSocket + " exists and is not a socket";
        else *pstrError = "USB socket " + strSocket + ": " + std::strerror(errno);
        return false;
    }
    m_strSocket = strSocket;
    struct stat st;
    if (::lstat(strSocket.c_str(), &st) == 0) {
        m_devSocket = st.st_dev;
        m_inoSocket = st.st_ino;
    }
    return Listening(pstrError);
}

bool CSimVirtualDrive::Advertise(std::string* pstrError)
{
    const std::string strAdvert = VirtualDriveAdvertPath(static_cast<int>(::getpid()));
    if (!WriteAdvert(strAdvert, "usb=" + m_strSocket + "\n")) {
        *pstrError = "cannot write " + strAdvert + ": " + files::LastFileError();
        return false;
    }
    m_strAdvert = strAdvert;
    return true;
}

void CSimVirtualDrive::Unadvertise()
{
    // Only our own socket: a later simulator may have taken the path over.
    struct stat st;
    if (m_inoSocket != 0 && ::lstat(m_strSocket.c_str(), &st) == 0 && st.st_dev == m_devSocket &&
        st.st_ino == m_inoSocket)
        ::unlink(m_strSocket.c_str());
    if (!m_strAdvert.empty()) ::unlink(m_strAdvert.c_str());
}
