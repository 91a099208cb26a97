#include "update/accept.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "digest/md5.h"
#include "server/reply_signature.h"
#include "status/view.h"
#include "update/signature.h"

namespace {

constexpr const char* kFirmwareType = "FW";  // any TYPE that contains it is firmware
constexpr int kSizeTextBytes = 40;           // a decimal byte count and its zero byte
// Firmware whose reply is whole and matches its sum, but which does not fit
// the image buffer: asking again would bring the same, so it is refused.
constexpr const char* kImageTooLarge =
    "Obraz oprogramowania jest za duzy (%lu B, najwiecej %lu B) - VMC nie zostal zmieniony";
constexpr const char* kBadImage = "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony";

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
        // Proof of origin, from the text that matched (still in the decoded store).
        const std::string version(run.wersja, textLength(run.wersja, sizeof run.wersja));
        const SignatureResult s =
            checkFirmwareSignature(*updateKey, forId, type.c_str(), version.c_str(), run.obraz,
                                   textLength(run.obraz, sizeof run.obraz), signature);
        if (s != kSignatureOk) return refusal(DownloadResult::SignatureRefused, s);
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
    const FirmwareVerdict verdict = judgeFirmware(run, candidate, run.id);
    run.meantForAll = verdict.meantForAll;
    run.meantForPrefix = verdict.prefix;
    switch (verdict.result) {
        case DownloadResult::Firmware:
            break;
        case DownloadResult::ImageTooLarge: {
            // Bytes, rounded up: an odd count of digits is not shown as fitting.
            char msg[kMessageBytes];
            std::snprintf(msg, sizeof msg, kImageTooLarge, (xmega_image_size + 1UL) / 2,
                          kImageTextBytes / 2);
            run.log.cLog(msg);
            return verdict.result;
        }
        case DownloadResult::Refused:
            run.log.cLog(kBadImage);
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

    run.log.cUpdate(okLine);
    run.log.view->showVersion(version.c_str());
    char sizeText[kSizeTextBytes];
    std::snprintf(sizeText, sizeof sizeText, "%ld", static_cast<long>(xmega_image_size >> 1));
    run.log.view->showSize(sizeText);
    return DownloadResult::Firmware;
}
