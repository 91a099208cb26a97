// Texts from outside (the update server's VER, DESC and answers, what a cache
// file claims) as a terminal may show them: a byte that the terminal would
// take as a command (ESC starts a control sequence, BEL rings) never reaches
// it. Every output that shows such a text goes through here.
#pragma once

#include <string>

// A byte of such a text as shown: printable ASCII stays, anything else
// (control bytes, DEL, bytes outside ASCII, whose meaning depends on the
// terminal's encoding) becomes '?'.
char printableChar(unsigned char c);

// The whole text so, at most max characters of it.
std::string printable(const std::string& text, size_t max = std::string::npos);

// The program's own texts in Windows-1250 (the YMODEM facility's progress
// line, "Aktualizuj\xEA..."), in UTF-8 for a terminal that takes it. Bytes that
// Windows-1250 leaves undefined become U+FFFD.
std::string utf8FromWindows1250(const std::string& text);
