// What "only you" means on Windows, for the host key, backups, saved files
// and the simulator's secret: the user, SYSTEM and Administrators.
#pragma once

#include <windows.h>

// The process token's user, copied into pSid (SECURITY_MAX_SID_SIZE bytes).
bool CurrentUserSid(PSID pSid);

// A protected DACL giving the user, SYSTEM and Administrators full control and
// nothing inherited from above; for a folder (bFolder) what it will hold
// inherits the same. sa is ready for CreateFileW / CreateDirectoryW.
struct CPrivateSecurity {
    BYTE abyUser[SECURITY_MAX_SID_SIZE];
    BYTE abySystem[SECURITY_MAX_SID_SIZE];
    BYTE abyAdmins[SECURITY_MAX_SID_SIZE];
    BYTE abyAcl[1024];
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;

    bool Build(bool bFolder);
};
