#include "update/cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "digest/md5.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "status/statuslog.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "update/package.h"

namespace {

constexpr const char* kMagic = "vmc-cache 1";
constexpr const char* kExtension = ".vmcfw";
constexpr const char* kNone = "-";         // no identity, or no prefix
constexpr const char* kEmptyPrefix = "*";  // the default entry's prefix
constexpr size_t kNameDigestDigits = 16;   // of each digest in a name: 64 bits
constexpr size_t kDateDigits = 10;         // "2026-12-15" of the date shown
constexpr int kTimeBytes = 80;             // room for any year an int holds
constexpr int kIdTextBytes = 200;          // an identity (118 digits) or prefix, and more
// An entry is a package and one line: no more than the decoded store and a
// line of two identities and a date.
constexpr size_t kMaxEntryBytes = kReplyStoreBytes + 512;

constexpr const char* kSearching = "Szukanie oprogramowania w pamieci podrecznej...";
constexpr const char* kSearchOk = "Szukanie oprogramowania w pamieci podrecznej... OK";
constexpr const char* kSearchFailed = "Szukanie oprogramowania w pamieci podrecznej... BLAD!";
constexpr const char* kNotCached = "Brak oprogramowania dla tego VMC w pamieci podrecznej";
constexpr const char* kFromCache = "Oprogramowanie z pamieci podrecznej z dnia %s";
constexpr const char* kCannotKeep = "Nie mozna zapisac oprogramowania w pamieci podrecznej: %s";
constexpr const char* kCannotRead = "Nie mozna odczytac pamieci podrecznej: %s";

// pattern's "%s" replaced by why (a path and the system's reason: any length).
std::string withReason(const char* pattern, const std::string& why) {
    std::string line(pattern);
    line.replace(line.find("%s"), 2, why);
    return line;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    const std::tm* utc = std::gmtime(&now);
    if (utc == nullptr) return "-";
    char text[kTimeBytes];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc->tm_year + 1900,
                  utc->tm_mon + 1, utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec);
    return text;
}

// Upper-case hexadecimal digits, or empty: what a prefix or an identity is.
bool isHexText(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// An entry lies in the user's own folder: a link, a FIFO, a device or a file
// of another user there is no entry of ours, and is passed over unread.
bool readWhole(const std::string& path, std::string& data) {
    FileRules rules;
    rules.followLinks = false;
    rules.ownOnly = true;
    return readFileBounded(path, rules, kMaxEntryBytes, data, nullptr, nullptr, nullptr) ==
           FileResult::ok;
}

// A value of the package as the reply decoder reads it; empty when absent.
std::string packageValue(const std::string& package, const char* key, unsigned long capacity) {
    std::vector<unsigned char> out(capacity, 0);
    // The header's place, as takeBody gives it: no key is found at position 0.
    const std::string text = "\n" + package;
    if (ppar(reinterpret_cast<const unsigned char*>(text.c_str()), text.size(),
             reinterpret_cast<const unsigned char*>(key), out.data(), capacity) != kValueOk)
        return "";
    return reinterpret_cast<const char*>(out.data());
}

bool parseEntry(const std::string& path, CacheEntry& entry) {
    std::string data;
    if (!readWhole(path, data)) return false;
    const size_t eol = data.find('\n');
    if (eol == std::string::npos) return false;
    char magic[2][16], forId[kIdTextBytes], prefix[kIdTextBytes], date[kTimeBytes];
    const std::string line = data.substr(0, eol);
    char extra = 0;
    // Field widths: one under each buffer.
    if (std::sscanf(line.c_str(), "%15s %15s %199s %199s %79s %c", magic[0], magic[1], forId,
                    prefix, date, &extra) != 5 ||
        std::string(magic[0]) + " " + magic[1] != kMagic)
        return false;
    entry.file = path;
    entry.servedFor = std::strcmp(forId, kNone) == 0 ? "" : forId;
    entry.hasPrefix = std::strcmp(prefix, kNone) != 0;
    entry.prefix = !entry.hasPrefix || std::strcmp(prefix, kEmptyPrefix) == 0 ? "" : prefix;
    if (!isHexText(entry.servedFor) || !isHexText(entry.prefix)) return false;
    entry.date = date;
    entry.package = data.substr(eol + 1);
    entry.version = packageValue(entry.package, "VER:", kVersionBytes);
    entry.size = std::strtoul(packageValue(entry.package, "SIZE:", kSumBytes).c_str(), nullptr, 10);
    entry.isSigned = !packageValue(entry.package, "SIG:", kSignatureValueBytes).empty();
    return true;
}

}  // namespace

std::string cacheEntryText(const std::string& servedFor, const std::string* prefix,
                           const std::string& date, const std::string& package) {
    const std::string prefixText = prefix == nullptr ? kNone
                                   : prefix->empty() ? kEmptyPrefix
                                                     : *prefix;
    return std::string(kMagic) + " " + (servedFor.empty() ? kNone : servedFor) + " " + prefixText +
           " " + date + "\n" + package;
}

bool keepInCache(const std::string& folder, const std::string& servedFor, const std::string* prefix,
                 const std::string& package, std::string& error) {
    if (!ownStateFolder(folder, true, error)) return false;
    const std::string key =
        (servedFor.empty() ? kNone : servedFor) + " " + (prefix == nullptr ? kNone : "p" + *prefix);
    const std::string name = md5(key).substr(0, kNameDigestDigits) + "-" +
                             md5(package).substr(0, kNameDigestDigits) + kExtension;
    return writeWhole(folder, name, cacheEntryText(servedFor, prefix, utcNow(), package), error);
}

std::vector<CacheEntry> readCache(const std::string& folder, std::string* refused) {
    std::vector<CacheEntry> entries;
    std::string why;
    if (!ownStateFolder(folder, false, why)) {
        if (refused != nullptr) *refused = why;
        return entries;
    }
    const size_t extension = std::strlen(kExtension);
    for (const std::string& name : filesIn(folder)) {
        if (name.size() <= extension ||
            name.compare(name.size() - extension, extension, kExtension))
            continue;
        CacheEntry entry;
        if (parseEntry(folder + kPathSeparator + name, entry)) entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CacheEntry& a, const CacheEntry& b) { return a.date < b.date; });
    return entries;
}

const CacheEntry* chooseCacheEntry(const std::vector<CacheEntry>& entries, const std::string& id) {
    const CacheEntry* best = nullptr;
    // Oldest first: a later one of equal fit is newer and wins.
    for (const CacheEntry& e : entries)
        if (e.hasPrefix && id.compare(0, e.prefix.size(), e.prefix) == 0 &&
            e.prefix.size() <= id.size() &&
            (best == nullptr || e.prefix.size() >= best->prefix.size()))
            best = &e;
    if (best != nullptr) return best;
    for (const CacheEntry& e : entries)
        if (!e.servedFor.empty() && e.servedFor == id) best = &e;
    return best;
}

DownloadResult takeFirmware(Run& run) {
    const RunOptions& options = run.options;
    RunReport& report = run.report;
    const char* id = run.id;
    if (!options.firmwareFile.empty()) {
        report.source = kSourceFile;
        return loadFirmwareFile(run, options.firmwareFile);
    }
    if (options.offline) {
        report.source = kSourceCache;
        run.log.cLog(kSearching);
        std::string refused;
        const std::vector<CacheEntry> entries = readCache(options.cacheFolder, &refused);
        const CacheEntry* entry = chooseCacheEntry(entries, id);
        if (entry == nullptr) {
            run.log.cUpdate(kSearchFailed);
            if (!refused.empty()) run.log.cLog(withReason(kCannotRead, refused).c_str());
            run.log.cLog(kNotCached);
            return DownloadResult::NotCached;
        }
        const DownloadResult r = takePackage(
            run, reinterpret_cast<const unsigned char*>(entry->package.data()),
            static_cast<unsigned long>(entry->package.size()), kSearchOk, kSearchFailed);
        if (r == DownloadResult::Firmware) {
            char msg[kMessageBytes];
            std::snprintf(msg, sizeof msg, kFromCache, entry->date.substr(0, kDateDigits).c_str());
            run.log.cLog(msg);
        }
        return r;
    }
    report.source = kSourceServer;
    const DownloadResult r = downloadFirmware(run);
    if (r != DownloadResult::Firmware || options.cacheFolder.empty()) return r;

    const unsigned char* body = nullptr;
    const unsigned long length = decodedBody(run.server, &body);
    char signature[kSignatureValueBytes];
    replySignature(run.server, signature, sizeof signature);
    const char* slash = std::strchr(signature, '/');
    const std::string prefix =
        slash ? std::string(signature, static_cast<size_t>(slash - signature)) : "";
    const bool hasPrefix = slash != nullptr && isHexText(prefix);
    std::string error;
    if (!keepInCache(options.cacheFolder, id, hasPrefix ? &prefix : nullptr,
                     std::string(reinterpret_cast<const char*>(body), length), error)) {
        std::string message(kCannotKeep);
        message.replace(message.find("%s"), 2, error);
        run.log.cLog(message.c_str());
    }
    return r;
}
