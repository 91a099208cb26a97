// vmc-sim: a VMC bootloader on a pseudo-terminal, for tests and the bench.
// See README.md and vmc-sim --help.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootloader.h"
#include "pty_link.h"

namespace {

// Identity bytes the VMC sends after 0x02.
constexpr size_t kIdentityBytes = 59;
// Default identity: a controller of the A1 00 3F family, then a serial number.
constexpr const char* kDefaultIdentity =
    "A1003F0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20"
    "2122232425262728292A2B2C2D2E2F303132333435363738";
// The controller's flash: 512 KiB.
constexpr size_t kDefaultFlashBytes = 512 * 1024;
// A serial byte is a start bit, 8 data bits and a stop bit.
constexpr unsigned long kBitsPerByte = 10;
// How long the host gets to read our last answer before the line goes away.
constexpr unsigned long kDrainMs = 2000;
// Bytes taken from the line in one read.
constexpr size_t kReadChunk = 4096;

// Printed on stdout for --help and on stderr, after the message, by usageError().
const char* const kUsage =
    "usage: vmc-sim --link PATH [options]\n"
    "Simulates the VMC's bootloader on a pseudo-terminal published at PATH.\n"
    "Prints 'vmc-sim: ready <pty>' once the link is in place; ends on SIGTERM/SIGINT.\n"
    "\n"
    "  --link PATH              symlink to the pty's slave (replaced if it exists)\n"
    "  --record FILE            append one line per event to FILE (see README)\n"
    "  --flash-out FILE         write the flash image (address 0 to the highest\n"
    "                           byte written) after each exit command and at the end\n"
    "  --flash-size BYTES       size of the flash (default 524288)\n"
    "  --id HEX                 the 59 identity bytes as 118 hex digits\n"
    "                           (default A1003F0102...38)\n"
    "  --id-len K               send only the first K identity bytes\n"
    "  --answer-after N         answer 0x02 from the N-th probe on (default 1)\n"
    "  --noise HEX              answer the earlier probes with these bytes\n"
    "  --junk HEX               send these bytes right before the 0x02\n"
    "  --silent                 answer nothing at all\n"
    "  --no-ack                 never acknowledge\n"
    "  --no-ack-for LIST        do not acknowledge these: erase,address,block,exit\n"
    "  --ack-delay MS           wait MS before each acknowledgement\n"
    "  --write-ms MS            flash write time per block, before its acknowledgement\n"
    "  --pace BAUD              move bytes no faster than BAUD (10 bits a byte)\n"
    "  --timing FILE            at the end write to FILE where the time from the erase to\n"
    "                           the exit's acknowledgement went (see README)\n"
    "  --vanish-after-blocks N  after N blocks remove the link, close the pty and exit\n"
    "  --pull-after-blocks N    when the N-th block has come (stored, not acknowledged)\n"
    "                           close the pty at once and exit: the adapter pulled\n"
    "  --exit-after-exit        end after the exit command\n"
    "  --app-after-exit MS      after the exit command answer nothing (the new\n"
    "                           firmware runs), then MS later restart into the\n"
    "                           bootloader (0: never)\n"
    "  --help                   this text\n";

// Self-pipe: the signal handler wakes the loop and every pause.
volatile sig_atomic_t stopping = 0;
// Read end first, write end second. Nothing reads the byte a signal puts in, so once stopping is
// set every later poll on the read end returns at once.
int wakeFds[2] = {-1, -1};

// Sets the flag before waking anyone, so a loop woken by the byte finds stopping already set. The
// write end is non-blocking: with a full pipe the write fails, which does no harm, because a byte
// is then waiting there anyway.
void onSignal(int) {
    stopping = 1;
    const char b = 0;
    ssize_t ignored = write(wakeFds[1], &b, 1);
    (void)ignored;
}

// Turns pairs of hex digits into bytes, so "0A1f" gives 0x0A, 0x1F. Empty text and an odd number
// of digits are refused before out is touched; a bad pair further on leaves out with the bytes
// parsed so far.
bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        // strtoul would take "+5", "-5" or " 5" as a number, so a leading sign or space is refused
        // by hand. A pair like "5g" is caught by end stopping at the 'g'.
        if (*end != '\0' || pair[0] == '+' || pair[0] == '-' || pair[0] == ' ') return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The first character must be a digit, which keeps out the signs and leading blanks strtoul
// accepts. "12x" fails because end stops at the 'x', and a number too large for unsigned long
// fails through errno. out is overwritten in those two cases as well.
bool parseNumber(const std::string& text, unsigned long& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

using Clock = std::chrono::steady_clock;

// The serial line as the bootloader sees it: the pty, paced if asked, with
// the record and the flash file beside it.
class SimLine : public Line {
public:
    PtyLink pty;
    int recordFd = -1;
    std::string flashOut;
    // Set by main() after both objects exist, since the Bootloader needs its Line first. Until
    // then saveFlash() does nothing.
    Bootloader* boot = nullptr;
    Clock::duration byteTime{};  // zero: unpaced
    // Earliest moment for the next byte in each direction. They are separate, so sending does not
    // use up the turn of an incoming byte.
    Clock::time_point nextIn{}, nextOut{};

    // Where the time went, counted from the start: bytes each way, the
    // pauses the bootloader took (flash writes, acknowledgement delays), and
    // the time spent on the host's bytes once read (pacing, pauses, answers).
    struct Tally {
        // These totals only grow; the figures for a stretch of time come from subtracting two
        // copies. busy contains paused, as pauses happen while the host's bytes are being handled.
        unsigned long bytesIn = 0, bytesOut = 0;
        Clock::duration paused{}, busy{};
    };
    Tally tally;
    // The tallies when the erase arrived and when the exit's acknowledgement
    // had gone out, with their times.
    Tally atErase, atExitAck;
    Clock::time_point eraseAt{}, exitAckAt{};
    bool exitSeen = false, exitAcked = false;

    // Blocks until all bytes are written, a signal asks to stop, or the write fails for good. The
    // whole count goes into the tally up front, even if the sending is then cut short.
    void send(const uint8_t* data, size_t count) override {
        tally.bytesOut += count;
        for (size_t i = 0; i < count && !stopping;) {
            // Paced output goes byte by byte, each waiting its turn; unpaced output offers all
            // that is left, and a short write just moves i forward.
            const size_t n = byteTime.count() ? 1 : count - i;
            if (byteTime.count()) waitTurn(nextOut);
            const ssize_t w = write(pty.master(), data + i, n);
            if (w > 0) {
                // EINTR and EAGAIN fall through both branches with i unchanged, so the same bytes
                // are tried again.
                i += static_cast<size_t>(w);
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                return;
            }
        }
    }

    // Paces one incoming byte: the next one cannot arrive sooner than a
    // byte time after it.
    void received() {
        // The pty may hand over many bytes in one read; waiting here spreads them out as a real
        // line would. At 115200 baud a byte takes about 87 us, so 100 bytes read together take
        // about 8.6 ms to pass.
        if (byteTime.count()) waitTurn(nextIn);
        tally.bytesIn++;
    }

    void pause(unsigned long ms) override {
        const auto from = Clock::now();
        sleepUntil(from + std::chrono::milliseconds(ms));
        // Adds the time really spent, which is less than ms when a signal cuts the sleep short.
        tally.paused += Clock::now() - from;
    }

    // A run of bytes read at once has been handled.
    void handled(Clock::duration took) {
        // Added before the snapshot below, so the run that held the exit command is part of
        // atExitAck.busy.
        tally.busy += took;
        // The bootloader notes "exit" before it saves the flash and acknowledges, all within one
        // feed(). The snapshot therefore waits until the run is over, and is taken once, for the
        // first exit after an erase.
        if (exitSeen && !exitAcked) {
            exitAcked = true;
            exitAckAt = Clock::now();
            atExitAck = tally;
        }
    }

    // Besides writing the record, watches for two event texts that the timing depends on: "erase"
    // and "exit" must stay spelled as Bootloader::feed() sends them. This works without a record
    // file too, as the check on recordFd comes later.
    void note(const std::string& event) override {
        // Only the first erase starts the measurement. received() has already counted the erase
        // byte, while its acknowledgement goes out after this note, so the difference later leaves
        // out the former and includes the latter.
        if (event == "erase" && eraseAt == Clock::time_point{}) {
            eraseAt = Clock::now();
            atErase = tally;
        }
        // An exit with no erase before it is ignored, as there would be no start to measure from.
        if (event == "exit" && eraseAt != Clock::time_point{}) exitSeen = true;
        if (recordFd < 0) return;
        // Text and newline go out in a single write, so an event and its line end are not handed
        // over separately.
        const std::string text = event + "\n";
        ssize_t ignored = write(recordFd, text.data(), text.size());
        (void)ignored;
    }

    // The steady clock's zero point is arbitrary, so only differences mean something; feed()
    // subtracts two of these to learn how long the application has run.
    unsigned long long nowMs() override {
        return static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                .count());
    }

    // Runs inside feed() at each exit command, before the acknowledgement, and once more at the
    // end of main(). Failures go to the record and the simulation carries on.
    void saveFlash() override {
        if (flashOut.empty() || !boot) return;
        // Written aside and renamed, so a reader never sees half a file.
        const std::string temp = flashOut + ".part";
        FILE* f = std::fopen(temp.c_str(), "wb");
        if (!f) {
            note("error cannot write " + flashOut);
            return;
        }
        const std::vector<uint8_t> image = boot->image();
        // Nothing written yet makes an empty file (fwrite takes no null buffer).
        const bool ok =
            image.empty() || std::fwrite(image.data(), 1, image.size(), f) == image.size();
        // The order matters: fclose() comes first so that the file is closed in every case and
        // buffered data that cannot be written shows up as an error. The rename happens only after
        // a full write and a good close; otherwise the old file stays and the partial one is
        // removed.
        if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), flashOut.c_str()) != 0) {
            note("error cannot write " + flashOut);
            std::remove(temp.c_str());
        }
    }

private:
    // Waits for the turn in next and books the one after it.
    void waitTurn(Clock::time_point& next) {
        const auto now = Clock::now();
        // An idle line earns no credit: a turn long past is moved to now, so bytes after a gap do
        // not burst out to catch up.
        if (next < now) next = now;
        sleepUntil(next);
        // Counted from the planned time, not the waking time, so small oversleeps do not add up.
        // With 87 us a byte, a turn due at 1000 us but woken at 1050 still puts the next at 1087,
        // not 1137.
        next += byteTime;
    }

    static void sleepUntil(Clock::time_point until) {
        // ppoll may return early, so the time left is worked out afresh each round until it is
        // used up or stopping is set. A signal landing between that check and ppoll is not lost:
        // its byte makes ppoll return at once.
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
            if (stopping || left.count() <= 0) return;
            // ppoll: byte times at 115200 baud are 87 us, below poll's millisecond.
            pollfd p{wakeFds[0], POLLIN, 0};
            // The nanosecond field must stay below one second, hence the split: 1,500,000,000 ns
            // becomes 1 s and 500,000,000 ns.
            const timespec ts{static_cast<time_t>(left.count() / 1000000000),
                              static_cast<long>(left.count() % 1000000000)};
            ppoll(&p, 1, &ts, nullptr);
        }
    }
};

// What the command line asks for. identity keeps all 59 bytes here and boot.identity gets the
// shortened copy at the end of parsing, so --id and --id-len work in either order.
struct Options {
    std::string link, record, flashOut;
    std::vector<uint8_t> identity;
    unsigned long idLen = kIdentityBytes;
    unsigned long pace = 0;
    std::string timing;
    BootConfig boot;
};

// Gives 2, which parseOptions() passes on and main() returns as the exit status.
int usageError(const std::string& message) {
    std::fprintf(stderr, "vmc-sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Parses argv into opt; gives -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options& opt) {
    if (!parseHex(kDefaultIdentity, opt.identity)) return usageError("bad built-in identity");
    opt.boot.flashBytes = kDefaultFlashBytes;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i], value;
        const size_t eq = name.find('=');
        // Splits at the first '=', so the value may contain more of them: "--link=/tmp/a=b" gives
        // "--link" and "/tmp/a=b".
        const bool inlineValue = name.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = name.substr(eq + 1);
            name.erase(eq);
        }
        // Fetches the option's value, from after the '=' or from the next argument. The latter
        // moves the loop's own i, so the value is not then read as an option. It is taken whatever
        // it looks like, even if it starts with "--".
        auto take = [&](std::string& out) {
            if (inlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        auto number = [&](unsigned long& out) {
            std::string text;
            return take(text) && parseNumber(text, out);
        };
        auto hex = [&](std::vector<uint8_t>& out) {
            std::string text;
            return take(text) && parseHex(text, out);
        };
        unsigned long n = 0;
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (name == "--link") {
            if (!take(opt.link)) return usageError("--link needs a path");
        } else if (name == "--record") {
            if (!take(opt.record)) return usageError("--record needs a file");
        } else if (name == "--flash-out") {
            if (!take(opt.flashOut)) return usageError("--flash-out needs a file");
        } else if (name == "--flash-size") {
            if (!number(n) || n == 0) return usageError("--flash-size needs a byte count");
            opt.boot.flashBytes = n;
        } else if (name == "--id") {
            if (!hex(opt.identity) || opt.identity.size() != kIdentityBytes)
                return usageError("--id needs 118 hex digits");
        } else if (name == "--id-len") {
            // 0 is allowed: the probe is then answered with the 0x02 and no identity bytes.
            if (!number(opt.idLen) || opt.idLen > kIdentityBytes)
                return usageError("--id-len needs 0 to 59");
        } else if (name == "--answer-after") {
            if (!number(n) || n == 0) return usageError("--answer-after needs a count from 1");
            opt.boot.answerAfter = n;
        } else if (name == "--noise") {
            if (!hex(opt.boot.noise)) return usageError("--noise needs hex bytes");
        } else if (name == "--junk") {
            if (!hex(opt.boot.junk)) return usageError("--junk needs hex bytes");
        } else if (name == "--silent") {
            opt.boot.silent = true;
        } else if (name == "--no-ack") {
            // Unlike --silent, this leaves the answers to probes alone; only the 0x0D bytes are
            // held back.
            for (bool& b : opt.boot.noAck) b = true;
        } else if (name == "--no-ack-for") {
            std::string list;
            if (!take(list)) return usageError("--no-ack-for needs a list");
            size_t start = 0;
            // The "<=" makes an empty item after a last comma count, so "erase," is refused. For
            // "erase,exit" (10 characters) start goes 0, 6, 11, and 11 ends the loop.
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                const std::string what = list.substr(start, comma - start);
                if (what == "erase")
                    opt.boot.noAck[static_cast<int>(Ack::erase)] = true;
                else if (what == "address")
                    opt.boot.noAck[static_cast<int>(Ack::address)] = true;
                else if (what == "block")
                    opt.boot.noAck[static_cast<int>(Ack::block)] = true;
                else if (what == "exit")
                    opt.boot.noAck[static_cast<int>(Ack::exit)] = true;
                else
                    return usageError("--no-ack-for: unknown command '" + what + "'");
                start = comma + 1;
            }
        } else if (name == "--ack-delay") {
            if (!number(opt.boot.ackDelayMs)) return usageError("--ack-delay needs milliseconds");
        } else if (name == "--write-ms") {
            if (!number(opt.boot.writeMs)) return usageError("--write-ms needs milliseconds");
        } else if (name == "--pace") {
            // The smallest rate accepted is 10 baud, one byte a second. This also refuses 0, which
            // Options uses for an unpaced line.
            if (!number(opt.pace) || opt.pace < kBitsPerByte)
                return usageError("--pace needs a baud rate");
        } else if (name == "--vanish-after-blocks") {
            // 0 is refused because BootConfig uses it for "never"; leaving the option out says the
            // same.
            if (!number(n) || n == 0)
                return usageError("--vanish-after-blocks needs a count from 1");
            opt.boot.vanishAfterBlocks = n;
        } else if (name == "--timing") {
            if (!take(opt.timing)) return usageError("--timing needs a file");
        } else if (name == "--pull-after-blocks") {
            if (!number(n) || n == 0) return usageError("--pull-after-blocks needs a count from 1");
            opt.boot.pullAfterBlocks = n;
        } else if (name == "--exit-after-exit") {
            opt.boot.exitAfterExit = true;
        } else if (name == "--app-after-exit") {
            if (!number(n)) return usageError("--app-after-exit needs milliseconds");
            opt.boot.appAfterExit = true;
            opt.boot.appMs = n;
        } else {
            return usageError("unknown option " + name);
        }
    }
    if (opt.link.empty()) return usageError("--link is required");
    // The range is valid because identity holds exactly 59 bytes by now, from the default or a
    // checked --id, and idLen is at most 59.
    opt.boot.identity.assign(opt.identity.begin(), opt.identity.begin() + opt.idLen);
    return -1;
}

// One line of timing figures, with room to spare.
constexpr size_t kTimingLineBytes = 256;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// From the erase to the exit's acknowledgement: the whole, what the line's
// pace asks for the bytes both ways, the bootloader's pauses, how much longer
// than those the handling of the host's bytes took (the simulator's own lag),
// and the rest, when the simulator had nothing to read: the host's turn.
void writeTiming(const SimLine& line, const std::string& file) {
    char text[kTimingLineBytes];
    // Without both snapshots the subtractions below would have no meaning, so a fixed line is
    // written instead.
    if (!line.exitAcked) {
        std::snprintf(text, sizeof text, "timing: no erase and exit acknowledged\n");
    } else {
        const double whole = seconds(line.exitAckAt - line.eraseAt);
        const unsigned long in = line.atExitAck.bytesIn - line.atErase.bytesIn;
        const unsigned long out = line.atExitAck.bytesOut - line.atErase.bytesOut;
        // Both directions are added up because the simulator reads and answers in turn, not at the
        // same time. For an unpaced line byteTime is zero, and so is this.
        const double paced = seconds(line.byteTime) * static_cast<double>(in + out);
        const double paused = seconds(line.atExitAck.paused - line.atErase.paused);
        // Example of the sums: whole 10 s, busy 6 s, paced 4 s and paused 1.5 s give a lag of 6 -
        // 4 - 1.5 = 0.5 s and 10 - 6 = 4 s waiting for the host.
        const double busy = seconds(line.atExitAck.busy - line.atErase.busy);
        std::snprintf(text, sizeof text,
                      "timing: erase to exit acknowledged %.3f s; bytes in %lu, out %lu: %.3f s "
                      "at the pace; pauses %.3f s; lag %.3f s; waiting for the host %.3f s\n",
                      whole, in, out, paced, paused, busy - paced - paused, whole - busy);
    }
    // Opened for appending, so several runs can collect their lines in one file.
    FILE* f = std::fopen(file.c_str(), "a");
    const bool written = f && std::fputs(text, f) >= 0;
    // fclose() is tried first so that the file is closed even if fputs() failed. A failure is
    // reported but does not change the exit status.
    if ((f && std::fclose(f) != 0) || !written)
        std::fprintf(stderr, "vmc-sim: cannot write %s\n", file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const int status = parseOptions(argc, argv, opt);
    if (status >= 0) return status;

    // The pipe must exist before the handlers are installed, as onSignal() writes to it.
    if (pipe(wakeFds) != 0) {
        std::perror("vmc-sim: pipe");
        return 1;
    }
    for (int fd : wakeFds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Zeroed flags mean no SA_RESTART, so a blocked read or write comes back with EINTR and its
    // loop can look at stopping.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a pipe whose reader is gone then fails with an error instead of ending the
    // process before the link is cleaned up.
    signal(SIGPIPE, SIG_IGN);

    SimLine line;
    if (!opt.record.empty()) {
        line.recordFd = open(opt.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (line.recordFd < 0) {
            std::fprintf(stderr, "vmc-sim: %s: %s\n", opt.record.c_str(), std::strerror(errno));
            return 1;
        }
    }
    line.flashOut = opt.flashOut;
    if (opt.pace) {
        // Seconds per byte, turned into clock ticks: 10 bits / 115200 baud is about 86.8 us.
        line.byteTime = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(kBitsPerByte) / opt.pace));
    }
    // The Bootloader keeps references to opt.boot and line, so both must outlive it; being
    // declared earlier, they are destroyed later.
    Bootloader boot(opt.boot, line);
    line.boot = &boot;

    std::string error;
    if (!line.pty.open(error) || !line.pty.publish(opt.link, error)) {
        std::fprintf(stderr, "vmc-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("vmc-sim: ready %s\n", line.pty.slavePath().c_str());
    // Output into a pipe is buffered, so without the flush a test waiting for the ready line would
    // not see it while the loop below runs.
    std::fflush(stdout);

    uint8_t buf[kReadChunk];
    // One thread does everything: the pauses and paced answers inside feed() hold up reading, just
    // as a busy device would.
    while (!stopping && !boot.finished()) {
        // There is no timeout, as nothing happens without input: even the restart out of the
        // application is noticed only when the next byte arrives. The wake pipe ends the wait on a
        // signal.
        pollfd p[2] = {{line.pty.master(), POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("vmc-sim: poll");
            break;
        }
        if (!(p[0].revents & POLLIN)) continue;
        const ssize_t n = read(line.pty.master(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            std::perror("vmc-sim: read");
            break;
        }
        // Started after the read, so time spent waiting for the host does not count as busy.
        const auto from = Clock::now();
        // Once the bootloader has left the line, the rest of the buffer is dropped without being
        // paced or counted.
        for (ssize_t i = 0; i < n && !stopping && !boot.finished(); ++i) {
            line.received();
            boot.feed(buf[i]);
        }
        line.handled(Clock::now() - from);
    }

    // The link goes first, so nobody new can open it, while a host that already has the pty open
    // can still read the last acknowledgement during the drain below.
    if (boot.vanished()) {
        line.note("vanish");
        line.pty.unpublish();
    }
    // Closed before any draining, so the host loses the line without an acknowledgement for the
    // last block.
    if (boot.pulled()) {
        line.note("pull");
        line.pty.close();
    }
    // The host gets to read our last answer before the line goes; a pulled
    // adapter waits for nothing.
    if (!stopping && !boot.pulled()) line.pty.drain(kDrainMs);
    // Covers runs that end without an exit command; after a pull the image includes the block that
    // was stored but not acknowledged.
    line.saveFlash();
    if (!opt.timing.empty()) writeTiming(line, opt.timing);
    line.pty.unpublish();
    line.pty.close();
    if (line.recordFd >= 0) close(line.recordFd);
    return 0;
}
