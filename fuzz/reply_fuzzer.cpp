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
#include "guarded.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "update/keys.h"

namespace {

// The reply store the tests decode into, as a run holds one.
ReplyStore& replies() {
    static ReplyStore* const store = new ReplyStore;
    return *store;
}

// Values an earlier attempt left behind. The stale SUM is the digest of the
// stale image, so a reply that leaves both alone and reports nothing would
// pass the check: exactly what must not happen.
const char kStaleImage[] = "0C940C010C940C01STALEIMAGE";
const char kStaleType[] = "FW-STALE";
const char kStaleVersion[] = "0.9";
const char kStaleDesc[] = "stale";

Guarded sum(kSumBytes);
Guarded type(kTypeBytes);
Guarded version(kVersionBytes);
Guarded desc(kDescBytes);
Guarded signature(kSignatureValueBytes);
// The image is large: only what the last input wrote is cleared again.
Guarded image(kImageTextBytes);
size_t imageDirty = kImageTextBytes;
size_t storeDirty = kReplyStoreBytes;
std::string staleSum;

void fail(const char* why) {
    std::fprintf(stderr, "reply_fuzzer: %s\n", why);
    std::abort();
}

void armImage() {
    std::memset(image.data(), 0, imageDirty);
    std::memcpy(image.data(), kStaleImage, sizeof kStaleImage - 1);
    imageDirty = sizeof kStaleImage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (staleSum.empty()) staleSum = md5(kStaleImage);

    // As http stores a reply: its bytes, then zeros; one too large for the
    // store is dropped whole.
    std::memset(replies().http_stream, 0, storeDirty);
    storeDirty = 0;
    if (size < kReplyStoreBytes) {
        std::memcpy(replies().http_stream, data, size);
        storeDirty = size;
    }

    sum.set(staleSum.c_str());
    type.set(kStaleType);
    version.set(kStaleVersion);
    desc.set(kStaleDesc);
    armImage();

    ReplyResult result = kReplyOk;
    int n = takeReply(replies(), sum.chars(), image.data(), type.chars(), version.chars(),
                      desc.chars(), &result);

    if (!sum.guardsIntact() || !type.guardsIntact() || !version.guardsIntact() ||
        !desc.guardsIntact() || !image.guardsIntact())
        fail("a guard zone was written");
    if (sum.length() == kSumBytes || type.length() == kTypeBytes ||
        version.length() == kVersionBytes || desc.length() == kDescBytes)
        fail("a value without its zero byte");

    const bool matches = md5(std::string(image.chars(), image.length())) == sum.chars();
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
        if (matches && std::strcmp(sum.chars(), md5("").c_str()) != 0)
            fail("a reply without an image matched a SUM that is not the empty text's");
        if (sum.holds(staleSum.c_str()) &&
            !std::strstr(reinterpret_cast<const char*>(replies().unchunked), staleSum.c_str()))
            fail("a reply without an image kept the stale SUM");
    } else if (result == kReplyImageTooLarge) {
        // Whole and matching its SUM, but larger than the buffer: its values,
        // an empty image text and its SIZE, which the buffer cannot take.
        if (image.length() != 0) fail("a too large image left an image text");
        if (n < 0 || static_cast<unsigned long>(n) <= kImageTextBytes)
            fail("a too large image gave a size that fits");
        if (matches) fail("a too large image matched the empty image text");
    } else {
        if (sum.length() != 0 || matches) fail("a failed attempt left a SUM that can match");
        if (!image.holds(kStaleImage)) fail("a failed attempt wrote the image");
        if (!type.holds(kStaleType) || !version.holds(kStaleVersion) || !desc.holds(kStaleDesc))
            fail("a broken reply wrote a value");
        if (n != 0) fail("a broken reply gave a size");
    }

    // The SIG: value of the same decoded text, as the download stage reads it.
    signature.set("stale");
    replySignature(replies(), signature.chars(), kSignatureValueBytes);
    if (!signature.guardsIntact()) fail("the signature value's guard zone was written");
    if (signature.length() == kSignatureValueBytes) fail("a signature value without its zero byte");

    // The FOR: line of the same text: a prefix only when it says one, always ended.
    Guarded meantFor(kPrefixBytes);
    meantFor.set("stale");
    const ReplyScope scope = replyMeantFor(replies(), meantFor.chars());
    if (!meantFor.guardsIntact()) fail("the FOR: prefix's guard zone was written");
    if (meantFor.length() >= kPrefixBytes) fail("a FOR: prefix without its zero byte");
    if ((scope == kScopeUnstated || scope == kScopeMalformed) && meantFor.length() != 0)
        fail("a FOR: line that says nothing gave a prefix");

    // The ROOT: and KEYS: lines of the same text, read as the judge reads
    // them and taken apart against a root (a point no list verifies with:
    // what is fuzzed is the reading before any signature is checked).
    Guarded roots(kKeysValueBytes), keys(kKeysValueBytes);
    replyRoots(replies(), roots.chars(), kKeysValueBytes);
    replyKeys(replies(), keys.chars(), kKeysValueBytes);
    if (!roots.guardsIntact() || !keys.guardsIntact())
        fail("a keys value's guard zone was written");
    if (roots.length() >= kKeysValueBytes || keys.length() >= kKeysValueBytes)
        fail("a keys value without its zero byte");
    UpdateKey root = {};
    root.point[0] = 0x04;
    RootChain chain;
    KeyList list;
    if (followRoots(root, roots.chars(), chain) == KeysResult::Ok && chain.generation != 0)
        fail("a root chain verified with no root");
    if (checkKeyList(root, keys.chars(), list) == KeysResult::Ok)
        fail("a list verified with no root");
    const KeyTrust trust =
        parseKeyTrust(root, std::string("ROOT:") + roots.chars() + "\nKEYS:" + keys.chars() + "\n");
    if (trust.list.version != 0) fail("a kept list verified with no root");

    // The decoder on its own, from exactly the input's bytes into a small
    // store of its own (ASan sees any byte read or written outside either).
    std::vector<unsigned char> out(256);
    unsigned long length = 0;
    unchunk(data, size, out.data(), out.size(), &length);
    if (length >= out.size() || out[length] != 0) fail("decoded text not ended within its store");
    return 0;
}
