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

constexpr const char* kUsage =
    "usage: vmc-updater [--server HOST[:PORT]] [--no-report] [--line]\n"
    "       vmc-updater --offline [--no-report] [--line]\n"
    "       vmc-updater --help | --version\n"
    "Updates the firmware of the vending-machine controller (the VMC) on a serial\n"
    "port with the firmware that the update server gives for it over HTTP.\n"
    "  --server HOST[:PORT]  the update server: a host name or an IPv4 address,\n"
    "                        port 80 when none is given\n"
    "Without --server the server is the one set in the settings file\n"
    "  %s\n"
    "as a line server=HOST[:PORT], else the built-in %s.\n"
    "  --offline             take the firmware from the firmware cache (what\n"
    "                        earlier runs downloaded) instead of the server; a\n"
    "                        line source=cache in the settings file does the same\n"
    "  --no-report           send no record of the run to the update server (a\n"
    "                        line report=off in the settings file does the same);\n"
    "                        without it each run's record goes to the server, and\n"
    "                        records it could not take wait for a later run\n"
    "  --line                open the window as a production line: one tile per\n"
    "                        port, each port updating VMC after VMC until the stop\n"
    "  --lang pl|en          the language of the window's texts; without it the\n"
    "                        settings file's (a line language=pl|en), else the\n"
    "                        system's: Polish for a Polish system or none set (the\n"
    "                        C locale), English for any other\n";
constexpr const char* kMsgUnknownOption = "%s: unknown option \"%s\" (see %s --help)\n";
constexpr const char* kMsgNoValue = "%s: --server needs a value: --server HOST[:PORT]\n";
constexpr const char* kMsgBadServer = "%s: --server: bad server address \"%s\": %s\n";
constexpr const char* kMsgSettings = "%s: %s\n";
constexpr const char* kMsgNoLanguage = "%s: --lang needs a value: --lang pl|en\n";
constexpr const char* kMsgBadLanguage = "%s: --lang: bad language \"%s\" (want pl or en)\n";
constexpr const char* kLangOption = "--lang";
constexpr const char* kNoSettingsPlace = "(none: no configuration folder)";

// Room for a usage text or a message with a path and a value in it.
constexpr std::size_t kTextBytes = 4096;

std::string serverText(const ServerAddress& server) {
    char text[kHostBytes + 8];
    if (server.port == kHttpPort)
        std::snprintf(text, sizeof text, "%s", server.host);
    else
        std::snprintf(text, sizeof text, "%s:%u", server.host, static_cast<unsigned>(server.port));
    return text;
}

Start failed(const char* fmt, const char* a, const char* b, const char* c = "") {
    char text[kTextBytes];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return Start{StartAction::fail, "", text};
}
}  // namespace

std::string versionText(const char* program) {
    return std::string(program) + " " + VMC_VERSION + "\n";
}

Start startUpdater(int argc, const char* const* argv, const std::string& settingsPath) {
    const char* server = nullptr;
    bool help = false, version = false, offline = false, noReport = false, line = false;
    // The system's language until the settings file or --lang says otherwise.
    textLanguage = systemLanguage();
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
            if (i + 1 >= argc) return failed(kMsgNoLanguage, kUpdater, "");
            language = argv[++i];
        } else if (std::strncmp(arg, kLangOption, std::strlen(kLangOption)) == 0 &&
                   arg[std::strlen(kLangOption)] == '=') {
            language = arg + std::strlen(kLangOption) + 1;
        } else if (std::strcmp(arg, kServerOption) == 0) {
            if (i + 1 >= argc) return failed(kMsgNoValue, kUpdater, "");
            server = argv[++i];
        } else if (std::strncmp(arg, kServerOption, optionLength) == 0 &&
                   arg[optionLength] == '=') {
            server = arg + optionLength + 1;
        } else {
            return failed(kMsgUnknownOption, kUpdater, arg, kUpdater);
        }
    }
    Language chosen = Language::pl;
    if (language != nullptr && !parseLanguage(language, &chosen))
        return failed(kMsgBadLanguage, kUpdater, language);
    if (help) {
        char text[kTextBytes];
        std::string place = settingsPath.empty() ? kNoSettingsPlace : settingsPath;
        std::snprintf(text, sizeof text, kUsage, place.c_str(),
                      serverText(builtInServer()).c_str());
        return Start{StartAction::done, text, ""};
    }
    if (version) return Start{StartAction::done, versionText(kUpdater), ""};

    ServerAddress fromCommandLine{};
    if (server != nullptr) {
        AddressError error = parseServerAddress(server, &fromCommandLine);
        if (error != AddressError::ok)
            return failed(kMsgBadServer, kUpdater, server, to_string(error));
    }
    std::string message;
    bool fileOffline = false;
    if (!chooseServer(server != nullptr ? &fromCommandLine : nullptr, settingsPath, message,
                      &fileOffline))
        return failed(kMsgSettings, kUpdater, message.c_str());
    if (noReport) reportRuns = false;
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
    Language language = textLanguage;
    if (readSettingsFile(settingsPath, &fromFile, &haveFile, &message, offline, &report,
                         &language) == SettingsResult::failed)
        return false;
    textLanguage = language;
    reportRuns = report;
    if (haveFile) chosen = fromFile;
    if (commandLine != nullptr) chosen = *commandLine;
    useServer(chosen);
    return true;
}
