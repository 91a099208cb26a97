// YMODEM file transfer on a serial link (CRC-16 form, 128- and 1024-byte
// packets): sending a region of memory as one file, and receiving a file into
// a buffer. The caller opens the link (comPort) beforehand; the facility only
// sets its read time-out. Nothing in the update flow calls it,
// and it must not run while the update worker uses the port.
//
// Everything lives in namespace ymodem: _putchar and _getchar are names that
// C++ reserves at global scope, and crc32 would meet zlib's.
#pragma once

#include <cstdint>

#include <atomic>

#include "serial/comport.h"
#include "serial/link.h"
#include "status/statuslog.h"

// The YMODEM tool moves one file per process, on one port: its port, its
// status log and its progress (percent sent, for the window's timer) are the
// tool's own, set up by its program before a transfer.
extern ComPort* comPort;
extern StatusLog ymodemLog;
extern std::atomic<int32_t> progress;

namespace ymodem {

// Control bytes on the wire.
constexpr unsigned char SOH = 0x01;    // packet with 128 data bytes
constexpr unsigned char STX = 0x02;    // packet with 1024 data bytes
constexpr unsigned char EOT = 0x04;    // end of the file's data
constexpr unsigned char ACK = 0x06;    // packet or EOT accepted
constexpr unsigned char NAK = 0x15;    // packet refused
constexpr unsigned char CAN = 0x18;    // cancel the transfer
constexpr unsigned char CRC16 = 0x43;  // 'C': start in CRC mode / send the next header

constexpr int kPacketSize = 128;     // data bytes after SOH
constexpr int kPacket1kSize = 1024;  // data bytes after STX
constexpr int kPacketHeader = 3;     // start byte, block number, its complement
constexpr int kPacketTrailer = 2;    // CRC-16, high byte first
// A whole STX packet as it comes off the wire: what a packet store must hold.
constexpr int kPacketStoreBytes = kPacketHeader + kPacket1kSize + kPacketTrailer;

// Waits, as _getchar arguments (seconds; a one-byte read waits at most twice that).
constexpr int kPacketWaitS = 2;              // each byte of a packet and each answer: at most 4 s
constexpr int kWakeWaitS = 1;                // between the sender's wake-up 'C's: at most 2 s
constexpr int kDrainWaitS = 0;               // draining stale input: 1 ms time-out, at most 2 ms
constexpr unsigned long kCancelPauseMs = 1;  // after CAN CAN, as the system's _sleep(1)

// Receiver: the fifth failed reception in a row inside a file cancels.
constexpr unsigned kMaxErrors = 4;
// Sender: the same packet (header, data block, EOT, closing header) is sent
// again at most this many times when the receiver answers with neither ACK
// nor CAN (a refusal, a 'C', or silence); then it gives up.
constexpr int kMaxRepeats = 10;

// Name store of the receiver: the name is cut to this many characters.
constexpr int kNameChars = 64;
// Size text of the receiver: at most this many characters of the size field.
constexpr int kSizeChars = 16;
// Sender: at most this many characters of the name go into the header.
constexpr int kSendNameChars = 110;

// Results of ymodem_send. Success needs the receiver's word that it has the
// file: the EOT acknowledged, and then the closing header asked for and
// acknowledged (kSendOk), or taken by a receiver that asked for it and then
// went (kSendEndUnacknowledged). A receiver may keep a file only once its batch is closed,
// and lrzsz's rb ends with success only then: an acknowledged EOT alone is
// not enough.
constexpr int kSendOk = 1;          // every block, the EOT and the closing header were acknowledged
constexpr int kSendCancelled = 0;   // no 'C' to start, or the header was refused or never
                                    // acknowledged; CAN CAN sent
constexpr int kSendRemoteCan = -1;  // the receiver answered a data block or the closing header
                                    // with CAN, or cancelled instead of asking for that header
constexpr int kSendSilent = -2;     // no answer to a data block or the EOT, sent
                                    // kMaxRepeats times more
constexpr int kSendRefused = -3;    // the receiver refused the same block or the EOT
                                    // kMaxRepeats times; CAN CAN sent
constexpr int kSendUnclosed = -4;   // the EOT was acknowledged, but the receiver did not ask for
                                    // the closing header in time, or kept refusing it (or
                                    // the line went before it went out); CAN CAN sent
// Every block and the EOT were acknowledged, the receiver asked for the
// closing header and it went out whole; then the receiver hung up, or stayed
// silent through kCloseAskWaits waits without asking for it again: it no
// longer waits for a header, so it has taken the batch's end, but its
// acknowledgement never came (lrzsz's rb throws it away as it exits when the
// other end has not read it yet).
constexpr int kSendEndUnacknowledged = 2;

// Sender: after the EOT's acknowledgement, the receiver's 'C' for the closing
// header may get lost; the receiver asks again after a wait of its own (ours
// after 4 s, lrzsz's rb after 10 s). This many silent waits (at most 4 s each)
// cover two such asks; bytes other than 'C' meanwhile are noise.
constexpr int kCloseAskWaits = 6;
// Sender: noise while it waits for that 'C' is read away, at most a packet's
// worth of it; a line that brings more than that and no 'C' is given up.
constexpr int kCloseAskNoiseBytes = kPacketStoreBytes;

// Results of receive_packet (its length says what came when the result is 0).
constexpr int kPacketOk = 0;        // length 128/1024: good packet; 0: EOT; -1: cancel or noise
constexpr int kPacketBad = 1;       // a whole packet that failed its complement or CRC check
constexpr int kPacketTimeout = -1;  // a byte did not come in time

// The 128-byte buffer in which the facility formats its log lines.
constexpr int kBuffBytes = 128;
extern char buff[kBuffBytes];

// Byte I/O on the link. _getchar sets the time-out to seconds * 1000 ms (1 ms
// for 0) and reads one byte: 0..255, or -1 when none came.
void _putchar(Link& link, unsigned char c);
int _getchar(Link& link, int seconds);

// CRC-16/XMODEM (poly 0x1021, init 0, no reflection); "123456789" -> 0x31C3.
uint16_t crc16(unsigned char const* data, unsigned long count);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, init and final complement).
extern const uint32_t (&crc_table)[256];
uint32_t crc32(unsigned char const* data, unsigned long count);

// Receives one packet, as it came off the wire, into store (kPacketStoreBytes).
// For a cancel or a stray byte (length -1) the store holds the first byte and
// the one after a CAN (0 when none came).
int receive_packet(Link& link, unsigned char* store, int* length);
// The same for a packet whose first byte has been read already.
int receive_packet_from(Link& link, unsigned char first, unsigned char* store, int* length);

// Sends one packet: block 0 as SOH with 128 data bytes, every other number as
// STX with 1024. data must hold that many bytes. True when every byte went
// out.
bool send_packet(Link& link, unsigned char* data, int blockNo);

// How a batch ended, as the receiver saw it.
enum class BatchEnd {
    kClosed,    // the closing header came: every file of the batch arrived whole
    kUnclosed,  // every file arrived whole, but then the sender cancelled, or no
                // header came within the bounded wait for one (kNextHeaderTries)
    kBroken,    // no file, or the batch ended inside a file or refused one: that file is lost
};

// Receiver: where a file goes once it is whole (its EOT came with as many
// bytes as its header announced, or, for a header without a size, with every
// byte received). keep() runs before the EOT is acknowledged, so that the
// acknowledgement says the file is kept; false cancels the batch. The buffer
// holds one file at a time, so an earlier file of a batch survives a later
// one that breaks only through its keeper.
class FileKeeper {
public:
    virtual ~FileKeeper() = default;
    virtual bool keep(const char* name, const unsigned char* data, uint32_t size) = 0;
};

// Receiver: once a file of the batch is whole, the next header (another file,
// or the closing one) is awaited this many times (at most 4 s each, a 'C'
// after each but the last): about 24 s, while a sender answers a 'C' at once
// and lrzsz's sb waits 30 s for one. Then CAN CAN ends the batch, its files kept.
constexpr int kNextHeaderTries = 6;

// Receives one batch into buffer; gives the size of the last file when every
// file of the batch arrived whole (the batch closed or not), and 0 otherwise
// (the buffer may then hold the start of a broken file). end, when given,
// tells how the batch ended; keeper, when given, gets each whole file as it
// comes. Waits for the first header without limit.
uint32_t ymodem_receive(Link& link, unsigned char* buffer, unsigned long capacity,
                        BatchEnd* end = nullptr, FileKeeper* keeper = nullptr);

// Sends length bytes of data as the file name. Wakes the receiver without limit.
int ymodem_send(Link& link, unsigned char* data, unsigned long length, char* name);

// The sender's parts: header (a null name gives the empty header), data phase
// (blocks and EOT, then the batch's close), and the close after the EOT's
// acknowledgement (the receiver's 'C', the empty header, its ACK).
bool send_packet0(Link& link, char* name, unsigned long length);
int send_data_packets(Link& link, unsigned char* data, unsigned long length);
int close_batch(Link& link, unsigned long length);

// Decimal text helpers of the header's size field.
uint32_t str_to_u32(unsigned char* text);
char* u32_to_str(unsigned int value);

}  // namespace ymodem
