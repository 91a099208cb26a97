// Several runs' status lines: prefixed lines elsewhere, one line per port on
// a terminal, from runs that write at the same time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/port_board.h"
#include "status/statuslog.h"

namespace {

std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
}

TEST(PortBoard, PlainLinesCarryTheirPortAndComeOnce) {
    std::FILE* file = std::tmpfile();
    {
        PortBoard board(file, false, {"COM3", "COM4"});
        StatusLog a(board.view(0)), b(board.view(1));
        a.cLog("Wybrano COM3");
        b.cLog("Wybrano COM4");
        a.cLog("Czekam na uruchomienie VMC...");
        a.cUpdate("Wykrywanie VMC... OK");
        a.cUpdate("Wykrywanie VMC... OK");  // the same again: no new line
        board.view(1)->showVersion("1.2");
        board.finish(0, "0 updated");
        board.close();
    }
    EXPECT_EQ(contents(file),
              "COM3: Wybrano COM3\n"
              "COM4: Wybrano COM4\n"
              "COM3: Czekam na uruchomienie VMC...\n"
              "COM3: Wykrywanie VMC... OK\n"
              "COM4: Wersja FW: 1.2\n"
              "COM3: -> 0 updated\n");
    std::fclose(file);
}

// A server's VER on the board: its ESC sequences and BELs reach no terminal
// (before, they went out raw on every port's line); the board's own
// sequences that redraw its lines are the only ones on a terminal.
TEST(PortBoard, ServerTextsReachNoTerminalAsCommands) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "plain");
        std::FILE* file = std::tmpfile();
        {
            PortBoard board(file, terminal, {"COM3", "COM4\x1b[2J"});
            board.view(0)->showVersion("1.0\x1b[2J\x07");
            StatusLog log(board.view(1));
            log.cLog("Serwer odpowiada: 500 \x1b]0;x\x07");
            board.finish(1, "4 not-firmware \x07");
            board.close();
        }
        std::string out = contents(file);
        std::fclose(file);
        EXPECT_NE(out.find("Wersja FW: 1.0?[2J?"), std::string::npos) << out;
        EXPECT_NE(out.find("Serwer odpowiada: 500 ?]0;x?"), std::string::npos) << out;
        EXPECT_NE(out.find("COM4?[2J"), std::string::npos) << out;
        EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
        // What is left once the board's own sequences are taken out: no ESC.
        for (const std::string own : {"\x1b[K", "\x1b[2A"})
            for (size_t at; (at = out.find(own)) != std::string::npos;) out.erase(at, own.size());
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
}

// Runs side by side write at once: every line whole, none lost.
TEST(PortBoard, LinesOfRunsSideBySideNeverMix) {
    std::FILE* file = std::tmpfile();
    constexpr int kRuns = 4, kLines = 200;
    {
        std::vector<std::string> names;
        for (int i = 0; i < kRuns; i++) names.push_back("COM" + std::to_string(i + 1));
        PortBoard board(file, false, names);
        std::vector<std::thread> runs;
        for (int i = 0; i < kRuns; i++)
            runs.emplace_back([&board, i] {
                StatusLog log(board.view(static_cast<size_t>(i)));
                for (int n = 0; n < kLines; n++)
                    log.cLog(
                        ("line " + std::to_string(n) + " of run " + std::to_string(i + 1)).c_str());
            });
        for (auto& t : runs) t.join();
    }
    const std::string text = contents(file);
    std::fclose(file);
    std::vector<int> seen(kRuns, 0);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        const int run = line[3] - '0';
        ASSERT_GE(run, 1);
        ASSERT_LE(run, kRuns);
        EXPECT_EQ(line, "COM" + std::to_string(run) + ": line " + std::to_string(seen[run - 1]) +
                            " of run " + std::to_string(run));
        seen[run - 1]++;
        at = end + 1;
    }
    EXPECT_EQ(seen, std::vector<int>(kRuns, kLines));
}

// On a terminal: one line per port, rewritten in place (the cursor goes back
// up over the board), the bar while the flash is written, the outcome at the end.
TEST(PortBoard, TerminalKeepsOneLinePerPort) {
    std::FILE* file = std::tmpfile();
    {
        PortBoard board(file, true, {"COM3", "COM4"});
        StatusLog a(board.view(0));
        a.cLog("Kasowanie VMC...");
        board.view(0)->showSize("1024");
        a.cLog("Programowanie VMC...");
        a.cUpdate("Programowanie VMC... 51%");
        board.finish(1, "2 no-vmc");
        board.close();
    }
    const std::string text = contents(file);
    std::fclose(file);
    // The last drawing: both lines, the bar half full, COM4's outcome.
    const size_t last = text.rfind("\r\033[2A");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(
        text.substr(last),
        "\r\033[2A\r" +
            PortBoard::row("COM3", "Programowanie VMC [############------------] 512/1024 B", "") +
            "\033[K\n\r" + PortBoard::row("COM4", "", "-> 2 no-vmc") + "\033[K\n");
    EXPECT_EQ(PortBoard::row("COM4", "", "-> 2 no-vmc"),
              "COM4" + std::string(10 + 1 + 44, ' ') + " -> 2 no-vmc");
}

// --loop: a port's last outcome stays beside the waits that follow it, and
// goes once the next run on that port begins.
TEST(PortBoard, OutcomeStaysUntilTheNextRunBegins) {
    std::FILE* file = std::tmpfile();
    {
        PortBoard board(file, true, {"COM3"});
        StatusLog log(board.view(0));
        board.finish(0, "0 updated; 1 of 1 updated");
        log.cLog("Czekam na odlaczenie VMC...");
        board.begin(0);
        log.cLog("Wybrano COM3");
        board.close();
    }
    const std::string text = contents(file);
    std::fclose(file);
    EXPECT_NE(text.find(PortBoard::row("COM3", "Czekam na odlaczenie VMC...",
                                       "-> 0 updated; 1 of 1 updated") +
                        "\033[K\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.rfind("\r\033[1A")),
              "\r\033[1A\r" + PortBoard::row("COM3", "Wybrano COM3", "") + "\033[K\n");
}

}  // namespace
