/*
 * Decides which signing keys to trust, from text that must prove itself against the built-in root.
 * followRoots walks the chain of roots to the newest one, checkKeyList verifies a key list with
 * that root, and listNames then answers whether a key counts. Both readers work on a local copy
 * and hand it over after the signatures hold, so a failure leaves the caller's value as it was.
 * The state file stores the values as they came and goes through the same two checks when it is
 * read back, the roots before the list.
 */
#include "update/keys.h"

#include <cstring>
#include <sstream>

#include "sys/files.h"
#include "sys/sys.h"
#include "update/cache.h"
#include "update/release.h"

namespace {

// The two contexts differ so that a signature made for a list can't pass for one over a root, or
// the other way round.
constexpr char kListContext[] = "VMC key list 1\n";
constexpr char kRootContext[] = "VMC root key 1\n";
constexpr char kFieldEnd = '/';
constexpr char kItemEnd = ',';
constexpr const char* kRootKey = "ROOT:";
constexpr const char* kListKey = "KEYS:";
constexpr size_t kPointDigits = 2 * kUpdateKeyBytes;
constexpr size_t kSignatureDigits = 2 * kRawSignatureBytes;
// A 64-bit count has at most twenty digits; publish writes far fewer.
constexpr size_t kMaxNumberDigits = 19;
// As a release's expiry: beyond any list, far below an overflow with the grace.
constexpr unsigned long long kMaxExpires = 999999999999ULL;
// Two lines of at most kKeysValueBytes each.
constexpr std::uint64_t kMaxKeysFileBytes = 2 * kKeysValueBytes + 16;
// An uncompressed point begins with this byte.
constexpr unsigned char kUncompressed = 0x04;

// Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum can't
// overflow. Signs, blanks and an empty text are refused. On false, value may hold part of a
// number.
bool decimal(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > kMaxNumberDigits) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
}

// Lower-case digits are refused, unlike in the HEX reader.
int upperHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length is checked first, so the indexes stay inside digits and out is filled exactly. "4A"
// becomes 4 * 16 + 10 = 74. A bad digit leaves out partly written.
bool hexBytes(const std::string& digits, unsigned char* out, size_t bytes) {
    if (digits.size() != 2 * bytes) return false;
    for (size_t i = 0; i < bytes; i++) {
        const int hi = upperHexDigit(digits[2 * i]), lo = upperHexDigit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

bool point(const std::string& digits, UpdateKey& key) {
    return digits.size() == kPointDigits && hexBytes(digits, key.point, kUpdateKeyBytes) &&
           key.point[0] == kUncompressed;
}

// Gives one part more than there are separators and keeps empty ones: "a,,b" makes three parts and
// an empty text makes one. Stray separators thus reach the callers' checks of count and form
// instead of vanishing.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t end = text.find(at, from);
        parts.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) return parts;
        from = end + 1;
    }
}

// The signed message is the context followed directly by head. The context's length comes from the
// caller, which leaves out the closing zero byte.
KeysResult verified(const UpdateKey& signer, const char* context, size_t contextLength,
                    const std::string& head, const unsigned char raw[kRawSignatureBytes]) {
    const SignedPart parts[] = {{context, contextLength}, {head.data(), head.size()}};
    switch (verifyP256Sha256(signer, parts, sizeof parts / sizeof parts[0], raw)) {
        case kVerifyOk:
            return KeysResult::Ok;
        case kVerifyBad:
            return KeysResult::Bad;
        // Any answer other than a clear yes or no ends here, so it can't be taken for a good
        // signature.
        default:
            return KeysResult::Error;
    }
}

bool sameKey(const UpdateKey& a, const UpdateKey& b) {
    return std::memcmp(a.point, b.point, kUpdateKeyBytes) == 0;
}

}  // namespace

const char* to_string(KeysResult r) {
    switch (r) {
        case KeysResult::Ok:
            return "ok";
        case KeysResult::Malformed:
            return "malformed";
        case KeysResult::Bad:
            return "does not verify";
        case KeysResult::Error:
            return "cryptography failed";
    }
    return "?";
}

// The list keeps version 0, which makes listNames fall back to the built-in key.
KeyTrust initialTrust(const UpdateKey& builtInRoot) {
    KeyTrust trust;
    trust.root.root = builtInRoot;
    return trust;
}

// An empty value is Malformed, since it splits into one link with a single field. Callers without
// a chain must therefore skip this call.
KeysResult followRoots(const UpdateKey& builtInRoot, const char* value, RootChain& chain) {
    const std::string text(value);
    if (text.size() >= kKeysValueBytes) return KeysResult::Malformed;
    const std::vector<std::string> links = split(text, kItemEnd);
    if (links.size() > kMaxRootLinks) return KeysResult::Malformed;
    RootChain at;
    at.root = builtInRoot;
    for (const std::string& link : links) {
        const std::vector<std::string> fields = split(link, kFieldEnd);
        if (fields.size() != 3) return KeysResult::Malformed;
        unsigned long long generation = 0;
        UpdateKey next;
        unsigned char raw[kRawSignatureBytes];
        // The first link must be 1, the next 2 and so on, so a gap, a repeat or a swapped pair is
        // refused. With the bound on links, the generation also stays small enough for the cast
        // below.
        if (!decimal(fields[0], generation) || generation != at.generation + 1 ||
            !point(fields[1], next) || !hexBytes(fields[2], raw, kRawSignatureBytes))
            return KeysResult::Malformed;
        // The signed text is put together from the fields as they were read, not from the parsed
        // number, so its bytes match what was signed.
        const KeysResult r = verified(at.root, kRootContext, sizeof kRootContext - 1,
                                      fields[0] + kFieldEnd + fields[1], raw);
        if (r != KeysResult::Ok) return r;
        at.generation = static_cast<unsigned>(generation);
        // This root must have signed the next link: in a chain of two, the built-in root vouches
        // for the first and the first for the second.
        at.root = next;
    }
    at.value = text;
    chain = at;
    return KeysResult::Ok;
}

// The expiry is read and bounded here but not compared with the clock; that is left to the caller.
KeysResult checkKeyList(const UpdateKey& root, const char* value, KeyList& list) {
    const std::string text(value);
    if (text.size() >= kKeysValueBytes) return KeysResult::Malformed;
    // Cuts at the last '/', so head is exactly the signed text and the signature is what follows:
    // "7/E/K1,K2/S" gives head "7/E/K1,K2".
    const size_t last = text.rfind(kFieldEnd);
    if (last == std::string::npos) return KeysResult::Malformed;
    const std::string head = text.substr(0, last);
    const std::vector<std::string> fields = split(head, kFieldEnd);
    if (fields.size() != 3) return KeysResult::Malformed;
    KeyList read;
    unsigned long long expires = 0;
    unsigned char raw[kRawSignatureBytes];
    // Version 0 is refused because it stands for no list; taken from a line, it would bring the
    // built-in key back.
    if (!decimal(fields[0], read.version) || read.version == 0 || !decimal(fields[1], expires) ||
        expires > kMaxExpires || !hexBytes(text.substr(last + 1), raw, kRawSignatureBytes))
        return KeysResult::Malformed;
    const std::vector<std::string> points = split(fields[2], kItemEnd);
    if (points.size() > kMaxListedKeys) return KeysResult::Malformed;
    for (const std::string& p : points) {
        UpdateKey key;
        if (!point(p, key)) return KeysResult::Malformed;
        read.keys.push_back(key);
    }
    // Covers the version and expiry as well as the keys, so none of them can be changed without
    // breaking the signature.
    const KeysResult r = verified(root, kListContext, sizeof kListContext - 1, head, raw);
    if (r != KeysResult::Ok) return r;
    read.expires = static_cast<long long>(expires);
    read.value = text;
    list = read;
    return KeysResult::Ok;
}

bool listNames(const KeyList& list, const UpdateKey& builtIn, const UpdateKey& key) {
    // Once a list is held, the built-in key has no standing of its own and counts only if the list
    // names it.
    if (list.version == 0) return sameKey(builtIn, key);
    for (const UpdateKey& k : list.keys)
        if (sameKey(k, key)) return true;
    return false;
}

std::string keyTrustText(const KeyTrust& trust) {
    std::string text;
    // Initial trust has neither value and gives an empty text.
    if (!trust.root.value.empty()) text += std::string(kRootKey) + trust.root.value + "\n";
    if (trust.list.version != 0) text += std::string(kListKey) + trust.list.value + "\n";
    return text;
}

// If a prefix occurs on several lines the last one wins; other lines are skipped.
KeyTrust parseKeyTrust(const UpdateKey& builtInRoot, const std::string& text) {
    KeyTrust trust = initialTrust(builtInRoot);
    std::string rootValue, listValue;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, std::strlen(kRootKey), kRootKey) == 0)
            rootValue = line.substr(std::strlen(kRootKey));
        else if (line.compare(0, std::strlen(kListKey), kListKey) == 0)
            listValue = line.substr(std::strlen(kListKey));
    }
    // Starts at the built-in root, so a file without a root line has its list checked against that
    // one.
    RootChain chain = trust.root;
    if (!rootValue.empty() && followRoots(builtInRoot, rootValue.c_str(), chain) != KeysResult::Ok)
        return trust;
    KeyList list;
    // Roots and list are taken together or not at all: a sound chain without a sound list still
    // gives the initial trust.
    if (listValue.empty() || checkKeyList(chain.root, listValue.c_str(), list) != KeysResult::Ok)
        return trust;
    trust.root = chain;
    trust.list = list;
    return trust;
}

bool loadKeyTrust(const std::string& folder, const UpdateKey& builtInRoot, KeyTrust& trust,
                  std::string& error) {
    // Set before anything can fail, so trust is usable even when the result is false.
    trust = initialTrust(builtInRoot);
    if (folder.empty()) return true;
    FileRules rules;
    rules.followLinks = false;
    rules.ownOnly = true;
    std::string text;
    const FileResult r = readFileBounded(folder + kPathSeparator + kKeysFileName, rules,
                                         kMaxKeysFileBytes, text, nullptr, &error, nullptr);
    // A missing file is the normal state before the first list is kept, so it is no error.
    if (r == FileResult::missing) return true;
    if (r != FileResult::ok) return false;
    trust = parseKeyTrust(builtInRoot, text);
    return true;
}

bool keepKeyTrust(const std::string& folder, const UpdateKey& builtInRoot, const KeyTrust& trust,
                  std::string& error) {
    // Read, compared and written under the lock: a newer list kept by
    // another run in the meantime is never written over by an older one.
    const StateFileLock lock(folder);
    KeyTrust kept;
    if (!loadKeyTrust(folder, builtInRoot, kept, error)) return false;
    // An equal version writes nothing either. A file that did not verify loads as version 0, so
    // any checked list, being at least 1, replaces it.
    if (trust.list.version <= kept.list.version) return true;
    if (!ownStateFolder(folder, true, error)) return false;
    return writeWhole(folder, kKeysFileName, keyTrustText(trust), error);
}
