#include "ui/line_win32.h"

#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "record/record.h"
#include "status/statuslog.h"
#include "status/view.h"
#include "sys/sys.h"
#include "sys/wake.h"
#include "text/text.h"
#include "ui/dialog_win32.h"
#include "update/station.h"
#include "update/worker.h"

namespace {

// Identifiers of the line's controls; a tile's come from kIdTiles on, kIdsPerTile each.
constexpr int kIdStart = 1100;
constexpr int kIdStop = 1101;
constexpr int kIdTitle = 1102;
constexpr int kIdTiles = 1200;
constexpr int kIdsPerTile = 5;  // frame, tick, status, bar, counts

// Layout in pixels of the client area: the buttons' row, then the tiles, two
// to a row (one when there is one port), each wide enough for its status
// line and its counts in the GUI font.
constexpr int kMargin = 10;
constexpr int kButtonW = 120;
constexpr int kButtonH = 25;
constexpr int kTilesTop = 2 * kMargin + kButtonH;
// The title beside the buttons: "Linia produkcyjna" in the GUI font and room
// to spare. The window is never narrower than the buttons' row.
constexpr int kTitleX = 3 * kMargin + 2 * kButtonW;
constexpr int kTitleW = 120;
constexpr int kRowW = kTitleX + kTitleW + kMargin;
constexpr int kTileW = 300;
constexpr int kTileH = 88;
constexpr int kColumns = 2;
constexpr int kTileInset = 10;
constexpr int kTickW = 120, kTickH = 18, kTickTop = 12;
constexpr int kStatusTop = 34, kStatusH = 16;
constexpr int kBarTop = 52, kBarH = 12;
constexpr int kCountsTop = 68, kCountsH = 14;
// The bar of a VMC updated: every block written.
constexpr int kFullBar = 100;

// The station's run ended: which count it adds to. A stop is no fault.
enum class Count { Updated, Failed, Skipped, None };
Count countOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated:
            return Count::Updated;
        case Outcome::AlreadyUpdated:
            return Count::Skipped;
        case Outcome::Interrupted:
        case Outcome::HungUp:
            return Count::None;
        default:
            return Count::Failed;
    }
}

struct Tile;

// A tile as the runs and the waits of its station see it: every line, new or
// replacing the newest, becomes its status line. Calls come from the
// station's thread and are sent to the dialog's, which carries them out.
class TileView : public UpdateView {
public:
    explicit TileView(HWND status) : status(status) {}
    void logAdd(const char* text) override { SetWindowTextA(status, text); }
    void logDelete(int) override {}
    void logInsert(int, const char* text) override { SetWindowTextA(status, text); }
    void showVersion(const char*) override {}
    void showSize(const char*) override {}
    void enableButton(const char*) override {}

private:
    HWND status;
};

struct Tile {
    ComPortEntry port;
    HWND tick = nullptr, status = nullptr, bar = nullptr, counts = nullptr;
    std::unique_ptr<TileView> view;
    std::unique_ptr<StatusLog> log;
    // The run going on the port, for its bar: set and cleared by the station's
    // thread, read by the dialog's timer.
    std::mutex turn;
    Run* run = nullptr;
    int shown = 0;  // the bar's position when no run goes
    unsigned updated = 0, failed = 0, skipped = 0;
};

// Made once, never freed: a station still ending while the process exits
// must not meet a destroyed object.
std::vector<Tile*>& tiles() {
    static std::vector<Tile*>* const t = new std::vector<Tile*>;
    return *t;
}
WakeEvent* lineStop() {
    static WakeEvent* const stop = new WakeEvent;
    return stop;
}
std::mutex recordTurn;
RecordTarget lineRecord{"", "vmc-updater"};

bool shown = false;
bool running = false;
bool stopping = false;
// Stations whose thread has not ended yet.
std::atomic<int> going{0};

HWND control(HWND dlg, const char* cls, const char* text, DWORD style, int x, int y, int w, int h,
             int id) {
    HWND c = CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, dlg,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), hInst, nullptr);
    SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return c;
}

void showCounts(Tile& t) {
    const std::string counts =
        fillText(Text::LineCounts,
                 {std::to_string(t.updated), std::to_string(t.failed), std::to_string(t.skipped)});
    SetWindowTextA(t.counts, counts.c_str());
}

void ended(Tile& t, Outcome outcome) {
    {
        const std::lock_guard<std::mutex> g(t.turn);
        // The run's last percentage comes before its last block: an updated
        // VMC has the whole of its flash written.
        t.shown = outcome == Outcome::Updated ? kFullBar
                  : t.run != nullptr          ? t.run->progress.load()
                                              : 0;
        t.run = nullptr;
        switch (countOf(outcome)) {
            case Count::Updated:
                t.updated++;
                break;
            case Count::Failed:
                t.failed++;
                break;
            case Count::Skipped:
                t.skipped++;
                break;
            case Count::None:
                break;
        }
    }
    showCounts(t);
}

void stationThread(void* arg) {
    Tile& t = *static_cast<Tile*>(arg);
    station::Hooks hooks;
    hooks.newRun = [&t] {
        std::unique_ptr<Run> run(new Run(t.view.get()));
        RunOptions& o = run->options;
        o.stop = lineStop();
        o.atEnd = writeRunRecord;
        o.atEndContext = &lineRecord;
        o.cacheFolder = defaultCacheFolder();
        o.offline = offline;
        const std::lock_guard<std::mutex> g(t.turn);
        t.run = run.get();
        t.shown = 0;
        return run;
    };
    hooks.ended = [&t](const Run&, Outcome outcome) { ended(t, outcome); };
    station::runStation(t.port, lineStop(), *t.log, hooks);
    going--;
    endThread();
}

void start(HWND dlg) {
    lineRecord.stop = lineStop();
    lineRecord.turn = &recordTurn;
    running = true;
    for (Tile* t : tiles()) {
        EnableWindow(t->tick, FALSE);
        if (SendMessageA(t->tick, BM_GETCHECK, 0, 0) != BST_CHECKED) {
            SetWindowTextA(t->status, text(Text::LineUnticked));
            continue;
        }
        going++;
        if (!startThread(stationThread, t)) going--;
    }
    EnableWindow(GetDlgItem(dlg, kIdStart), FALSE);
    SetFocus(GetDlgItem(dlg, kIdStop));
}

void stop(HWND dlg) {
    if (stopping) return;
    stopping = true;
    lineStop()->raise();
    HWND button = GetDlgItem(dlg, kIdStop);
    SetWindowTextA(button, text(Text::LineStopping));
    EnableWindow(button, FALSE);
    EnableWindow(GetDlgItem(dlg, kIdStart), FALSE);
    // The timer ends the dialog once every station has ended.
    lineTick(dlg);
}

// Grows the dialog's client area to w by h about its centre.
void resizeClient(HWND dlg, int w, int h) {
    RECT r = {0, 0, w, h};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongA(dlg, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(dlg, GWL_EXSTYLE)));
    RECT now;
    GetWindowRect(dlg, &now);
    const int width = r.right - r.left, height = r.bottom - r.top;
    int x = (now.left + now.right - width) / 2, y = (now.top + now.bottom - height) / 2;
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    SetWindowPos(dlg, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CALLBACK hideChild(HWND w, LPARAM) {
    ShowWindow(w, SW_HIDE);
    EnableWindow(w, FALSE);
    return TRUE;
}

}  // namespace

bool lineShown() { return shown; }

void enterLine(HWND dlg, const ComPortEntry* ports, int count) {
    if (shown) return;
    shown = true;
    EnumChildWindows(dlg, hideChild, 0);

    control(dlg, "Button", text(Text::LineStart), WS_TABSTOP | BS_DEFPUSHBUTTON, kMargin, kMargin,
            kButtonW, kButtonH, kIdStart);
    control(dlg, "Button", text(Text::LineStop), WS_TABSTOP | BS_PUSHBUTTON, 2 * kMargin + kButtonW,
            kMargin, kButtonW, kButtonH, kIdStop);
    control(dlg, "Static", text(Text::LineTitle), SS_LEFT, kTitleX, kMargin + kButtonH / 4, kTitleW,
            kButtonH, kIdTitle);

    const int columns = count > 1 ? kColumns : 1;
    for (int i = 0; i < count; i++) {
        Tile* t = new Tile;
        t->port = ports[i];
        const int x = kMargin + (i % columns) * (kTileW + kMargin);
        const int y = kTilesTop + (i / columns) * (kTileH + kMargin);
        const int id = kIdTiles + i * kIdsPerTile;
        const int inner = kTileW - 2 * kTileInset;
        control(dlg, "Button", nullptr, BS_GROUPBOX, x, y, kTileW, kTileH, id);
        const std::string name = "COM" + std::to_string(ports[i].number);
        t->tick = control(dlg, "Button", name.c_str(), WS_TABSTOP | BS_AUTOCHECKBOX, x + kTileInset,
                          y + kTickTop, kTickW, kTickH, id + 1);
        SendMessageA(t->tick, BM_SETCHECK, BST_CHECKED, 0);
        t->status = control(dlg, "Static", text(Text::LineIdle), SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS,
                            x + kTileInset, y + kStatusTop, inner, kStatusH, id + 2);
        t->bar = control(dlg, PROGRESS_CLASSA, nullptr, 0, x + kTileInset, y + kBarTop, inner,
                         kBarH, id + 3);
        t->counts = control(dlg, "Static", nullptr, SS_LEFTNOWORDWRAP, x + kTileInset,
                            y + kCountsTop, inner, kCountsH, id + 4);
        t->view.reset(new TileView(t->status));
        t->log.reset(new StatusLog(t->view.get()));
        showCounts(*t);
        tiles().push_back(t);
    }
    const int rows = count > 0 ? (count + columns - 1) / columns : 0;
    const int tilesW = kMargin + columns * (kTileW + kMargin);
    resizeClient(dlg, tilesW > kRowW ? tilesW : kRowW, kTilesTop + rows * (kTileH + kMargin));
    SendMessageA(dlg, DM_SETDEFID, kIdStart, 0);
    SetFocus(GetDlgItem(dlg, kIdStart));
}

bool lineCommand(HWND dlg, WPARAM command) {
    const int id = LOWORD(command);
    if (HIWORD(command) != BN_CLICKED) return false;
    if (id == kIdStart || id == IDOK) {
        if (!running && !stopping) start(dlg);
        return true;
    }
    if (id == kIdStop || id == IDCANCEL) {
        stop(dlg);
        return true;
    }
    return false;
}

void lineTick(HWND dlg) {
    for (Tile* t : tiles()) {
        int position;
        {
            const std::lock_guard<std::mutex> g(t->turn);
            position = t->run != nullptr ? t->run->progress.load() : t->shown;
        }
        SendMessageA(t->bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
    // Every station has ended, each run's record written: the line closes.
    if (stopping && going == 0) EndDialog(dlg, 0);
}
