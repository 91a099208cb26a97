// YMODEM send: one region of memory as a batch of one file.
#include <cstdio>
#include <cstring>

#include "text/text.h"
#include "ymodem/ymodem.h"

namespace ymodem {

namespace {
constexpr char kSendStart[] = "START";
constexpr int kFullPercent = 100;
// Traditional CP/M end-of-file filler after the last byte of the file; the
// header's size tells the receiver where the file ends.
constexpr unsigned char kFiller = 0x1A;
constexpr int kDecimalDigits = 10;  // of a 32-bit value

char num_str[kDecimalDigits + 1];

void cancel(Link& link) {
    _putchar(link, CAN);
    _putchar(link, CAN);
    link.pause(kCancelPauseMs);
}

/* A block or the EOT goes out again on any answer but ACK (and CAN, for a
 * block), silence too: lrzsz's rb empties its input right after it asks for
 * the next packet, and now and then throws away one that came at once; it
 * asks again only after a wait of its own (5 to 13 s). When the repeats run
 * out: a receiver that stayed silent to the last is gone (kSendSilent), one
 * that kept refusing is cancelled (kSendRefused). */
int giveUp(Link& link, int lastAnswer) {
    if (lastAnswer < 0) return kSendSilent;
    cancel(link);
    return kSendRefused;
}

// Percentage of the data acknowledged so far; all of an empty file is done.
void showProgress(unsigned long acked, unsigned long length) {
    int pct =
        length == 0
            ? kFullPercent
            : static_cast<int>(static_cast<unsigned long long>(acked) * kFullPercent / length);
    progress = pct;
    std::snprintf(buff, sizeof buff, "%s",
                  fillText(Text::YmodemProgress, {std::to_string(pct)}).c_str());
    ymodemLog.cUpdate(buff);
}
}  // namespace

char* u32_to_str(unsigned int value) {
    static char zero[] = "0";
    if (value == 0) return zero;
    char* p = num_str + kDecimalDigits;
    *p = '\0';
    while (value > 0) {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p;
}

/* Header, the data of block 0: the name (at most 110 characters), a zero
 * byte, the size in decimal, zero bytes to the end of the 128. Without a
 * name: 128 zero bytes, the empty header that ends the batch. */
bool send_packet0(Link& link, char* name, unsigned long length) {
    unsigned char block[kPacketSize] = {};
    if (name) {
        size_t n = strnlen(name, kSendNameChars);
        std::memcpy(block, name, n);
        const char* digits = u32_to_str(static_cast<unsigned int>(length));
        std::memcpy(block + n + 1, digits, std::strlen(digits));
    }
    return send_packet(link, block, 0);
}

int send_data_packets(Link& link, unsigned char* data, unsigned long length) {
    int blockNo = 1;
    unsigned long pos = 0;
    unsigned long remaining = length;
    unsigned char last[kPacket1kSize];

    while (remaining > 0) {
        unsigned long chunk =
            remaining < static_cast<unsigned long>(kPacket1kSize) ? remaining : kPacket1kSize;
        // The caller's data ends with the file: a short last block goes out
        // from a copy with filler, never from beyond the end of the data.
        unsigned char* block = data + pos;
        if (chunk < static_cast<unsigned long>(kPacket1kSize)) {
            std::memcpy(last, data + pos, chunk);
            std::memset(last + chunk, kFiller, kPacket1kSize - chunk);
            block = last;
        }
        for (int repeats = 0, c = 0;; repeats++) {
            if (repeats > kMaxRepeats) return giveUp(link, c);
            showProgress(pos, length);
            send_packet(link, block, blockNo);
            c = _getchar(link, kPacketWaitS);
            if (c == ACK) break;
            if (c == CAN) return kSendRemoteCan;
        }
        blockNo++;
        pos += chunk;
        remaining -= chunk;
    }

    for (int repeats = 0, c = 0;; repeats++) {
        if (repeats > kMaxRepeats) return giveUp(link, c);
        _putchar(link, EOT);
        c = _getchar(link, kPacketWaitS);
        if (c == ACK) break;
    }
    return close_batch(link, length);
}

/* The EOT is acknowledged; the batch is not closed yet. The receiver asks for
 * the next header with 'C', and this sender's batch ends there with the empty
 * header. Only its acknowledgement says that the receiver has the file: a
 * receiver may keep a file only once its batch is closed (lrzsz's rb ends
 * with success only then), and one left waiting for a header would wait for
 * ever. */
int close_batch(Link& link, unsigned long length) {
    // The 'C' may get lost: the receiver asks again after a wait of its own.
    // Other bytes (an answer that came late, line noise) ask for nothing.
    int silentWaits = 0, noise = 0;
    for (bool lastCan = false;;) {
        int c = _getchar(link, kPacketWaitS);
        if (c == CRC16) break;
        if (c == CAN && lastCan) return kSendRemoteCan;
        lastCan = c == CAN;
        if (c < 0 ? ++silentWaits >= kCloseAskWaits : ++noise > kCloseAskNoiseBytes) {
            cancel(link);
            return kSendUnclosed;
        }
    }
    // The receiver's answers to the header: a refusal or a new ask ('C')
    // gets it again, kMaxRepeats times at most; silence gets it again too,
    // but a receiver that stays silent through kCloseAskWaits of them (longer
    // than any receiver waits before it asks again) or hangs up no longer
    // waits for a header: it has taken the end of its batch. lrzsz's rb
    // flushes its tty as it exits, which throws its last ACK away when the
    // other end has not read it yet (on a pty, more often the busier the
    // machine is): the ACK of the closing header is the answer most likely
    // lost, and the file is whole on its side all the same.
    int answered = 0, silent = 0;
    for (;;) {
        showProgress(length, length);
        // A line that went before the header was out did not take it.
        if (!send_packet0(link, nullptr, 0)) break;
        int c = _getchar(link, kPacketWaitS);
        if (c == ACK) return kSendOk;
        if (c == CAN) return kSendRemoteCan;
        if (c < 0) {
            if (link.lost() || ++silent >= kCloseAskWaits) return kSendEndUnacknowledged;
            continue;
        }
        // NAK, 'C' or another byte: the receiver is there and did not take it.
        silent = 0;
        if (++answered > kMaxRepeats) break;
    }
    cancel(link);
    return kSendUnclosed;
}

int ymodem_send(Link& link, unsigned char* data, unsigned long length, char* name) {
    ymodemLog.cLog(kSendStart);

    // Whatever came before the transfer is stale.
    while (_getchar(link, kDrainWaitS) >= 0) {
    }

    int c;
    do {
        _putchar(link, CRC16);
        c = _getchar(link, kWakeWaitS);
    } while (c < 0);
    if (c != CRC16) {
        cancel(link);
        return kSendCancelled;
    }

    // A 'C' in answer to the header may be the receiver's wake-up 'C' still
    // on its way, or a receiver that asks again: lrzsz's rb empties its input
    // right after asking and now and then throws away a header that came at
    // once; it asks again when it has read a part of one, and after 10 s of
    // silence. Each 'C', and silence, gets the header again; after a 'C',
    // NAKs do too.
    bool asked = false;
    for (int repeats = 0; repeats <= kMaxRepeats; repeats++) {
        send_packet0(link, name, length);
        c = _getchar(link, kPacketWaitS);
        if (c == ACK) {
            if (_getchar(link, kPacketWaitS) == CRC16) return send_data_packets(link, data, length);
        } else if (c == CRC16) {
            asked = true;
        } else if (!(c < 0 || (c == NAK && asked))) {
            break;
        }
    }
    cancel(link);
    return kSendCancelled;
}

}  // namespace ymodem
