// Intel HEX, read by the rules of tools/update-server/publish: records 00
// (data), 01 (end of file, required, and nothing but blank lines behind it),
// 02 and 04 (extended segment and linear addresses, two data bytes), 03 and 05
// (start addresses, ignored); every record's byte count and checksum checked;
// the image starts at address 0 and gaps are 0xFF. Lines end at LF, CR, CR LF
// (and the other line ends of Python's splitlines), blanks around a record
// are ignored. tests/fixtures/intel-hex holds the cases both readers must agree on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The largest image the updater takes (its image text holds two characters a byte).
constexpr size_t kMaxImageBytes = 200000;

enum class HexResult : int {
    Ok = 0,
    NotAscii,        // a byte above 0x7F
    NotRecord,       // no ':' first, too short, or an even length
    NotHexadecimal,  // a character after ':' that is no hexadecimal digit
    BadCount,        // the byte count differs from the data bytes
    BadChecksum,
    AfterEnd,          // a record after the end-of-file record
    BadAddressRecord,  // an address record without exactly two data bytes
    UnknownType,
    BeyondImage,   // a data byte at or past kMaxImageBytes
    WrittenTwice,  // two data bytes for one address
    NoEnd,         // no end-of-file record: cut short?
};
const char* to_string(HexResult r);

// Reads the HEX text (length bytes) into image; line gets the line number a
// refusal names (1 from the start; 0 for NotAscii and NoEnd). An image with
// no data record is empty.
HexResult readIntelHex(const unsigned char* text, size_t length, std::vector<unsigned char>& image,
                       unsigned long* line);
