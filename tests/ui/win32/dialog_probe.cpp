// vmc-dialog-probe: starts the updater and reads its dialog from outside, for
// the dialog tests. Runs in the same Wine prefix as the updater (it starts it),
// takes one command a line on stdin and answers one line on stdout:
//
//   launch PROGRAM.exe   start the updater           -> ok | error <code>
//   wait-window MS       until the dialog is visible -> window L T R B | timeout
//   state                the dialog's contents       -> {json}
//   controls             its child windows, in order -> [json, ...]
//                        (x, y in the dialog's client area; screen_x, screen_y on the screen;
//                        visible, enabled, checked for a button, pos for a bar, else -1)
//   dialog               the dialog window itself (style, focus, client size) -> {json}
//   port-box TEXT        TEXT's extent in the port box's font, the box's
//                        client width, the drop button's and edge's widths -> {json}
//   label-text TEXT      TEXT's extent in the dialog template's font (MS Shell
//                        Dlg, 8 points), which its labels have -> {json}
//   command N            WM_COMMAND with wParam N, sent and carried out -> done
//   wait-exit MS         until the updater has ended -> exit <code> | timeout
//   quit
//
// Window handles, texts and list entries are read with the messages the
// system marshals between processes (WM_GETTEXT, LB_GETTEXT, CB_GETLBTEXT).
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kCaption[] = "VMC COM updater - Sylvo";
constexpr int kIdButton = 1;
constexpr int kIdLog = 1002;
constexpr int kIdProgress = 1003;
constexpr int kIdVersion = 1004;
constexpr int kIdSize = 1005;
// Polling step while waiting for the window or the process.
constexpr DWORD kPollMs = 50;
// Longer than any text the dialog shows.
constexpr int kTextBytes = 1024;

PROCESS_INFORMATION child = {};

// Texts are read with the wide calls: the system converts a narrow text on
// its way to another process, but not the one coming back.
std::string json(const std::wstring& s) {
    std::string out = "\"";
    for (wchar_t c : s) {
        if (c == L'"' || c == L'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string jsonList(const std::vector<std::wstring>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + json(items[i]);
    return out + "]";
}

HWND findDialog() { return FindWindowA(nullptr, kCaption); }

std::wstring windowText(HWND w) {
    wchar_t buf[kTextBytes] = {};
    GetWindowTextW(w, buf, kTextBytes);
    return buf;
}

std::vector<std::wstring> entries(HWND w, UINT getCount, UINT getLen, UINT getText) {
    std::vector<std::wstring> out;
    LRESULT n = SendMessageW(w, getCount, 0, 0);
    for (LRESULT i = 0; i < n; i++) {
        wchar_t buf[kTextBytes] = {};
        if (SendMessageW(w, getLen, i, 0) >= kTextBytes) continue;
        SendMessageW(w, getText, i, reinterpret_cast<LPARAM>(buf));
        out.push_back(buf);
    }
    return out;
}

std::vector<std::wstring> listEntries(HWND lb) {
    return entries(lb, LB_GETCOUNT, LB_GETTEXTLEN, LB_GETTEXT);
}

std::vector<std::wstring> comboEntries(HWND cb) {
    return entries(cb, CB_GETCOUNT, CB_GETLBTEXTLEN, CB_GETLBTEXT);
}

HWND findCombo(HWND dlg) { return FindWindowExA(dlg, nullptr, "ComboBox", nullptr); }

void cmdState() {
    HWND dlg = findDialog();
    if (!dlg) {
        std::puts("{\"found\":false}");
        return;
    }
    HWND combo = findCombo(dlg);
    HWND button = GetDlgItem(dlg, kIdButton);
    std::string out = "{\"found\":true";
    out += ",\"ports\":" + jsonList(comboEntries(combo));
    out += ",\"selected\":" + std::to_string(SendMessageA(combo, CB_GETCURSEL, 0, 0));
    out += ",\"button\":" + json(windowText(button));
    out += ",\"button_enabled\":" + std::string(IsWindowEnabled(button) ? "true" : "false");
    out += ",\"log\":" + jsonList(listEntries(GetDlgItem(dlg, kIdLog)));
    out += ",\"version\":" + jsonList(listEntries(GetDlgItem(dlg, kIdVersion)));
    out += ",\"size\":" + jsonList(listEntries(GetDlgItem(dlg, kIdSize)));
    out += ",\"progress\":" +
           std::to_string(SendMessageA(GetDlgItem(dlg, kIdProgress), PBM_GETPOS, 0, 0));
    std::puts((out + "}").c_str());
}

void cmdControls() {
    HWND dlg = findDialog();
    std::string out = "[";
    bool first = true;
    for (HWND w = dlg ? GetWindow(dlg, GW_CHILD) : nullptr; w; w = GetWindow(w, GW_HWNDNEXT)) {
        wchar_t cls[256] = {};
        GetClassNameW(w, cls, 256);
        RECT r;
        GetWindowRect(w, &r);
        const RECT onScreen = r;  // where a mouse click reaches the control
        // The tick of a button and the position of a bar; asked of those only.
        const bool isButton = lstrcmpiW(cls, L"Button") == 0;
        const bool isBar = lstrcmpiW(cls, PROGRESS_CLASSW) == 0;
        MapWindowPoints(HWND_DESKTOP, dlg, reinterpret_cast<POINT*>(&r), 2);
        char buf[1024];
        std::snprintf(
            buf, sizeof buf,
            "{\"class\":%s,\"text\":%s,\"id\":%d,\"style\":%lu,\"exstyle\":%lu,"
            "\"x\":%ld,\"y\":%ld,\"w\":%ld,\"h\":%ld,\"screen_x\":%ld,\"screen_y\":%ld,"
            "\"visible\":%s,\"enabled\":%s,\"checked\":%s,\"pos\":%ld}",
            json(cls).c_str(), json(windowText(w)).c_str(),
            static_cast<int>(static_cast<short>(GetDlgCtrlID(w))),
            static_cast<unsigned long>(GetWindowLongA(w, GWL_STYLE)),
            static_cast<unsigned long>(GetWindowLongA(w, GWL_EXSTYLE)), r.left, r.top,
            r.right - r.left, r.bottom - r.top, onScreen.left, onScreen.top,
            IsWindowVisible(w) ? "true" : "false", IsWindowEnabled(w) ? "true" : "false",
            isButton && SendMessageA(w, BM_GETCHECK, 0, 0) == BST_CHECKED ? "true" : "false",
            isBar ? static_cast<long>(SendMessageA(w, PBM_GETPOS, 0, 0)) : -1L);
        out += (first ? "" : ",") + std::string(buf);
        first = false;
    }
    std::puts((out + "]").c_str());
}

void cmdDialog() {
    HWND dlg = findDialog();
    if (!dlg) {
        std::puts("{\"found\":false}");
        return;
    }
    GUITHREADINFO gti = {};
    gti.cbSize = sizeof gti;
    GetGUIThreadInfo(GetWindowThreadProcessId(dlg, nullptr), &gti);
    RECT client = {};
    GetClientRect(dlg, &client);
    int focus = gti.hwndFocus ? static_cast<short>(GetDlgCtrlID(gti.hwndFocus)) : 0;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"found\":true,\"style\":%lu,\"focus\":%s,\"focus_id\":%d,"
                  "\"visible\":%s,\"client_w\":%ld,\"client_h\":%ld}",
                  static_cast<unsigned long>(GetWindowLongA(dlg, GWL_STYLE)),
                  gti.hwndFocus ? "true" : "false", focus, IsWindowVisible(dlg) ? "true" : "false",
                  client.right, client.bottom);
    std::puts(buf);
}

// The template's labels have the template's font, which the dialog manager
// makes from its name and size at the screen's resolution; made here the same
// way, as the font handle means nothing in this process.
constexpr int kTemplatePoints = 8;
constexpr int kPointsPerInch = 72;
void cmdLabelText(const std::string& text) {
    HDC dc = GetDC(nullptr);
    const int height = -MulDiv(kTemplatePoints, GetDeviceCaps(dc, LOGPIXELSY), kPointsPerInch);
    HFONT font = CreateFontA(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, "MS Shell Dlg");
    HGDIOBJ old = SelectObject(dc, font);
    SIZE extent = {};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    std::printf("{\"text_w\":%ld}\n", extent.cx);
}

// The dialog gives the port box the stock GUI font (DEFAULT_GUI_FONT). A
// font handle means nothing in another process (and Wine answers WM_GETFONT
// from another process with none), so the text is measured here with this
// process's own stock GUI font: the same font of the same prefix.
void cmdPortBox(const std::string& text) {
    HWND dlg = findDialog();
    HWND combo = dlg ? findCombo(dlg) : nullptr;
    if (!combo) {
        std::puts("{\"found\":false}");
        return;
    }
    const HGDIOBJ stock = GetStockObject(DEFAULT_GUI_FONT);
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, stock);
    SIZE extent = {};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    RECT client;
    GetClientRect(combo, &client);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"found\":true,\"text_w\":%ld,\"client_w\":%ld,"
                  "\"button_w\":%d,\"edge_w\":%d}",
                  extent.cx, client.right - client.left, GetSystemMetrics(SM_CXVSCROLL),
                  GetSystemMetrics(SM_CXEDGE));
    std::puts(buf);
}

// Without a window manager on the test display nobody draws the caption;
// Wine draws it itself (with the small icon) when told so before the
// program starts.
void drawCaptionsInWine() {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(key, "Decorated", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
        RegCloseKey(key);
    }
}

void cmdLaunch(const std::string& program) {
    drawCaptionsInWine();
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    std::vector<char> cmdline(program.begin(), program.end());
    cmdline.push_back('\0');
    if (!CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &child)) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return;
    }
    std::puts("ok");
}

void cmdWaitWindow(DWORD ms) {
    for (DWORD waited = 0;; waited += kPollMs) {
        HWND dlg = findDialog();
        if (dlg && IsWindowVisible(dlg)) {
            RECT r;
            GetWindowRect(dlg, &r);
            std::printf("window %ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
            return;
        }
        if (waited >= ms) break;
        Sleep(kPollMs);
    }
    std::puts("timeout");
}

// A command as another program (or a stray message) could send it, whatever
// state the button is in.
void cmdCommand(WPARAM wParam) {
    // A dialog answers every command with 0 (its DWLP_MSGRESULT).
    SendMessageA(findDialog(), WM_COMMAND, wParam, 0);
    std::puts("done");
}

void cmdWaitExit(DWORD ms) {
    if (!child.hProcess || WaitForSingleObject(child.hProcess, ms) != WAIT_OBJECT_0) {
        std::puts("timeout");
        return;
    }
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    std::printf("exit %lu\n", static_cast<unsigned long>(code));
}

}  // namespace

int main() {
    char line[kTextBytes];
    while (std::fgets(line, sizeof line, stdin)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        std::string cmd = line, arg;
        size_t space = cmd.find(' ');
        if (space != std::string::npos) {
            arg = cmd.substr(space + 1);
            cmd.resize(space);
        }
        if (cmd == "launch")
            cmdLaunch(arg);
        else if (cmd == "wait-window")
            cmdWaitWindow(std::strtoul(arg.c_str(), nullptr, 10));
        else if (cmd == "state")
            cmdState();
        else if (cmd == "controls")
            cmdControls();
        else if (cmd == "dialog")
            cmdDialog();
        else if (cmd == "port-box")
            cmdPortBox(arg);
        else if (cmd == "label-text")
            cmdLabelText(arg);
        else if (cmd == "command")
            cmdCommand(std::strtoul(arg.c_str(), nullptr, 10));
        else if (cmd == "wait-exit")
            cmdWaitExit(std::strtoul(arg.c_str(), nullptr, 10));
        else if (cmd == "quit")
            break;
        else
            std::printf("error unknown command %s\n", cmd.c_str());
        std::fflush(stdout);
    }
    return 0;
}
