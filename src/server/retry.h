// What the download stage does between two attempts at the update server: a
// pause that grows while the attempts fail, and one status line that says
// what the server answers when it answers something other than 200.
#pragma once

// The pause after the n-th failed attempt in a row (n >= 1): 1 s, doubling,
// at most 30 s. 0 before any failure.
unsigned long retryPauseMs(unsigned long failedAttempts);

// How the download stage waits between attempts; sleepMs unless a test puts
// a clock of its own here.
extern void (*retrySleep)(unsigned long ms);

// Room for the body's first line in the status line; the whole line stays
// well inside the log's message buffer.
constexpr unsigned long kStatusTextBytes = 48;

// The server's answer last shown in the status line.
struct ServerStatus {
    int code = 0;  // 0: no status line shown yet
    char text[kStatusTextBytes] = {};
};

// For the reply that takeReply (or HTTP_QUERY_MD5) last took apart: when it
// has a status other than 200 and the code or text differ from *shown, writes
// the status line "Serwer odpowiada: %d %s" (without " %s" when the body has
// no text) into line, records it in *shown
// and gives true. Otherwise (200, no reply at all, or the same answer again)
// gives false and leaves both alone.
bool serverStatusLine(char* line, unsigned long lineBytes, ServerStatus* shown);
