// The terminal window's controls, drawn into an ncurses screen that writes to
// /dev/null and read back cell by cell.
#include <curses.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "recording_view.h"
#include "status/statuslog.h"
#include "text/text.h"
#include "ui/tui_posix.h"

namespace {

// A screen of a given size on no terminal at all.
class TerminalWindow : public ::testing::Test {
protected:
    // The fixture owns both streams: open() makes them and TearDown() closes them. Null means
    // there is nothing to close.
    FILE* out = nullptr;
    FILE* in = nullptr;
    SCREEN* screen = nullptr;
    // googletest builds a new fixture object for each test, so a test starts with an empty view.
    // The view is constructed before SetUp() starts curses.
    TerminalView tv;

    void open(int rows, int cols) {
        out = std::fopen("/dev/null", "w");
        in = std::fopen("/dev/null", "r");
        ASSERT_TRUE(out && in);
        // "screen" is in every ncurses' base terminfo.
        screen = newterm(const_cast<char*>("screen"), out, in);
        ASSERT_NE(screen, nullptr);
        // /dev/null has no window size to ask for, so the size is set here. It also updates LINES
        // and COLS, which the helpers below loop over.
        resizeterm(rows, cols);
    }

    void SetUp() override { open(24, 80); }

    void TearDown() override {
        // googletest runs this even when SetUp() failed, hence the null checks. The screen goes
        // before the streams, because curses still writes to out in endwin().
        if (screen) {
            endwin();
            delscreen(screen);
        }
        if (out) std::fclose(out);
        if (in) std::fclose(in);
    }

    std::string row(int r) {
        std::string text;
        // mvinch reads the cell from stdscr's memory, so nothing has to reach a terminal.
        // A_CHARTEXT drops the attributes. One char per cell makes an index into the string equal
        // to the screen column, which attributesOf() relies on.
        for (int c = 0; c < COLS; c++) text += static_cast<char>(mvinch(r, c) & A_CHARTEXT);
        return text;
    }

    // The first row that holds text, or -1.
    int find(const std::string& text) {
        // Rows are searched one at a time from the top, so a text broken over two rows is not
        // found.
        for (int r = 0; r < LINES; r++) {
            if (row(r).find(text) != std::string::npos) return r;
        }
        return -1;
    }

    bool shown(const std::string& text) { return find(text) >= 0; }

    // The attributes of the first cell of text where it is first shown.
    chtype attributesOf(const std::string& text) {
        const int r = find(text);
        // A text that is not shown gives 0, the same as a cell without attributes.
        if (r < 0) return 0;
        return mvinch(r, static_cast<int>(row(r).find(text))) & A_ATTRIBUTES;
    }

    void draw(int progressValue = 0) { tv.draw(progressValue); }
};

TEST_F(TerminalWindow, ShowsTheWindowTextsAndTheFirstCaption) {
    draw();
    EXPECT_EQ(find("VMC COM updater - Sylvo"), 0);
    EXPECT_TRUE(shown("v. 2.0 PL"));
    EXPECT_TRUE(shown("Aktualizuj"));
    EXPECT_TRUE(shown("Wersja FW:"));
    EXPECT_TRUE(shown("Rozmiar FW:"));
    EXPECT_TRUE(tv.buttonEnabled());
}

TEST_F(TerminalWindow, EmptyPortListSelectsNothing) {
    EXPECT_EQ(tv.selectedPort(), -1);
    tv.moveSelection(1);
    EXPECT_EQ(tv.selectedPort(), -1);
    draw();
    // The "> " mark stands before the selected port, so with no selection it must not appear
    // anywhere on the screen.
    EXPECT_FALSE(shown("> "));
}

TEST_F(TerminalWindow, FirstPortIsSelectedAndTheSelectionStaysInTheList) {
    tv.addPort("COM1", "/dev/ttyUSB0");
    tv.addPort("COM3", "/dev/ttyUSB1");
    EXPECT_EQ(tv.selectedPort(), 0);
    tv.moveSelection(1);
    EXPECT_EQ(tv.selectedPort(), 1);
    tv.moveSelection(1);
    EXPECT_EQ(tv.selectedPort(), 1);
    // A step past the start is cut short, not refused: from index 1, moving by -5 ends at 0.
    tv.moveSelection(-5);
    EXPECT_EQ(tv.selectedPort(), 0);
    draw();
    EXPECT_TRUE(shown("> COM1  /dev/ttyUSB0"));
    EXPECT_TRUE(shown("  COM3  /dev/ttyUSB1"));
}

// Ports that exist but cannot be opened: shown dim with their reason, never
// selected, whichever way the selection moves.
TEST_F(TerminalWindow, PortsWithAProblemShowTheReasonAndAreSkipped) {
    const std::string noPermission = "brak uprawnien (dolacz do grupy dialout)";
    const std::string held = "zajety przez inny program";
    resizeterm(24, 120);  // room for every device and reason in full
    tv.addPort("COM1", "/dev/ttyUSB0", "", noPermission);
    EXPECT_EQ(tv.selectedPort(), -1);  // nothing that can be chosen yet
    tv.addPort("COM2", "/dev/ttyUSB1");
    tv.addPort("COM3", "/dev/ttyUSB2", "", held);
    tv.addPort("COM4", "/dev/ttyS0");
    // The index counts the ports with a problem too: COM1 is 0, so the first port that can be
    // chosen, COM2, is 1.
    EXPECT_EQ(tv.selectedPort(), 1);
    // One step from index 1 passes over COM3 at 2 and lands on COM4 at 3.
    tv.moveSelection(1);
    EXPECT_EQ(tv.selectedPort(), 3);
    tv.moveSelection(1);
    EXPECT_EQ(tv.selectedPort(), 3);
    tv.moveSelection(-1);
    EXPECT_EQ(tv.selectedPort(), 1);
    // Only COM1 lies before index 1, and it cannot be chosen, so the selection stays where it is.
    tv.moveSelection(-1);
    EXPECT_EQ(tv.selectedPort(), 1);
    tv.moveSelection(2);
    EXPECT_EQ(tv.selectedPort(), 3);
    draw();
    int r1 = find("  COM1  /dev/ttyUSB0  " + noPermission);
    int r3 = find("  COM3  /dev/ttyUSB2  " + held);
    ASSERT_GE(r1, 0);
    ASSERT_GE(r3, 0);
    EXPECT_TRUE(attributesOf("COM1") & A_DIM);
    EXPECT_TRUE(attributesOf("COM3") & A_DIM);
    EXPECT_FALSE(attributesOf("COM2") & A_DIM);
    EXPECT_TRUE(shown("> COM4  /dev/ttyS0"));
}

TEST_F(TerminalWindow, OnlyPortsWithAProblemSelectNothing) {
    tv.addPort("COM1", "/dev/ttyUSB0", "", "zajety przez inny program");
    tv.moveSelection(1);
    tv.moveSelection(-1);
    EXPECT_EQ(tv.selectedPort(), -1);
    draw();
    EXPECT_FALSE(shown("> "));
}

// The reason wins the room: on a narrow screen the device gives way to it.
TEST_F(TerminalWindow, TheReasonStaysWholeBesideALongDevice) {
    const std::string held = "zajety przez inny program";
    // The path has 59 characters and the reason 25. Together these 84 already exceed the 80
    // columns, so something must be shortened.
    tv.addPort("COM1", "/home/operator/.config/vmc-updater/ports/deeply/nested/COM1", "", held);
    draw();
    int r = find("  COM1");
    // find() gives -1 for a missing text, which is no row to read, so the test stops here before
    // it calls row(r).
    ASSERT_GE(r, 0);
    EXPECT_NE(row(r).find("..."), std::string::npos);
    EXPECT_NE(row(r).find(held), std::string::npos);
}

TEST_F(TerminalWindow, StableNameFollowsTheDevice) {
    resizeterm(24, 120);
    tv.addPort("COM1", "/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    tv.addPort("COM2", "/dev/ttyUSB1",
               "/dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller_D-if00-port0");
    draw();
    EXPECT_TRUE(shown("> COM1  /dev/ttyUSB0  /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"));
    // Too long for the row: it keeps its end, where the adapter's own name is.
    int r = find("  COM2  /dev/ttyUSB1  ...");
    ASSERT_GE(r, 0);
    EXPECT_NE(row(r).find("Controller_D-if00-port0"), std::string::npos);
}

TEST_F(TerminalWindow, LongDevicePathKeepsItsEnd) {
    const std::string longPath =
        "/home/operator/.config/vmc-updater/ports/deeply/nested/folder/COM1";
    tv.addPort("COM1", longPath);
    draw();
    int r = find("> COM1");
    ASSERT_GE(r, 0);
    EXPECT_NE(row(r).find("..."), std::string::npos);
    EXPECT_NE(row(r).find("folder/COM1"), std::string::npos);
}

TEST_F(TerminalWindow, ButtonFollowsTheRun) {
    // The caption comes from the text table in the current language, while the checks below expect
    // Polish. The test therefore needs textLanguage to be pl.
    tv.disableButton(text(Text::RunningCaption));
    EXPECT_FALSE(tv.buttonEnabled());
    draw();
    EXPECT_TRUE(shown("Aktualizacja w toku"));
    EXPECT_FALSE(shown("Aktualizuj "));
    tv.enableButton("Zamknij");
    EXPECT_TRUE(tv.buttonEnabled());
    draw();
    EXPECT_TRUE(shown("Zamknij"));
    EXPECT_FALSE(shown("Aktualizacja w toku"));
}

TEST_F(TerminalWindow, LogAppendAndReplaceAsTheStatusLogDoes) {
    StatusLog log(&tv);
    log.cLog("Kasowanie VMC...");
    log.cLog("Programowanie VMC... 5%");
    // Each cUpdate takes the place of the newest line, so 5%, 6% and OK share one row right below
    // the first line.
    log.cUpdate("Programowanie VMC... 6%");
    log.cUpdate("Programowanie VMC... OK");
    draw();
    int first = find("Kasowanie VMC...");
    ASSERT_GE(first, 0);
    EXPECT_EQ(find("Programowanie VMC... OK"), first + 1);
    // The bar is drawn at 0 and shows "0%", so these two searches can only hit a log line that was
    // left behind.
    EXPECT_FALSE(shown("5%"));
    EXPECT_FALSE(shown("6%"));
}

TEST_F(TerminalWindow, ReplaceOnAnEmptyLogAppends) {
    StatusLog log(&tv);
    log.cUpdate("A");
    draw();
    // The blanks on both sides keep the first letter of the "Aktualizuj" caption from matching.
    EXPECT_TRUE(shown(" A "));
}

TEST_F(TerminalWindow, IndexOutsideTheLogChangesNothing) {
    tv.logAdd("first line");
    // The log holds one line, so 0 is the only index that can be deleted; 5 lies past the end and
    // -2 before the start.
    tv.logDelete(5);
    tv.logDelete(-2);
    tv.logInsert(7, "never shown");
    draw();
    EXPECT_TRUE(shown("first line"));
    EXPECT_FALSE(shown("never shown"));
}

TEST_F(TerminalWindow, TrailingLineFeedKeepsTheLayout) {
    tv.logAdd("Wybrano COM1\n");
    tv.logAdd("second\r\n");
    // The tab, the 0x01 and the byte above ASCII must each become one "?", so the text keeps one
    // cell per byte.
    tv.logAdd("tab\there\x01 and \xb9");
    draw();
    int r = find("Wybrano COM1");
    ASSERT_GE(r, 0);
    EXPECT_NE(row(r + 1).find("second"), std::string::npos);
    EXPECT_NE(row(r + 2).find("tab?here? and ?"), std::string::npos);
    // The frame on the right of each row is where it is on the other rows.
    const chtype frame = ACS_VLINE & A_CHARTEXT;
    // Two vertical lines close each log row, at COLS - 3 and COLS - 1. A line feed passed on to
    // curses would clear the rest of the row, and a tab would shift what follows.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mvinch(r + i, COLS - 3) & A_CHARTEXT, frame) << "row " << r + i;
        EXPECT_EQ(mvinch(r + i, COLS - 1) & A_CHARTEXT, frame) << "row " << r + i;
    }
}

TEST_F(TerminalWindow, NewestLinesStayInViewAndPagesScrollBack) {
    for (int i = 0; i < 40; i++) tv.logAdd(("line " + std::to_string(i) + " end").c_str());
    draw();
    EXPECT_TRUE(shown("line 39 end"));
    EXPECT_FALSE(shown("line 0 end"));
    // 100 is more than the 40 lines in the log, so the view must stop at the oldest one.
    tv.scrollLog(-100);
    draw();
    EXPECT_TRUE(shown("line 0 end"));
    EXPECT_FALSE(shown("line 39 end"));
    // Scrolled back, the view stays where the user put it while lines come.
    tv.logAdd("line 40 end");
    draw();
    EXPECT_TRUE(shown("line 0 end"));
    tv.scrollLog(100);
    draw();
    EXPECT_TRUE(shown("line 40 end"));
    // Scrolling to the end turns following back on: this line must show without another
    // scrollLog().
    tv.logAdd("line 41 end");
    draw();
    EXPECT_TRUE(shown("line 41 end"));
}

TEST_F(TerminalWindow, BoxesShowTheNewestEntry) {
    tv.showVersion("1.07");
    tv.showSize("1000");
    tv.showVersion("2.13");
    tv.showSize("131072");
    draw();
    int r = find("Wersja FW:");
    ASSERT_GE(r, 0);
    // The closing bracket is left out of the search, so the padding inside the box is free to
    // change.
    EXPECT_NE(row(r).find("[2.13"), std::string::npos);
    EXPECT_NE(row(r).find("[131072"), std::string::npos);
    EXPECT_FALSE(shown("1.07"));
}

TEST_F(TerminalWindow, ProgressBarFollowsTheValueAndStopsAtFull) {
    auto bar = [&]() {
        // The bar's row is found by its percent sign, so no log line with one may be added in this
        // test.
        int r = find("%");
        EXPECT_GE(r, 0);
        std::string text = r >= 0 ? row(r) : "";
        size_t open = text.find('['), close = text.find(']');
        // Without brackets both positions are npos; open + 1 then wraps to 0 and substr of the
        // empty text gives an empty string instead of throwing.
        return std::make_pair(text, text.substr(open + 1, close - open - 1));
    };
    draw(0);
    auto [zeroRow, zero] = bar();
    EXPECT_EQ(zero.find('#'), std::string::npos);
    EXPECT_NE(zeroRow.find("  0%"), std::string::npos);

    draw(50);
    auto [halfRow, half] = bar();
    size_t filled = half.find_first_not_of('#');
    // The first cell that is not '#' has the number of filled cells as its index. Half is rounded
    // down: an inside of 61 cells would need 30 filled.
    EXPECT_EQ(filled, half.size() / 2);
    EXPECT_NE(halfRow.find(" 50%"), std::string::npos);

    // The worker ends at 101 after a short last block.
    draw(101);
    auto [fullRow, full] = bar();
    // npos means that no cell differs from '#', so the bar is full.
    EXPECT_EQ(full.find_first_not_of('#'), std::string::npos);
    EXPECT_NE(fullRow.find("100%"), std::string::npos);
    EXPECT_EQ(fullRow.find("101"), std::string::npos);

    draw(-3);
    auto [negRow, neg] = bar();
    EXPECT_EQ(neg.find('#'), std::string::npos);
}

TEST_F(TerminalWindow, SmallScreenStillShowsTheControls) {
    // The 24 by 80 screen from SetUp() is ended by hand, and googletest calls TearDown() once more
    // after the test. The pointers are cleared so that, if open() stops early, the second call
    // does not free the old screen or streams again.
    TearDown();
    screen = nullptr;
    out = in = nullptr;
    open(12, 50);
    tv.addPort("COM1", "/dev/ttyS0");
    tv.addPort("COM2", "/dev/ttyS1");
    tv.addPort("COM3", "/dev/ttyS2");
    tv.moveSelection(2);
    tv.logAdd("Wybrano COM3");
    draw(30);
    EXPECT_TRUE(shown("VMC COM updater - Sylvo"));
    EXPECT_TRUE(shown("Aktualizuj"));
    EXPECT_TRUE(shown("> COM3"));  // the list shows the part that holds the selection
    EXPECT_TRUE(shown("Wersja FW:"));
    EXPECT_TRUE(shown(" 30%"));
}

// The worker writes from its thread while the window draws.
TEST_F(TerminalWindow, WorkerCallsWhileDrawing) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 2000; i++) {
            tv.logAdd("Programowanie VMC...");
            // At step i the log holds i + 1 lines, so index i is the newest. After the delete it
            // equals the line count, and an insert there must append, unlike the insert further
            // past the end in the test above.
            tv.logDelete(i);
            tv.logInsert(i, "Programowanie VMC... OK");
            if (i % 100 == 0) tv.showVersion("1.0");
        }
        tv.enableButton("Zamknij");
        // Set last, so the drawing loop cannot end before the worker has made all its calls.
        done = true;
    });
    while (!done) draw(50);
    // A std::thread destroyed while still joinable ends the program, so the join comes before the
    // checks.
    worker.join();
    draw(100);
    EXPECT_TRUE(shown("Zamknij"));
    EXPECT_TRUE(shown("Programowanie VMC... OK"));
}

}  // namespace
