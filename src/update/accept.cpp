#include "update/accept.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "server/reply_signature.h"
#include "status/view.h"
#include "text/text.h"
#include "update/signature.h"
#include "vmc_version.h"

namespace {

constexpr const char* kFirmwareType = "FW";  // any TYPE that contains it is firmware
constexpr int kSizeTextBytes = 40;           // a decimal byte count and its zero byte
constexpr int kDateTextBytes = 80;           // "YYYY-MM-DD HH:MM UTC", room for any figures
constexpr long long kSecondsPerDay = 24 * 60 * 60;

// Length of a text in a fixed buffer, never past the buffer's end.
size_t textLength(const void* text, size_t capacity) {
    const void* nul = std::memchr(text, 0, capacity);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(text))
               : capacity;
}

}  // namespace

bool imageMatchesSum(const Run& run, const char* sum) {
    std::string text(reinterpret_cast<const char*>(run.obraz),
                     textLength(run.obraz, sizeof run.obraz));
    std::string digest = md5(text);
    return std::strlen(digest.c_str()) == textLength(sum, kSumBytes) && digest == sum;
}

namespace {

// Whether id begins with prefix.
bool begins(const char* id, const std::string& prefix) {
    return std::strncmp(id, prefix.c_str(), prefix.size()) == 0 && std::strlen(id) >= prefix.size();
}

FirmwareVerdict refusal(DownloadResult why, SignatureResult signature = kSignatureOk) {
    FirmwareVerdict verdict;
    verdict.result = why;
    verdict.signature = signature;
    return verdict;
}

// The prefix of a SIG: value ("PREFIX/r||s"), as it is claimed: false when
// the firmware carries no SIG: line or one with no prefix in it.
bool signaturePrefix(const char* signature, std::string& prefix) {
    const char* slash = std::strchr(signature, '/');
    if (slash == nullptr) return false;
    prefix.assign(signature, static_cast<size_t>(slash - signature));
    return true;
}

}  // namespace

namespace {

// A UTC time as the status line shows it, "2026-12-16 10:09 UTC" (days to
// the civil date by the proleptic Gregorian rule, no library time zone).
std::string utcText(long long seconds) {
    long long days = seconds / kSecondsPerDay, rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        days--;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[kDateTextBytes];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld UTC", year, month, day,
                  rest / 3600, rest % 3600 / 60);
    return text;
}

// A refusal by the release line keeps what was read of it, for the status
// line; like every refusal it is meant for nobody.
FirmwareVerdict releaseRefused(FirmwareVerdict verdict, ReleaseRefusal why,
                               SignatureResult signature = kSignatureOk) {
    verdict.result =
        why == ReleaseRefusal::None ? DownloadResult::SignatureRefused : DownloadResult::Refused;
    verdict.releaseRefusal = why;
    verdict.signature = signature;
    verdict.raisesFloor = false;
    verdict.meantForAll = false;
    verdict.prefix.clear();
    return verdict;
}

}  // namespace

const char* to_string(ReleaseRefusal r) {
    switch (r) {
        case ReleaseRefusal::None:
            return "";
        case ReleaseRefusal::Older:
            return "older-release";
        case ReleaseRefusal::Expired:
            return "expired";
        case ReleaseRefusal::Clock:
            return "clock-behind";
        case ReleaseRefusal::Missing:
            return "no-release";
        case ReleaseRefusal::BadKeys:
            return "bad-keys";
        case ReleaseRefusal::OlderKeys:
            return "older-keys";
        case ReleaseRefusal::RevokedKey:
            return "revoked-key";
        case ReleaseRefusal::ExpiredKeys:
            return "expired-keys";
    }
    return "?";
}

std::string releaseRefusalLine(const FirmwareVerdict& verdict, const char* origin) {
    const bool online =
        std::strcmp(origin, kSourceServer) == 0 || std::strcmp(origin, kSourceSync) == 0;
    switch (verdict.releaseRefusal) {
        case ReleaseRefusal::BadKeys:
            return text(Text::BadKeys);
        case ReleaseRefusal::OlderKeys:
            return fillText(Text::OlderKeys, {std::to_string(verdict.offeredKeys),
                                              std::to_string(verdict.keptKeys)});
        case ReleaseRefusal::RevokedKey:
            return fillText(Text::RevokedKey, {std::to_string(verdict.keysInForce)});
        case ReleaseRefusal::ExpiredKeys:
            return fillText(Text::ExpiredKeys,
                            {utcText(verdict.keysExpire + (online ? 0 : kOfflineGraceSeconds))});
        case ReleaseRefusal::Older:
            return fillText(Text::OlderRelease, {std::to_string(verdict.release.release),
                                                 std::to_string(verdict.floor)});
        case ReleaseRefusal::Expired: {
            const long long until = verdict.release.expires + (online ? 0 : kOfflineGraceSeconds);
            return fillText(online ? Text::ExpiredOnline : Text::ExpiredOffline, {utcText(until)});
        }
        case ReleaseRefusal::Clock:
            return text(Text::ClockBehind);
        case ReleaseRefusal::Missing:
            return text(Text::NoRelease);
        case ReleaseRefusal::None:
            break;
    }
    return "";
}

namespace {

// The release line of a firmware whose signature held (signedFor: its prefix).
FirmwareVerdict judgeRelease(const Run& run, const FirmwareCandidate& candidate,
                             const std::string& signedFor, FirmwareVerdict verdict) {
    char value[kSignatureValueBytes];
    replyRelease(run.server, value, sizeof value);
    verdict.releasePrefix = signedFor;
    const bool anyFloor = candidate.floors != nullptr && !candidate.floors->empty();
    if (value[0] == 0) {
        // A catalogue published before releases: taken while none was ever seen.
        if (anyFloor && !candidate.allowDowngrade)
            return releaseRefused(verdict, ReleaseRefusal::Missing);
        return verdict;
    }
    if (!parseRelease(value, verdict.release))
        return releaseRefused(verdict, ReleaseRefusal::None, kSignatureMalformed);
    const std::string type(run.typ, textLength(run.typ, sizeof run.typ));
    const std::string version(run.wersja, textLength(run.wersja, sizeof run.wersja));
    const SignatureResult s =
        checkReleaseSignature(verdict.signer, signedFor, type.c_str(), version.c_str(), run.obraz,
                              textLength(run.obraz, sizeof run.obraz), verdict.release);
    if (s != kSignatureOk) return releaseRefused(verdict, ReleaseRefusal::None, s);
    verdict.hasRelease = true;
    // A clock before this program existed makes every expiry meaningless.
    if (candidate.now < static_cast<long long>(VMC_BUILD_TIME))
        return releaseRefused(verdict, ReleaseRefusal::Clock);
    const bool online = std::strcmp(candidate.origin, kSourceServer) == 0 ||
                        std::strcmp(candidate.origin, kSourceSync) == 0;
    const long long until = verdict.release.expires + (online ? 0 : kOfflineGraceSeconds);
    if (candidate.now > until) return releaseRefused(verdict, ReleaseRefusal::Expired);
    if (candidate.floors != nullptr) {
        const auto floor = candidate.floors->find(signedFor);
        if (floor != candidate.floors->end()) verdict.floor = floor->second;
    }
    if (verdict.release.release < verdict.floor && !candidate.allowDowngrade)
        return releaseRefused(verdict, ReleaseRefusal::Older);
    // Only the entry's release is a floor: a halted candidate never bars it.
    verdict.raisesFloor = !verdict.release.candidate && verdict.release.release > verdict.floor;
    return verdict;
}

bool online(const FirmwareCandidate& candidate) {
    return std::strcmp(candidate.origin, kSourceServer) == 0 ||
           std::strcmp(candidate.origin, kSourceSync) == 0;
}

// The list of keys the firmware came with, against the newest kept: which
// keys are in force (inForce) and which others are known (known: to tell a
// revoked key from a bad signature). None, or why the firmware is refused,
// or ExpiredKeys: a newer list not taken for its age (the firmware may still
// go by the kept list).
ReleaseRefusal judgeKeys(const Run& run, const FirmwareCandidate& candidate,
                         FirmwareVerdict& verdict, KeyTrust& inForce,
                         std::vector<UpdateKey>& known) {
    const KeyTrust kept = candidate.keys != nullptr ? *candidate.keys : initialTrust(*rootKey);
    inForce = kept;
    verdict.keptKeys = kept.list.version;
    known.push_back(*updateKey);
    known.insert(known.end(), kept.list.keys.begin(), kept.list.keys.end());
    std::vector<char> roots(kKeysValueBytes), list(kKeysValueBytes);
    replyRoots(run.server, roots.data(), kKeysValueBytes);
    replyKeys(run.server, list.data(), kKeysValueBytes);
    if (list[0] == 0) return ReleaseRefusal::None;  // no list with it: the kept one judges
    // A newer root only with a whole chain from the built-in one.
    RootChain chain = kept.root;
    if (roots[0] != 0) {
        RootChain offered;
        if (followRoots(*rootKey, roots.data(), offered) != KeysResult::Ok)
            return ReleaseRefusal::BadKeys;
        // Only a chain that goes on from the kept one: a root once left
        // behind (stolen, say) cannot start a longer chain of its own.
        const std::string& had = kept.root.value;
        if (offered.generation > chain.generation &&
            (had.empty() || offered.value.compare(0, had.size() + 1, had + ",") == 0))
            chain = offered;
        else if (offered.generation > chain.generation)
            return ReleaseRefusal::BadKeys;
    }
    KeyList offered;
    if (checkKeyList(chain.root, list.data(), offered) != KeysResult::Ok)
        return ReleaseRefusal::BadKeys;
    known.insert(known.end(), offered.keys.begin(), offered.keys.end());
    verdict.offeredKeys = offered.version;
    verdict.keysExpire = offered.expires;
    // Older than the newest seen: a stale or replayed server is refused; a
    // package or cache entry kept before the newer list goes by that one.
    if (offered.version < kept.list.version)
        return online(candidate) ? ReleaseRefusal::OlderKeys : ReleaseRefusal::None;
    if (offered.version == kept.list.version) return ReleaseRefusal::None;
    // Newer, but taken only fresh (with the offline grace a release has) and
    // by a clock that can tell: a list once taken is never dropped for its
    // age, so no technician offline is stopped by it.
    const long long until = offered.expires + (online(candidate) ? 0 : kOfflineGraceSeconds);
    if (candidate.now < static_cast<long long>(VMC_BUILD_TIME) || candidate.now > until)
        return ReleaseRefusal::ExpiredKeys;
    inForce.root = chain;
    inForce.list = offered;
    verdict.keepsKeys = true;
    verdict.keys = inForce;
    return ReleaseRefusal::None;
}

}  // namespace

void fillReleaseState(const Run& run, FirmwareCandidate& candidate, ReleaseFloors& storage,
                      KeyTrust& keys) {
    candidate.now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    candidate.allowDowngrade = run.options.allowDowngrade;
    std::string error;
    // A floors file that cannot be read (another's, a link) counts as none;
    // raising it fails the same way and leaves it alone.
    if (!loadReleaseFloors(run.options.releaseFolder, storage, error)) storage.clear();
    candidate.floors = &storage;
    if (rootKey == nullptr) return;
    // The same for the keys: one that cannot be read or does not verify is none.
    if (!loadKeyTrust(run.options.releaseFolder, *rootKey, keys, error))
        keys = initialTrust(*rootKey);
    candidate.keys = &keys;
}

void keepKeys(Run& run, const FirmwareVerdict& verdict) {
    if (!verdict.keepsKeys || rootKey == nullptr || run.options.releaseFolder.empty()) return;
    std::string error;
    keepKeyTrust(run.options.releaseFolder, *rootKey, verdict.keys, error);
}

void keepRelease(Run& run, const FirmwareVerdict& verdict) {
    if (!verdict.raisesFloor || run.options.releaseFolder.empty()) return;
    std::string error;
    raiseReleaseFloor(run.options.releaseFolder, verdict.releasePrefix, verdict.release.release,
                      error);
}

FirmwareVerdict judgeFirmware(const Run& run, const FirmwareCandidate& candidate,
                              const char* forId) {
    const std::string type(run.typ, textLength(run.typ, sizeof run.typ));
    if (type.find(kFirmwareType) == std::string::npos) return refusal(DownloadResult::NotFirmware);
    if (run.xmega_image_size > kImageTextBytes) return refusal(DownloadResult::ImageTooLarge);
    if (!imageTextIsSound(run.obraz, run.xmega_image_size)) return refusal(DownloadResult::Refused);

    // Whom it is said to be meant for: each claim must take forId in.
    char forPrefix[kPrefixBytes];
    const ReplyScope scope = replyMeantFor(run.server, forPrefix);
    if (scope == kScopeMalformed) return refusal(DownloadResult::NotForThisVmc);
    if (scope != kScopeUnstated && !begins(forId, forPrefix))
        return refusal(DownloadResult::NotForThisVmc);
    if (candidate.hasPrefix && !begins(forId, candidate.prefix))
        return refusal(DownloadResult::NotForThisVmc);
    char signature[kSignatureValueBytes];
    replySignature(run.server, signature, sizeof signature);
    std::string signedFor;
    const bool hasSignedFor = signaturePrefix(signature, signedFor);
    if (hasSignedFor && !begins(forId, signedFor)) return refusal(DownloadResult::NotForThisVmc);

    FirmwareVerdict verdict;
    verdict.result = DownloadResult::Firmware;
    if (updateKey != nullptr) {
        // Which keys may sign: the built-in one, or the newest list.
        KeyTrust inForce;
        std::vector<UpdateKey> known;
        ReleaseRefusal keys = ReleaseRefusal::None;
        if (rootKey != nullptr) {
            keys = judgeKeys(run, candidate, verdict, inForce, known);
            if (keys == ReleaseRefusal::BadKeys || keys == ReleaseRefusal::OlderKeys)
                return releaseRefused(verdict, keys);
        }
        verdict.keysInForce = inForce.list.version;
        const std::vector<UpdateKey> signers = rootKey == nullptr || inForce.list.version == 0
                                                   ? std::vector<UpdateKey>{*updateKey}
                                                   : inForce.list.keys;
        // Proof of origin, from the text that matched (still in the decoded store).
        const std::string version(run.wersja, textLength(run.wersja, sizeof run.wersja));
        const unsigned char* image = run.obraz;
        const size_t imageLength = textLength(run.obraz, sizeof run.obraz);
        auto check = [&](const UpdateKey& key) {
            return checkFirmwareSignature(key, forId, type.c_str(), version.c_str(), image,
                                          imageLength, signature);
        };
        SignatureResult s = kSignatureBad;
        for (const UpdateKey& key : signers) {
            s = check(key);
            if (s == kSignatureOk) {
                verdict.signer = key;
                break;
            }
            // Neither the line nor the prefix changes with the key.
            if (s != kSignatureBad && s != kSignatureError) break;
        }
        if (s != kSignatureOk) {
            // Genuine by a key the list in force does not name: revoked (or
            // only in a list too old to be taken).
            if (s == kSignatureBad)
                for (const UpdateKey& key : known) {
                    const SignatureResult other = check(key);
                    if (other == kSignatureOk || other == kSignatureOtherDevice)
                        return releaseRefused(verdict, keys == ReleaseRefusal::ExpiredKeys
                                                           ? keys
                                                           : ReleaseRefusal::RevokedKey);
                }
            return releaseRefused(verdict, ReleaseRefusal::None, s);
        }
        verdict.signatureVerified = true;
    }

    // For every VMC under a prefix only on the server's word, and never wider
    // than a signature prefix it carries.
    const bool fromServer = std::strcmp(candidate.origin, kSourceServer) == 0;
    const bool fromSync = std::strcmp(candidate.origin, kSourceSync) == 0;
    if (fromServer && scope == kScopeEntry) {
        verdict.meantForAll = true;
        verdict.prefix = forPrefix;
    } else if (fromSync && candidate.hasPrefix &&
               (scope == kScopeUnstated ||
                (scope == kScopeEntry && candidate.prefix == forPrefix))) {
        verdict.meantForAll = true;
        verdict.prefix = candidate.prefix;
    }
    if (verdict.meantForAll && hasSignedFor && !begins(verdict.prefix.c_str(), signedFor))
        verdict.meantForAll = false;
    if (!verdict.meantForAll) verdict.prefix.clear();
    if (verdict.signatureVerified) return judgeRelease(run, candidate, signedFor, verdict);
    return verdict;
}

DownloadResult acceptFirmware(Run& run, const FirmwareCandidate& candidate, const char* sum,
                              const char* okLine) {
    const uint32_t xmega_image_size = run.xmega_image_size;
    const std::string version(run.wersja, textLength(run.wersja, sizeof run.wersja));
    RunReport& report = run.report;
    report.type.assign(run.typ, textLength(run.typ, sizeof run.typ));
    report.version = version;
    report.sum.assign(sum, textLength(sum, kSumBytes));
    report.size = xmega_image_size;
    FirmwareCandidate withState = candidate;
    ReleaseFloors floors;
    KeyTrust keys;
    fillReleaseState(run, withState, floors, keys);
    const FirmwareVerdict verdict = judgeFirmware(run, withState, run.id);
    keepKeys(run, verdict);
    run.meantForAll = verdict.meantForAll;
    run.meantForPrefix = verdict.prefix;
    switch (verdict.result) {
        case DownloadResult::Firmware:
            break;
        case DownloadResult::ImageTooLarge: {
            // Bytes, rounded up: an odd count of digits is not shown as fitting;
            // asking again would bring the same, so it is refused.
            run.log.cLog(
                fillText(Text::ImageTooLarge, {std::to_string((xmega_image_size + 1UL) / 2),
                                               std::to_string(kImageTextBytes / 2)})
                    .c_str());
            return verdict.result;
        }
        case DownloadResult::Refused:
            if (verdict.releaseRefusal != ReleaseRefusal::None) {
                report.refused = to_string(verdict.releaseRefusal);
                run.log.cLog(releaseRefusalLine(verdict, candidate.origin).c_str());
                return verdict.result;
            }
            run.log.cLog(text(Text::BadImage));
            return verdict.result;
        case DownloadResult::SignatureRefused:
            run.log.cLog(signatureRefusal(verdict.signature));
            return verdict.result;
        case DownloadResult::NotForThisVmc:
            run.log.cLog(signatureRefusal(kSignatureOtherDevice));
            return verdict.result;
        default:
            return verdict.result;
    }

    keepRelease(run, verdict);
    run.log.cUpdate(okLine);
    run.log.view->showVersion(version.c_str());
    char sizeText[kSizeTextBytes];
    std::snprintf(sizeText, sizeof sizeText, "%ld", static_cast<long>(xmega_image_size >> 1));
    run.log.view->showSize(sizeText);
    return DownloadResult::Firmware;
}
