// The command line of vmc-flash, read strictly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// What one parse leaves behind: the verdict, the options filled in and, on refusal, the reason.
// The tests check ok before they trust the options, except for the help, version and list flags,
// which are read straight from the result.
struct Parsed {
    bool ok;
    FlashOptions options;
    std::string error;
};

// Puts a program name at index 0, where main's argv has it, so a test lists just the arguments:
// {"--port", "COM1"} goes in with a count of 3. The list is taken by value because the insert
// changes it. No null pointer follows the last element, so the parser has to stop at the count.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vmc-flash");
    Parsed p;
    p.ok = parseFlashOptions(static_cast<int>(args.size()), args.data(), p.options, p.error);
    return p;
}

TEST(FlashOptions, WholeUpdateLine) {
    Parsed p = parse({"--port", "COM12", "--server", "updates.example-1.com:8080", "--yes",
                      "--attempts", "5", "--log", "/var/log/vmc/runs.jsonl"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.port, "COM12");
    ASSERT_TRUE(p.options.haveServer);
    // A C string on both sides: EXPECT_EQ would compare addresses here, not characters.
    EXPECT_STREQ(p.options.server.host, "updates.example-1.com");
    EXPECT_EQ(p.options.server.port, 8080);
    EXPECT_TRUE(p.options.yes);
    EXPECT_EQ(p.options.attempts, 5u);
    EXPECT_EQ(p.options.log, "/var/log/vmc/runs.jsonl");
    EXPECT_FALSE(p.options.listPorts);
}

// Option and value come in one argument here, so three options make a count of 4 with the
// program's name. A single port without --yes is a good line.
TEST(FlashOptions, ValuesAfterAnEqualsSign) {
    Parsed p = parse({"--port=/dev/ttyUSB0", "--attempts=1", "--server=h"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.port, "/dev/ttyUSB0");
    EXPECT_EQ(p.options.attempts, 1u);
    EXPECT_STREQ(p.options.server.host, "h");
    EXPECT_EQ(p.options.server.port, 80);  // a host alone means HTTP's port
}

TEST(FlashOptions, DefaultsAreTheWindows) {
    Parsed p = parse({"--port", "COM1"});
    ASSERT_TRUE(p.ok) << p.error;
    // An explicit --attempts 0 is among the bad lines below, so "no bound" is asked for by leaving
    // the option out.
    EXPECT_EQ(p.options.attempts, 0u);  // no bound
    EXPECT_FALSE(p.options.yes);
    EXPECT_FALSE(p.options.haveServer);
    EXPECT_TRUE(p.options.log.empty());
    EXPECT_FALSE(p.options.allowDowngrade);  // the window has no such switch either
}

// The name has to match whole and takes no value: "=1" and one letter too many are both refused,
// so neither a prefix match nor a stray value can switch downgrades on.
TEST(FlashOptions, DowngradeOnlyInSoManyWords) {
    Parsed p = parse({"--port", "COM1", "--allow-downgrade"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.options.allowDowngrade);
    EXPECT_FALSE(parse({"--port", "COM1", "--allow-downgrade=1"}).ok);
    EXPECT_FALSE(parse({"--port", "COM1", "--allow-downgrades"}).ok);
}

// None of these names a port, which an update line must do. Listing stands alone in the other
// sense too: together with --port it is among the bad lines below.
TEST(FlashOptions, HelpVersionAndListStandAlone) {
    EXPECT_TRUE(parse({"--help"}).options.help);
    EXPECT_TRUE(parse({"-h"}).options.help);
    EXPECT_TRUE(parse({"--version"}).options.version);
    EXPECT_TRUE(parse({"--list-ports"}).options.listPorts);
    EXPECT_TRUE(parse({"--list-ports"}).ok);
}

// Each of these is bad usage: nothing may run.
TEST(FlashOptions, BadLinesAreRefusedWithAReason) {
    // Where a row opens with a single --port COM1, that part is good by itself, so the refusal
    // comes from what follows. The empty first row is a run without arguments. The twenty nines
    // exceed the largest 64-bit number, 18446744073709551615, so a reader that ignores overflow
    // would take a wrong count; 65536 is one past the 16-bit ports.
    const std::vector<std::vector<const char*>> bad = {
        {},
        {"--yes"},
        {"--port"},
        {"--port", "--yes"},
        {"--attempts", "--port", "COM1"},
        {"--port", ""},
        {"--port", "COM1", "--attempts", "0"},
        {"--port", "COM1", "--attempts", "-1"},
        {"--port", "COM1", "--attempts", "3x"},
        {"--port", "COM1", "--attempts", "99999999999999999999"},
        {"--port", "COM1", "--server", ""},
        {"--port", "COM1", "--server", ":80"},
        {"--port", "COM1", "--server", "host:"},
        {"--port", "COM1", "--server", "host:0"},
        {"--port", "COM1", "--server", "host:65536"},
        {"--port", "COM1", "--server", "host:+80"},
        {"--port", "COM1", "--server", "ho st"},
        {"--port", "COM1", "--server", "host/path"},
        {"--port", "COM1", "--server", "http://host"},
        {"--port", "COM1", "--server", "host:80:81"},
        {"--port", "COM1", "--log"},
        {"--port", "COM1", "--log", ""},
        {"--port", "COM1", "--yes=1"},
        {"--port", "COM1", "extra"},
        {"--port", "COM1", "--list-ports"},
        {"--port", "COM1", "--port", "COM2"},  // several ports, no --yes
        {"--port", "COM1", "--port=COM1"},
        {"--port", "COM1", "--port", "COM1", "--yes"},
        {"--all-ports"},
        {"--all-ports", "--port", "COM1", "--yes"},
        {"--all-ports", "--yes", "--list-ports"},
        {"--all-ports", "--yes", "--sync"},
        {"--port", "COM1", "--loop"},  // nobody answers for each VMC
        {"--loop", "--yes"},
        {"--port", "COM1", "--loop=1", "--yes"},
        {"--loop", "--yes", "--sync"},
        {"--loop", "--yes", "--list-cache"},
        {"--port", "COM1", "--unique-ids", "--yes"},  // only the loop remembers identities
        {"--port", "COM1", "--loop", "--unique-ids=1", "--yes"},
    };
    // EXPECT rather than ASSERT, so one line wrongly taken does not hide the rows after it; the
    // joined arguments tell which row failed.
    for (const auto& args : bad) {
        std::string line;
        for (const char* a : args) line += std::string(a) + " ";
        Parsed p = parse(args);
        EXPECT_FALSE(p.ok) << "taken: " << line;
        EXPECT_FALSE(p.error.empty()) << "no reason for: " << line;
    }
}

// Several ports, each one run, in the order given; --all-ports instead.
TEST(FlashOptions, SeveralPortsWithYes) {
    Parsed p = parse({"--port", "COM3", "--port", "/dev/ttyUSB0", "--port=COM1", "--yes"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.ports, (std::vector<std::string>{"COM3", "/dev/ttyUSB0", "COM1"}));
    // With several ports, port holds the first of them, the same as ports[0].
    EXPECT_EQ(p.options.port, "COM3");
    Parsed all = parse({"--all-ports", "-y"});
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_TRUE(all.options.allPorts);
    // The parser does not look the ports up: with --all-ports the list stays empty, so code that
    // walks ports must check allPorts first.
    EXPECT_TRUE(all.options.ports.empty());
    EXPECT_FALSE(all.options.loop);
    // Both elements spell out their type because the loop deduces its list from them; bare nested
    // braces would not compile.
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"--port", "COM3", "--loop", "--yes"},
          std::vector<const char*>{"--all-ports", "--loop", "-y"}}) {
        Parsed loop = parse(args);
        ASSERT_TRUE(loop.ok) << loop.error;
        EXPECT_TRUE(loop.options.loop);
        EXPECT_FALSE(loop.options.uniqueIds);
    }
    Parsed unique = parse({"--port", "COM3", "--loop", "--unique-ids", "--yes"});
    ASSERT_TRUE(unique.ok) << unique.error;
    EXPECT_TRUE(unique.options.uniqueIds);
}

// Both ends of the range are taken, 1 and 65535; their neighbours are refused, 65536 here and 0
// among the bad lines above.
TEST(FlashOptions, ServerPortBounds) {
    Parsed low = parse({"--port", "COM1", "--server", "a:1"});
    ASSERT_TRUE(low.ok) << low.error;
    EXPECT_EQ(low.options.server.port, 1);
    Parsed high = parse({"--port", "COM1", "--server", "a:65535"});
    ASSERT_TRUE(high.ok) << high.error;
    EXPECT_EQ(high.options.server.port, 65535);
    Parsed ip = parse({"--port", "COM1", "--server", "127.0.0.1:18080"});
    ASSERT_TRUE(ip.ok) << ip.error;
    EXPECT_STREQ(ip.options.server.host, "127.0.0.1");
    EXPECT_FALSE(parse({"--port", "COM1", "--server", "a:65536"}).ok);
}

// 0 is the answer for whatever is not a COM name, and COM0 gets it too, so a caller can test for
// non-zero. Case counts, and the digits must run to the end: COM1x gives 0, not 1. The last name,
// with its backslashes unescaped, is the Windows device path of COM12, which is not read as a COM
// name either.
TEST(FlashOptions, ComNamesAndDevicePaths) {
    EXPECT_EQ(comNumber("COM1"), 1);
    EXPECT_EQ(comNumber("COM12"), 12);
    EXPECT_EQ(comNumber("COM0"), 0);
    EXPECT_EQ(comNumber("COM"), 0);
    EXPECT_EQ(comNumber("COM1x"), 0);
    EXPECT_EQ(comNumber("com1"), 0);
    EXPECT_EQ(comNumber("/dev/ttyUSB0"), 0);
    EXPECT_EQ(comNumber("\\\\.\\COM12"), 0);
}

}  // namespace
