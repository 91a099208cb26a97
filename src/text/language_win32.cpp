// The system's language on Windows: the user's UI language (under Wine, the
// one LC_ALL, LC_MESSAGES or LANG of the Wine process names).
#include <windows.h>

#include "text/text.h"

Language systemLanguage() {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_POLISH ? Language::pl : Language::en;
}
