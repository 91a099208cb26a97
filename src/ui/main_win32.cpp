// The updater's entry point on Windows: the main dialog, shown modally. Its
// modal loop is the program's only message loop.
#include <windows.h>

#include "ui/dialog_win32.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    hInst = instance;
    DialogBoxParamA(hInst, MAKEINTRESOURCEA(IDD_MAIN), nullptr, DlgProc, 0);
    // No wait for a worker that is still running: closing the window is the
    // user's way to stop a run, and the process ends here with the worker.
    // Waiting would leave an invisible process holding the port for as long as
    // the VMC stays silent (up to 10000 probes).
    return 0;
}
