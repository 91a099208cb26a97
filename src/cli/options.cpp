/*
 * Turns the argument vector into a FlashOptions, or into one error text that main prints before it
 * exits with bad usage. main first lets languageOfArguments pick the language, so that a complaint
 * from parseFlashOptions already comes in it. parseFlashOptions then works in two passes: a loop
 * takes each argument by itself and stops at the first bad one, and the checks after the loop
 * judge the combination. comNumber serves main later, when it turns port names into entries, and
 * shares the strict digit reader with --attempts.
 */
#include "cli/options.h"

#include <cctype>
#include <cstring>

namespace {

// More digits than any port or bound needs: longer numbers are refused
// before they could overflow.
constexpr size_t kMaxNumberDigits = 9;

// Decimal digits only, no sign, no spaces, at most kMaxNumberDigits.
bool parseNumber(const std::string& text, unsigned long& value) {
    // Nine digits give at most 999999999, which fits a 32-bit unsigned long as well as the int and
    // uint32_t that the callers cast to.
    if (text.empty() || text.size() > kMaxNumberDigits) return false;
    value = 0;
    for (char c : text) {
        // On this exit value may hold a part of the number ("12x" leaves 12), so callers must test
        // the result before they use it.
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

}  // namespace

int comNumber(const std::string& name) {
    constexpr size_t kPrefix = 3;  // "COM"
    unsigned long n = 0;
    // The order matters: a name shorter than the prefix, such as "CO", already fails the
    // comparison, so substr is not called past its end, where it would throw. "COM" alone leaves
    // no digits and gives 0, and so does "COM0"; "COM07" gives 7, the same as "COM7".
    if (name.compare(0, kPrefix, "COM") != 0 || !parseNumber(name.substr(kPrefix), n) || n == 0)
        return 0;
    return static_cast<int>(n);
}

bool languageOfArguments(int argc, const char* const* argv, Language* language) {
    constexpr const char* kLang = "--lang";
    constexpr size_t kLangLength = 6;  // "--lang"
    bool found = false;
    for (int i = 1; i < argc; i++) {
        const char* value = nullptr;
        // A trailing --lang without a value matches neither form: the character after it is the
        // terminating null, not '='. The same test keeps out longer names such as "--language=pl".
        if (std::strcmp(argv[i], kLang) == 0 && i + 1 < argc)
            value = argv[++i];
        else if (std::strncmp(argv[i], kLang, kLangLength) == 0 && argv[i][kLangLength] == '=')
            value = argv[i] + kLangLength + 1;
        // An unusable value is passed over in silence here; parseFlashOptions meets the same
        // argument later and reports it.
        if (value != nullptr && parseLanguage(value, language)) found = true;
    }
    return found;
}

bool parseFlashOptions(int argc, const char* const* argv, FlashOptions& options,
                       std::string& error) {
    // On failure options keeps whatever the earlier arguments set, so it is of use only after a
    // true result. A repeated option with a value overwrites the earlier one, except --port, which
    // collects.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // --name=value as well as --name value.
        const size_t eq = arg.find('=');
        // Only the first '=' splits, so "--log=a=b" gives the value "a=b". A short option is not
        // split: "-y=1" stays whole and ends as unknown.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        // With "--name=value" the value is already there, possibly empty, so options that need
        // text test for that themselves. Otherwise the next argument is consumed by moving i on. A
        // value that itself begins with "--" can be given only in the '=' form.
        auto takeValue = [&]() {
            if (hasValue) return true;
            // An option in the value's place means the value was left out.
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
                error = fillText(Text::UsageNeedsValue, {arg});
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto noValue = [&]() {
            if (hasValue) error = fillText(Text::UsageTakesNoValue, {arg});
            return !hasValue;
        };

        if (arg == "--help" || arg == "-h") {
            if (!noValue()) return false;
            options.help = true;
        } else if (arg == "--version") {
            if (!noValue()) return false;
            options.version = true;
        } else if (arg == "--list-ports") {
            if (!noValue()) return false;
            options.listPorts = true;
        } else if (arg == "--yes" || arg == "-y") {
            if (!noValue()) return false;
            options.yes = true;
        } else if (arg == "--port") {
            if (!takeValue()) return false;
            if (value.empty()) {
                error = text(Text::UsagePortName);
                return false;
            }
            // Each port one run: the same port twice would update one VMC
            // from two runs at once.
            for (const std::string& given : options.ports)
                if (given == value) {
                    // This compares spelling only; "COM7" and "COM07" pass here and are caught by
                    // main, which compares the entries made from them.
                    error = fillText(Text::UsagePortTwice, {value});
                    return false;
                }
            // An empty name was refused above, so an empty options.port later means that no --port
            // was given.
            if (options.port.empty()) options.port = value;
            options.ports.push_back(value);
        } else if (arg == "--all-ports") {
            if (!noValue()) return false;
            options.allPorts = true;
        } else if (arg == "--loop") {
            if (!noValue()) return false;
            options.loop = true;
        } else if (arg == "--unique-ids") {
            if (!noValue()) return false;
            options.uniqueIds = true;
        } else if (arg == "--server") {
            if (!takeValue()) return false;
            const AddressError bad = parseServerAddress(value.c_str(), &options.server);
            if (bad != AddressError::ok) {
                error = fillText(Text::UsageServer, {value, to_string(bad)});
                return false;
            }
            options.haveServer = true;
        } else if (arg == "--lang") {
            if (!takeValue()) return false;
            if (!parseLanguage(value, &options.language)) {
                error = fillText(Text::UsageLang, {value});
                return false;
            }
            options.haveLanguage = true;
        } else if (arg == "--attempts") {
            if (!takeValue()) return false;
            unsigned long n = 0;
            // Zero is refused because in FlashOptions it stands for no bound, which is had by
            // leaving the option out.
            if (!parseNumber(value, n) || n == 0) {
                error = fillText(Text::UsageAttempts, {value});
                return false;
            }
            options.attempts = static_cast<uint32_t>(n);
        } else if (arg == "--log") {
            if (!takeValue()) return false;
            if (value.empty()) {
                error = fillText(Text::UsageFileName, {"--log"});
                return false;
            }
            options.log = value;
        } else if (arg == "--offline") {
            if (!noValue()) return false;
            options.offline = true;
        } else if (arg == "--allow-downgrade") {
            if (!noValue()) return false;
            options.allowDowngrade = true;
        } else if (arg == "--no-report") {
            if (!noValue()) return false;
            options.noReport = true;
        } else if (arg == "--sync") {
            if (!noValue()) return false;
            options.sync = true;
        } else if (arg == "--list-cache") {
            if (!noValue()) return false;
            options.listCache = true;
        } else if (arg == "--firmware") {
            if (!takeValue()) return false;
            if (value.empty()) {
                error = fillText(Text::UsageFileName, {"--firmware"});
                return false;
            }
            options.firmware = value;
        } else {
            error = fillText(Text::UsageUnknown, {arg});
            return false;
        }
    }
    // Skips the combination checks only: "--help --sync --offline" is accepted, while an unknown
    // argument anywhere on the line has already failed in the loop.
    if (options.help || options.version) return true;
    if (options.allPorts && !options.port.empty()) {
        error = fillText(Text::UsageNotTogether, {"--all-ports", "--port"});
        return false;
    }
    // The three modes that start no run are exempt, so that "--all-ports --sync" gets the message
    // about --sync below instead of a demand for --yes.
    if ((options.allPorts || options.ports.size() > 1) && !options.yes &&
        !(options.listPorts || options.sync || options.listCache)) {
        // One question on one terminal cannot stand for several VMCs.
        error = text(Text::UsageSeveralYes);
        return false;
    }
    if (options.loop && (options.listPorts || options.sync || options.listCache)) {
        error = text(Text::UsageLoopWith);
        return false;
    }
    if (options.uniqueIds && !options.loop) {
        error = text(Text::UsageUniqueIds);
        return false;
    }
    if (options.loop && !options.yes) {
        // Nobody is there to answer for each VMC of the line.
        error = text(Text::UsageLoopYes);
        return false;
    }
    if (options.listPorts && (!options.port.empty() || options.allPorts)) {
        error = fillText(Text::UsageNotTogether, {"--list-ports", "--port"});
        return false;
    }
    if (options.listPorts && !options.firmware.empty()) {
        error = fillText(Text::UsageNotTogether, {"--list-ports", "--firmware"});
        return false;
    }
    if (options.offline && !options.firmware.empty()) {
        error = fillText(Text::UsageNotTogether, {"--offline", "--firmware"});
        return false;
    }
    // Returns before the check that a port is named, since filling the cache opens none. --loop
    // needs no test here, as it was refused with --sync above.
    if (options.sync) {
        if (!options.port.empty() || options.allPorts || options.listPorts || options.offline ||
            !options.firmware.empty() || options.listCache) {
            error = text(Text::UsageSyncAlone);
            return false;
        }
        return true;
    }
    // --sync is absent from this list because the branch above has already refused the pair.
    if (options.listCache) {
        if (!options.port.empty() || options.allPorts || options.listPorts || options.offline ||
            !options.firmware.empty()) {
            error = text(Text::UsageListCacheAlone);
            return false;
        }
        return true;
    }
    // Past this point a run has at least one port to work on, either named or to be found by
    // --all-ports; only --list-ports goes on without one.
    if (!options.listPorts && options.port.empty() && !options.allPorts) {
        error = text(Text::UsagePortNeeded);
        return false;
    }
    return true;
}
