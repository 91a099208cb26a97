// The system's language on POSIX: the locale's messages category, as the C
// library picks it (LC_ALL, then LC_MESSAGES, then LANG).
#include <cstdlib>

#include "text/text.h"

Language systemLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return languageOfLocale(value);
    }
    return languageOfLocale(nullptr);
}
