// The VMC bootloader's byte protocol: single-byte commands from the host,
// a short fixed reply from the device.
#pragma once

#include <cstdint>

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

// The VMC is only listening while its bootloader runs at power-up: the host
// keeps probing for about 400 s (10000 probes of at most 40 ms).
constexpr int32_t kProbeCount = 10000;

// Time-out values of the serial port (see ComPort): 20 ms while probing,
// so a one-byte read waits 40 ms and the identity at most 1200 ms; 2000 ms
// while programming, so each acknowledgement is awaited up to 4000 ms.
constexpr unsigned long kProbeTimeoutMs = 20;
constexpr unsigned long kProgramTimeoutMs = 2000;

// Flash is written in blocks of 512 bytes and one shorter last block.
constexpr unsigned long kBlockBytes = 512;
constexpr unsigned long kBlockShift = 9;  // log2(kBlockBytes)

}  // namespace bootloader
