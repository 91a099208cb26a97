// The main dialog: the system's only window. It lists the COM ports that open,
// starts the update worker from its one button and shows what the worker reports.
#pragma once

#include <windows.h>

// Resources of the dialog (resources/vmc-updater.rc).
constexpr int IDD_MAIN = 101;
constexpr int IDI_MAIN = 201;
// The template's labels (resources/vmc-updater.rc): the version, and those of
// the firmware's version and size boxes.
constexpr int IDC_VERSION_LABEL = 1007;
constexpr int IDC_FW_LABEL = 1008;
constexpr int IDC_SIZE_LABEL = 1009;

// Set by WinMain; used to load the template and the icon and to create the controls.
extern HINSTANCE hInst;
// Set at the start: the run takes its firmware from the firmware cache.
extern bool offline;
// Set at the start (--line): the dialog opens as the production line.
extern bool lineMode;

// The controls made while the dialog starts; set once, never changed.
extern HWND hwndpb;    // progress bar
extern HWND hwndlb;    // status log
extern HWND hwndfw;    // firmware version box
extern HWND hwndsize;  // firmware size box
extern HWND Combo;     // port list
extern HWND hwndbutt;  // the run's button: "Aktualizuj", then "Zamknij"

INT_PTR CALLBACK DlgProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// True once a worker has been started; the dialog never starts a second one.
bool workerStarted();
