#include "protocol/ResultText.h"

#include <cstdio>

#include "protocol/Protocol.h"

std::string ResultText(int nCode)
{
    const unsigned byLow = static_cast<unsigned>(nCode) & 0xFFu;
    const char* psz = nullptr;
    switch (byLow) {
    case RES_SUCCESS: psz = "Succcess"; break;
    case RES_VERIFY_NG: psz = "Verify NG"; break;
    case RES_IDENTIFY_NG: psz = "Identify NG"; break;
    case RES_TEMPLATE_EMPTY: psz = "This Template is Already Empty"; break;
    case RES_TEMPLATE_EXISTS: psz = "Template of this ID Already Exist"; break;
    case RES_ALL_EMPTY: psz = "All Templates are Empty"; break;
    case RES_NO_EMPTY_ID: psz = "Empty Template no Exist"; break;
    case RES_NO_BROKEN_ID: psz = "Broken Template no Exist"; break;
    case RES_INVALID_TEMPLATE_DATA: psz = "Invalid Template Data"; break;
    case RES_DUPLICATED_ID: psz = "Duplicated ID : "; break;
    case RES_BAD_QUALITY: psz = "Bad Quality Image"; break;
    case RES_MERGE_FAILED: psz = "Merge failed"; break;
    case RES_NOT_AUTHORIZED: psz = "Device not authorized."; break;
    case RES_MEMORY_ERROR: psz = "Memory Error "; break;
    case RES_INVALID_TEMPLATE_NO: psz = "Invalid Template No"; break;
    case RES_INVALID_PARAMETER: psz = "Invalid Parameter"; break;
    case RES_INVALID_GEN_COUNT: psz = "Generation Count is invalid"; break;
    case RES_INVALID_BUFFER_ID: psz = "Ram Buffer ID is invalid."; break;
    case RES_INVALID_MODE: psz = "Invalid Operation Mode!"; break;
    case RES_FINGER_NOT_DETECTED: psz = "Finger is not detected."; break;
    case RES_FINGER_ROLLED: psz = "Finger rolled too much"; break;
    case RES_PRESS_OTHER_SIDE: psz = "Press other side of finger"; break;
    case RES_TEMPLATE_INFO_LEAK: psz = "Template Information Leak"; break;
    default: break;
    }
    if (psz) return psz;
    char sz[48];
    std::snprintf(sz, sizeof sz, "Fail, error code=%d", nCode);
    return sz;
}
