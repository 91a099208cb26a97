// What the download stage does between two attempts at the update server: a
// pause that grows while the attempts fail, and one status line that says
// what the server answers when it answers something other than 200, or why
// it cannot be reached.
#pragma once

#include "sys/wake.h"

// The pause after the n-th failed attempt in a row (n >= 1): 1 s, doubling,
// at most 30 s. 0 before any failure.
unsigned long retryPauseMs(unsigned long failedAttempts);

// How the download stage waits between attempts: pauseUnlessStopped (false
// when the stop ended the pause) unless a test puts a clock of its own here.
extern bool (*retrySleep)(unsigned long ms, const WakeEvent* stop);

// Room for the body's first line in the status line; the whole line stays
// well inside the log's message buffer.
constexpr unsigned long kStatusTextBytes = 48;

// The server's answer last shown in the status line.
struct ServerStatus {
    int code = 0;  // the status shown; 0: none
    char text[kStatusTextBytes] = {};
    int unreachable = 0;        // why it could not be reached, as shown; 0: no such line
    unsigned long boundMs = 0;  // with "no answer": the bound shown
};

struct ReplyStore;

// For the exchange that http and takeReply (or HTTP_QUERY_MD5) last made into store:
// when the reply has a status other than 200, the status line "Serwer
// odpowiada: %d %s" (without " %s" when the body has no text); when no whole
// reply came, the line that says why: the name not found, the connection
// refused, no answer within the bound, the reply cut short. When the line
// differs from *shown, writes it into line, records it in *shown and gives
// true. Otherwise (200, a stop, another fault, or the same answer again)
// gives false and leaves both alone.
bool serverStatusLine(const ReplyStore& store, char* line, unsigned long lineBytes,
                      ServerStatus* shown);
