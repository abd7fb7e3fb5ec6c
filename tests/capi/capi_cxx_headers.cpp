// SPDX-License-Identifier: Apache-2.0
//
// Both sets of public headers in one file, the C one first, built with
// warnings as errors. On Windows the C functions come from quorvane.dll and
// the C++ API from the static library: neither header may mark the other's
// functions.
#include <quorvane/quorvane.h>
#include <quorvane/Module.h>

#include <cstdio>
#include <cstring>

int main()
{
    const bool same = std::strcmp(quorvane_version(), quorvane::version()) == 0;
    std::printf("%s: C %s, C++ %s\n", same ? "ok" : "FAIL", quorvane_version(), quorvane::version());
    return same ? 0 : 1;
}
