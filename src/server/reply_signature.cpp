// The SIG: line, read like the other keys: its value runs from behind the key
// to the next CR. Updaters without it never look for the key; its value (hex
// digits and a slash) holds no other key's text.
#include "server/reply_signature.h"

#include <cstring>

#include "server/query.h"

namespace {

constexpr unsigned char CR = 0x0D;
const unsigned char kKeySig[] = "SIG:";
constexpr unsigned long kKeySigLength = sizeof kKeySig - 1;

}  // namespace

void signatureValue(const unsigned char* text, unsigned long textLength, char* out,
                    unsigned long outCapacity) {
    if (outCapacity == 0) return;
    out[0] = 0;
    int at = znajdzWyraz(text, kKeySig);
    if (at == 0) return;
    unsigned long from = static_cast<unsigned long>(at) + kKeySigLength;
    if (from > textLength) return;
    unsigned long length = 0;
    while (from + length < textLength && text[from + length] != CR && text[from + length] != 0 &&
           length + 1 < outCapacity)
        length++;
    std::memcpy(out, text + from, length);
    out[length] = 0;
}

void replySignature(const ReplyStore& store, char* out, unsigned long outCapacity) {
    const unsigned char* unchunked = store.unchunked;
    // unchunk ends the decoded text with a zero byte inside the store
    const void* end = std::memchr(unchunked, 0, kReplyStoreBytes);
    unsigned long length =
        end ? static_cast<unsigned long>(static_cast<const unsigned char*>(end) - unchunked)
            : kReplyStoreBytes;
    signatureValue(unchunked, length, out, outCapacity);
}
