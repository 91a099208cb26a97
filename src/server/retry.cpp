#include "server/retry.h"

#include <cstdio>
#include <cstring>

#include "server/http.h"
#include "server/query.h"
#include "sys/wake.h"
#include "text/text.h"

bool (*retrySleep)(unsigned long ms, const WakeEvent* stop) = pauseUnlessStopped;

namespace {
// A server that fails once is asked again soon; one that keeps failing (a
// 404 for this device, a server down for maintenance) is asked at most twice
// a minute instead of a thousand times a second.
constexpr unsigned long kFirstPauseMs = 1000;
constexpr unsigned long kLongestPauseMs = 30000;

// The status that counts as an answer: anything else is shown.
constexpr int kStatusOk = 200;

// Why no whole reply came, or the server's answer, into the caller's line;
// the English diagnostics stay on standard output.
void putLine(char* line, unsigned long lineBytes, const std::string& shown) {
    std::snprintf(line, lineBytes, "%s", shown.c_str());
}

// Reasons as ServerStatus::unreachable keeps them.
enum Unreachable : int {
    kReachable = 0,
    kNoName = 1,
    kNoConnection = 2,
    kSilent = 3,
    kCut = 4,
};

// Why the last exchange brought no whole reply, when it is one of the
// reasons shown; kReachable otherwise. *boundMs: the bound that ran out.
int unreachableReason(const ReplyStore& store, unsigned long* boundMs) {
    *boundMs = store.exchange.boundMs;
    switch (store.exchange.failure) {
        case HttpFailure::nameNotFound:
        case HttpFailure::lookUpFailed:
            return kNoName;
        case HttpFailure::refused:
            return kNoConnection;
        case HttpFailure::noAnswer:
            return kSilent;
        case HttpFailure::none:
        case HttpFailure::broken: {
            // The connection ended before the reply was whole.
            const ReplyResult r = lastReplyResult(store);
            return r == kReplyCutShort || r == kReplyNoBody ? kCut : kReachable;
        }
        case HttpFailure::stopped:
        case HttpFailure::other:
            break;
    }
    return kReachable;
}
}  // namespace

unsigned long retryPauseMs(unsigned long failedAttempts) {
    if (failedAttempts == 0) return 0;
    unsigned long pause = kFirstPauseMs;
    for (unsigned long n = 1; n < failedAttempts && pause < kLongestPauseMs; n++) pause *= 2;
    return pause < kLongestPauseMs ? pause : kLongestPauseMs;
}

bool serverStatusLine(const ReplyStore& store, char* line, unsigned long lineBytes,
                      ServerStatus* shown) {
    if (line == nullptr || lineBytes == 0 || shown == nullptr) return false;
    unsigned long boundMs = 0;
    const int reason = unreachableReason(store, &boundMs);
    char text[kStatusTextBytes];
    const int code = replyStatus(store, text, sizeof text);
    if (reason != kReachable && (reason != kCut || code == 0 || code == kStatusOk)) {
        // A cut reply with a status other than 200 is told by its status.
        if (reason == shown->unreachable && (reason != kSilent || boundMs == shown->boundMs))
            return false;
        shown->unreachable = reason;
        shown->code = 0;
        shown->boundMs = reason == kSilent ? boundMs : 0;
        shown->text[0] = 0;
        switch (reason) {
            case kNoName:
                putLine(line, lineBytes, fillText(Text::NameNotFound, {updateServerHost}));
                break;
            case kNoConnection:
                putLine(line, lineBytes,
                        fillText(Text::Refused,
                                 {updateServerHost,
                                  std::to_string(static_cast<unsigned>(updateServerPort))}));
                break;
            case kSilent:
                putLine(line, lineBytes,
                        fillText(Text::ServerSilent, {std::to_string(boundMs / 1000)}));
                break;
            default:
                putLine(line, lineBytes, ::text(Text::CutShort));
                break;
        }
        return true;
    }
    if (code == 0 || code == kStatusOk) return false;
    if (shown->unreachable == kReachable && code == shown->code &&
        std::strcmp(text, shown->text) == 0)
        return false;
    shown->unreachable = kReachable;
    shown->code = code;
    std::memcpy(shown->text, text, sizeof text);
    if (text[0] != 0)
        putLine(line, lineBytes, fillText(Text::ServerAnswers, {std::to_string(code), text}));
    else
        putLine(line, lineBytes, fillText(Text::ServerAnswersCode, {std::to_string(code)}));
    return true;
}
