#include "update/sync.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "server/http.h"
#include "server/query.h"
#include "status/printable.h"
#include "text/text.h"
#include "update/accept.h"
#include "update/cache.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/stages.h"

namespace {

char kListingQuery[] = "catalogue.php";
constexpr const char* kPackageQuery = "package.php?prefix=";
constexpr int kHttpOkStatus = 200;
constexpr size_t kMaxPrefixDigits = 118;         // a whole identity
constexpr unsigned long kAnswerTextBytes = 100;  // the first line of an error answer
constexpr int kLineBytes = 400;  // an entry's line: a listing line shown cut, or a reason

constexpr unsigned long kBytesPerMegabyte = 1024UL * 1024UL;

// Each entry's line, "PREFIX VER: ..." and why not, at most a line's bytes.
std::string entryLine(Text id, std::initializer_list<std::string> values) {
    return fillText(id, values).substr(0, kLineBytes - 1);
}

// What an exchange brought when it was not a whole 200 reply.
struct FetchFailure {
    int status = 0;    // the server's status; 0: no answer, or none with a status
    std::string text;  // the first line of its answer

    // Why, in the language of the texts: for an entry's line and the program's message.
    std::string said() const {
        if (status == 0) return ::text(Text::SyncNoAnswer);
        if (status != kHttpOkStatus)
            return text.empty()
                       ? entryLine(Text::SyncServerSaid, {std::to_string(status)})
                       : entryLine(Text::SyncServerSaidText, {std::to_string(status), text});
        return ::text(Text::SyncBadReply);
    }
};

// Asks for query; true with *body and *length set to the decoded body of a
// 200 reply that came whole. Otherwise *why says what came instead.
// The sync's buffers are a run's, though no VMC is on its line.
bool fetch(Run& run, const std::string& query, const unsigned char** body, unsigned long* length,
           FetchFailure* why) {
    *why = FetchFailure();
    unsigned char* http_stream = run.server.http_stream;
    std::vector<char> q(query.begin(), query.end());
    q.push_back(0);
    std::memset(http_stream, 0, kReplyStoreBytes);
    if (http(http_stream, q.data(), kReplyStoreBytes, run.server.exchange) != kHttpOk ||
        http_stream[0] == 0)
        return false;
    char sum[kSumBytes];
    ReplyResult result = kReplyOk;
    takeReply(run.server, sum, run.obraz, run.typ, run.wersja, run.info, &result);
    char text[kAnswerTextBytes];
    why->status = replyStatus(run.server, text, sizeof text);
    if (why->status != kHttpOkStatus) {
        why->text = text;  // no status line at all (0) counts as no answer
        return false;
    }
    // A listing has no image keys: decoded whole is all it needs to be. A
    // package too large for the image buffer came whole too: it is judged.
    if (result != kReplyOk && result != kReplyNoImage && result != kReplyImageTooLarge)
        return false;
    *length = decodedBody(run.server, body);
    return true;
}

// A text of the server's as shown on a line: printable ASCII (anything else
// '?', so that no control sequence reaches the terminal), at most max characters.
std::string shown(const std::string& text, size_t max) { return printable(text, max); }

bool isPrefix(const std::string& p) {
    if (p == "*") return true;
    if (p.empty() || p.size() > kMaxPrefixDigits) return false;
    for (char c : p)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The package, decoded and judged as any package is, for the entry's prefix:
// empty when it may be kept (the catalogue's entry for every VMC under the
// prefix), else why not.

std::string checkPackage(Run& run, const std::string& package, const std::string& prefix) {
    char sum[kSumBytes];
    ReplyResult why = kReplyOk;
    switch (decodePackage(run, reinterpret_cast<const unsigned char*>(package.data()),
                          static_cast<unsigned long>(package.size()), sum, &why)) {
        case PackageState::Whole:
            break;
        case PackageState::Undecodable:
            return text(Text::SyncBadPackage);
        case PackageState::SumMismatch:
            return text(Text::SyncBadSum);
    }
    FirmwareCandidate candidate;
    candidate.origin = kSourceSync;
    candidate.hasPrefix = true;
    candidate.prefix = prefix;
    ReleaseFloors floors;
    KeyTrust keys;
    fillReleaseState(run, candidate, floors, keys);
    const FirmwareVerdict verdict = judgeFirmware(run, candidate, prefix.c_str());
    keepKeys(run, verdict);
    switch (verdict.result) {
        case DownloadResult::Firmware:
            // Only the catalogue's entry of the prefix: never a rollout's candidate.
            if (!verdict.meantForAll || verdict.prefix != prefix)
                return text(Text::SyncNotTheEntry);
            keepRelease(run, verdict);
            return "";
        case DownloadResult::Refused:
            if (verdict.releaseRefusal == ReleaseRefusal::None) return text(Text::SyncBadImage);
            // The line without what it says of a VMC: nothing is written here.
            return releaseRefusalLine(verdict, kSourceSync)
                .substr(0, releaseRefusalLine(verdict, kSourceSync).find(text(Text::NotChanged)));
        case DownloadResult::NotForThisVmc:
            return text(Text::SyncOtherVmcs);
        case DownloadResult::NotFirmware:
            return entryLine(Text::SyncNotFirmware, {run.typ});
        case DownloadResult::ImageTooLarge: {
            return entryLine(Text::SyncTooLarge, {std::to_string((run.xmega_image_size + 1UL) / 2),
                                                  std::to_string(kImageTextBytes / 2)});
        }
        case DownloadResult::SignatureRefused:
            if (verdict.signature == kSignatureMissing) return text(Text::SyncNoSignature);
            if (verdict.signature == kSignatureOtherDevice) return text(Text::SyncOtherPrefix);
            return text(Text::SyncBadSignature);
        default:
            return text(Text::SyncBadImage);
    }
}

}  // namespace

SyncResult syncCache(const std::string& folder, const WakeEvent* stop,
                     void (*say)(const std::string& line), SyncReport& report,
                     const SyncBounds& bounds, const std::string& releaseFolder) {
    const std::unique_ptr<Run> run(new Run);
    run->options.releaseFolder = releaseFolder;
    // The stop reaches the transport's waits for as long as the sync runs.
    run->server.exchange.stop = stop;
    const unsigned char* body = nullptr;
    unsigned long length = 0;
    FetchFailure failure;
    if (!fetch(*run, kListingQuery, &body, &length, &failure)) {
        if (stopRequested(stop)) return SyncResult::Stopped;
        report.problem = fillText(Text::SyncNoListing, {failure.said()});
        return SyncResult::NoListing;
    }
    const std::string listing(reinterpret_cast<const char*>(body), length);
    std::istringstream lines(listing);
    std::string line;
    bool allKept = true;
    unsigned long keptBytes = 0;
    // Each package kept after the last: the folder is read once, not once a package.
    unsigned long long sequence = nextCacheSequence(folder);
    // Said once, when the first entry is passed over.
    auto reachBound = [&]() {
        if (report.boundReached) return;
        report.boundReached = true;
        say(entryLine(Text::SyncBoundReached,
                      {std::to_string(bounds.maxEntries),
                       std::to_string(bounds.maxBytes / kBytesPerMegabyte)}));
    };
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (stopRequested(stop)) return SyncResult::Stopped;
        std::istringstream fields(line);
        std::string prefix, type, version;
        fields >> prefix >> type >> version;
        report.listed++;
        if (report.kept >= bounds.maxEntries) reachBound();
        if (report.boundReached) {
            allKept = false;
            continue;
        }
        if (!isPrefix(prefix)) {
            say(entryLine(Text::SyncNotUnderstood, {shown(line, kMaxPrefixDigits)}));
            allKept = false;
            continue;
        }
        const std::string versionShown = shown(version, kVersionBytes - 1);
        const char* p = prefix.c_str();
        const char* v = versionShown.c_str();
        if (!fetch(*run, kPackageQuery + prefix, &body, &length, &failure)) {
            say(entryLine(Text::SyncNotKept, {p, v, failure.said()}));
            allKept = false;
            continue;
        }
        const std::string package(reinterpret_cast<const char*>(body), length);
        if (package.size() > bounds.maxBytes - keptBytes) {
            // The package that would pass the bound is not kept, nor any after it.
            reachBound();
            allKept = false;
            continue;
        }
        const std::string entryPrefix = prefix == "*" ? "" : prefix;
        std::string problem = checkPackage(*run, package, entryPrefix);
        // What is kept is the package, so its own version is what is said.
        const std::string keptVersion =
            problem.empty() ? shown(std::string(run->wersja, strnlen(run->wersja, kVersionBytes)),
                                    kVersionBytes - 1)
                            : versionShown;
        std::string error;
        if (problem.empty() && !keepInCache(folder, "", &entryPrefix, package, error, sequence))
            problem = entryLine(Text::SyncCannotKeep, {error});
        if (!problem.empty()) {
            say(entryLine(Text::SyncNotKept, {p, keptVersion, problem}));
            allKept = false;
            continue;
        }
        report.kept++;
        sequence++;
        keptBytes += package.size();
        say(entryLine(Text::SyncKept, {p, keptVersion}));
    }
    return allKept ? SyncResult::Done : SyncResult::Partly;
}
