// The VMC bootloader's byte protocol: single-byte commands from the host,
// a short fixed reply from the device. Each operation is one exchange on a
// link; the stages decide what to log and what comes next.
#pragma once

#include <cstdint>

#include "serial/link.h"

namespace bootloader {

constexpr unsigned char kProbe = 0x64;        // 'd'
constexpr unsigned char kProbeAnswer = 0x02;  // then the identity
constexpr unsigned char kErase = 0x65;        // 'e'
constexpr unsigned char kSetAddress = 0x41;   // 'A', address high, address low
constexpr unsigned char kBlockLoad = 0x42;    // 'B', length high, length low, memory, data
constexpr unsigned char kFlashMemory = 0x46;  // 'F': the only memory the host writes
constexpr unsigned char kExit = 0x45;         // 'E'
constexpr unsigned char kAck = 0x0D;          // CR acknowledges every command but the probe

// The identity that follows the probe answer; the host sends on the first 58.
constexpr unsigned long kIdentityBytes = 59;
constexpr int kIdentitySentBytes = 58;
constexpr unsigned char kIdentityPrefix = 0x05;
// The device identity string: the prefix and 58 identity bytes as hex, and a NUL.
constexpr int kIdChars = 2 * (kIdentitySentBytes + 1);

// The VMC is only listening while its bootloader runs at power-up: the host
// keeps probing for about 400 s (10000 probes of at most 40 ms).
constexpr int32_t kProbeCount = 10000;

// Time-out values of the serial port (see ComPort): 20 ms while probing,
// so a one-byte read waits 40 ms and the identity at most 1200 ms; 2000 ms
// while programming, so each acknowledgement is awaited up to 4000 ms.
constexpr unsigned long kProbeTimeoutMs = 20;
constexpr unsigned long kProgramTimeoutMs = 2000;

// A VMC may answer each probe late: 60 ms has been seen, long after the host
// gave the probe up (40 ms) and probed again, so that answers to the extra
// probes are still coming after the identity was read. Before the erase the
// line must have been quiet this long, so that none of them can come after
// it: several times the latest answer seen, once per run.
constexpr unsigned long kQuietBeforeEraseMs = 500;
// A line that keeps sending for this many bytes is noise that no wait
// ends (the answers to some 60 late probes): the erase goes ahead then.
constexpr unsigned long kQuietDrainBytes = 4096;

// Flash is written in blocks of 512 bytes and one shorter last block.
constexpr unsigned long kBlockBytes = 512;
constexpr unsigned long kBlockShift = 9;  // log2(kBlockBytes)

// What one exchange came to.
enum class Result {
    Ok,          // the expected reply came in time
    NoAnswer,    // nothing came in time, or the command did not go out whole
    WrongReply,  // a byte came, but not the one expected
    Unsure,      // the identity came, but more bytes followed it: it may be out of step
    Lost,        // the line itself went (Link::lost): nothing more can be sent or read
};
const char* to_string(Result r);

// One probe: sends 0x64, reads one byte; Ok for 0x02.
Result probe(Link& link);

// Reads the identity that follows a probe answer, then listens for one more
// byte: a byte right behind the identity means it may have been read out of
// step (a stray 0x02 before the answer shifts it by one), and it is Unsure.
Result readIdentity(Link& link, unsigned char identity[kIdentityBytes]);

// Waits until the line has been quiet for kQuietBeforeEraseMs, reading and
// throwing away whatever comes (answers to probes still on their way, noise);
// the erase then clears it, as every command does, and its acknowledgement
// is the first byte that can come. Ok, or Lost when the line went meanwhile.
// Leaves the time-out value changed.
Result settleLine(Link& link);

// The programming commands: Ok when the acknowledgement comes. Each first
// throws away what waits on the line (answers to extra probes, noise, a late
// acknowledgement), so that the byte read is a reply to this command.
Result erase(Link& link);
Result setAddress(Link& link, uint16_t address);
// sent, when given, is set once the whole block has gone out.
Result loadBlock(Link& link, const unsigned char* data, unsigned long length, bool* sent = nullptr);
Result exit(Link& link);

// The device identity string: kIdentityPrefix and the first 58 identity
// bytes as upper-case hex, 118 characters and a NUL (kIdChars + 1).
void formId(const unsigned char identity[kIdentityBytes], char* id);

}  // namespace bootloader
