#include "server/retry.h"

#include <cstdio>
#include <cstring>

#include "server/query.h"
#include "sys/sys.h"

void (*retrySleep)(unsigned long ms) = sleepMs;

namespace {
// A server that fails once is asked again soon; one that keeps failing (a
// 404 for this device, a server down for maintenance) is asked at most twice
// a minute instead of a thousand times a second.
constexpr unsigned long kFirstPauseMs = 1000;
constexpr unsigned long kLongestPauseMs = 30000;

// The status that counts as an answer: anything else is shown.
constexpr int kStatusOk = 200;

constexpr const char* kServerAnswers = "Serwer odpowiada: %d %s";
constexpr const char* kServerAnswersCode = "Serwer odpowiada: %d";  // a body with no text
}  // namespace

unsigned long retryPauseMs(unsigned long failedAttempts) {
    if (failedAttempts == 0) return 0;
    unsigned long pause = kFirstPauseMs;
    for (unsigned long n = 1; n < failedAttempts && pause < kLongestPauseMs; n++) pause *= 2;
    return pause < kLongestPauseMs ? pause : kLongestPauseMs;
}

bool serverStatusLine(char* line, unsigned long lineBytes, ServerStatus* shown) {
    if (line == nullptr || lineBytes == 0 || shown == nullptr) return false;
    char text[kStatusTextBytes];
    const int code = replyStatus(text, sizeof text);
    if (code == 0 || code == kStatusOk) return false;
    if (code == shown->code && std::strcmp(text, shown->text) == 0) return false;
    shown->code = code;
    std::memcpy(shown->text, text, sizeof text);
    if (text[0] != 0)
        std::snprintf(line, lineBytes, kServerAnswers, code, text);
    else
        std::snprintf(line, lineBytes, kServerAnswersCode, code);
    return true;
}
