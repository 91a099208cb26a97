#include "update/sync.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "server/http.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "update/accept.h"
#include "update/cache.h"
#include "update/signature.h"
#include "update/stages.h"

namespace {

char kListingQuery[] = "catalogue.php";
constexpr const char* kPackageQuery = "package.php?prefix=";
constexpr int kHttpOkStatus = 200;
constexpr size_t kMaxPrefixDigits = 118;         // a whole identity
constexpr unsigned long kAnswerTextBytes = 100;  // the first line of an error answer
constexpr const char* kFirmwareType = "FW";

// Asks for query; true with *body and *length set to the decoded body of a
// 200 reply that came whole. Otherwise *why says what came instead.
// The sync's buffers are a run's, though no VMC is on its line.
bool fetch(Run& run, const std::string& query, const unsigned char** body, unsigned long* length,
           std::string* why) {
    unsigned char* http_stream = run.server.http_stream;
    std::vector<char> q(query.begin(), query.end());
    q.push_back(0);
    std::memset(http_stream, 0, kReplyStoreBytes);
    if (http(http_stream, q.data(), kReplyStoreBytes, run.server.exchange) != kHttpOk ||
        http_stream[0] == 0) {
        *why = "no answer from the server";
        return false;
    }
    char sum[kSumBytes];
    ReplyResult result = kReplyOk;
    takeReply(run.server, sum, run.obraz, run.typ, run.wersja, run.info, &result);
    char text[kAnswerTextBytes];
    const int status = replyStatus(run.server, text, sizeof text);
    if (status != kHttpOkStatus) {
        *why = "HTTP " + std::to_string(status) + (text[0] ? std::string(": ") + text : "");
        return false;
    }
    // A listing has no image keys: decoded whole is all it needs to be.
    if (result != kReplyOk && result != kReplyNoImage) {
        *why = std::string("reply ") + to_string(result);
        return false;
    }
    *length = decodedBody(run.server, body);
    return true;
}

bool isPrefix(const std::string& p) {
    if (p == "*") return true;
    if (p.empty() || p.size() > kMaxPrefixDigits) return false;
    for (char c : p)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The package in the decoded store, checked as a reply for the entry's
// prefix; empty when it holds, else why not.
std::string checkPackage(Run& run, const std::string& package, const std::string& prefix) {
    const unsigned char* obraz = run.obraz;
    const char* typ = run.typ;
    const char* wersja = run.wersja;
    char sum[kSumBytes] = {};
    ReplyResult result = kReplyOk;
    run.xmega_image_size = static_cast<uint32_t>(
        takeBody(run.server, reinterpret_cast<const unsigned char*>(package.data()),
                 static_cast<unsigned long>(package.size()), sum, run.obraz, run.typ, run.wersja,
                 run.info, &result));
    if (result != kReplyOk) return std::string("package ") + to_string(result);
    if (!imageMatchesSum(run, sum)) return "sum does not match";
    if (std::strstr(typ, kFirmwareType) == nullptr) return "not firmware";
    if (!imageTextIsSound(obraz, run.xmega_image_size)) return "unsound image";
    char signature[kSignatureValueBytes];
    replySignature(run.server, signature, sizeof signature);
    if (updateKey != nullptr) {
        const size_t chars = std::strlen(reinterpret_cast<const char*>(obraz)) < kImageTextBytes
                                 ? std::strlen(reinterpret_cast<const char*>(obraz))
                                 : kImageTextBytes;
        const SignatureResult s = checkFirmwareSignature(*updateKey, prefix.c_str(), typ, wersja,
                                                         obraz, chars, signature);
        if (s != kSignatureOk) return to_string(s);
    }
    return "";
}

}  // namespace

SyncResult syncCache(const std::string& folder, const WakeEvent* stop,
                     void (*say)(const std::string& line), SyncReport& report) {
    const std::unique_ptr<Run> run(new Run);
    // The stop reaches the transport's waits for as long as the sync runs.
    run->server.exchange.stop = stop;
    const unsigned char* body = nullptr;
    unsigned long length = 0;
    std::string why;
    if (!fetch(*run, kListingQuery, &body, &length, &why)) {
        if (stopRequested(stop)) return SyncResult::Stopped;
        report.problem = "the server has no catalogue listing (" + why + ")";
        return SyncResult::NoListing;
    }
    const std::string listing(reinterpret_cast<const char*>(body), length);
    std::istringstream lines(listing);
    std::string line;
    bool allKept = true;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (stopRequested(stop)) return SyncResult::Stopped;
        std::istringstream fields(line);
        std::string prefix, type, version;
        fields >> prefix >> type >> version;
        report.listed++;
        if (!isPrefix(prefix)) {
            say("listing line not understood: " + line.substr(0, kMaxPrefixDigits));
            allKept = false;
            continue;
        }
        std::string problem;
        if (!fetch(*run, kPackageQuery + prefix, &body, &length, &problem)) {
            say(prefix + " " + version + ": not kept: " + problem);
            allKept = false;
            continue;
        }
        const std::string package(reinterpret_cast<const char*>(body), length);
        const std::string entryPrefix = prefix == "*" ? "" : prefix;
        problem = checkPackage(*run, package, entryPrefix);
        if (problem.empty() && !keepInCache(folder, "", &entryPrefix, package, problem) &&
            problem.empty())
            problem = "not written";
        if (!problem.empty()) {
            say(prefix + " " + version + ": not kept: " + problem);
            allKept = false;
            continue;
        }
        report.kept++;
        say(prefix + " " + version + ": kept");
    }
    return allKept ? SyncResult::Done : SyncResult::Partly;
}
