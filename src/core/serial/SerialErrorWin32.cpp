/*
 * Turns a Windows error value into the system's message, trimmed to sit inside a longer text.
 */
#include "serial/Serial.h"

std::string SerialErrorText(LONG lError)
{
    if (lError <= 0) return std::string();
    char* pszMessage = nullptr;
    // The system allocates the buffer and stores its address in pszMessage, hence the cast and the
    // LocalFree below.
    const DWORD dwLen = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(lError), 0,
                                       reinterpret_cast<char*>(&pszMessage), 0, nullptr);
    std::string strText;
    if (dwLen && pszMessage) {
        strText.assign(pszMessage, dwLen);
        // System messages usually end in a full stop and a line break.
        while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r' || strText.back() == '.'))
            strText.pop_back();
    }
    if (pszMessage) LocalFree(pszMessage);
    return strText;
}
