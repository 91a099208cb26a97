// YMODEM packet layer: byte I/O on a link, the two CRCs, one packet in and out.
#include "ymodem/ymodem.h"

namespace ymodem {

char buff[kBuffBytes];

namespace {
constexpr unsigned long kMsPerS = 1000;
constexpr unsigned long kShortestTimeOutMs =
    1;  // a time-out of 0 would mean "no limit" to some drivers
constexpr uint16_t kCrc16Poly = 0x1021;
constexpr uint32_t kCrc32Poly = 0xEDB88320u;  // reflected IEEE 802.3

constexpr uint32_t crc32Entry(uint32_t n) {
    for (int k = 0; k < 8; k++) n = (n & 1) ? kCrc32Poly ^ (n >> 1) : n >> 1;
    return n;
}

struct Crc32Table {
    uint32_t v[256];
};

constexpr Crc32Table makeCrc32Table() {
    Crc32Table t{};
    for (uint32_t n = 0; n < 256; n++) t.v[n] = crc32Entry(n);
    return t;
}

constexpr Crc32Table kCrc32 = makeCrc32Table();
}  // namespace

const uint32_t (&crc_table)[256] = kCrc32.v;

void _putchar(Link& link, unsigned char c) { link.write(&c, 1); }

int _getchar(Link& link, int seconds) {
    link.setTimeOut(seconds > 0 ? static_cast<unsigned long>(seconds) * kMsPerS
                                : kShortestTimeOutMs);
    unsigned char c;
    if (!link.read(&c, 1)) return -1;
    return c;
}

uint16_t crc16(unsigned char const* data, unsigned long count) {
    uint16_t crc = 0;
    for (unsigned long i = 0; i < count; i++) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kCrc16Poly)
                                 : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint32_t crc32(unsigned char const* data, unsigned long count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned long i = 0; i < count; i++) crc = crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

int receive_packet(Link& link, unsigned char* store, int* length) {
    *length = 0;
    int c = _getchar(link, kPacketWaitS);
    if (c < 0) return kPacketTimeout;
    return receive_packet_from(link, static_cast<unsigned char>(c), store, length);
}

int receive_packet_from(Link& link, unsigned char first, unsigned char* store, int* length) {
    *length = 0;
    int c = first;
    int n;
    switch (c) {
        case SOH:
            n = kPacketSize;
            break;
        case STX:
            n = kPacket1kSize;
            break;
        case EOT:
            return kPacketOk;
        case CAN: {
            // CAN CAN is the sender's cancel; whatever follows the first, it
            // ends here. Both bytes stay in the store so that the caller can
            // tell a cancel from noise.
            int next = _getchar(link, kPacketWaitS);
            store[0] = CAN;
            store[1] = next < 0 ? 0 : static_cast<unsigned char>(next);
            *length = -1;
            return kPacketOk;
        }
        default:
            // A byte that starts nothing reads as a cancel (or, to a receiver
            // still waiting for a header, as noise).
            store[0] = static_cast<unsigned char>(c);
            store[1] = 0;
            *length = -1;
            return kPacketOk;
    }

    store[0] = static_cast<unsigned char>(c);
    for (int i = 1; i < n + kPacketHeader + kPacketTrailer; i++) {
        c = _getchar(link, kPacketWaitS);
        if (c < 0) return kPacketTimeout;
        store[i] = static_cast<unsigned char>(c);
    }
    if (store[1] != static_cast<unsigned char>(~store[2])) return kPacketBad;
    // The CRC over data and CRC bytes is 0 for an intact packet.
    if (crc16(store + kPacketHeader, n + kPacketTrailer) != 0) return kPacketBad;
    *length = n;
    return kPacketOk;
}

bool send_packet(Link& link, unsigned char* data, int blockNo) {
    int n = blockNo == 0 ? kPacketSize : kPacket1kSize;
    uint16_t crc = crc16(data, n);
    unsigned char number = static_cast<unsigned char>(blockNo);
    bool whole = true;
    auto put = [&](unsigned char c) { whole = link.write(&c, 1) == 1 && whole; };
    put(blockNo == 0 ? SOH : STX);
    put(number);
    put(static_cast<unsigned char>(~number));
    for (int i = 0; i < n; i++) put(data[i]);
    put(static_cast<unsigned char>(crc >> 8));
    put(static_cast<unsigned char>(crc & 0xFF));
    return whole;
}

}  // namespace ymodem
