#include "SimVirtualDrive.h"

// No unix sockets and no advert directory here: hosts are told the TCP address.
bool CSimVirtualDrive::Open(const std::string&, std::string* pstrError)
{
    *pstrError = "a USB drive on a unix socket is not available on Windows; use --usb-tcp";
    return false;
}

bool CSimVirtualDrive::Advertise(std::string*) { return true; }

void CSimVirtualDrive::Unadvertise() {}
