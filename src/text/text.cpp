// Looking a text up in the chosen language and filling its places.
#include "text/text.h"

#include <cstring>

Language textLanguage = Language::pl;

namespace {
// Places run from {1} to {9}: no text needs more values.
constexpr char kFirstPlace = '1';
constexpr char kLastPlace = '9';
constexpr const char* kPolish = "pl";
constexpr const char* kEnglish = "en";
}  // namespace

const char* text(Text id, Language language) {
    const int i = static_cast<int>(id);
    // Text::count itself falls out here too, as it equals kTextCount and has no line in the
    // tables.
    if (i < 0 || i >= kTextCount) return "";
    return language == Language::en ? texts_en[i].text : texts_pl[i].text;
}

std::string fill(const char* pattern, std::initializer_list<std::string> values) {
    std::string out;
    for (const char* p = pattern; *p != '\0'; ++p) {
        // The order of the tests keeps the reads inside the string: p[2] is looked at only when
        // p[1] is a digit, not the end.
        if (p[0] == '{' && p[1] >= kFirstPlace && p[1] <= kLastPlace && p[2] == '}') {
            const std::size_t n = static_cast<std::size_t>(p[1] - kFirstPlace);
            if (n < values.size()) {
                out += *(values.begin() + n);
                // Skips two characters and the loop's step the third. The value went straight to
                // out, so a {1} inside it is not filled again.
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

bool parseLanguage(const std::string& name, Language* language) {
    if (name == kPolish) {
        *language = Language::pl;
        return true;
    }
    if (name == kEnglish) {
        *language = Language::en;
        return true;
    }
    // *language keeps its earlier value for an unknown name.
    return false;
}

const char* languageName(Language language) {
    return language == Language::en ? kEnglish : kPolish;
}

Language languageOfLocale(const char* name) {
    if (name == nullptr || name[0] == '\0') return Language::pl;
    if (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
        std::strncmp(name, "C.", 2) == 0)
        return Language::pl;
    // The code must end after pl: pl_PL.UTF-8 is Polish, while a longer code such as pli falls
    // through to English.
    if (std::strncmp(name, "pl", 2) == 0 && (name[2] == '\0' || std::strchr("_.@", name[2])))
        return Language::pl;
    return Language::en;
}
