#include "win32/WideText.h"

#include <windows.h>

namespace {

std::wstring WidenFrom(UINT nCodePage, const std::string& s)
{
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(nCodePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(nCodePage, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string NarrowTo(UINT nCodePage, const std::wstring& w)
{
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(nCodePage, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(nCodePage, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

}  // namespace

std::wstring Widen(const std::string& s) { return WidenFrom(CP_ACP, s); }
std::string Narrow(const std::wstring& w) { return NarrowTo(CP_ACP, w); }
std::wstring WidenUtf8(const std::string& s) { return WidenFrom(CP_UTF8, s); }
std::string NarrowUtf8(const std::wstring& w) { return NarrowTo(CP_UTF8, w); }
