#include <cstdio>
#include <cstring>
#include <string>

#include "digest/md5.h"
#include "serial/comport.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "ui/statuslog.h"
#include "ui/view.h"
#include "update/bootloader.h"
#include "update/signature.h"
#include "update/stages.h"
#include "update/worker.h"

unsigned char obraz[kImageTextBytes];
char typ[kTypeBytes];
char wersja[kVersionBytes];
char info[kDescBytes];
uint32_t xmega_image_size;

namespace {

constexpr const char* kDownloading = "Pobieranie aktualizacji z serwera...";
constexpr const char* kAttempt = "%s (#%d)";
constexpr const char* kDownloadOk = "Pobieranie aktualizacji z serwera... OK";
constexpr const char* kFirmwareType = "FW";  // any TYPE that contains it is firmware
constexpr int kSizeTextBytes = 40;

// Length of a text in a fixed buffer, never past the buffer's end.
size_t textLength(const void* text, size_t capacity) {
    const void* nul = std::memchr(text, 0, capacity);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(text))
               : capacity;
}

}  // namespace

bool downloadFirmware(unsigned char identity[60]) {
    char msg[kMessageBytes];
    char sum[kSumBytes] = {};
    uint8_t attempt = 0;  // shown as (#n); the 256th attempt reads (#0)

    cLog(kDownloading);
    identity[0] = bootloader::kIdentityPrefix;
    bytesToHexString(id, identity, bootloader::kIdentitySentBytes + 1);

    // Ask until the image text has the sum that the same reply states. Any
    // fault of the exchange or the reply leads to another attempt.
    for (;;) {
        attempt++;
        std::snprintf(msg, sizeof msg, kAttempt, kDownloading, attempt);
        cUpdate(msg);
        xmega_image_size = static_cast<uint32_t>(HTTP_QUERY_MD5(sum, obraz, typ, wersja, info, id));
        std::string text(reinterpret_cast<const char*>(obraz), textLength(obraz, sizeof obraz));
        std::string digest = md5(text);
        if (std::strlen(digest.c_str()) == textLength(sum, sizeof sum) && digest == sum) break;
    }

    std::string type(typ, textLength(typ, sizeof typ));
    if (type.find(kFirmwareType) == std::string::npos) {
        comPort->close();
        return false;
    }

    // Proof of origin, from the reply that matched (still in unchunked).
    char signature[kSignatureValueBytes];
    replySignature(signature, sizeof signature);
    if (!firmwareSignatureAccepted(id, type.c_str(),
                                   std::string(wersja, textLength(wersja, sizeof wersja)).c_str(),
                                   obraz, textLength(obraz, sizeof obraz), signature)) {
        comPort->close();
        return false;
    }

    cUpdate(kDownloadOk);
    std::string version(wersja, textLength(wersja, sizeof wersja));
    view->showVersion(version.c_str());
    char sizeText[kSizeTextBytes];
    std::snprintf(sizeText, sizeof sizeText, "%ld", static_cast<long>(xmega_image_size >> 1));
    view->showSize(sizeText);
    return true;
}
