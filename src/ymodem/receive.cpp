// YMODEM receive: one batch into the caller's buffer.
#include <cstdio>
#include <cstring>

#include "text/text.h"
#include "ymodem/ymodem.h"

namespace ymodem {

namespace {
constexpr char kRcvStart[] = "Ymodem rcv:\n";
constexpr char kRcvEnd[] = "\n";
constexpr char kTooManyErrors[] = "\ntoo many errors - aborted.\n";
constexpr char kTooSmallFmt[] = "\nrcv buffer too small (0x%08x vs 0x%08x)\n";
constexpr char kOverflowFmt[] = "\nbuffer overflow: %d\n";
constexpr char kReadFmt[] = "read:%s\n";
constexpr char kLenFmt[] = "len:0x%08x\n";
constexpr char kTooLargeFmt[] = "\nfile size too large: %s\n";
constexpr char kShortFmt[] = "\nfile incomplete: 0x%08x of 0x%08x bytes\n";

// An empty header (end of the batch) has its first data bytes zero.
constexpr int kEmptyHeaderBytes = 4;
// Sizes beyond this do not fit the 32 bits that a file may have here.
constexpr unsigned long long kLargestSize = 0xFFFFFFFFull;

void cancel(Link& link) {
    _putchar(link, CAN);
    _putchar(link, CAN);
    link.pause(kCancelPauseMs);
}

// Whatever is still coming in with a stray byte belongs to it: read it away,
// so that one burst of noise costs at most one 'C', not one for each of its
// bytes. A byte that may start a packet or a cancel ends the burst and is
// given back, so that a header right behind the noise is not lost with it.
// A burst longer than a packet ends there too (as if the line had gone
// quiet), so that a line that brings nothing but noise is still answered.
int skipNoise(Link& link) {
    for (int n = 0; n < kPacketStoreBytes; n++) {
        int c = _getchar(link, kDrainWaitS);
        if (c < 0 || c == SOH || c == STX || c == CAN) return c;
    }
    return -1;
}

// What the size field of a header says.
enum class SizeField {
    kNone,      // no digits: the file's end is where its data ends
    kValue,     // a size that fits 32 bits
    kTooLarge,  // a size beyond 32 bits: refused, never wrapped
};

// Takes the name and the size field out of a header's n data bytes. Both stay
// inside the block: a name without a zero byte leaves no size field, and a
// size field near the block's end stops there, not in the CRC bytes.
SizeField parseHeader(const unsigned char* data, int n, char (&name)[kNameChars + 1],
                      char (&sizeText)[kSizeChars + 1], uint32_t* size) {
    const unsigned char* nul = static_cast<const unsigned char*>(std::memchr(data, 0, n));
    int nameLen = nul ? static_cast<int>(nul - data) : n;
    int kept = nameLen < kNameChars ? nameLen : kNameChars;
    std::memcpy(name, data, kept);
    name[kept] = '\0';

    int i = 0;
    if (nul) {
        const unsigned char* field = nul + 1;
        int avail = static_cast<int>(data + n - field);
        for (; i < kSizeChars && i < avail && field[i] != ' '; i++) {
            sizeText[i] = static_cast<char>(field[i]);
            if (field[i] == 0) break;
        }
    }
    sizeText[i] = '\0';

    // At most kSizeChars digits: the value cannot overflow 64 bits.
    const char* p = sizeText;
    while (*p == ' ') p++;
    if (*p < '0' || *p > '9') {
        *size = 0;
        return SizeField::kNone;
    }
    unsigned long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) value = value * 10u + static_cast<unsigned>(*p - '0');
    *size = static_cast<uint32_t>(value);
    return value > kLargestSize ? SizeField::kTooLarge : SizeField::kValue;
}
}  // namespace

uint32_t str_to_u32(unsigned char* text) {
    while (*text == ' ') text++;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    return value;
}

uint32_t ymodem_receive(Link& link, unsigned char* buffer, unsigned long capacity, BatchEnd* end,
                        FileKeeper* keeper) {
    unsigned char store[kPacketStoreBytes];
    char name[kNameChars + 1] = "";
    char sizeText[kSizeChars + 1] = "";
    uint32_t size = 0;
    unsigned errors = 0;
    bool batchDone = false;
    bool firstPass = true;
    // A 'C' of ours may have a header on its way: the first burst of noise
    // after it gets no 'C' of its own, or the sender would send the header
    // twice and take the answers to the second for those of its data.
    bool asked = false;
    int pending = -1;  // the first byte of a packet, read already
    // Files of this batch that came whole; once there is one, the wait for
    // the next header is bounded, and however the batch ends they are kept.
    unsigned wholeFiles = 0;
    int nextHeaderTries = 0;

    // Ends the call. A batch whose every file came whole but that was not
    // closed still gives the last file: it is whole in the buffer.
    auto finish = [&](BatchEnd how) -> uint32_t {
        if (end) *end = how;
        if (how == BatchEnd::kBroken) return 0;
        ymodemLog.cLog(how == BatchEnd::kClosed ? kRcvEnd : text(Text::YmodemUnclosed));
        if (size != 0) {
            std::snprintf(buff, sizeof buff, kReadFmt, name);
            ymodemLog.cLog(buff);
            std::snprintf(buff, sizeof buff, kLenFmt, static_cast<unsigned>(size));
            ymodemLog.cLog(buff);
        }
        return size;
    };
    // Ends a batch that will not go on: its whole files are kept.
    auto cutShort = [&]() {
        return finish(wholeFiles > 0 ? BatchEnd::kUnclosed : BatchEnd::kBroken);
    };

    if (end) *end = BatchEnd::kBroken;
    ymodemLog.cLog(kRcvStart);
    while (!batchDone) {
        if (!firstPass) {
            _putchar(link, CRC16);
            asked = true;
        }
        firstPass = false;
        // Each file starts clean: its own block count, size and write position.
        uint32_t blockCount = 0;
        unsigned long writePos = 0;
        SizeField sizeField = SizeField::kNone;
        bool fileDone = false;

        while (!fileDone) {
            // After a whole file, the sender has no reason to keep us waiting:
            // it answers our 'C' with the next header at once. Each reception
            // that brings none counts; the last one gets no 'C' but the end.
            const bool awaitingNext = blockCount == 0 && wholeFiles > 0;
            const bool lastTry = awaitingNext && ++nextHeaderTries >= kNextHeaderTries;
            int length;
            int got = pending >= 0 ? receive_packet_from(link, static_cast<unsigned char>(pending),
                                                         store, &length)
                                   : receive_packet(link, store, &length);
            pending = -1;
            if (got != kPacketOk) {
                // Errors count only once a file is under way; before its header
                // the receiver asks again (after a whole file, a bounded number
                // of times).
                if (blockCount > 0 && ++errors > kMaxErrors) {
                    cancel(link);
                    ymodemLog.cLog(kTooManyErrors);
                    return finish(BatchEnd::kBroken);
                }
                if (lastTry) {
                    cancel(link);
                    return cutShort();
                }
                _putchar(link, CRC16);
                asked = true;
                continue;
            }
            errors = 0;
            if (length == -1) {
                // Before a header, stray bytes (a sender's wake-up 'C', line
                // noise, a lone CAN) are noise: only CAN CAN cancels there.
                if (blockCount == 0 && !(store[0] == CAN && store[1] == CAN)) {
                    pending = skipNoise(link);
                    if (pending >= 0) continue;
                    if (lastTry) {
                        cancel(link);
                        return cutShort();
                    }
                    // A second burst (a sender that wakes us again) is answered.
                    if (!asked) _putchar(link, CRC16);
                    asked = !asked;
                    continue;
                }
                _putchar(link, ACK);
                // A cancel between files loses none of them.
                return blockCount == 0 ? cutShort() : finish(BatchEnd::kBroken);
            }
            if (length == 0) {  // EOT
                if (blockCount > 0) {
                    // Fewer bytes than the header announced: the file is not
                    // whole, and nothing may take it for whole.
                    if (sizeField == SizeField::kValue && writePos < size) {
                        cancel(link);
                        std::snprintf(buff, sizeof buff, kShortFmt, static_cast<unsigned>(writePos),
                                      static_cast<unsigned>(size));
                        ymodemLog.cLog(buff);
                        return finish(BatchEnd::kBroken);
                    }
                    // Without a size, the file is every byte that came.
                    if (sizeField == SizeField::kNone) size = static_cast<uint32_t>(writePos);
                    // Kept before it is acknowledged: the ACK says we have it.
                    if (keeper && !keeper->keep(name, buffer, size)) {
                        cancel(link);
                        std::snprintf(buff, sizeof buff, "%s",
                                      fillText(Text::YmodemNotKept, {name}).c_str());
                        ymodemLog.cLog(buff);
                        return finish(BatchEnd::kBroken);
                    }
                    wholeFiles++;
                    nextHeaderTries = 0;
                }
                // (An EOT before a header repeats one whose ACK got lost.)
                _putchar(link, ACK);
                fileDone = true;
                continue;
            }

            unsigned char number = store[1];
            if (number != static_cast<unsigned char>(blockCount)) {
                // The packet just accepted, again: our ACK got lost on its way,
                // so acknowledge it once more (and ask for data again after a
                // header) instead of refusing it for ever. Not stored twice.
                if (blockCount > 0 && number == static_cast<unsigned char>(blockCount - 1)) {
                    _putchar(link, ACK);
                    if (blockCount == 1) {
                        _putchar(link, CRC16);
                        asked = true;
                    }
                } else {
                    _putchar(link, NAK);
                }
                continue;
            }

            unsigned char* data = store + kPacketHeader;
            if (blockCount == 0) {
                bool empty = true;
                for (int i = 0; i < kEmptyHeaderBytes; i++) empty = empty && data[i] == 0;
                if (empty) {
                    _putchar(link, ACK);
                    fileDone = true;
                    batchDone = true;
                    continue;
                }
                sizeField = parseHeader(data, length, name, sizeText, &size);
                if (sizeField == SizeField::kTooLarge) {
                    cancel(link);
                    std::snprintf(buff, sizeof buff, kTooLargeFmt, sizeText);
                    ymodemLog.cLog(buff);
                    return finish(BatchEnd::kBroken);
                }
                if (size > capacity) {
                    cancel(link);
                    std::snprintf(buff, sizeof buff, kTooSmallFmt, static_cast<unsigned>(capacity),
                                  static_cast<unsigned>(size));
                    ymodemLog.cLog(buff);
                    return finish(BatchEnd::kBroken);
                }
                _putchar(link, ACK);
                _putchar(link, CRC16);
                asked = true;
                blockCount++;
                continue;
            }

            if (static_cast<unsigned long long>(writePos) + static_cast<unsigned>(length) >
                capacity) {
                cancel(link);
                std::snprintf(buff, sizeof buff, kOverflowFmt, static_cast<int>(capacity));
                ymodemLog.cLog(buff);
                return finish(BatchEnd::kBroken);
            }
            std::memcpy(buffer + writePos, data, length);
            writePos += length;
            _putchar(link, ACK);
            blockCount++;
        }
    }
    return finish(BatchEnd::kClosed);
}

}  // namespace ymodem
