// The command line of the updater and the version line of every program.
#include "app/options.h"

#include <cstdio>
#include <cstring>

#include "server/address.h"
#include "server/settings.h"
#include "text/text.h"
#include "vmc_version.h"

namespace {
constexpr const char* kUpdater = "vmc-updater";
constexpr const char* kServerOption = "--server";
constexpr const char* kLangOption = "--lang";

std::string serverText(const ServerAddress& server) {
    // The 8 extra bytes take a colon, a port of up to five digits and the ending zero.
    char text[kHostBytes + 8];
    // The default port is left out, so the text has the same HOST[:PORT] form that --server takes.
    if (server.port == kHttpPort)
        std::snprintf(text, sizeof text, "%s", server.host);
    else
        std::snprintf(text, sizeof text, "%s:%u", server.host, static_cast<unsigned>(server.port));
    return text;
}

// A start refused with one line: the program's name, then the text.
Start failed(const std::string& line) {
    return Start{StartAction::fail, "", std::string(kUpdater) + ": " + line + "\n"};
}

// The language a valid --lang among the arguments names, looked for first
// so that the usage errors and --help come in it; else the system's.
Language argumentsLanguage(int argc, const char* const* argv) {
    Language language = systemLanguage();
    const std::size_t length = std::strlen(kLangOption);
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        // A --lang that comes last has no value and is passed over here; the main loop in
        // startUpdater reports it.
        if (std::strcmp(argv[i], kLangOption) == 0 && i + 1 < argc)
            value = argv[++i];
        else if (std::strncmp(argv[i], kLangOption, length) == 0 && argv[i][length] == '=')
            value = argv[i] + length + 1;
        // The result is not looked at: startUpdater parses the value again and refuses a bad one,
        // in the language found here.
        if (value != nullptr) parseLanguage(value, &language);
    }
    return language;
}
}  // namespace

std::string versionText(const char* program) {
    return std::string(program) + " " + VMC_VERSION + "\n";
}

// Reads the arguments into locals first and acts on them after the loop, so their order matters
// little. Only textLanguage is set before a start can still fail; the server and reportRuns change
// once nothing is left to refuse.
Start startUpdater(int argc, const char* const* argv, const std::string& settingsPath) {
    const char* server = nullptr;
    bool help = false, version = false, offline = false, noReport = false, line = false;
    // The system's language until the settings file or --lang says otherwise.
    textLanguage = argumentsLanguage(argc, argv);
    const char* language = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const std::size_t optionLength = std::strlen(kServerOption);
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            version = true;
        } else if (std::strcmp(arg, "--offline") == 0) {
            offline = true;
        } else if (std::strcmp(arg, "--no-report") == 0) {
            noReport = true;
        } else if (std::strcmp(arg, "--line") == 0) {
            line = true;
        } else if (std::strcmp(arg, kLangOption) == 0) {
            if (i + 1 >= argc) return failed(text(Text::AppLangNoValue));
            // The next argument is taken whatever it looks like: "--lang --help" gives the
            // language "--help", which is refused below.
            language = argv[++i];
        } else if (std::strncmp(arg, kLangOption, std::strlen(kLangOption)) == 0 &&
                   arg[std::strlen(kLangOption)] == '=') {
            // For "--lang=en" the name is 6 characters, the '=' stands at index 6 and the value
            // starts at 7. Checking for the '=' keeps a longer name such as "--language" an
            // unknown option.
            language = arg + std::strlen(kLangOption) + 1;
        } else if (std::strcmp(arg, kServerOption) == 0) {
            if (i + 1 >= argc) return failed(text(Text::AppServerNoValue));
            server = argv[++i];
        } else if (std::strncmp(arg, kServerOption, optionLength) == 0 &&
                   arg[optionLength] == '=') {
            server = arg + optionLength + 1;
        } else {
            // Returns at once, so an unknown option wins even over a --help before it.
            return failed(fillText(Text::AppUnknownOption, {arg, kUpdater}));
        }
    }
    Language chosen = Language::pl;
    if (language != nullptr && !parseLanguage(language, &chosen))
        return failed(fillText(Text::AppBadLang, {language}));
    // Help and version are answered before the server value is parsed and the settings file read,
    // so neither can stop them when broken.
    if (help) {
        const std::string place =
            settingsPath.empty() ? text(Text::AppNoSettingsPlace) : settingsPath;
        return Start{StartAction::done,
                     fillText(Text::UpdaterUsage, {place, serverText(builtInServer())}), ""};
    }
    if (version) return Start{StartAction::done, versionText(kUpdater), ""};

    ServerAddress fromCommandLine{};
    if (server != nullptr) {
        AddressError error = parseServerAddress(server, &fromCommandLine);
        if (error != AddressError::ok)
            return failed(fillText(Text::AppBadServer, {server, to_string(error)}));
    }
    std::string message;
    bool fileOffline = false;
    if (!chooseServer(server != nullptr ? &fromCommandLine : nullptr, settingsPath, message,
                      &fileOffline))
        return failed(message);
    // Must follow chooseServer, which sets reportRuns from the file and would undo this.
    if (noReport) reportRuns = false;
    // Also after chooseServer, so that --lang wins: with a file naming en and --lang pl, the texts
    // end up in pl.
    if (language != nullptr) textLanguage = chosen;
    Start start{StartAction::run, "", "", offline || fileOffline};
    start.line = line;
    return start;
}

bool chooseServer(const ServerAddress* commandLine, const std::string& settingsPath,
                  std::string& message, bool* offline) {
    ServerAddress chosen = builtInServer();
    ServerAddress fromFile{};
    bool haveFile = false;
    bool report = true;
    // Starts from the current language, which stays when the file names none.
    Language language = textLanguage;
    // The file is read into locals, so the early return leaves the globals as they were.
    if (readSettingsFile(settingsPath, &fromFile, &haveFile, &message, offline, &report,
                         &language) == SettingsResult::failed)
        return false;
    textLanguage = language;
    reportRuns = report;
    if (haveFile) chosen = fromFile;
    // The later assignment wins: built-in, then file, then command line.
    if (commandLine != nullptr) chosen = *commandLine;
    useServer(chosen);
    return true;
}
