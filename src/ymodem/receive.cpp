// YMODEM receive: one batch into the caller's buffer.
#include <cstdio>
#include <cstring>

#include "status/statuslog.h"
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

// An empty header (end of the batch) has its first data bytes zero.
constexpr int kEmptyHeaderBytes = 4;

void cancel(Link& link) {
    _putchar(link, CAN);
    _putchar(link, CAN);
    link.pause(kCancelPauseMs);
}

// Takes the name and the size field out of a header's n data bytes. Both stay
// inside the block: a name without a zero byte leaves no size field (size 0),
// and a size field near the block's end stops there, not in the CRC bytes.
uint32_t parseHeader(const unsigned char* data, int n, char (&name)[kNameChars + 1],
                     char (&sizeText)[kSizeChars + 1]) {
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
    return str_to_u32(reinterpret_cast<unsigned char*>(sizeText));
}
}  // namespace

uint32_t str_to_u32(unsigned char* text) {
    while (*text == ' ') text++;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    return value;
}

uint32_t ymodem_receive(Link& link, unsigned char* buffer, unsigned long capacity) {
    unsigned char store[kPacketStoreBytes];
    char name[kNameChars + 1] = "";
    char sizeText[kSizeChars + 1] = "";
    uint32_t size = 0;
    unsigned errors = 0;
    bool batchDone = false;
    bool firstPass = true;

    cLog(kRcvStart);
    while (!batchDone) {
        if (!firstPass) _putchar(link, CRC16);
        firstPass = false;
        uint32_t blockCount = 0;
        unsigned long writePos = 0;
        bool fileDone = false;

        while (!fileDone) {
            int length;
            if (receive_packet(link, store, &length) != kPacketOk) {
                // Errors count only once a file is under way; before its header
                // the receiver asks again without limit.
                if (blockCount > 0 && ++errors > kMaxErrors) {
                    cancel(link);
                    cLog(kTooManyErrors);
                    return 0;
                }
                _putchar(link, CRC16);
                continue;
            }
            errors = 0;
            if (length == -1) {
                _putchar(link, ACK);
                return 0;
            }
            if (length == 0) {  // EOT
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
                    if (blockCount == 1) _putchar(link, CRC16);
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
                size = parseHeader(data, length, name, sizeText);
                if (size > capacity) {
                    cancel(link);
                    std::snprintf(buff, sizeof buff, kTooSmallFmt, static_cast<unsigned>(capacity),
                                  static_cast<unsigned>(size));
                    cLog(buff);
                    return 0;
                }
                _putchar(link, ACK);
                _putchar(link, CRC16);
                blockCount++;
                continue;
            }

            if (static_cast<unsigned long long>(writePos) + static_cast<unsigned>(length) >
                capacity) {
                cancel(link);
                std::snprintf(buff, sizeof buff, kOverflowFmt, static_cast<int>(capacity));
                cLog(buff);
                return 0;
            }
            std::memcpy(buffer + writePos, data, length);
            writePos += length;
            _putchar(link, ACK);
            blockCount++;
        }
    }

    cLog(kRcvEnd);
    if (size != 0) {
        std::snprintf(buff, sizeof buff, kReadFmt, name);
        cLog(buff);
        std::snprintf(buff, sizeof buff, kLenFmt, static_cast<unsigned>(size));
        cLog(buff);
    }
    return size;
}

}  // namespace ymodem
