#include <cstdio>
#include <cstring>
#include <string>

#include "digest/md5.h"
#include "server/query.h"
#include "status/statuslog.h"
#include "status/view.h"
#include "update/stages.h"

unsigned char obraz[kImageTextBytes];
char typ[kTypeBytes];
char wersja[kVersionBytes];
char info[kDescBytes];
uint32_t xmega_image_size;

namespace {

constexpr const char* kDownloading = "Pobieranie aktualizacji z serwera...";
constexpr const char* kAttempt = "%s (#%d)";
constexpr const char* kDownloadOk = "Pobieranie aktualizacji z serwera... OK";
constexpr const char* kDownloadFailed = "Pobieranie aktualizacji z serwera... BLAD!";
constexpr const char* kFirmwareType = "FW";  // any TYPE that contains it is firmware
constexpr int kSizeTextBytes = 40;

// Length of a text in a fixed buffer, never past the buffer's end.
size_t textLength(const void* text, size_t capacity) {
    const void* nul = std::memchr(text, 0, capacity);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(text))
               : capacity;
}

// The status code of the stored reply's status line ("HTTP/1.1 200 OK");
// 0 when there is no such line.
int replyStatus(const unsigned char* reply) {
    constexpr int kDigits = 3;  // a status code is three digits
    constexpr char kVersionPrefix[] = "HTTP/";
    const char* text = reinterpret_cast<const char*>(reply);
    if (std::strncmp(text, kVersionPrefix, sizeof kVersionPrefix - 1) != 0) return 0;
    const char* space = std::strchr(text, ' ');
    if (space == nullptr) return 0;
    int code = 0;
    for (int i = 1; i <= kDigits; i++) {
        if (space[i] < '0' || space[i] > '9') return 0;
        code = code * 10 + (space[i] - '0');
    }
    return code;
}

}  // namespace

DownloadResult downloadFirmware(const char* id, const RunOptions& options, RunReport* report) {
    char msg[kMessageBytes];
    char sum[kSumBytes] = {};
    uint8_t attempt = 0;  // shown as (#n); the 256th attempt reads (#0)
    uint32_t attempts = 0;

    cLog(kDownloading);

    // Ask until the image text has the sum that the same reply states. Any
    // fault of the exchange or the reply leads to another attempt.
    for (;;) {
        if (options.maxAttempts != 0 && attempts >= options.maxAttempts) {
            cLog(kDownloadFailed);
            return DownloadResult::AttemptsUsedUp;
        }
        if (stopRequested(options.stop)) return DownloadResult::Stopped;
        attempts++;
        attempt++;
        std::snprintf(msg, sizeof msg, kAttempt, kDownloading, attempt);
        cUpdate(msg);
        xmega_image_size = static_cast<uint32_t>(HTTP_QUERY_MD5(sum, obraz, typ, wersja, info, id));
        std::string text(reinterpret_cast<const char*>(obraz), textLength(obraz, sizeof obraz));
        std::string digest = md5(text);
        if (report != nullptr) {
            report->attempts = attempts;
            report->httpStatus = replyStatus(http_stream);
        }
        if (std::strlen(digest.c_str()) == textLength(sum, sizeof sum) && digest == sum) break;
    }

    std::string type(typ, textLength(typ, sizeof typ));
    std::string version(wersja, textLength(wersja, sizeof wersja));
    if (report != nullptr) {
        report->type = type;
        report->version = version;
        report->sum.assign(sum, textLength(sum, sizeof sum));
        report->size = xmega_image_size;
    }
    if (type.find(kFirmwareType) == std::string::npos) return DownloadResult::NotFirmware;

    cUpdate(kDownloadOk);
    view->showVersion(version.c_str());
    char sizeText[kSizeTextBytes];
    std::snprintf(sizeText, sizeof sizeText, "%ld", static_cast<long>(xmega_image_size >> 1));
    view->showSize(sizeText);
    return DownloadResult::Firmware;
}
