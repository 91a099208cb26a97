#include "ui/dialog_win32.h"

#include <commctrl.h>

#include <cstring>
#include <initializer_list>

#include "record/record.h"
#include "serial/ports.h"
#include "status/view.h"
#include "sys/sys.h"
#include "text/text.h"
#include "ui/line_win32.h"
#include "update/worker.h"

HINSTANCE hInst;
HWND hwndpb;
HWND hwndlb;
HWND hwndfw;
HWND hwndsize;
HWND Combo;
HWND hwndbutt;

bool offline = false;
bool lineMode = false;

namespace {

// Refreshes the progress bar from the run's `progress`; short so that the bar follows
// the worker closely (Windows may stretch it to its own minimum interval).
constexpr UINT_PTR kProgressTimerId = 1001;
constexpr UINT kProgressTimerMs = 5;

// Identifiers of the controls made at run time. The button has the OK
// command's identifier, so that Enter presses it; the port list needs none.
constexpr int kIdButton = IDOK;
constexpr int kIdLog = 1002;
constexpr int kIdProgress = 1003;
constexpr int kIdVersion = 1004;
constexpr int kIdSize = 1005;
constexpr int kIdPorts = 0;
constexpr int kIdLine = 1006;

// Commands as the whole wParam of WM_COMMAND: the identifier with the
// notification code 0 (a click, Enter, or the dialog manager's cancel).
constexpr WPARAM kCmdButton = IDOK;
constexpr WPARAM kCmdCancel = IDCANCEL;
constexpr WPARAM kCmdLine = kIdLine;

// The port box is at least as wide as laid out, and wide enough for the
// longest name the list can hold, in the font the box draws with: a box that
// cuts "COM12" to "COM1" names another port.
constexpr int kPortBoxWidth = 60;
// A combo box's height counts its dropped-down list.
constexpr int kPortBoxHeight = 80;
const char kLongestPortName[] = "COM255";
// Inside the box's edges the closed box insets its text and the focus
// rectangle drawn around it: a few pixels on each side.
constexpr int kPortTextMargin = 8;

// A box's label ends this far left of its box.
constexpr int kLabelGap = 4;
// The run's button is at least as wide as laid out, and wide enough for the
// longest of its captions in the chosen language ("Aktualizacja w toku") with
// room for its edges and focus rectangle on both sides; the port box keeps
// its distance to it.
constexpr int kButtonWidth = 105;
constexpr int kButtonTextMargin = 16;
constexpr Text kButtonCaptions[] = {Text::UpdateCaption, Text::RunningCaption, Text::CloseCaption};
// The line's button sits in the row of the port box, between the box and the
// version label's text, which the fixed window leaves room for.
constexpr int kLineButtonWidth = 50;
constexpr int kLineButtonGap = 8;

// The three list boxes share one style: not sorted, one column, a border and
// a vertical scroll bar, heights kept exactly as given.
constexpr DWORD kListStyle =
    WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY;
constexpr DWORD kProgressStyle = WS_CHILD | WS_VISIBLE;
constexpr DWORD kPortsStyle = WS_CHILD | WS_VISIBLE | WS_BORDER | CBS_DROPDOWNLIST;
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kLineButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// One run per start: set on the dialog's thread when the worker is started,
// never cleared. The disabled button alone does not keep a second command 1
// out: any program can send the dialog the OK command.
bool started = false;

// Entries of the port list, as the search filled them.
ComPortEntry coms[kComsEntries];
int portCount = 0;

// The window as the worker sees it. Every call is a SendMessageA (or a call
// that sends one) to a control of the dialog, carried out by the dialog's
// thread before it returns.
class DialogView : public UpdateView {
public:
    void logAdd(const char* text) override {
        SendMessageA(hwndlb, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
    void logDelete(int index) override {
        SendMessageA(hwndlb, LB_DELETESTRING, static_cast<WPARAM>(index), 0);
    }
    void logInsert(int index, const char* text) override {
        SendMessageA(hwndlb, LB_INSERTSTRING, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(text));
    }
    void showVersion(const char* text) override {
        SendMessageA(hwndfw, LB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
    void showSize(const char* text) override {
        SendMessageA(hwndsize, LB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
    void enableButton(const char* caption) override {
        EnableWindow(hwndbutt, TRUE);
        SetWindowTextA(hwndbutt, caption);
    }
};

// Made once and never freed: a worker that is still running while the
// process exits must not meet a destroyed object.
DialogView* dialogView() {
    static DialogView* const v = new DialogView;
    return v;
}

// The one run of the dialog, writing to its window; made once, never freed,
// for the same reason.
Run* theRun() {
    static Run* const r = new Run(dialogView());
    return r;
}

HWND createControl(HWND dlg, DWORD exStyle, const char* cls, const char* text, DWORD style, int x,
                   int y, int w, int h, int id) {
    return CreateWindowExA(exStyle, cls, text, style, x, y, w, h, dlg,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), hInst, nullptr);
}

void addPortEntry(const char* name, const ComPortEntry&, void* ctx) {
    SendMessageA(static_cast<HWND>(ctx), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
}

// Widens the port box, from its left edge, to show kLongestPortName whole
// beside the drop button and within the box's 3D edge.
void fitPortBox(HWND box) {
    HDC dc = GetDC(box);
    if (!dc) return;
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(box, WM_GETFONT, 0, 0));
    HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(SYSTEM_FONT));
    SIZE text = {};
    const BOOL measured =
        GetTextExtentPoint32A(dc, kLongestPortName, sizeof kLongestPortName - 1, &text);
    SelectObject(dc, old);
    ReleaseDC(box, dc);
    if (!measured) return;
    const int width = text.cx + kPortTextMargin + GetSystemMetrics(SM_CXVSCROLL) +
                      2 * GetSystemMetrics(SM_CXEDGE);
    if (width <= kPortBoxWidth) return;
    SetWindowPos(box, nullptr, 0, 0, width, kPortBoxHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Where a child window lies in the dialog's client area.
RECT placeOf(HWND dlg, HWND w) {
    RECT r;
    GetWindowRect(w, &r);
    MapWindowPoints(HWND_DESKTOP, dlg, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// The width of text in a control's font; 0 when it cannot be measured.
int textWidth(HWND w, const char* shown) {
    HDC dc = GetDC(w);
    if (!dc) return 0;
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(w, WM_GETFONT, 0, 0));
    HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(SYSTEM_FONT));
    SIZE extent = {};
    const BOOL measured =
        GetTextExtentPoint32A(dc, shown, static_cast<int>(std::strlen(shown)), &extent);
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return measured ? extent.cx : 0;
}

// Gives a label of the template its text in the chosen language. A box's
// label spans up to the box, and moves left when its text is wider than the
// room before the box: a text is never hidden under its box, whatever its
// language.
void setLabel(HWND dlg, int id, Text label, HWND box = nullptr) {
    HWND w = GetDlgItem(dlg, id);
    const char* shown = text(label);
    SetWindowTextA(w, shown);
    if (box == nullptr) return;
    const int width = textWidth(w, shown);
    const RECT at = placeOf(dlg, w);
    const int right = placeOf(dlg, box).left - kLabelGap;
    int left = at.left;
    if (left + width > right) left = right - width > 0 ? right - width : 0;
    SetWindowPos(w, nullptr, left, at.top, right - left, at.bottom - at.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Widens the run's button to its longest caption in the chosen language, and
// moves the port box right by as much.
void fitButton(HWND dlg, HWND button, HWND ports) {
    int width = kButtonWidth;
    for (Text caption : kButtonCaptions) {
        const int needed = textWidth(button, text(caption)) + kButtonTextMargin;
        if (needed > width) width = needed;
    }
    if (width == kButtonWidth) return;
    const RECT at = placeOf(dlg, button);
    SetWindowPos(button, nullptr, 0, 0, width, at.bottom - at.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const RECT box = placeOf(dlg, ports);
    SetWindowPos(ports, nullptr, box.left + width - kButtonWidth, box.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void setIcons(HWND dlg) {
    // The small icon at the system's small size, so that the caption shows the
    // 16-pixel image drawn for it rather than the big one shrunk.
    HICON smallIcon = static_cast<HICON>(
        LoadImageA(hInst, MAKEINTRESOURCEA(IDI_MAIN), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                   GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    SendMessageA(dlg, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
    HICON big = LoadIconA(hInst, MAKEINTRESOURCEA(IDI_MAIN));
    SendMessageA(dlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
}

BOOL onInitDialog(HWND dlg) {
    // The progress bar's class comes from the common controls.
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);

    setIcons(dlg);

    // Positions in pixels of the client area; the template's static texts
    // (in dialog units) label the boxes.
    hwndpb = createControl(dlg, 0, PROGRESS_CLASSA, nullptr, kProgressStyle, 17, 170, 303, 23,
                           kIdProgress);
    hwndlb = createControl(dlg, 0, "ListBox", nullptr, kListStyle, 17, 54, 303, 83, kIdLog);
    hwndfw = createControl(dlg, 0, "ListBox", nullptr, kListStyle, 105, 147, 40, 16, kIdVersion);
    hwndsize = createControl(dlg, 0, "ListBox", nullptr, kListStyle, 275, 147, 45, 16, kIdSize);
    Combo = createControl(dlg, WS_EX_CLIENTEDGE, "COMBOBOX", nullptr, kPortsStyle, 137, 19,
                          kPortBoxWidth, kPortBoxHeight, kIdPorts);

    setLabel(dlg, IDC_VERSION_LABEL, Text::VersionLabel);
    setLabel(dlg, IDC_FW_LABEL, Text::FwVersionLabel, hwndfw);
    setLabel(dlg, IDC_SIZE_LABEL, Text::FwSizeLabel, hwndsize);

    // Only the dialog's thread touches the port before the button exists.
    portCount = DetectComPorts(coms, addPortEntry, Combo);
    SendMessageA(Combo, CB_SETCURSEL, 0, 0);  // the first port; nothing when the list is empty

    hwndbutt = createControl(dlg, 0, "Button", text(Text::UpdateCaption), kButtonStyle, 17, 18,
                             kButtonWidth, 23, kIdButton);
    // The production line instead of one run: beside the port box, left of
    // the version label's text.
    HWND line = createControl(dlg, 0, "Button", text(Text::LineCaption), kLineButtonStyle, 0, 18,
                              kLineButtonWidth, 23, kIdLine);

    // The progress bar draws no text; the static texts keep the template's font.
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    for (HWND w : {hwndbutt, line, hwndsize, hwndfw, hwndlb, Combo})
        SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    fitButton(dlg, hwndbutt, Combo);
    fitPortBox(Combo);
    RECT box;
    GetWindowRect(Combo, &box);
    MapWindowPoints(HWND_DESKTOP, dlg, reinterpret_cast<POINT*>(&box), 2);
    SetWindowPos(line, nullptr, box.right + kLineButtonGap, 18, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    // The worker reaches the window only through its run's view.
    theRun();
    if (lineMode) {
        enterLine(dlg, coms, portCount);
        SetTimer(dlg, kProgressTimerId, kProgressTimerMs, nullptr);
        return FALSE;  // the line's start has the focus
    }
    return TRUE;  // the dialog manager sets the default focus
}

// Every run leaves its record in the state folder, written before the
// button can close the dialog.
RecordTarget record{"", "vmc-updater"};

// Closing the dialog during a run raises it: the run stops within 2 s, and
// the dialog ends once its record is written.
WakeEvent* stopRun() {
    static WakeEvent* const stop = new WakeEvent;
    return stop;
}
bool closing = false;

void runThread(void* port) {
    RunOptions& options = theRun()->options;
    options.stop = stopRun();
    options.atEnd = writeRunRecord;
    options.atEndContext = &record;
    record.stop = options.stop;
    options.cacheFolder = defaultCacheFolder();
    // The window holds to the releases taken before, with no way around them.
    options.releaseFolder = defaultReleaseFolder();
    options.offline = offline;
    runUpdate(*theRun(), static_cast<const ComPortEntry*>(port));
    endThread();
}

void startRun(HWND dlg) {
    started = true;
    EnableWindow(hwndbutt, FALSE);
    SetWindowTextA(hwndbutt, text(Text::RunningCaption));
    EnableWindow(GetDlgItem(dlg, kIdLine), FALSE);
    SetTimer(dlg, kProgressTimerId, kProgressTimerMs, nullptr);
    // The port is taken from the list now, once: the run opens the device the
    // search found for it. No selection (an empty list) runs with no port.
    const int index = static_cast<int>(SendMessageA(Combo, CB_GETCURSEL, 0, 0));
    ComPortEntry* chosen = index >= 0 && index < portCount ? &coms[index] : nullptr;
    // If no thread can be made the button stays disabled; command 2 still closes.
    startThread(runThread, chosen);
}

void closeDialog(HWND dlg) {
    EndDialog(dlg, 0);
    KillTimer(dlg, kProgressTimerId);
}

}  // namespace

bool workerStarted() { return started; }

INT_PTR CALLBACK DlgProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
    switch (msg) {
        case WM_INITDIALOG:
            return onInitDialog(hwnd);
        case WM_COMMAND:
            if (lineShown()) return lineCommand(hwnd, wParam) ? TRUE : FALSE;
            if (wParam == kCmdLine) {
                // Only before a run: the line takes the ports for itself.
                if (!started) {
                    enterLine(hwnd, coms, portCount);
                    SetTimer(hwnd, kProgressTimerId, kProgressTimerMs, nullptr);
                }
                return TRUE;
            }
            if (wParam == kCmdButton) {
                if (theRun()->finished)
                    closeDialog(hwnd);
                else if (!started)
                    startRun(hwnd);
                // A run is going: the command is taken, and nothing happens.
                return TRUE;
            }
            if (wParam == kCmdCancel) {
                if (!started || theRun()->finished) {
                    closeDialog(hwnd);
                } else if (!closing) {
                    // The dialog keeps serving the worker's messages until
                    // the run, stopped, has written its record; the timer
                    // then ends it.
                    closing = true;
                    stopRun()->raise();
                }
                return TRUE;
            }
            return FALSE;
        case WM_TIMER:
            if (lineShown()) {
                lineTick(hwnd);
                return TRUE;
            }
            SendMessageA(hwndpb, PBM_SETPOS, static_cast<WPARAM>(theRun()->progress.load()), 0);
            if (closing && theRun()->finished) closeDialog(hwnd);
            return TRUE;
        case WM_DESTROY:
            KillTimer(hwnd, kProgressTimerId);
            EndDialog(hwnd, 0);
            return FALSE;
        default:
            return FALSE;
    }
}
