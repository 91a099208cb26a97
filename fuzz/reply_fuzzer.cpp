// Fuzzes the taking apart of an update server reply: raw bytes stored as
// http stores them, decoded, and copied into the download stage's buffers,
// each between two guard zones. Aborts when a guard is touched or when an
// attempt that is not whole could still pass the digest check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "server/query.h"
#include "server/reply_signature.h"

namespace {

constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

// Values an earlier attempt left behind. The stale SUM is the digest of the
// stale image, so a reply that leaves both alone and reports nothing would
// pass the check: exactly what must not happen.
const char kStaleImage[] = "0C940C010C940C01STALEIMAGE";
const char kStaleType[] = "FW-STALE";
const char kStaleVersion[] = "0.9";
const char kStaleDesc[] = "stale";

template <size_t N>
struct Guarded {
    unsigned char front[kGuard];
    unsigned char data[N];
    unsigned char back[kGuard];

    void arm(const char* stale) {
        std::memset(front, kGuardByte, kGuard);
        std::memset(back, kGuardByte, kGuard);
        std::memset(data, 0, N);
        std::memcpy(data, stale, std::strlen(stale));
    }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; i++)
            if (front[i] != kGuardByte || back[i] != kGuardByte) return false;
        return true;
    }
    char* text() { return reinterpret_cast<char*>(data); }
    size_t length() const {
        const void* nul = std::memchr(data, 0, N);
        return nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - data) : N;
    }
    bool holds(const char* stale) const {
        return length() == std::strlen(stale) && std::memcmp(data, stale, length()) == 0;
    }
};

Guarded<kSumBytes> sum;
Guarded<kTypeBytes> type;
Guarded<kVersionBytes> version;
Guarded<kDescBytes> desc;
Guarded<kSignatureValueBytes> signature;
// The image is large: only what the last input wrote is cleared again.
Guarded<kImageTextBytes> image;
size_t imageDirty = kImageTextBytes;
size_t storeDirty = kReplyStoreBytes;
std::string staleSum;

void fail(const char* why) {
    std::fprintf(stderr, "reply_fuzzer: %s\n", why);
    std::abort();
}

void armImage() {
    std::memset(image.front, kGuardByte, kGuard);
    std::memset(image.back, kGuardByte, kGuard);
    std::memset(image.data, 0, imageDirty);
    std::memcpy(image.data, kStaleImage, sizeof kStaleImage - 1);
    imageDirty = sizeof kStaleImage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (staleSum.empty()) staleSum = md5(kStaleImage);

    // As http stores a reply: its bytes, then zeros; one too large for the
    // store is dropped whole.
    std::memset(http_stream, 0, storeDirty);
    storeDirty = 0;
    if (size < kReplyStoreBytes) {
        std::memcpy(http_stream, data, size);
        storeDirty = size;
    }

    sum.arm(staleSum.c_str());
    type.arm(kStaleType);
    version.arm(kStaleVersion);
    desc.arm(kStaleDesc);
    armImage();

    ReplyResult result = kReplyOk;
    int n = takeReply(sum.text(), image.data, type.text(), version.text(), desc.text(), &result);

    if (!sum.guardsIntact() || !type.guardsIntact() || !version.guardsIntact() ||
        !desc.guardsIntact() || !image.guardsIntact())
        fail("a guard zone was written");
    if (sum.length() == kSumBytes || type.length() == kTypeBytes ||
        version.length() == kVersionBytes || desc.length() == kDescBytes)
        fail("a value without its zero byte");

    const bool matches = md5(std::string(image.text(), image.length())) == sum.text();
    if (result == kReplyOk) {
        if (n < 0 || image.length() != static_cast<size_t>(n))
            fail("image text length differs from SIZE");
        imageDirty = static_cast<size_t>(n) + 1;
        if (imageDirty > kImageTextBytes) imageDirty = kImageTextBytes;
    } else if (result == kReplyNoImage) {
        // An empty image text; only a SUM that this reply states for the
        // empty text may match it, never the stale image's.
        if (image.length() != 0) fail("a reply without an image left an image text");
        if (n != 0) fail("a reply without an image gave a size");
        if (matches && std::strcmp(sum.text(), md5("").c_str()) != 0)
            fail("a reply without an image matched a SUM that is not the empty text's");
        if (sum.holds(staleSum.c_str()) &&
            !std::strstr(reinterpret_cast<const char*>(unchunked), staleSum.c_str()))
            fail("a reply without an image kept the stale SUM");
    } else {
        if (sum.length() != 0 || matches) fail("a failed attempt left a SUM that can match");
        if (!image.holds(kStaleImage)) fail("a failed attempt wrote the image");
        if (!type.holds(kStaleType) || !version.holds(kStaleVersion) || !desc.holds(kStaleDesc))
            fail("a broken reply wrote a value");
        if (n != 0) fail("a broken reply gave a size");
    }

    // The SIG: value of the same decoded text, as the download stage reads it.
    signature.arm("stale");
    replySignature(signature.text(), kSignatureValueBytes);
    if (!signature.guardsIntact()) fail("the signature value's guard zone was written");
    if (signature.length() == kSignatureValueBytes) fail("a signature value without its zero byte");

    // The decoder on its own, from exactly the input's bytes into a small
    // store of its own (ASan sees any byte read or written outside either).
    std::vector<unsigned char> out(256);
    unsigned long length = 0;
    unchunk(data, size, out.data(), out.size(), &length);
    if (length >= out.size() || out[length] != 0) fail("decoded text not ended within its store");
    return 0;
}
