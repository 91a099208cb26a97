#include "update/package.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "digest/md5.h"
#include "server/query.h"
#include "sys/files.h"
#include "text/text.h"
#include "update/accept.h"
#include "update/intel_hex.h"
#include "update/signature.h"

namespace {

// A raw image is firmware by being given as one.
constexpr const char* kRawType = "FW";
// Enough for the largest image as Intel HEX with one data byte a record (13
// characters and a line break per byte), as publish allows; more is refused unread.
constexpr size_t kMaxHexFileBytes = 15 * kMaxImageBytes + 1024;

bool endsWith(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        char c = text[text.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

// A file says nothing of whom it is meant for beyond its own lines.
FirmwareCandidate fromFile() {
    FirmwareCandidate candidate;
    candidate.origin = kSourceFile;
    return candidate;
}

// The file's name without its folders, as the version a raw image shows:
// printable ASCII (anything else '?'), cut to fit the version buffer.
std::string versionOfName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > kVersionBytes - 1) name.resize(kVersionBytes - 1);
    for (char& c : name)
        if (c < ' ' || c > '~') c = '?';
    return name;
}

// The raw image as the download buffers would hold it from a reply; bytes:
// the image's length, which is more than image holds when it is too large.
DownloadResult takeRawImage(Run& run, const std::vector<unsigned char>& image,
                            unsigned long long bytes, const std::string& path) {
    unsigned char* obraz = run.obraz;
    if (bytes == 0) {
        run.log.cLog(text(Text::BadImage));
        return DownloadResult::Refused;
    }
    // The decoded store emptied first (a raw image has no SIG: line for
    // replySignature to find), then the buffers filled as a reply fills them.
    char sum[kSumBytes];
    static const unsigned char kNothing[] = "";
    takeBody(run.server, kNothing, 0, sum, obraz, run.typ, run.wersja, run.info);
    if (bytes > kMaxImageBytes) {
        // As a reply too large for the buffer: no image text, its SIZE, and
        // the same refusal, with the file's own size.
        obraz[0] = 0;
        const unsigned long long chars = 2 * bytes;
        run.xmega_image_size = chars > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(chars);
        std::snprintf(run.typ, sizeof run.typ, "%s", kRawType);
        std::snprintf(run.wersja, sizeof run.wersja, "%s", versionOfName(path).c_str());
        run.info[0] = 0;
        run.report.type = kRawType;
        run.report.version = run.wersja;
        run.report.sum.clear();
        run.report.size = run.xmega_image_size;
        // The reply's refusal of a firmware too large for the image buffer,
        // for a raw image judged by its file's size (64 bits: a file of many
        // gigabytes is shown as large as it is, and never read).
        run.log.cLog(fillText(Text::ImageTooLarge,
                              {std::to_string(bytes), std::to_string(kImageTextBytes / 2)})
                         .c_str());
        return DownloadResult::ImageTooLarge;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < image.size(); i++) {
        obraz[2 * i] = static_cast<unsigned char>(kDigits[image[i] >> 4]);
        obraz[2 * i + 1] = static_cast<unsigned char>(kDigits[image[i] & 0x0F]);
    }
    const size_t chars = 2 * image.size();
    if (chars < kImageTextBytes) obraz[chars] = 0;
    run.xmega_image_size = static_cast<uint32_t>(chars);
    std::snprintf(run.typ, sizeof run.typ, "%s", kRawType);
    std::snprintf(run.wersja, sizeof run.wersja, "%s", versionOfName(path).c_str());
    run.info[0] = 0;
    std::snprintf(sum, sizeof sum, "%s",
                  md5(std::string(reinterpret_cast<const char*>(obraz), chars)).c_str());
    return acceptFirmware(run, fromFile(), sum, text(Text::ReadingOk));
}

}  // namespace

FirmwareFileKind firmwareFileKind(const std::string& path) {
    if (endsWith(path, ".vmcfw")) return FirmwareFileKind::Package;
    if (endsWith(path, ".hex") || endsWith(path, ".ihx")) return FirmwareFileKind::IntelHex;
    return FirmwareFileKind::Binary;
}

PackageState decodePackage(Run& run, const unsigned char* bytes, unsigned long length, char* sum,
                           ReplyResult* why) {
    std::memset(sum, 0, kSumBytes);
    *why = kReplyOk;
    run.xmega_image_size = static_cast<uint32_t>(
        takeBody(run.server, bytes, length, sum, run.obraz, run.typ, run.wersja, run.info, why));
    if (*why == kReplyImageTooLarge) return PackageState::Whole;
    if (*why != kReplyOk) return PackageState::Undecodable;
    return imageMatchesSum(run, sum) ? PackageState::Whole : PackageState::SumMismatch;
}

DownloadResult takePackage(Run& run, const FirmwareCandidate& candidate, const unsigned char* bytes,
                           unsigned long length, const char* okLine, const char* failLine) {
    char sum[kSumBytes];
    ReplyResult why = kReplyOk;
    const PackageState state = decodePackage(run, bytes, length, sum, &why);
    if (state == PackageState::Whole) return acceptFirmware(run, candidate, sum, okLine);
    run.report.size = run.xmega_image_size;
    if (state == PackageState::SumMismatch) run.report.sum.assign(sum, strnlen(sum, kSumBytes));
    run.log.cUpdate(failLine);
    run.log.cLog(text(state == PackageState::Undecodable ? Text::BadPackage : Text::BadSum));
    return DownloadResult::Refused;
}

DownloadResult loadFirmwareFile(Run& run, const std::string& path) {
    RunReport* report = &run.report;
    run.log.cLog(text(Text::Reading));
    const FirmwareFileKind kind = firmwareFileKind(path);
    if (kind != FirmwareFileKind::Package && updateKey != nullptr) {
        // Only the vendor's signature says where firmware comes from; a raw
        // image carries none.
        if (report != nullptr) report->version = versionOfName(path);
        run.log.cUpdate(text(Text::ReadingFailed));
        run.log.cLog(text(Text::SignedOnly));
        return DownloadResult::Refused;
    }
    const size_t limit = kind == FirmwareFileKind::Package    ? kReplyStoreBytes
                         : kind == FirmwareFileKind::IntelHex ? kMaxHexFileBytes
                                                              : kMaxImageBytes;
    // Named by the user: a link is followed; a FIFO, a device or a folder is
    // refused unread, and a file past the bound is judged by its size alone.
    std::string data;
    std::uint64_t total = 0;
    const FileResult read =
        readFileBounded(path, FileRules{}, limit, data, &total, nullptr, run.options.stop);
    if (read == FileResult::stopped) return DownloadResult::Stopped;
    if (read == FileResult::tooLarge && kind == FirmwareFileKind::Binary)
        return takeRawImage(run, {}, total, path);
    if (read != FileResult::ok && read != FileResult::tooLarge) {
        run.log.cUpdate(text(Text::ReadingFailed));
        run.log.cLog(text(Text::CannotReadFile));
        return DownloadResult::Refused;
    }
    if (read == FileResult::tooLarge) {
        // More than any reply's store, or any HEX text of the largest image
        // (one data byte a record).
        run.log.cUpdate(text(Text::ReadingFailed));
        run.log.cLog(text(kind == FirmwareFileKind::Package ? Text::BadPackage : Text::BadImage));
        return DownloadResult::Refused;
    }
    const std::vector<unsigned char> bytes(data.begin(), data.end());
    static const unsigned char kNothing[] = "";
    if (kind == FirmwareFileKind::Package)
        return takePackage(run, fromFile(), bytes.empty() ? kNothing : bytes.data(),
                           static_cast<unsigned long>(bytes.size()), text(Text::ReadingOk),
                           text(Text::ReadingFailed));
    if (kind == FirmwareFileKind::Binary) return takeRawImage(run, bytes, total, path);
    std::vector<unsigned char> image;
    unsigned long line = 0;
    if (readIntelHex(bytes.data(), bytes.size(), image, &line) != HexResult::Ok) {
        run.log.cUpdate(text(Text::ReadingFailed));
        run.log.cLog(fillText(Text::BadHex, {std::to_string(line)}).c_str());
        return DownloadResult::Refused;
    }
    return takeRawImage(run, image, image.size(), path);
}
