// vmc-flash's output: the status log as lines, on a terminal and elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/console_view.h"
#include "status/printable.h"
#include "status/statuslog.h"
#include "text/text.h"

namespace {

// The view writing into a temporary file, read back as a whole.
class Console {
public:
    explicit Console(bool terminal) : file(std::tmpfile()), window(file, terminal) {}
    ~Console() { std::fclose(file); }
    std::string text() {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
        return out;
    }

    std::FILE* file;
    ConsoleView window;
    StatusLog log{&window};
};

TEST(ConsoleView, PlainOutputHasEveryLineOnceAndNoControlBytes) {
    Console c(false);
    c.log.cLog("Wybrano COM1");
    c.log.cLog("Czekam na uruchomienie VMC...");
    c.log.cUpdate("Wykrywanie VMC... OK");
    c.log.cLog("Kasowanie VMC...");
    c.log.cLog("Brak odpowiedzi z urzadzenia.\n");  // its own line feed is not doubled
    c.log.cUpdate("Programowanie VMC... 1%");
    c.log.cUpdate("Programowanie VMC... 1%");  // the same text again: not repeated
    c.log.cUpdate("Programowanie VMC... 51%");
    c.window.showVersion("1.2");
    c.window.showSize("1024");
    c.window.enableButton("Zamknij");
    EXPECT_EQ(c.text(),
              "Wybrano COM1\nCzekam na uruchomienie VMC...\nWykrywanie VMC... OK\n"
              "Kasowanie VMC...\nBrak odpowiedzi z urzadzenia.\nProgramowanie VMC... 1%\n"
              "Programowanie VMC... 51%\nWersja FW: 1.2\nRozmiar FW: 1024\n");
}

TEST(ConsoleView, TerminalRewritesTheNewestLineAndBlanksWhatIsLeft) {
    Console c(true);
    c.log.cLog("Czekam na uruchomienie VMC...");
    c.log.cUpdate("Wykrywanie VMC... OK");
    c.log.cLog("Koniec");
    c.window.enableButton("Zamknij");
    EXPECT_EQ(c.text(), "Czekam na uruchomienie VMC...\rWykrywanie VMC... OK" +
                            std::string(9, ' ') + "\nKoniec\n");
}

TEST(ConsoleView, TerminalBarCountsTheBlocksWritten) {
    Console c(true);
    c.window.showSize("1600");
    c.log.cLog("Programowanie VMC...");
    c.log.cUpdate("Programowanie VMC... 1%");
    c.log.cUpdate("Programowanie VMC... 34%");
    const std::string out = c.text();
    EXPECT_NE(out.find("Programowanie VMC... 1%  [" + std::string(24, '-') + "] 0/1600 B"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("Programowanie VMC... 34%  [#######" + std::string(17, '-') + "] 512/1600 B, "),
        std::string::npos)
        << out;
}

TEST(ConsoleView, BarShapes) {
    const Language saved = textLanguage;
    textLanguage = Language::en;
    EXPECT_EQ(ConsoleView::bar(0, 100, -1), "[" + std::string(24, '-') + "] 0/100 B");
    EXPECT_EQ(ConsoleView::bar(50, 100, 75),
              "[" + std::string(12, '#') + std::string(12, '-') + "] 50/100 B, 1:15 left");
    EXPECT_EQ(ConsoleView::bar(100, 100, 0), "[" + std::string(24, '#') + "] 100/100 B, 0:00 left");
    EXPECT_EQ(ConsoleView::bar(0, 0, -1), "[" + std::string(24, '#') + "] 0/0 B");
    // The time left in the run's language.
    textLanguage = Language::pl;
    EXPECT_EQ(ConsoleView::bar(50, 100, 75),
              "[" + std::string(12, '#') + std::string(12, '-') + "] 50/100 B, zostalo 1:15");
    textLanguage = saved;
}

}  // namespace

// A server's VER and answer texts may hold any byte: ESC sequences (clear
// the screen, set the window title) and BEL never reach the terminal, on a
// terminal or elsewhere; the texts stay readable, each such byte a '?'.
TEST(ConsoleView, ServerTextsReachNoTerminalAsCommands) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "plain");
        Console c(terminal);
        c.window.showVersion(
            "1.0\x1b[2J\x07\x1b]0;x\x07\x9b"
            "2J");
        c.log.cLog("Serwer odpowiada: 500 \x1b[31mzle\x07");
        c.window.enableButton("Zamknij");
        const std::string out = c.text();
        EXPECT_NE(out.find("Wersja FW: 1.0?[2J??]0;x??2J"), std::string::npos) << out;
        EXPECT_NE(out.find("Serwer odpowiada: 500 ?[31mzle?"), std::string::npos) << out;
        for (char bad : {'\x1b', '\x07', '\x9b'}) EXPECT_EQ(out.find(bad), std::string::npos);
    }
}

// The one rule for a server's text, and the facility's Windows-1250 texts in
// UTF-8 for a terminal that takes it.
TEST(Printable, ServerTextsAndWindows1250) {
    EXPECT_EQ(printable("1.0 (a~b)"), "1.0 (a~b)");
    EXPECT_EQ(printable(std::string("\x00\x1b\x07\x7f\x80\xea\xff", 7)), "???????");
    EXPECT_EQ(printable("abcdef", 3), "abc");
    EXPECT_EQ(utf8FromWindows1250("Aktualizuj\xEA... 5%"), "Aktualizuj\xC4\x99... 5%");
    // A, S and Z with their marks, the euro sign, and a byte Windows-1250 leaves undefined.
    EXPECT_EQ(utf8FromWindows1250("\xA5\x8C\x8F\x80\x81"),
              "\xC4\x84\xC5\x9A\xC5\xB9\xE2\x82\xAC\xEF\xBF\xBD");
}
