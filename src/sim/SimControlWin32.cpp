#include "SimControl.h"

#include <cstdio>

// Windows has neither the unix control socket nor the advert directory: the
// control channel is TCP on loopback only, and its port is given on both sides.
bool CSimControlServer::Open(const std::string&, const std::string&, std::string* pstrError)
{
    *pstrError = "a control socket is not available on Windows; use --ctl-tcp";
    return false;
}

void CSimControlServer::Unadvertise() {}

int ConnectControlSocket(const std::string& strSocket, std::string* pstrError)
{
    *pstrError = "cannot reach " + strSocket + ": only --tcp PORT works on Windows";
    return -1;
}

int FindControlSocket(int, std::string*)
{
    std::fprintf(stderr, "quorvane-sim ctl: name the simulator's control port with --tcp PORT\n");
    return 2;
}
