// Reading the settings file: strict, line by line, every fault named with
// its line so that a technician can mend the file.
#include "server/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// A settings file holds a line or two; anything larger is not one.
constexpr std::size_t kFileBytes = 64 * 1024;
// Notepad starts a UTF-8 file with these bytes.
constexpr const char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr const char* kServerKey = "server";
// source=server (the default) or source=cache: where the window takes firmware from.
constexpr const char* kSourceKey = "source";
constexpr const char* kSourceServer = "server";
constexpr const char* kSourceCache = "cache";
// report=on (the default) or report=off: whether runs are sent to the server.
constexpr const char* kReportKey = "report";
constexpr const char* kReportOn = "on";
constexpr const char* kReportOff = "off";
// language=pl|en: the language of the texts shown, over the system's.
constexpr const char* kLanguageKey = "language";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Drops blanks (and the CR of a Windows line end) from both ends.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// A message about a line of the file: path, line number, then up to two texts.
std::string lineMessage(Text id, const std::string& path, int line, const std::string& a = "",
                        const std::string& b = "") {
    return fillText(id, {path, std::to_string(line), a, b});
}

std::string unreadable(const std::string& path, int error) {
    return fillText(Text::SettingsUnreadable, {path, std::strerror(error)});
}
}  // namespace

bool reportRuns = true;

SettingsResult readSettingsFile(const std::string& path, ServerAddress* server, bool* haveServer,
                                std::string* message, bool* offline, bool* report,
                                Language* language) {
    *haveServer = false;
    Language fileLanguage = Language::pl;
    bool haveLanguage = false;
    bool fromCache = false, haveSource = false;
    bool reportOn = true, haveReport = false;
    if (path.empty()) return SettingsResult::none;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno == ENOENT) return SettingsResult::none;
        *message = unreadable(path, errno);
        return SettingsResult::failed;
    }
    // The whole file, up to one byte more than it may hold.
    std::string text(kFileBytes + 1, '\0');
    std::size_t length = std::fread(&text[0], 1, text.size(), f);
    bool readFailed = std::ferror(f) != 0;
    int readErrno = errno;
    std::fclose(f);
    if (readFailed) {
        *message = unreadable(path, readErrno);
        return SettingsResult::failed;
    }
    if (length > kFileBytes) {
        *message = fillText(Text::SettingsTooBig, {path, std::to_string(kFileBytes)});
        return SettingsResult::failed;
    }
    text.resize(length);
    if (text.compare(0, 3, kUtf8Bom) == 0) text.erase(0, 3);

    ServerAddress found{};
    bool haveFound = false;
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++number;
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;

        std::string::size_type eq = line.find('=');
        if (eq == std::string::npos || line.find('\0') != std::string::npos) {
            *message = lineMessage(Text::SettingsNoSetting, path, number);
            return SettingsResult::failed;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == kSourceKey) {
            if (haveSource) {
                *message = lineMessage(Text::SettingsRepeatedSource, path, number);
                return SettingsResult::failed;
            }
            if (value != kSourceServer && value != kSourceCache) {
                *message = lineMessage(Text::SettingsBadSource, path, number, value);
                return SettingsResult::failed;
            }
            fromCache = value == kSourceCache;
            haveSource = true;
            continue;
        }
        if (key == kReportKey) {
            if (haveReport) {
                *message = lineMessage(Text::SettingsRepeatedReport, path, number);
                return SettingsResult::failed;
            }
            if (value != kReportOn && value != kReportOff) {
                *message = lineMessage(Text::SettingsBadReport, path, number, value);
                return SettingsResult::failed;
            }
            reportOn = value == kReportOn;
            haveReport = true;
            continue;
        }
        if (key == kLanguageKey) {
            if (haveLanguage) {
                *message = lineMessage(Text::SettingsRepeatedLanguage, path, number);
                return SettingsResult::failed;
            }
            if (!parseLanguage(value, &fileLanguage)) {
                *message = lineMessage(Text::SettingsBadLanguage, path, number, value);
                return SettingsResult::failed;
            }
            haveLanguage = true;
            continue;
        }
        if (key != kServerKey) {
            *message = lineMessage(Text::SettingsUnknownKey, path, number, key);
            return SettingsResult::failed;
        }
        if (haveFound) {
            *message = lineMessage(Text::SettingsRepeatedServer, path, number);
            return SettingsResult::failed;
        }
        AddressError error = parseServerAddress(value.c_str(), &found);
        if (error != AddressError::ok) {
            *message = lineMessage(Text::SettingsBadServer, path, number, value, to_string(error));
            return SettingsResult::failed;
        }
        haveFound = true;
    }
    if (haveFound) {
        *server = found;
        *haveServer = true;
    }
    if (offline != nullptr) *offline = fromCache;
    if (report != nullptr) *report = reportOn;
    if (language != nullptr && haveLanguage) *language = fileLanguage;
    return SettingsResult::ok;
}
