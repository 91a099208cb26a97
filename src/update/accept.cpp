#include "update/accept.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "digest/md5.h"
#include "server/reply_signature.h"
#include "status/statuslog.h"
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

bool imageMatchesSum(const char* sum) {
    std::string text(reinterpret_cast<const char*>(obraz), textLength(obraz, sizeof obraz));
    std::string digest = md5(text);
    return std::strlen(digest.c_str()) == textLength(sum, kSumBytes) && digest == sum;
}

FirmwareVerdict judgeFirmware(const char* forId) {
    if (std::strstr(std::string(typ, textLength(typ, sizeof typ)).c_str(), kFirmwareType) ==
        nullptr)
        return {DownloadResult::NotFirmware};
    if (xmega_image_size > kImageTextBytes) return {DownloadResult::ImageTooLarge};
    if (!imageTextIsSound(obraz, xmega_image_size)) return {DownloadResult::Refused};
    if (updateKey == nullptr) return {DownloadResult::Firmware};  // built without a key
    // Proof of origin, from the text that matched (still in unchunked).
    char signature[kSignatureValueBytes];
    replySignature(signature, sizeof signature);
    const std::string type(typ, textLength(typ, sizeof typ));
    const std::string version(wersja, textLength(wersja, sizeof wersja));
    const SignatureResult s =
        checkFirmwareSignature(*updateKey, forId, type.c_str(), version.c_str(), obraz,
                               textLength(obraz, sizeof obraz), signature);
    if (s != kSignatureOk) return {DownloadResult::SignatureRefused, s};
    return {DownloadResult::Firmware};
}

DownloadResult acceptFirmware(const char* id, const char* sum, const char* okLine,
                              RunReport* report) {
    const std::string version(wersja, textLength(wersja, sizeof wersja));
    if (report != nullptr) {
        report->type.assign(typ, textLength(typ, sizeof typ));
        report->version = version;
        report->sum.assign(sum, textLength(sum, kSumBytes));
        report->size = xmega_image_size;
    }
    const FirmwareVerdict verdict = judgeFirmware(id);
    switch (verdict.result) {
        case DownloadResult::Firmware:
            break;
        case DownloadResult::ImageTooLarge: {
            // Bytes, rounded up: an odd count of digits is not shown as fitting.
            char msg[kMessageBytes];
            std::snprintf(msg, sizeof msg, kImageTooLarge, (xmega_image_size + 1UL) / 2,
                          kImageTextBytes / 2);
            cLog(msg);
            return verdict.result;
        }
        case DownloadResult::Refused:
            cLog(kBadImage);
            return verdict.result;
        case DownloadResult::SignatureRefused:
            cLog(signatureRefusal(verdict.signature));
            return verdict.result;
        default:
            return verdict.result;
    }

    cUpdate(okLine);
    view->showVersion(version.c_str());
    char sizeText[kSizeTextBytes];
    std::snprintf(sizeText, sizeof sizeText, "%ld", static_cast<long>(xmega_image_size >> 1));
    view->showSize(sizeText);
    return DownloadResult::Firmware;
}
