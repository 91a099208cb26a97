#include "update/bootloader.h"

#include <cstring>

#include "update/worker.h"

namespace bootloader {

namespace {

// Block load header: 'B', length high, length low, memory.
constexpr unsigned long kBlockHeaderBytes = 4;

// After the identity, one more byte is listened for at the probe time-out (it
// would follow within microseconds at 115200 baud if the answer was shifted).
constexpr unsigned long kTrailingBytes = 1;

// A failed transfer: no answer, unless the line itself went.
Result failed(const Link& link) { return link.lost() ? Result::Lost : Result::NoAnswer; }

// Sends one command and reads its acknowledgement. A command that did not go
// out whole has no acknowledgement to wait for.
Result command(Link& link, const unsigned char* bytes, unsigned long count, bool* sent = nullptr) {
    link.clearReceived();
    if (!link.write(bytes, count)) return failed(link);
    if (sent != nullptr) *sent = true;
    unsigned char reply = 0;
    if (!link.read(&reply, 1)) return failed(link);
    return reply == kAck ? Result::Ok : Result::WrongReply;
}

}  // namespace

const char* to_string(Result r) {
    switch (r) {
        case Result::Ok:
            return "ok";
        case Result::NoAnswer:
            return "no answer";
        case Result::WrongReply:
            return "wrong reply";
        case Result::Unsure:
            return "identity out of step";
        case Result::Lost:
            return "line lost";
    }
    return "?";
}

Result probe(Link& link) {
    const unsigned char probeByte = kProbe;
    unsigned char reply = 0;
    link.write(&probeByte, 1);
    if (!link.read(&reply, 1)) return failed(link);
    return reply == kProbeAnswer ? Result::Ok : Result::WrongReply;
}

Result readIdentity(Link& link, unsigned char identity[kIdentityBytes]) {
    if (!link.read(identity, kIdentityBytes)) return failed(link);
    unsigned char trailing[kTrailingBytes];
    if (link.read(trailing, kTrailingBytes)) return Result::Unsure;
    return link.lost() ? Result::Lost : Result::Ok;
}

Result settleLine(Link& link) {
    // One byte read at a time: a read of one byte with the value t gives up
    // after 2t of silence.
    link.setTimeOut(kQuietBeforeEraseMs / 2);
    unsigned char sink = 0;
    for (unsigned long drained = 0; drained < kQuietDrainBytes && link.read(&sink, 1); drained++) {
    }
    return link.lost() ? Result::Lost : Result::Ok;
}

Result erase(Link& link) {
    const unsigned char bytes[] = {kErase};
    return command(link, bytes, sizeof bytes);
}

Result setAddress(Link& link, uint16_t address) {
    const unsigned char bytes[] = {kSetAddress, static_cast<unsigned char>(address >> 8),
                                   static_cast<unsigned char>(address & 0xFF)};
    return command(link, bytes, sizeof bytes);
}

Result loadBlock(Link& link, const unsigned char* data, unsigned long length, bool* sent) {
    if (length > kBlockBytes) return Result::NoAnswer;  // no such block: nothing sent
    unsigned char frame[kBlockHeaderBytes + kBlockBytes];
    frame[0] = kBlockLoad;
    frame[1] = static_cast<unsigned char>(length >> 8);
    frame[2] = static_cast<unsigned char>(length & 0xFF);
    frame[3] = kFlashMemory;
    std::memcpy(frame + kBlockHeaderBytes, data, length);
    return command(link, frame, kBlockHeaderBytes + length, sent);
}

Result exit(Link& link) {
    const unsigned char bytes[] = {kExit};
    return command(link, bytes, sizeof bytes);
}

void formId(const unsigned char identity[kIdentityBytes], char* id) {
    unsigned char sent[kIdentitySentBytes + 1];
    sent[0] = kIdentityPrefix;
    std::memcpy(sent + 1, identity, kIdentitySentBytes);
    bytesToHexString(id, sent, kIdentitySentBytes + 1);
}

}  // namespace bootloader
