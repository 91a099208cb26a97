/*
 * Reads a signed release line, checks its signature, and keeps the highest release per prefix in a
 * file. parseRelease comes first: it checks only the form and fills a ReleaseClaim, from whose
 * head and raw checkReleaseSignature then rebuilds and verifies what was signed. The floors are
 * turned into text and back, and raiseReleaseFloor runs the whole cycle of load, compare and write
 * under StateFileLock. Nothing here holds a claim against the clock or a floor; that is left to
 * the caller.
 */
#include "update/release.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sys/files.h"
#include "sys/sys.h"
#include "update/cache.h"

namespace {

// Starts the signed bytes, so a signature over text without this line does not pass as a
// release's.
constexpr char kContext[] = "VMC firmware release 1\n";
constexpr char kSeparator = '\n';
constexpr char kFieldEnd = '/';
constexpr const char* kReleaseEntry = "entry";
constexpr const char* kReleaseCandidate = "candidate";
// Twenty digits hold any 64-bit count; more is no release publish wrote.
constexpr size_t kMaxNumberDigits = 19;
constexpr size_t kSignatureDigits = 2 * kRawSignatureBytes;
// The year 33658: beyond any expiry, far below the overflow of expiry and grace.
constexpr unsigned long long kMaxExpires = 999999999999ULL;
// The floors' file: a line per prefix, and never many prefixes.
constexpr std::uint64_t kMaxFloorsBytes = 256 * 1024;
constexpr const char* kDefaultPrefix = "*";

// Takes digits only, no sign or blank, from from up to but not including to. Nineteen digits
// cannot overflow: 9999999999999999999 is still below 2^64. value may be left half built when a
// later character fails.
bool decimal(const char* from, const char* to, unsigned long long& value) {
    const size_t n = static_cast<size_t>(to - from);
    if (n == 0 || n > kMaxNumberDigits) return false;
    value = 0;
    for (const char* p = from; p < to; p++) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long long>(*p - '0');
    }
    return true;
}

int upperHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::mutex stateFilesMutex;

// The mutex is taken before the file lock, following the order of the members; the destructor's
// body gives up the file lock first and the mutex goes after it. The mutex is not recursive, so a
// thread holding one of these must not make another.
StateFileLock::StateFileLock(const std::string& folder)
    : inProcess_(stateFilesMutex), file_(lockStateFolder(folder)) {}

StateFileLock::~StateFileLock() { unlockStateFolder(file_); }

// From "7/1800000000/entry/" and 128 digits, release becomes 7, head "7/1800000000/entry" and raw
// the 64 bytes. raw is written while the digits are still being checked, so claim is usable only
// when this returns true.
bool parseRelease(const char* value, ReleaseClaim& claim) {
    const char* first = std::strchr(value, kFieldEnd);
    if (first == nullptr) return false;
    const char* second = std::strchr(first + 1, kFieldEnd);
    if (second == nullptr) return false;
    const char* third = std::strchr(second + 1, kFieldEnd);
    if (third == nullptr) return false;
    unsigned long long release = 0, expires = 0;
    if (!decimal(value, first, release) || !decimal(first + 1, second, expires)) return false;
    // No expiry publish writes is that far off; the bound keeps the grace's sum in range.
    if (expires > kMaxExpires) return false;
    const std::string scope(second + 1, third);
    if (scope != kReleaseEntry && scope != kReleaseCandidate) return false;
    const char* digits = third + 1;
    if (std::strlen(digits) != kSignatureDigits) return false;
    for (size_t i = 0; i < kRawSignatureBytes; i++) {
        const int hi = upperHexDigit(digits[2 * i]), lo = upperHexDigit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        claim.raw[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    claim.release = release;
    claim.expires = static_cast<long long>(expires);
    claim.candidate = scope == kReleaseCandidate;
    claim.head.assign(value, third);
    return true;
}

SignatureResult checkReleaseSignature(const UpdateKey& key, const std::string& prefix,
                                      const char* type, const char* version,
                                      const unsigned char* image, size_t imageLength,
                                      const ReleaseClaim& claim) {
    // A line break inside a field would blur the borders: TYPE "A\nB" with VER "C" gives the same
    // bytes as TYPE "A" with VER "B\nC".
    if (std::strchr(type, kSeparator) != nullptr || std::strchr(version, kSeparator) != nullptr)
        return kSignatureBad;
    // RELEASE/EXPIRES/SCOPE signed one per line: the slashes become separators.
    std::string head = claim.head;
    for (char& c : head)
        if (c == kFieldEnd) c = kSeparator;
    const char separator[] = {kSeparator};
    const SignedPart parts[] = {
        {kContext, sizeof kContext - 1},
        {prefix.data(), prefix.size()},
        {separator, 1},
        {type, std::strlen(type)},
        {separator, 1},
        {version, std::strlen(version)},
        {separator, 1},
        {head.data(), head.size()},
        {separator, 1},
        {image, imageLength},
    };
    switch (verifyP256Sha256(key, parts, sizeof parts / sizeof parts[0], claim.raw)) {
        case kVerifyOk:
            return kSignatureOk;
        case kVerifyBad:
            return kSignatureBad;
        default:
            return kSignatureError;
    }
}

std::string releaseFloorsText(const ReleaseFloors& floors) {
    std::string text;
    for (const auto& floor : floors)
        text += (floor.first.empty() ? kDefaultPrefix : floor.first) + " " +
                std::to_string(floor.second) + "\n";
    return text;
}

ReleaseFloors parseReleaseFloors(const std::string& text) {
    ReleaseFloors floors;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::string prefix = line.substr(0, blank);
        const std::string number = line.substr(blank + 1);
        unsigned long long release = 0;
        if (!decimal(number.data(), number.data() + number.size(), release)) continue;
        if (prefix == kDefaultPrefix) prefix.clear();
        bool hex = prefix.size() <= 118;
        for (char c : prefix) hex = hex && upperHexDigit(c) >= 0;
        if (!hex) continue;
        // Of two lines for one prefix the higher counts, in either order: 7 then 5 leaves 7.
        if (release > floors[prefix]) floors[prefix] = release;
    }
    return floors;
}

bool loadReleaseFloors(const std::string& folder, ReleaseFloors& floors, std::string& error) {
    floors.clear();
    if (folder.empty()) return true;
    FileRules rules;
    rules.followLinks = false;
    rules.ownOnly = true;
    std::string text;
    const FileResult r = readFileBounded(folder + kPathSeparator + kReleaseFloorsName, rules,
                                         kMaxFloorsBytes, text, nullptr, &error, nullptr);
    if (r == FileResult::missing) return true;
    // Failing here, instead of going on with no floors, keeps raiseReleaseFloor from writing a new
    // file over one it could not read.
    if (r != FileResult::ok) return false;
    floors = parseReleaseFloors(text);
    return true;
}

bool raiseReleaseFloor(const std::string& folder, const std::string& prefix,
                       unsigned long long release, std::string& error) {
    // Held from the read to the write, since loadReleaseFloors takes no lock itself.
    const StateFileLock lock(folder);
    ReleaseFloors floors;
    if (!loadReleaseFloors(folder, floors, error)) return false;
    // count comes first because indexing a missing prefix adds it with 0, and a first release of 0
    // would then look already kept.
    if (floors.count(prefix) != 0 && floors[prefix] >= release) return true;
    floors[prefix] = release;
    if (!ownStateFolder(folder, true, error)) return false;
    return writeWhole(folder, kReleaseFloorsName, releaseFloorsText(floors), error);
}
