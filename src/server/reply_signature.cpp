// The SIG: line, read like the other keys: its value runs from behind the key
// to the next CR. Updaters without it never look for the key; its value (hex
// digits and a slash) holds no other key's text.
#include "server/reply_signature.h"

#include <cstring>

#include "server/query.h"

namespace {

constexpr unsigned char CR = 0x0D;
const unsigned char kKeySig[] = "SIG:";
const unsigned char kKeyRel[] = "REL:";
const unsigned char kKeyKeys[] = "KEYS:";
const unsigned char kKeyRoot[] = "ROOT:";

// A key's value, from behind the key to the next CR, cut at outCapacity - 1.
void lineValue(const unsigned char* text, unsigned long textLength, const unsigned char* key,
               char* out, unsigned long outCapacity) {
    if (outCapacity == 0) return;
    out[0] = 0;
    int at = znajdzWyraz(text, key);
    if (at == 0) return;
    unsigned long from =
        static_cast<unsigned long>(at) + std::strlen(reinterpret_cast<const char*>(key));
    if (from > textLength) return;
    unsigned long length = 0;
    while (from + length < textLength && text[from + length] != CR && text[from + length] != 0 &&
           length + 1 < outCapacity)
        length++;
    std::memcpy(out, text + from, length);
    out[length] = 0;
}

unsigned long decodedLength(const ReplyStore& store) {
    // unchunk ends the decoded text with a zero byte inside the store
    const void* end = std::memchr(store.unchunked, 0, kReplyStoreBytes);
    return end ? static_cast<unsigned long>(static_cast<const unsigned char*>(end) -
                                            store.unchunked)
               : kReplyStoreBytes;
}

}  // namespace

void signatureValue(const unsigned char* text, unsigned long textLength, char* out,
                    unsigned long outCapacity) {
    lineValue(text, textLength, kKeySig, out, outCapacity);
}

void replySignature(const ReplyStore& store, char* out, unsigned long outCapacity) {
    signatureValue(store.unchunked, decodedLength(store), out, outCapacity);
}

void replyRelease(const ReplyStore& store, char* out, unsigned long outCapacity) {
    lineValue(store.unchunked, decodedLength(store), kKeyRel, out, outCapacity);
}

void replyKeys(const ReplyStore& store, char* out, unsigned long outCapacity) {
    lineValue(store.unchunked, decodedLength(store), kKeyKeys, out, outCapacity);
}

void replyRoots(const ReplyStore& store, char* out, unsigned long outCapacity) {
    lineValue(store.unchunked, decodedLength(store), kKeyRoot, out, outCapacity);
}
