// The update server's address at run time: the HOST[:PORT] parser, the
// settings file and the start of the updater, which picks the server from the
// command line, the file or the built-in default.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/options.h"
#include "server/address.h"
#include "server/http.h"
#include "server/settings.h"
#include "text/text.h"

namespace {

// One row of the parser table. The text and host pointers own nothing: the rows for the longest
// name, the overlong name and the long label point into strings of the test body, which must
// outlive the table.
struct AddressCase {
    const char* text;
    AddressError error;
    const char* host;  // when ok
    unsigned short port;
};

// Each text goes through parseServerAddress with a marked output, so a row checks both the error
// code and that a refusal leaves the port as it was.
TEST(ServerAddress, ParsesOrRefuses) {
    // The largest name accepted: three labels of 63, one of 61 and three dots, 189 + 61 + 3 = 253
    // characters. Every label stays within 63, so the total length is what this name probes.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(longest.size(), 253u);
    // 254 characters, but the last label grows to just 62, so the refusal can come from the total
    // length alone.
    const std::string tooLong = longest + "e";
    // The reverse case: 68 characters in all, far below the total limit, with a first label one
    // over 63.
    const std::string longLabel = std::string(64, 'a') + ".com";
    const std::vector<AddressCase> cases = {
        {"updates.example.com", AddressError::ok, "updates.example.com", 80},
        {"updates.example.com:8080", AddressError::ok, "updates.example.com", 8080},
        {"localhost:18080", AddressError::ok, "localhost", 18080},
        {"UPDATES-2.Example.COM", AddressError::ok, "UPDATES-2.Example.COM", 80},
        {"a:1", AddressError::ok, "a", 1},
        {"a:65535", AddressError::ok, "a", 65535},
        {"10.0.0.1", AddressError::ok, "10.0.0.1", 80},
        {"255.255.255.255:80", AddressError::ok, "255.255.255.255", 80},
        {"0.0.0.0", AddressError::ok, "0.0.0.0", 80},
        {"123abc", AddressError::ok, "123abc", 80},
        {longest.c_str(), AddressError::ok, longest.c_str(), 80},
        {"", AddressError::empty, nullptr, 0},
        {":80", AddressError::empty, nullptr, 0},
        {"a b", AddressError::hostChar, nullptr, 0},
        {" a", AddressError::hostChar, nullptr, 0},
        {"a ", AddressError::hostChar, nullptr, 0},
        {"a/b", AddressError::hostChar, nullptr, 0},
        {"http://a", AddressError::port, nullptr, 0},
        {"user@a", AddressError::hostChar, nullptr, 0},
        {"a\r\nX-Evil: 1", AddressError::hostChar, nullptr, 0},
        {"a\n", AddressError::hostChar, nullptr, 0},
        {"a_b", AddressError::hostChar, nullptr, 0},
        {"[::1]:80", AddressError::hostChar, nullptr, 0},
        {"\xC5\xBC.pl", AddressError::hostChar, nullptr, 0},
        {"a..b", AddressError::hostShape, nullptr, 0},
        {".a", AddressError::hostShape, nullptr, 0},
        {"a.", AddressError::hostShape, nullptr, 0},
        {"-a.com", AddressError::hostShape, nullptr, 0},
        {"a-.com", AddressError::hostShape, nullptr, 0},
        {longLabel.c_str(), AddressError::hostShape, nullptr, 0},
        {tooLong.c_str(), AddressError::hostLong, nullptr, 0},
        {"1.2.3", AddressError::ipv4, nullptr, 0},
        {"1.2.3.4.5", AddressError::ipv4, nullptr, 0},
        {"256.1.1.1", AddressError::ipv4, nullptr, 0},
        {"01.2.3.4", AddressError::ipv4, nullptr, 0},
        {"1.2.3.1000", AddressError::ipv4, nullptr, 0},
        {"1..3.4", AddressError::ipv4, nullptr, 0},
        {"1234", AddressError::ipv4, nullptr, 0},
        {"a:", AddressError::port, nullptr, 0},
        {"a:0", AddressError::port, nullptr, 0},
        {"a:65536", AddressError::port, nullptr, 0},
        {"a:100000", AddressError::port, nullptr, 0},
        {"a:-1", AddressError::port, nullptr, 0},
        {"a:+80", AddressError::port, nullptr, 0},
        {"a:80 ", AddressError::port, nullptr, 0},
        {"a:8o", AddressError::port, nullptr, 0},
        {"a:80:81", AddressError::port, nullptr, 0},
    };
    for (const AddressCase& c : cases) {
        // The quotes make a space at either end visible in a failure, as in " a" and "a ".
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        ServerAddress out{};
        // A mark that no row expects as a port: if it is still there after the call, the parser
        // did not write the port.
        out.port = 7;
        AddressError error = parseServerAddress(c.text, &out);
        EXPECT_EQ(error, c.error) << to_string(error);
        if (c.error == AddressError::ok) {
            EXPECT_STREQ(out.host, c.host);
            EXPECT_EQ(out.port, c.port);
        } else {
            EXPECT_EQ(out.port, 7) << "written although refused";
            // Every refusal needs a text of its own kind; an error without one in to_string could
            // otherwise pass for success.
            EXPECT_STRNE(to_string(error), "ok");
        }
    }
    // A null text counts as empty. The output is null here too, so the refusal has to return
    // without writing through it.
    EXPECT_EQ(parseServerAddress(nullptr, nullptr), AddressError::empty);
}

// A settings file in the test's temporary folder, removed afterwards. Its
// name is the case's own and a random number: ctest runs the cases as
// processes side by side, and they must not write each other's file.
std::string privateFile(const char* stem) {
    std::random_device random;
    // The running test supplies the middle of the name, so this must be called while a test is
    // current; gtest has set that by the time it constructs the fixture. The result is the
    // temporary folder, then stem-test-number.conf.
    return ::testing::TempDir() + stem + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(random()) + ".conf";
}

// The messages are pinned in English; MessagesInTheChosenLanguage has both.
class SettingsFile : public ::testing::Test {
protected:
    // The language is a global, and a test may change it or have startUpdater change it, so it is
    // saved here and put back in TearDown.
    void SetUp() override {
        savedLanguage = textLanguage;
        textLanguage = Language::en;
    }
    // Replaces the whole file, so a loop over cases can call it again without leftovers. Binary
    // mode keeps "\r\n" and lone "\n" as the case wrote them on every platform. The stream closes
    // on return, which flushes the content before the reader opens the file.
    void write(const std::string& content) {
        std::ofstream f(path, std::ios::binary);
        f << content;
    }
    void TearDown() override {
        // The result is ignored because some tests never create the file.
        std::remove(path.c_str());
        textLanguage = savedLanguage;
    }
    // Set when the fixture is constructed, before SetUp, and gtest builds a new fixture for each
    // test, so each test gets a new name. The file itself does not exist until write is called.
    std::string path = privateFile("vmc-updater-settings");
    Language savedLanguage = Language::pl;
};

// One settings file and what reading it must give. The content is a std::string and not a C string
// because one case holds a zero byte. The message is looked at only for failed, so rows that
// succeed may leave it null.
struct FileCase {
    const char* name;
    std::string content;
    SettingsResult result;
    const char* host;     // the server found, or nullptr for none
    unsigned short port;  //
    const char* message;  // a part of the message on failure
};

TEST_F(SettingsFile, ReadsTheServerOrNamesTheFaultyLine) {
    const std::vector<FileCase> cases = {
        {"server", "server=updates.example.com\n", SettingsResult::ok, "updates.example.com", 80,
         ""},
        {"with port, no line end", "server=10.0.0.2:8080", SettingsResult::ok, "10.0.0.2", 8080,
         ""},
        {"windows line ends and a BOM", "\xEF\xBB\xBF; VMC\r\nserver=a.b:81\r\n",
         SettingsResult::ok, "a.b", 81, ""},
        {"comments, blanks, spaces round =", "# x\n\n  \n\tserver = a.b \n", SettingsResult::ok,
         "a.b", 80, ""},
        {"only comments", "# nothing set\n; here\n", SettingsResult::ok, nullptr, 0, ""},
        {"empty file", "", SettingsResult::ok, nullptr, 0, ""},
        {"not a setting", "# x\nserver a.b\n", SettingsResult::failed, nullptr, 0,
         ": line 2: not a setting"},
        {"section header", "[vmc]\nserver=a.b\n", SettingsResult::failed, nullptr, 0,
         ": line 1: not a setting"},
        {"unknown key", "server=a.b\nport=80\n", SettingsResult::failed, nullptr, 0,
         ": line 2: unknown setting \"port\""},
        {"key in capitals", "SERVER=a.b\n", SettingsResult::failed, nullptr, 0,
         ": line 1: unknown setting \"SERVER\""},
        {"bad address", "\n\nserver=a b\n", SettingsResult::failed, nullptr, 0,
         ": line 3: bad server address \"a b\": a host name has only"},
        {"empty value", "server=\n", SettingsResult::failed, nullptr, 0,
         ": line 1: bad server address \"\": no host name"},
        {"bad port", "server=a:0\n", SettingsResult::failed, nullptr, 0,
         ": line 1: bad server address \"a:0\": the port"},
        {"given twice", "server=a\nserver=b\n", SettingsResult::failed, nullptr, 0,
         ": line 2: server given a second time"},
        {"source", "source=cache\nserver=a\n", SettingsResult::ok, "a", 80, nullptr},
        {"bad source", "source=disk\n", SettingsResult::failed, nullptr, 0,
         ": line 1: bad source \"disk\""},
        {"source twice", "source=cache\nsource=server\n", SettingsResult::failed, nullptr, 0,
         ": line 2: source given a second time"},
        {"report", "report=off\nserver=a\n", SettingsResult::ok, "a", 80, nullptr},
        {"bad report", "report=no\n", SettingsResult::failed, nullptr, 0,
         ": line 1: bad report \"no\""},
        {"report twice", "report=on\nreport=off\n", SettingsResult::failed, nullptr, 0,
         ": line 2: report given a second time"},
        {"language", "language=en\nserver=a\n", SettingsResult::ok, "a", 80, nullptr},
        {"bad language", "language=de\n", SettingsResult::failed, nullptr, 0,
         ": line 1: bad language \"de\" (want pl or en)"},
        {"language twice", "language=pl\nlanguage=en\n", SettingsResult::failed, nullptr, 0,
         ": line 2: language given a second time"},
        {"zero byte", std::string("server=a\0b\n", 11), SettingsResult::failed, nullptr, 0,
         ": line 1: not a setting"},
        {"too big", "#" + std::string(70000, 'x') + "\nserver=a\n", SettingsResult::failed, nullptr,
         0, "larger than"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        ServerAddress server{};
        // Both outputs start with values that the reader must deal with: it has to clear have when
        // there is no server, and has to leave the port at 7.
        server.port = 7;
        bool have = true;
        std::string message;
        SettingsResult result = readSettingsFile(path, &server, &have, &message);
        EXPECT_EQ(result, c.result) << message;
        EXPECT_EQ(have, c.host != nullptr);
        if (c.host != nullptr) {
            EXPECT_STREQ(server.host, c.host);
            EXPECT_EQ(server.port, c.port);
        } else {
            EXPECT_EQ(server.port, 7) << "written although nothing was found";
        }
        if (c.result == SettingsResult::failed) {
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the message begins with the path.
            EXPECT_EQ(message.rfind(path, 0), 0u) << message;  // names the file first
            // A part is enough here; the full wording is compared in MessagesInTheChosenLanguage.
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

// Three paths, two outcomes: a name that does not exist and an empty name both mean no settings,
// which lets a start go on to the built-in server, while something that exists but cannot be read
// must be reported.
TEST_F(SettingsFile, MissingFileIsNoSettingsButAnUnreadableOneIsAnError) {
    ServerAddress server{};
    // Starts true so that the first call has to clear it; the later calls must not set it again.
    bool have = true;
    std::string message;
    EXPECT_EQ(readSettingsFile(path + ".none", &server, &have, &message), SettingsResult::none);
    EXPECT_FALSE(have);
    EXPECT_EQ(readSettingsFile("", &server, &have, &message), SettingsResult::none);
    // A folder where the file should be cannot be read as one.
    EXPECT_EQ(readSettingsFile(::testing::TempDir(), &server, &have, &message),
              SettingsResult::failed);
    EXPECT_FALSE(have);
    EXPECT_NE(message.find("cannot read"), std::string::npos) << message;
}

// Compares the message from its first character, path included, so a changed word, number or
// separator within the expected text shows up in either language.
TEST_F(SettingsFile, MessagesInTheChosenLanguage) {
    struct Case {
        const char* name;
        std::string content;  // empty: a folder in the file's place
        Language language;
        const char* message;  // what follows the file's name
    };
    const std::vector<Case> cases = {
        {"bad address, Polish", "server=a b\n", Language::pl,
         ": wiersz 1: zly adres serwera \"a b\": nazwa hosta sklada sie tylko z liter, cyfr, "
         "'-' i '.'"},
        {"bad address, English", "server=a b\n", Language::en,
         ": line 1: bad server address \"a b\": a host name has only letters, digits, '-' and "
         "'.'"},
        {"bad port, Polish", "server=a:0\n", Language::pl,
         ": wiersz 1: zly adres serwera \"a:0\": port to liczba od 1 do 65535"},
        {"unknown key, Polish", "port=80\n", Language::pl,
         ": wiersz 1: nieznane ustawienie \"port\""},
        {"too big, Polish", "#" + std::string(70000, 'x') + "\n", Language::pl,
         ": wiekszy niz 65536 bajtow: to nie jest plik ustawien"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the read, since the message is put together during it. TearDown restores the
        // language after the last case.
        textLanguage = c.language;
        write(c.content);
        ServerAddress server{};
        bool have = false;
        std::string message;
        EXPECT_EQ(readSettingsFile(path, &server, &have, &message), SettingsResult::failed);
        EXPECT_EQ(message.rfind(path + c.message, 0), 0u) << message;
    }
    // A folder in the file's place: the program's words in the chosen
    // language, the system's reason after them.
    for (Language language : {Language::pl, Language::en}) {
        textLanguage = language;
        ServerAddress server{};
        bool have = false;
        std::string message;
        EXPECT_EQ(readSettingsFile(::testing::TempDir(), &server, &have, &message),
                  SettingsResult::failed);
        // Here the message begins with the program's words and not with the path. The system's
        // reason is left unchecked because its wording depends on the platform.
        EXPECT_EQ(
            message.rfind(language == Language::pl ? "nie mozna odczytac " : "cannot read ", 0), 0u)
            << message;
    }
}

// startUpdater: the command line, then the file, then the built-in server;
// a bad value anywhere stops the start and changes nothing.
class UpdaterStart : public SettingsFile {
protected:
    // The base class goes first, as it saves the language. The server is then set to a
    // recognisable pair, "before" and 7, so a test can tell whether startUpdater stored anything.
    void SetUp() override {
        SettingsFile::SetUp();
        savedHost = updateServerHost;
        savedPort = updateServerPort;
        updateServerHost = "before";
        updateServerPort = 7;
    }
    // Undoes SetUp in reverse order. The server is global, so a value left behind would reach
    // later tests in the same process.
    void TearDown() override {
        updateServerHost = savedHost;
        updateServerPort = savedPort;
        SettingsFile::TearDown();
    }
    // Runs startUpdater as main would. The list is taken by value, so putting the program name in
    // front does not change the caller's row. The settings path is passed every time; whether a
    // file stands there decides if the settings count.
    Start start(std::vector<const char*> args) {
        args.insert(args.begin(), "vmc-updater");
        return startUpdater(static_cast<int>(args.size()), args.data(), path);
    }
    const char* savedHost = nullptr;
    unsigned short savedPort = 0;
};

TEST_F(UpdaterStart, PicksCommandLineThenFileThenBuiltIn) {
    // Asked of the program rather than written out, so a changed default does not break the test.
    // It must outlive the table, whose first two rows use its host.
    const ServerAddress builtIn = builtInServer();
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        std::vector<const char*> args;
        const char* host;
        unsigned short port;
    };
    const std::vector<Case> cases = {
        {"nothing", nullptr, {}, builtIn.host, builtIn.port},
        {"file without server", "# empty\n", {}, builtIn.host, builtIn.port},
        {"file", "server=file.example:81\n", {}, "file.example", 81},
        {"option", nullptr, {"--server", "cli.example"}, "cli.example", 80},
        {"option with =", nullptr, {"--server=cli.example:82"}, "cli.example", 82},
        {"option over file", "server=file.example\n", {"--server", "10.1.1.1:83"}, "10.1.1.1", 83},
        {"last option wins", nullptr, {"--server", "a", "--server", "b:84"}, "b", 84},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the row before, which would otherwise supply a server to rows that
        // want none.
        std::remove(path.c_str());
        if (c.file) write(c.file);
        // The row before has stored its own host, so the mark is set anew; otherwise a start that
        // stored nothing could pass on an old value.
        updateServerHost = "before";
        Start s = start(c.args);
        ASSERT_EQ(s.action, StartAction::run) << s.err;
        EXPECT_EQ(s.err, "");
        EXPECT_STREQ(updateServerHost, c.host);
        EXPECT_EQ(updateServerPort, c.port);
    }
}

// Each row has one fault in the command line or the file. The start must fail with a message that
// names it, and the server must stay as SetUp left it.
TEST_F(UpdaterStart, RefusesBadValuesWithAClearMessage) {
    struct Case {
        const char* name;
        const char* file;
        std::vector<const char*> args;
        const char* message;
    };
    // Rows without --lang expect Polish although the fixture chose English, so a start settles the
    // language itself. The option counts even after the fault, as in "--server a/b --lang en", so
    // the language has to be known before the message is worded. A faulty file stops the start
    // even when --server gives a good address that would have overruled it.
    const std::vector<Case> cases = {
        {"bad option value",
         nullptr,
         {"--server", "a/b", "--lang", "en"},
         "vmc-updater: --server: bad server address \"a/b\": a host name has only"},
        {"empty option value", nullptr, {"--server="}, "zly adres serwera \"\": brak nazwy hosta"},
        {"option without value", nullptr, {"--lang", "en", "--server"}, "--server needs a value"},
        {"unknown option", nullptr, {"--port", "80", "--lang=en"}, "unknown option \"--port\""},
        {"stray argument", nullptr, {"COM1"}, "nieznana opcja \"COM1\""},
        {"bad file, good option",
         "server=a b\n",
         {"--server", "a"},
         ": wiersz 1: zly adres serwera \"a b\": nazwa hosta"},
        {"bad file, good option, English",
         "server=a b\n",
         {"--server", "a", "--lang", "en"},
         ": line 1: bad server address \"a b\": a host name"},
        {"bad file", "host=a\n", {}, "vmc-updater: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        if (c.file) write(c.file);
        Start s = start(c.args);
        EXPECT_EQ(s.action, StartAction::fail);
        EXPECT_NE(s.err.find(c.message), std::string::npos) << s.err;
        // The text carries its own line end, so a caller can print it as it is.
        EXPECT_EQ(s.err.back(), '\n');
        // The mark is not renewed between rows: no refusal may store a server, so it must last
        // through the whole loop.
        EXPECT_STREQ(updateServerHost, "before") << "a server was set after all";
        EXPECT_EQ(updateServerPort, 7);
    }
}

// Either source can turn offline on, and --offline beats "source=server". The row with spaces and
// "\r\n" also shows that --server replaces only the file's server and leaves its source in force.
TEST_F(UpdaterStart, OfflineFromTheOptionOrTheSettingsFile) {
    const struct {
        const char* file;  // nullptr: no file
        std::vector<const char*> args;
        bool offline;
    } cases[] = {
        {nullptr, {}, false},           {"source=server\n", {}, false},
        {"source=cache\n", {}, true},   {" source = cache \r\nserver=a\n", {"--server", "b"}, true},
        {nullptr, {"--offline"}, true}, {"source=server\n", {"--offline"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        std::remove(path.c_str());
        if (c.file) write(c.file);
        Start s = start(c.args);
        ASSERT_EQ(s.action, StartAction::run) << s.err;
        EXPECT_EQ(s.offline, c.offline);
    }
}

// --line opens the window as the production line, beside any other option;
// without it the window is the one-run window.
TEST_F(UpdaterStart, LineOnlyFromTheOption) {
    const struct {
        std::vector<const char*> args;
        bool line, offline;
    } cases[] = {
        {{}, false, false},
        {{"--line"}, true, false},
        {{"--offline", "--line", "--no-report"}, true, true},
        {{"--server", "b", "--line"}, true, false},
    };
    for (const auto& c : cases) {
        // These rows depend on the options alone, so no settings file may be present.
        std::remove(path.c_str());
        Start s = start(c.args);
        ASSERT_EQ(s.action, StartAction::run) << s.err;
        EXPECT_EQ(s.line, c.line);
        EXPECT_EQ(s.offline, c.offline);
    }
    // The row with --no-report turned this global off, and the fixture does not restore it.
    reportRuns = true;
    // An option it does not know stays refused, --line or not.
    EXPECT_EQ(start({"--line", "--lines"}).action, StartAction::fail);
}

// Off wins from either place: "report=on" in the file does not bring back what --no-report turned
// off. With neither, runs are reported.
TEST_F(UpdaterStart, ReportingOffFromTheOptionOrTheSettingsFile) {
    const struct {
        const char* file;  // nullptr: no file
        std::vector<const char*> args;
        bool report;
    } cases[] = {
        {nullptr, {}, true},
        {"report=on\n", {}, true},
        {"report=off\n", {}, false},
        {" report = off \r\nserver=a\n", {"--server", "b"}, false},
        {nullptr, {"--no-report"}, false},
        {"report=on\n", {"--no-report"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        std::remove(path.c_str());
        if (c.file) write(c.file);
        // Set to the opposite of the expected value, so the start has to write the flag for on as
        // well as for off; relying on the flag's initial value would fail.
        reportRuns = !c.report;  // what an earlier start left
        Start s = start(c.args);
        ASSERT_EQ(s.action, StartAction::run) << s.err;
        EXPECT_EQ(reportRuns, c.report);
    }
    // The last row leaves reporting off, and TearDown does not cover this global.
    reportRuns = true;
}

// The file is faulty on purpose: if it were read, the start would fail instead of ending with
// done.
TEST_F(UpdaterStart, HelpAndVersionSetNothing) {
    write("server=a b\n");  // not read for --help or --version
    Start s = start({"--version"});
    EXPECT_EQ(s.action, StartAction::done);
    EXPECT_EQ(s.out, versionText("vmc-updater"));
    s = start({"--lang", "en", "--help"});
    EXPECT_EQ(s.action, StartAction::done);
    // Pins the whole first line of the usage text, so adding or reordering an option there means
    // changing this test as well.
    EXPECT_EQ(s.out.rfind("usage: vmc-updater [--server HOST[:PORT]] [--no-report] [--line]\n", 0),
              0u)
        << s.out;
    // The path differs from run to run, so the help must take it from the argument and not from a
    // fixed text.
    EXPECT_NE(s.out.find(path), std::string::npos) << "names the settings file";
    EXPECT_STREQ(updateServerHost, "before");
}

TEST(Version, LineNamesProgramAndProjectVersion) {
    std::string v = versionText("vmc-x");
    unsigned major = 0, minor = 0, patch = 0;
    char end = 0;
    // Four conversions mean three numbers and one more character after them; a missing number or
    // missing line end gives fewer.
    ASSERT_EQ(std::sscanf(v.c_str(), "vmc-x %u.%u.%u%c", &major, &minor, &patch, &end), 4) << v;
    EXPECT_EQ(end, '\n');
    // Rebuilds the line from the numbers, because sscanf is lenient: it would read "1.02.3" as 1,
    // 2, 3 and ignore text after the line end, and both differ from the rebuilt line.
    EXPECT_EQ(v, "vmc-x " + std::to_string(major) + "." + std::to_string(minor) + "." +
                     std::to_string(patch) + "\n");
}

}  // namespace
