// The tools' 8-bit text is in the ANSI code page (the command line's, the
// dialog's); the wide Windows API takes UTF-16, so names outside the code
// page still open.
#pragma once

#include <string>

std::wstring Widen(const std::string& s);
std::string Narrow(const std::wstring& w);

// The dialog's own texts (captions, the flows' messages, remembered values)
// are UTF-8 whatever the code page.
std::wstring WidenUtf8(const std::string& s);
std::string NarrowUtf8(const std::wstring& w);
