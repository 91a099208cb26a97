// The facility through the real port: one receive and one send end to end
// against a peer on a pty, and the byte input's waits on a real clock. The
// protocol itself is pinned down on the scripted link (receive_test,
// send_test, packet_test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "pty_peer.h"
#include "recording_view.h"
#include "serial/comport.h"
#include "ymodem/ymodem.h"

using namespace ymodem;
using Lines = std::vector<std::string>;

namespace {
constexpr uint8_t C = CRC16;

Bytes block(int n, const Bytes& file) {
    size_t from = static_cast<size_t>(n - 1) * 1024;
    Bytes d(file.begin() + std::min(from, file.size()),
            file.begin() + std::min(from + 1024, file.size()));
    return packet(n, pad(d, 1024, 0x1A));
}
}  // namespace

TEST(PtyReceive, OneFileBatch) {
    RecordingView rec;
    ScopedView scoped(ymodemLog, &rec);
    PtyPeer peer;
    Bytes file = dataOf(1234, 1);
    Bytes buffer(4096, 0xEE);
    BatchEnd end = BatchEnd::kBroken;
    auto result =
        onThread([&] { return ymodem_receive(*comPort, buffer.data(), buffer.size(), &end); });
    auto exchange = [&](const Bytes& out, const Bytes& answer) {
        peer.send(out);
        EXPECT_EQ(peer.read(answer.size()), answer);
    };
    exchange(header("fw.bin", "1234"), {ACK, C});
    exchange(block(1, file), {ACK});
    exchange(block(2, file), {ACK});
    exchange({EOT}, {ACK, C});
    exchange(emptyHeader(), {ACK});
    if (result.wait_for(std::chrono::seconds(12)) != std::future_status::ready)
        peer.send({CAN, CAN});  // a receiver left waiting: end it
    EXPECT_EQ(result.get(), 1234u);
    EXPECT_EQ(end, BatchEnd::kClosed);
    EXPECT_TRUE(peer.readQuiet(100).empty());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1234), file);
    EXPECT_EQ(rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:fw.bin\n", "len:0x000004d2\n"}));
}

TEST(PtySend, OneFileBatch) {
    RecordingView rec;
    ScopedView scoped(ymodemLog, &rec);
    PtyPeer peer;
    Bytes file = dataOf(1234, 11);
    char name[] = "fw.bin";
    progress = -7;
    auto result = onThread([&] { return ymodem_send(*comPort, file.data(), file.size(), name); });
    auto expect = [&](const Bytes& want) { EXPECT_EQ(peer.read(want.size()), want); };
    expect({C});
    peer.send({C});
    Bytes h = header("fw.bin", "1234");
    EXPECT_EQ(h[131], 0x8A);
    EXPECT_EQ(h[132], 0x4E);
    expect(h);
    peer.send({ACK, C});
    expect(block(1, file));
    peer.send({ACK});
    expect(block(2, file));  // the last 210 bytes and 0x1A filler
    peer.send({ACK});
    expect({EOT});
    peer.send({ACK, C});
    expect(cat({Bytes{SOH, 0x00, 0xFF}, Bytes(130, 0)}));
    peer.send({ACK});
    if (result.wait_for(std::chrono::seconds(12)) != std::future_status::ready)
        peer.send({NAK, NAK});  // a sender left waiting: end it
    EXPECT_EQ(result.get(), kSendOk);
    EXPECT_TRUE(peer.readQuiet(100).empty());
    auto pct = [](int p) { return "replace:Aktualizuj\xEA... " + std::to_string(p) + "%"; };
    EXPECT_EQ(rec.actions(), (Lines{"add:START", pct(0), pct(82), pct(100)}));
}

// The waits of the byte input on a real port, with generous bounds.
TEST(PtyGetChar, WaitsOnTheRealClock) {
    PtyPeer peer;
    peer.send({0xFF});
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 1); }).get(), 255);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 0); }).get(), -1);
    EXPECT_LT(msSince(t0), 1000);  // 1 ms time-out: 2 ms at most, nowhere near a second
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 1); }).get(), -1);
    EXPECT_GE(msSince(t0), 1000);  // a wait of 1 s a byte: between 1 and 2 s
    EXPECT_LT(msSince(t0), 8000);
}

// vmc-ymodem receive as a program: FILE holds a file only once one arrived
// whole, and keeps it however the batch ends; a short or cancelled transfer
// leaves nothing there that could pass for it, not even the temporary file,
// and ends with a non-zero exit status.
struct ProgramCase {
    const char* what;
    size_t announced;      // the header's size
    int blocks;            // 1024-byte blocks sent and acknowledged
    Bytes end, endAnswer;  // how the sender ends the file, and the receiver's answer
    std::vector<std::pair<Bytes, Bytes>> after;  // what follows, and the answers
    int rc;                                      // exit status
    bool kept;                                   // FILE holds the file
};

class ReceiveProgram : public ::testing::TestWithParam<ProgramCase> {};

namespace {
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits for a child; kills it when it runs past the deadline. Gives its exit
// status, or -1 when it had to be killed.
int waitExit(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}
}  // namespace

TEST_P(ReceiveProgram, LeavesAFileOnlyWhenWhole) {
    const ProgramCase& c = GetParam();
    char dirTemplate[] = "/tmp/ymodem-program.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate, target = dir + "/got.bin", log = dir + "/log";
    PtyPeer peer(false);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out) dup2(fileno(stdout), 2);
        // The messages pinned below are the English ones.
        execl(VMC_YMODEM_PATH, VMC_YMODEM_PATH, "--lang", "en", "receive", peer.slavePath().c_str(),
              target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Woken as a sender wakes a receiver: a 'C' now and then until one comes
    // back, which says that it has the port open and waits for a header.
    Bytes woken;
    for (int i = 0; i < 40 && woken.empty(); i++) {
        peer.send({C});
        woken = peer.read(1, 300);
    }
    EXPECT_EQ(woken, (Bytes{C}));
    Bytes file = dataOf(c.announced, 41);
    peer.send(header("got.bin", std::to_string(c.announced)));
    EXPECT_EQ(peer.read(2), (Bytes{ACK, C}));
    for (int n = 1; n <= c.blocks; n++) {
        peer.send(block(n, file));
        EXPECT_EQ(peer.read(1), (Bytes{ACK}));
    }
    peer.send(c.end);
    EXPECT_EQ(peer.read(c.endAnswer.size()), c.endAnswer);
    for (const auto& [out, answer] : c.after) {
        peer.send(out);
        EXPECT_EQ(peer.read(answer.size()), answer);
    }
    int rc = waitExit(pid, 20);
    std::ifstream logIn(log);
    std::string output((std::istreambuf_iterator<char>(logIn)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, c.rc) << output;
    if (c.kept) {
        std::ifstream in(target, std::ios::binary);
        Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, file);
    } else {
        EXPECT_FALSE(exists(target)) << output;
    }
    if (c.rc != 0) {
        EXPECT_NE(output.find("receive failed"), std::string::npos) << output;
    }
    if (c.rc != 0 && c.kept) {
        EXPECT_NE(output.find("holds the last file that arrived whole"), std::string::npos)
            << output;
    }
    EXPECT_FALSE(exists(target + ".part"));
    std::remove(target.c_str());
    std::remove(log.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Program, ReceiveProgram,
    ::testing::Values(
        ProgramCase{"whole", 1500, 2, {EOT}, {ACK, C}, {{emptyHeader(), {ACK}}}, 0, true},
        // 2048 of 3000 bytes, then EOT: refused, nothing written
        ProgramCase{"short", 3000, 2, {EOT}, {CAN, CAN}, {}, 1, false},
        ProgramCase{"cancelled", 3000, 1, {CAN, CAN}, {ACK}, {}, 1, false},
        // A whole file, then CAN CAN instead of the closing header: kept.
        ProgramCase{
            "cancelledAfterWholeFile", 1500, 2, {EOT}, {ACK, C}, {{{CAN, CAN}, {ACK}}}, 0, true},
        // A second file that breaks: the batch failed, the first file stays.
        ProgramCase{"secondFileCancelled",
                    1500,
                    2,
                    {EOT},
                    {ACK, C},
                    {{header("two.bin", "3000"), {ACK, C}}, {{CAN, CAN}, {ACK}}},
                    1,
                    true}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.what); });

// vmc-ymodem send as a program: its progress line in the terminal's
// encoding. Under a UTF-8 locale the e with ogonek is U+0119 (C4 99), never
// the Windows-1250 byte EA that such a terminal shows as a replacement
// character; under another locale the bytes stay as the facility has them.
TEST(SendProgram, ProgressLineInTheTerminalsEncoding) {
    for (const char* locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        char dirTemplate[] = "/tmp/ymodem-program.XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        const std::string dir = dirTemplate, source = dir + "/fw.bin", log = dir + "/log";
        Bytes file = dataOf(1500, 43);
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
        PtyPeer peer(false);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            if (out) dup2(fileno(stdout), 2);
            setenv("LC_ALL", locale, 1);
            execl(VMC_YMODEM_PATH, VMC_YMODEM_PATH, "send", peer.slavePath().c_str(),
                  source.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The receiver's part: the wake-up 'C' answered, everything acknowledged.
        Bytes woken = peer.read(1, 10000);
        EXPECT_EQ(woken, (Bytes{C}));
        peer.send({C});
        EXPECT_EQ(peer.read(133), header("fw.bin", "1500"));
        peer.send({ACK, C});
        EXPECT_EQ(peer.read(1029), block(1, file));
        peer.send({ACK});
        EXPECT_EQ(peer.read(1029), block(2, file));
        peer.send({ACK});
        EXPECT_EQ(peer.read(1), (Bytes{EOT}));
        peer.send({ACK, C});
        EXPECT_EQ(peer.read(133), emptyHeader());
        peer.send({ACK});
        EXPECT_EQ(waitExit(pid, 20), 0);
        std::ifstream logIn(log, std::ios::binary);
        std::string output((std::istreambuf_iterator<char>(logIn)),
                           std::istreambuf_iterator<char>());
        const bool utf8 = std::string(locale) == "C.UTF-8";
        EXPECT_NE(output.find(utf8 ? "Aktualizuj\xC4\x99... 100%" : "Aktualizuj\xEA... 100%"),
                  std::string::npos)
            << output;
        if (utf8) {
            EXPECT_EQ(output.find('\xEA'), std::string::npos) << output;
        }
        std::remove(source.c_str());
        std::remove(log.c_str());
        rmdir(dir.c_str());
    }
}
