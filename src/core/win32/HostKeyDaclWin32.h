// The judgement behind the Windows host key check, apart so it can be tried
// on security descriptors built in a test.
#pragma once

#include <windows.h>

#include <string>

// True when pSd's owner is pUser, SYSTEM or Administrators and its DACL grants
// nothing to anyone else. Otherwise false, with who else gets in.
bool HostKeyDaclIsPrivate(PSECURITY_DESCRIPTOR pSd, PSID pUser, std::string& strWho);
