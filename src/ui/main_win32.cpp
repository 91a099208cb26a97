// The updater's entry point on Windows: the main dialog, shown modally. Its
// modal loop is the program's only message loop.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "app/options.h"
#include "server/settings.h"
#include "ui/dialog_win32.h"

namespace {
constexpr const char* kBoxCaption = "VMC COM updater";

// A GUI program has no console of its own. Text for the user goes to the
// standard handle when it leads somewhere (a pipe, a file, the console of
// the shell that started it), else to a message box.
void tell(const std::string& text, DWORD stdHandle, UINT boxIcon) {
    HANDLE h = GetStdHandle(stdHandle);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        if (AttachConsole(ATTACH_PARENT_PROCESS)) h = GetStdHandle(stdHandle);
    }
    DWORD written = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size())
        return;
    MessageBoxA(nullptr, text.c_str(), kBoxCaption, MB_OK | boxIcon);
}
}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // A bad server setting stops the program before the window opens.
    Start start = startUpdater(__argc, __argv, settingsFilePath());
    if (start.action == StartAction::done) {
        tell(start.out, STD_OUTPUT_HANDLE, MB_ICONINFORMATION);
        return kExitOk;
    }
    if (start.action == StartAction::fail) {
        tell(start.err, STD_ERROR_HANDLE, MB_ICONERROR);
        return kExitUsage;
    }
    hInst = instance;
    offline = start.offline;
    lineMode = start.line;
    DialogBoxParamA(hInst, MAKEINTRESOURCEA(IDD_MAIN), nullptr, DlgProc, 0);
    // A run has ended here: closing the window during one stopped it and
    // waited for its record.
    return 0;
}
