// Packets as a YMODEM sender puts them on the wire, built apart from the
// facility's own code, for the scripted and the pty tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes packet(int blockNo, const Bytes& data);  // SOH for 128 data bytes, STX for 1024
Bytes header(const std::string& name, const std::string& sizeField, size_t blockBytes = 128);
Bytes emptyHeader();
Bytes dataOf(size_t n, uint32_t seed);  // n pseudo-random bytes
Bytes pad(const Bytes& data, size_t n, uint8_t filler);
Bytes cat(std::initializer_list<Bytes> parts);
