/*
 * Builds YMODEM packets as byte vectors: header() and emptyHeader() only lay out a payload, and
 * packet() puts the framing and CRC around it.
 */
#include "wire.h"

#include "ymodem/ymodem.h"

Bytes packet(int blockNo, const Bytes& data) {
    // Any length but 128 gets STX, so callers pad first. Block 257 goes out as 1 with complement
    // 254.
    Bytes p{data.size() == 128 ? ymodem::SOH : ymodem::STX, static_cast<uint8_t>(blockNo),
            static_cast<uint8_t>(255 - (blockNo & 0xFF))};
    p.insert(p.end(), data.begin(), data.end());
    // CRC-16/XMODEM written out here, apart from the facility's own.
    uint16_t crc = 0;
    for (uint8_t b : data) {
        // The CRC covers the data alone, not the three bytes before it.
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    p.push_back(static_cast<uint8_t>(crc >> 8));
    p.push_back(static_cast<uint8_t>(crc));
    return p;
}

Bytes header(const std::string& name, const std::string& sizeField, size_t blockBytes) {
    Bytes d(name.begin(), name.end());
    d.push_back(0);
    d.insert(d.end(), sizeField.begin(), sizeField.end());
    // Cuts as well as fills: an overlong name loses its tail and the size.
    d.resize(blockBytes, 0);
    return packet(0, d);
}

Bytes emptyHeader() { return packet(0, Bytes(128, 0)); }

Bytes dataOf(size_t n, uint32_t seed) {
    Bytes d(n);
    for (auto& b : d) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23, since this generator's lowest bits repeat after a few steps.
        b = static_cast<uint8_t>(seed >> 16);
    }
    return d;
}

Bytes pad(const Bytes& data, size_t n, uint8_t filler) {
    Bytes d = data;
    d.resize(n, filler);
    return d;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
