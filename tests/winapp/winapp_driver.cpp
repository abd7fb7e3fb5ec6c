// Drives a running quorvane.exe from outside, the way an operator would but
// by window messages to control ids: one Wine process runs a whole script.
//
// usage: winapp_driver STEP...
//   find                  wait for the dialog titled "Quorvane"
//   dump                  list every control: id class visible enabled "caption"
//   click:ID              click a button (refused when hidden or disabled)
//   select:ID:TEXT        pick the entry TEXT of a drop-down list
//   set:ID:TEXT           type TEXT into an edit
//   wait:ID:TEXT          wait until the control's text contains TEXT
//   enabled:ID:0|1        wait until the control is disabled / enabled
//   checked:ID:0|1        the check box or radio button is clear / checked
//   box:TEXT              wait for a message box containing TEXT, then press OK
//   nobox                 fail if a message box is open
//   pixels:ID:black|image the control on screen is all black / shows a grey image
//   count:N               exactly N dialogs titled "Quorvane" are open
//   shot:FILE             save the dialog as a PNG
//   close                 close the dialog and wait until it is gone
//   sleep:MS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Two minutes, used both as the default limit of WaitFor and as the timeout of messages sent to
// the other process.
const DWORD WAIT_MS = 120000;
// Set by the "find" step and used by the later ones, so a script has to begin with "find" before
// it touches a control.
HWND g_hDlg = nullptr;

std::string Utf8(const std::wstring& w)
{
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring Wide(const std::string& s)
{
    // Both conversions return early for empty text, because the system call treats a length of
    // zero as an error.
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// Text of another process's window. Edits, lists and pickers keep their text
// to themselves, so they are asked (WM_GETTEXT, marshalled across); captions
// of windows, buttons and labels are read without a message, which cannot
// hang on a busy window.
std::wstring Text(HWND h)
{
    wchar_t szClass[32] = {};
    GetClassNameW(h, szClass, 31);
    // A window without WS_CHILD is a top-level one, whose caption can be read directly. The class
    // names are compared without regard to case.
    if (!(GetWindowLongW(h, GWL_STYLE) & WS_CHILD) || !lstrcmpiW(szClass, L"Button") ||
        !lstrcmpiW(szClass, L"Static")) {
        std::wstring w(4096, L'\0');
        w.resize(static_cast<size_t>(GetWindowTextW(h, &w[0], 4096)));
        return w;
    }
    DWORD_PTR nLen = 0;
    // The timeout keeps a hung dialog from blocking the script for good; the text then counts as
    // empty.
    if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, WAIT_MS, &nLen)) return std::wstring();
    // WM_GETTEXT takes a buffer size that includes the terminator but returns a length without it.
    // The final resize therefore drops the terminator, and leaves an empty string if the second
    // message times out.
    std::wstring w(nLen + 1, L'\0');
    DWORD_PTR nGot = 0;
    SendMessageTimeoutW(h, WM_GETTEXT, nLen + 1, reinterpret_cast<LPARAM>(&w[0]), SMTO_NORMAL, WAIT_MS, &nGot);
    w.resize(nGot);
    return w;
}

std::string OneLine(const std::wstring& w)
{
    std::string s = Utf8(w);
    std::string out;
    // Keeps each text on one output line: "a", CR, LF, "b" becomes "a | b", and a tab is written
    // as a backslash and a t.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') continue;
        if (s[i] == '\n') out += " | ";
        else if (s[i] == '\t') out += "\\t";
        else out += s[i];
    }
    return out;
}

std::wstring ClassOf(HWND h)
{
    wchar_t sz[128] = {};
    GetClassNameW(h, sz, 127);
    return sz;
}

bool IsQuorvaneDialog(HWND h)
{
    // Looks for control 1099 first, which rules out most windows before the class and title are
    // read. "#32770" is the system's class for dialogs.
    return GetDlgItem(h, 1099) != nullptr && ClassOf(h) == L"#32770" && Text(h) == L"Quorvane";
}

// Collects the handles before any is examined, so callers can wait or send messages outside the
// enumeration. A window may have closed by the time its handle is used.
std::vector<HWND> TopLevel()
{
    std::vector<HWND> a;
    EnumWindows([](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&a));
    return a;
}

// A message box: a visible dialog without the main dialog's controls.
HWND FindMessageBox(std::wstring* pText)
{
    for (HWND h : TopLevel()) {
        if (!IsWindowVisible(h) || ClassOf(h) != L"#32770" || GetDlgItem(h, 1099)) continue;
        // 0xFFFF is the id of a message box's text label. A dialog without such a label is passed
        // over.
        HWND hText = GetDlgItem(h, 0xFFFF);
        if (!hText) continue;
        if (pText) *pText = Text(hText);
        return h;
    }
    return nullptr;
}

// Returns false so that a step can fail with a single return statement. It also prints an open
// message box and the text of control 1129, which often tell why the step failed.
bool Fail(const std::string& strStep, const std::string& strWhy)
{
    std::printf("FAIL %s: %s\n", strStep.c_str(), strWhy.c_str());
    std::wstring strBox;
    if (FindMessageBox(&strBox)) std::printf("  open message box: %s\n", OneLine(strBox).c_str());
    if (g_hDlg && IsWindow(g_hDlg))
        std::printf("  result box: %s\n", OneLine(Text(GetDlgItem(g_hDlg, 1129))).c_str());
    std::fflush(stdout);
    return false;
}

HWND Control(int nId) { return g_hDlg ? GetDlgItem(g_hDlg, nId) : nullptr; }

// Screen pixels of a window, top-down 32-bit rows.
bool Grab(HWND h, int* pnW, int* pnH, std::vector<uint32_t>* pPixels)
{
    RECT rc;
    if (!GetWindowRect(h, &rc)) return false;
    const int w = rc.right - rc.left, hgt = rc.bottom - rc.top;
    if (w <= 0 || hgt <= 0) return false;
    // Copies from the screen, not from the window itself, so anything lying over the window is in
    // the picture too.
    HDC hScreen = GetDC(nullptr);
    HDC hMem = CreateCompatibleDC(hScreen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    // A negative height makes the first row in memory the top one, the order SavePng writes.
    bi.bmiHeader.biHeight = -hgt;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* pBits = nullptr;
    HBITMAP hBmp = CreateDIBSection(hScreen, &bi, DIB_RGB_COLORS, &pBits, nullptr, 0);
    HGDIOBJ hOld = SelectObject(hMem, hBmp);
    BitBlt(hMem, 0, 0, w, hgt, hScreen, rc.left, rc.top, SRCCOPY);
    // GDI may hold drawing calls back; they must be finished before the bitmap's memory is read
    // directly.
    GdiFlush();
    // Rows of 32-bit pixels need no padding, so the picture is exactly w * hgt values.
    pPixels->assign(static_cast<const uint32_t*>(pBits), static_cast<const uint32_t*>(pBits) + w * hgt);
    // A bitmap cannot be deleted while it is selected into a device context.
    SelectObject(hMem, hOld);
    DeleteObject(hBmp);
    DeleteDC(hMem);
    ReleaseDC(nullptr, hScreen);
    *pnW = w;
    *pnH = hgt;
    return true;
}

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t c = 0)
{
    // Inverted on entry and again on return, so the result for one piece can be passed as c to
    // continue with the next.
    c = ~c;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The bracket 0 - (c & 1) is all ones when the low bit is set and zero otherwise, which
        // applies the polynomial without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores numbers with the high byte first: 0x0102 is written as 00 00 01 02.
void Be32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Appends one PNG chunk. The length counts the data alone, while the checksum covers the four type
// letters and the data, so both are put into one buffer first.
void Chunk(std::vector<uint8_t>& out, const char* pszType, const std::vector<uint8_t>& data)
{
    Be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(pszType, pszType + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Be32(out, Crc32(body.data(), body.size()));
}

// RGB PNG with stored (uncompressed) deflate blocks: no library needed.
bool SavePng(const char* pszFile, int w, int h, const std::vector<uint32_t>& px)
{
    std::vector<uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        // Each PNG row begins with its filter type; 0 means the bytes are stored as they are.
        raw.push_back(0);
        for (int x = 0; x < w; ++x) {
            // Pixels hold red in bits 16 to 23, then green, then blue. The index is widened before
            // multiplying so that a large picture cannot overflow int.
            const uint32_t c = px[static_cast<size_t>(y) * w + x];
            raw.push_back(static_cast<uint8_t>(c >> 16));
            raw.push_back(static_cast<uint8_t>(c >> 8));
            raw.push_back(static_cast<uint8_t>(c));
        }
    }
    // The zlib header; its two bytes read as one number must be divisible by 31, and 0x7801 is 31
    // * 991.
    std::vector<uint8_t> z = {0x78, 0x01};
    uint32_t a = 1, b = 0;
    // The Adler-32 checksum is taken over the uncompressed bytes and goes after the last block,
    // high byte first.
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes. 70000 bytes make one block of 65535 and one of
    // 4465. The i == 0 test still writes one empty block when there is no data, as the stream
    // needs a final block.
    for (size_t i = 0; i < raw.size() || i == 0; i += 65535) {
        const size_t n = raw.size() - i < 65535 ? raw.size() - i : 65535;
        // 1 marks the last block. The length follows with the low byte first, then its complement:
        // 4465 is 0x1171, written as 71 11 8E EE.
        z.push_back(i + n >= raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(i), raw.begin() + static_cast<long>(i + n));
    }
    Be32(z, (b << 16) | a);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    Be32(ihdr, static_cast<uint32_t>(w));
    Be32(ihdr, static_cast<uint32_t>(h));
    // 8 bits per channel, colour type 2 (RGB), then the standard compression and filter methods
    // and no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Chunk(out, "IHDR", ihdr);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", {});
    FILE* f = std::fopen(pszFile, "wb");
    if (!f) return false;
    const bool bOk = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // an error while flushing also counts as a failure.
    return std::fclose(f) == 0 && bOk;
}

// Tries the predicate before looking at the clock, so a condition that already holds passes
// without a pause. The limit is checked between tries, so a slow predicate can overrun it.
template <class Pred>
bool WaitFor(Pred pred, DWORD dwMs = WAIT_MS)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        if (pred()) return true;
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x100 gives 0x200.
        if (GetTickCount() - dwStart > dwMs) return false;
        Sleep(50);
    }
}

// Runs one script step and returns false at the first thing that goes wrong. The step is split
// into an operation, usually a control id, and a text; the branches below then either act once or
// poll with WaitFor.
bool Step(const std::string& strStep)
{
    std::vector<std::string> a;
    size_t p = 0;
    // At most three fields: the last one may contain colons.
    while (a.size() < 2) {
        const size_t q = strStep.find(':', p);
        if (q == std::string::npos) break;
        a.push_back(strStep.substr(p, q - p));
        p = q + 1;
    }
    // The rest is added even when empty, so a[0] exists for every step. "set:12:a:b" gives "set",
    // "12" and "a:b".
    a.push_back(strStep.substr(p));
    const std::string& op = a[0];
    const int nId = a.size() > 1 ? std::atoi(a[1].c_str()) : 0;

    if (op == "find") {
        const bool bFound = WaitFor([] {
            for (HWND h : TopLevel())
                if (IsWindowVisible(h) && IsQuorvaneDialog(h)) {
                    g_hDlg = h;
                    return true;
                }
            return false;
        });
        if (!bFound) return Fail(strStep, "no window titled \"Quorvane\"");
        std::printf("window \"Quorvane\"\n");
    } else if (op == "count") {
        int n = 0;
        for (HWND h : TopLevel())
            if (IsQuorvaneDialog(h)) ++n;
        // For this step the number after the colon is the expected count, not a control id. Hidden
        // dialogs are counted too, unlike in "find".
        if (n != nId) return Fail(strStep, std::to_string(n) + " dialogs");
    } else if (op == "dump") {
        std::vector<HWND> aChildren;
        // Visits descendants at every depth, so the loop below keeps only those whose parent is
        // the dialog.
        EnumChildWindows(g_hDlg, [](HWND h, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
            return TRUE;
        }, reinterpret_cast<LPARAM>(&aChildren));
        for (HWND h : aChildren) {
            if (GetParent(h) != g_hDlg) continue;  // a drop-down's own edit or list
            const int id = GetDlgCtrlID(h);
            std::printf("%d %s %d %d \"%s\"\n", id == 0xFFFF ? -1 : id, Utf8(ClassOf(h)).c_str(),
                        IsWindowVisible(h) ? 1 : 0, IsWindowEnabled(h) ? 1 : 0, OneLine(Text(h)).c_str());
        }
    } else if (op == "click") {
        HWND h = Control(nId);
        if (!h) return Fail(strStep, "no such control");
        if (!IsWindowVisible(h) || !IsWindowEnabled(h)) return Fail(strStep, "hidden or disabled");
        // Posted because the click may open a message box; a sent click would not return until
        // that box was closed, and the script could not go on to press OK.
        PostMessageW(h, BM_CLICK, 0, 0);
    } else if (op == "select" || op == "set") {
        HWND h = Control(nId);
        if (!h || a.size() < 3) return Fail(strStep, "no such control");
        const std::wstring w = Wide(a[2]);
        DWORD_PTR r = 0;
        if (op == "set") {
            // The system carries the text of WM_SETTEXT into the other process, so a pointer from
            // this one may be passed.
            SendMessageTimeoutW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()), SMTO_NORMAL, WAIT_MS, &r);
        } else {
            // Searches the whole list, without regard to case, for the first entry that begins
            // with the text, so TEXT may be just the start of an entry.
            SendMessageTimeoutW(h, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(w.c_str()),
                                SMTO_NORMAL, WAIT_MS, &r);
            if (static_cast<LRESULT>(r) == CB_ERR) return Fail(strStep, "no such entry");
            // Selecting by message does not notify the parent as a user's choice would, so the
            // notification is posted by hand.
            PostMessageW(g_hDlg, WM_COMMAND, MAKEWPARAM(nId, CBN_SELCHANGE), reinterpret_cast<LPARAM>(h));
        }
    } else if (op == "wait") {
        HWND h = Control(nId);
        const std::wstring w = Wide(a.size() > 2 ? a[2] : "");
        std::wstring strBox;
        bool bBox = false;
        const bool bOk = WaitFor([&] {
            // Looked for before the text on every try: an unexpected message box fails the step at
            // once instead of using up the two minutes.
            if (FindMessageBox(&strBox)) {
                bBox = true;
                return true;
            }
            return Text(h).find(w) != std::wstring::npos;
        });
        if (bBox) return Fail(strStep, "a message box came instead: " + OneLine(strBox));
        if (!bOk) return Fail(strStep, "text is \"" + OneLine(Text(h)) + "\"");
        std::printf("%d: %s\n", nId, OneLine(Text(h)).c_str());
    } else if (op == "enabled") {
        HWND h = Control(nId);
        const bool bWant = a.size() > 2 && a[2] == "1";
        if (!WaitFor([&] { return (IsWindowEnabled(h) != FALSE) == bWant; }))
            return Fail(strStep, "still " + std::string(bWant ? "disabled" : "enabled"));
    } else if (op == "checked") {
        HWND h = Control(nId);
        if (!h) return Fail(strStep, "no such control");
        DWORD_PTR r = 0;
        SendMessageTimeoutW(h, BM_GETCHECK, 0, 0, SMTO_NORMAL, WAIT_MS, &r);
        // Read once, without waiting. A third, undetermined state counts as not checked.
        if ((r == BST_CHECKED) != (a.size() > 2 && a[2] == "1"))
            return Fail(strStep, r == BST_CHECKED ? "checked" : "not checked");
    } else if (op == "box") {
        // Cuts off "box:" from the whole step, because the split would have ended the text at its
        // next colon.
        const std::wstring w = Wide(a.size() > 1 ? strStep.substr(4) : "");
        std::wstring strBox;
        HWND hBox = nullptr;
        // The first box found ends the wait, whatever it says. Its text is compared afterwards,
        // and a box with the wrong text is left open.
        if (!WaitFor([&] { return (hBox = FindMessageBox(&strBox)) != nullptr; }))
            return Fail(strStep, "no message box");
        std::printf("message box \"%s\": %s\n", OneLine(Text(hBox)).c_str(), OneLine(strBox).c_str());
        if (strBox.find(w) == std::wstring::npos) return Fail(strStep, "unexpected text");
        PostMessageW(hBox, WM_COMMAND, IDOK, 0);
        // Waits until the box is gone, so that the next step does not find the same one again.
        if (!WaitFor([&] { return !IsWindow(hBox); }, 20000)) return Fail(strStep, "the box stays open");
    } else if (op == "nobox") {
        std::wstring strBox;
        if (FindMessageBox(&strBox)) return Fail(strStep, "open: " + OneLine(strBox));
    } else if (op == "pixels") {
        HWND h = Control(nId);
        const bool bBlack = a.size() > 2 && a[2] == "black";
        int w = 0, hgt = 0;
        size_t nLevels = 0;
        unsigned nMax = 0, nGreyish = 0;
        size_t nPixels = 0;
        bool bGrabbed = false;
        // Until the view has reached the screen: a dialog just shown may not
        // have painted it yet.
        const bool bOk = WaitFor([&] {
            std::vector<uint32_t> px;
            if (!(bGrabbed = Grab(h, &w, &hgt, &px))) return false;
            std::set<uint32_t> levels;
            nMax = nGreyish = 0;
            for (uint32_t c : px) {
                const unsigned r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
                nMax = r > nMax ? r : nMax;
                if (r == g && g == b) ++nGreyish;
                // The top byte is not part of the colour and would split equal colours into
                // different ones.
                levels.insert(c & 0xFFFFFF);
            }
            nLevels = levels.size();
            nPixels = px.size();
            // Black allows a brightness of up to 16 in any channel. An image needs at least 32
            // different colours and nine tenths of its pixels grey: 900 of 1000.
            return bBlack ? nMax <= 16 : nLevels >= 32 && nGreyish >= nPixels * 9 / 10;
        }, 20000);
        if (!bGrabbed) return Fail(strStep, "cannot read the screen");
        std::printf("%d: %dx%d, %zu colours, brightest %u, grey %u of %zu\n", nId, w, hgt, nLevels, nMax, nGreyish,
                    nPixels);
        if (!bOk) return Fail(strStep, bBlack ? "not black" : "no grey image");
    } else if (op == "shot") {
        int w = 0, hgt = 0;
        std::vector<uint32_t> px;
        // Gives the dialog time to finish painting before the screen is copied.
        Sleep(300);
        // Cuts off "shot:" from the whole step, so a path with a drive letter keeps its colon.
        if (!Grab(g_hDlg, &w, &hgt, &px) || !SavePng(strStep.substr(5).c_str(), w, hgt, px))
            return Fail(strStep, "cannot save");
        std::printf("saved %s (%dx%d)\n", strStep.substr(5).c_str(), w, hgt);
    } else if (op == "close") {
        PostMessageW(g_hDlg, WM_CLOSE, 0, 0);
        // Waits for the window to be destroyed, which does not mean that its process has ended.
        if (!WaitFor([] { return !IsWindow(g_hDlg); })) return Fail(strStep, "still open");
    } else if (op == "sleep") {
        Sleep(static_cast<DWORD>(nId));
    } else {
        return Fail(strStep, "unknown step");
    }
    // Flushed after each step so that the output shows how far the script has come while it runs.
    std::fflush(stdout);
    return true;
}

}  // namespace

// Wide arguments: the steps carry Chinese captions.
int wmain(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string strStep = Utf8(argv[i]);
        std::printf("> %s\n", strStep.c_str());
        std::fflush(stdout);
        // Later steps build on earlier ones, so the first failure ends the script with exit code
        // 1.
        if (!Step(strStep)) return 1;
    }
    return 0;
}
