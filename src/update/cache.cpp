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
#include "text/text.h"
#include "update/accept.h"
#include "update/keys.h"
#include "update/package.h"
#include "update/signature.h"

namespace {

constexpr const char* kMagic = "vmc-cache 2";
constexpr const char* kFirstMagic = "vmc-cache 1";  // no sequence; read, never written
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

// Decimal digits only, as a sequence is written.
bool isDecimalText(const char* text) {
    if (*text == 0) return false;
    for (; *text; text++)
        if (*text < '0' || *text > '9') return false;
    return true;
}

bool parseEntry(const std::string& path, CacheEntry& entry) {
    std::string data;
    if (!readWhole(path, data)) return false;
    const size_t eol = data.find('\n');
    if (eol == std::string::npos) return false;
    char magic[2][16], forId[kIdTextBytes], prefix[kIdTextBytes], sequence[kTimeBytes],
        date[kTimeBytes];
    const std::string line = data.substr(0, eol);
    char extra = 0;
    // Field widths: one under each buffer.
    const int fields = std::sscanf(line.c_str(), "%15s %15s %199s %199s %79s %79s %c", magic[0],
                                   magic[1], forId, prefix, sequence, date, &extra);
    const std::string form = fields >= 2 ? std::string(magic[0]) + " " + magic[1] : "";
    if (form == kFirstMagic && fields == 5) {
        std::memcpy(date, sequence, sizeof date);
        std::strcpy(sequence, "0");
    } else if (form != kMagic || fields != 6 || !isDecimalText(sequence)) {
        return false;
    }
    entry.file = path;
    entry.servedFor = std::strcmp(forId, kNone) == 0 ? "" : forId;
    entry.hasPrefix = std::strcmp(prefix, kNone) != 0;
    entry.prefix = !entry.hasPrefix || std::strcmp(prefix, kEmptyPrefix) == 0 ? "" : prefix;
    if (!isHexText(entry.servedFor) || !isHexText(entry.prefix)) return false;
    // A first-form entry from an online run took its prefix from a SIG: line
    // that no one verified and that may have been a rollout candidate's.
    if (form == kFirstMagic && !entry.servedFor.empty()) {
        entry.hasPrefix = false;
        entry.prefix.clear();
    }
    if (!entry.hasPrefix && entry.servedFor.empty()) return false;  // meant for no one
    entry.sequence = std::strtoull(sequence, nullptr, 10);
    entry.date = date;
    entry.package = data.substr(eol + 1);
    entry.version = packageValue(entry.package, "VER:", kVersionBytes);
    entry.size = std::strtoul(packageValue(entry.package, "SIZE:", kSumBytes).c_str(), nullptr, 10);
    return true;
}

// Whether the build's key (or a key of the list, given) verifies the entry's
// signature for what it is kept for (its prefix, else its identity): what
// --list-cache calls signed.
bool signatureVerifies(const CacheEntry& entry, const std::vector<UpdateKey>& listed) {
    if (updateKey == nullptr) return false;
    const std::string signature = packageValue(entry.package, "SIG:", kSignatureValueBytes);
    if (signature.empty()) return false;
    const std::string text = "\n" + entry.package;
    std::vector<unsigned char> image(kImageTextBytes, 0);
    const long size = pbin(reinterpret_cast<const unsigned char*>(text.c_str()), text.size(),
                           image.data(), kImageTextBytes);
    if (size < 0 || static_cast<unsigned long>(size) > kImageTextBytes) return false;
    const std::string type = packageValue(entry.package, "TYPE:", kTypeBytes);
    const std::string version = packageValue(entry.package, "VER:", kVersionBytes);
    const std::string& forId = entry.hasPrefix ? entry.prefix : entry.servedFor;
    std::vector<UpdateKey> keys = listed;
    if (keys.empty()) keys.push_back(*updateKey);
    for (const UpdateKey& key : keys)
        if (checkFirmwareSignature(key, forId.c_str(), type.c_str(), version.c_str(), image.data(),
                                   static_cast<size_t>(size), signature.c_str()) == kSignatureOk)
            return true;
    return false;
}

// The folder's entries as they are written, in the order they were kept.
std::vector<CacheEntry> readEntries(const std::string& folder) {
    std::vector<CacheEntry> entries;
    const size_t extension = std::strlen(kExtension);
    for (const std::string& name : filesIn(folder)) {
        if (name.size() <= extension ||
            name.compare(name.size() - extension, extension, kExtension))
            continue;
        CacheEntry entry;
        if (parseEntry(folder + kPathSeparator + name, entry)) entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.file < b.file;
    });
    return entries;
}

// Whether a was kept after b.
bool keptAfter(const CacheEntry& a, const CacheEntry& b) {
    return a.sequence != b.sequence ? a.sequence > b.sequence : a.file > b.file;
}

}  // namespace

std::string cacheEntryText(const std::string& servedFor, const std::string* prefix,
                           unsigned long long sequence, const std::string& date,
                           const std::string& package) {
    const std::string prefixText = prefix == nullptr ? kNone
                                   : prefix->empty() ? kEmptyPrefix
                                                     : *prefix;
    return std::string(kMagic) + " " + (servedFor.empty() ? kNone : servedFor) + " " + prefixText +
           " " + std::to_string(sequence) + " " + date + "\n" + package;
}

unsigned long long nextCacheSequence(const std::string& folder) {
    // After every entry the folder holds: the clock may be wrong, the count is not.
    unsigned long long sequence = 1;
    for (const CacheEntry& e : readEntries(folder))
        if (e.sequence >= sequence) sequence = e.sequence + 1;
    return sequence;
}

bool keepInCache(const std::string& folder, const std::string& servedFor, const std::string* prefix,
                 const std::string& package, std::string& error, unsigned long long sequence) {
    if (!ownStateFolder(folder, true, error)) return false;
    const std::string key =
        (servedFor.empty() ? kNone : servedFor) + " " + (prefix == nullptr ? kNone : "p" + *prefix);
    const std::string name = md5(key).substr(0, kNameDigestDigits) + "-" +
                             md5(package).substr(0, kNameDigestDigits) + kExtension;
    if (sequence == 0) sequence = nextCacheSequence(folder);
    return writeWhole(folder, name, cacheEntryText(servedFor, prefix, sequence, utcNow(), package),
                      error);
}

std::vector<CacheEntry> readCache(const std::string& folder, std::string* refused,
                                  const std::string& keysFolder) {
    std::string why;
    if (!ownStateFolder(folder, false, why)) {
        if (refused != nullptr) *refused = why;
        return {};
    }
    std::vector<CacheEntry> entries = readEntries(folder);
    // The newest list kept names the keys that sign now (none: the build's key).
    KeyTrust trust;
    std::string error;
    if (rootKey != nullptr && !loadKeyTrust(keysFolder, *rootKey, trust, error))
        trust = initialTrust(*rootKey);
    for (CacheEntry& e : entries) e.isSigned = signatureVerifies(e, trust.list.keys);
    return entries;
}

const CacheEntry* chooseCacheEntry(const std::vector<CacheEntry>& entries, const std::string& id) {
    // What the server last gave this very VMC: when that was meant for it
    // alone (a rollout's candidate, a reply that did not say), it is what the
    // server gives it, not the entry of its prefix.
    const CacheEntry* own = nullptr;
    for (const CacheEntry& e : entries)
        if (!e.servedFor.empty() && e.servedFor == id && (own == nullptr || keptAfter(e, *own)))
            own = &e;
    if (own != nullptr && !own->hasPrefix) return own;
    const CacheEntry* best = nullptr;
    for (const CacheEntry& e : entries)
        if (e.hasPrefix && id.compare(0, e.prefix.size(), e.prefix) == 0 &&
            e.prefix.size() <= id.size() &&
            (best == nullptr || e.prefix.size() > best->prefix.size() ||
             (e.prefix.size() == best->prefix.size() && keptAfter(e, *best))))
            best = &e;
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
        run.log.cLog(text(Text::Searching));
        std::string refused;
        const std::vector<CacheEntry> entries = readCache(options.cacheFolder, &refused);
        const CacheEntry* entry = chooseCacheEntry(entries, id);
        if (entry == nullptr) {
            run.log.cUpdate(text(Text::SearchFailed));
            if (!refused.empty()) run.log.cLog(fillText(Text::CannotReadCache, {refused}).c_str());
            run.log.cLog(text(Text::NotCached));
            return DownloadResult::NotCached;
        }
        // The entry is meant for what it was kept for, and is judged so.
        FirmwareCandidate candidate;
        candidate.origin = kSourceCache;
        candidate.hasPrefix = true;
        candidate.prefix = entry->hasPrefix ? entry->prefix : entry->servedFor;
        const DownloadResult r = takePackage(
            run, candidate, reinterpret_cast<const unsigned char*>(entry->package.data()),
            static_cast<unsigned long>(entry->package.size()), text(Text::SearchOk),
            text(Text::SearchFailed));
        if (r == DownloadResult::Firmware) {
            run.log.cLog(fillText(Text::FromCache, {entry->date.substr(0, kDateDigits)}).c_str());
        }
        return r;
    }
    report.source = kSourceServer;
    const DownloadResult r = downloadFirmware(run);
    if (r != DownloadResult::Firmware || options.cacheFolder.empty()) return r;

    const unsigned char* body = nullptr;
    const unsigned long length = decodedBody(run.server, &body);
    // Kept for every VMC under a prefix only when the judge found it meant for
    // them all (the server said it is that prefix's entry); else for this VMC.
    const std::string prefix = run.meantForPrefix;
    std::string error;
    if (!keepInCache(options.cacheFolder, id, run.meantForAll ? &prefix : nullptr,
                     std::string(reinterpret_cast<const char*>(body), length), error)) {
        run.log.cLog(fillText(Text::CannotKeep, {error}).c_str());
    }
    return r;
}
