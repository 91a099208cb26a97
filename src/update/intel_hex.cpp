/*
 * Turns Intel HEX text into a flat byte image in one pass over the lines. Each record is checked
 * for form, count and checksum before its type is acted on, and data bytes gather in a map keyed
 * by absolute address. Address records move a base that applies to the data records after them, so
 * the order of lines matters. The image is built from the map after the whole text has passed; a
 * refusal therefore leaves it empty, with a result that to_string puts into words.
 */
#include "update/intel_hex.h"

#include <cstdint>
#include <map>

namespace {

// Record types.
constexpr unsigned kData = 0x00, kEndOfFile = 0x01, kSegment = 0x02, kStartSegment = 0x03,
                   kLinear = 0x04, kStartLinear = 0x05;
// ':', count, two address bytes, type and checksum: 1 + 5 * 2 characters.
constexpr size_t kShortestRecord = 11;
// The data bytes of an address record.
constexpr unsigned kAddressBytes = 2;

// The line ends that publish's reader (Python's str.splitlines) knows in ASCII.
bool isLineEnd(unsigned char c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E;
}

// The blanks that it strips around a line (str.strip).
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || isLineEnd(c) || c == 0x1F; }

// Gives 0 to 15 for a digit of either case and -1 for anything else, so the caller can test for a
// bad character before it shifts the value.
int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const char* to_string(HexResult r) {
    switch (r) {
        case HexResult::Ok:
            return "ok";
        case HexResult::NotAscii:
            return "HEX file holds non-ASCII bytes";
        case HexResult::NotRecord:
            return "not a record";
        case HexResult::NotHexadecimal:
            return "not hexadecimal";
        case HexResult::BadCount:
            return "byte count differs from the data bytes";
        case HexResult::BadChecksum:
            return "bad checksum";
        case HexResult::AfterEnd:
            return "a record after the end-of-file record";
        case HexResult::BadAddressRecord:
            return "an address record not of two bytes";
        case HexResult::UnknownType:
            return "unknown record type";
        case HexResult::BeyondImage:
            return "address beyond the bytes the updater takes";
        case HexResult::WrittenTwice:
            return "address written twice";
        case HexResult::NoEnd:
            return "no end-of-file record (cut short?)";
    }
    return "?";
}

HexResult readIntelHex(const unsigned char* text, size_t length, std::vector<unsigned char>& image,
                       unsigned long* line) {
    *line = 0;
    // Cleared first, so that bytes from an earlier call can't outlast a refusal.
    image.clear();
    for (size_t i = 0; i < length; i++)
        if (text[i] > 0x7F) return HexResult::NotAscii;

    // 64 bits: a linear base and an offset pass 32 bits, which a long on Windows
    // would wrap into the image.
    std::map<uint64_t, unsigned char> memory;
    // Stands at 0 until an address record comes; each new one replaces it, whether segment or
    // linear.
    uint64_t base = 0;
    bool ended = false;
    size_t at = 0;
    for (unsigned long number = 1; at < length; number++) {
        size_t end = at;
        while (end < length && !isLineEnd(text[end])) end++;
        // Steps over the line end, taking CR LF as one; counted as two, it would add an empty line
        // and put every later line number off.
        size_t next = end;
        if (next < length)
            next += text[next] == '\r' && next + 1 < length && text[next + 1] == '\n' ? 2 : 1;
        size_t from = at, to = end;
        at = next;
        while (from < to && isBlank(text[from])) from++;
        while (to > from && isBlank(text[to - 1])) to--;
        // Blank lines still count in number, but they are no records and so may follow the end
        // record.
        if (from == to) continue;
        *line = number;
        if (ended) return HexResult::AfterEnd;
        const size_t chars = to - from;
        // A ':' and digit pairs make an odd length, so an even one has lost or gained a character.
        // The minimum length gives the record at least five bytes, which the fixed indexes and the
        // subtraction of 5 below rely on.
        if (text[from] != ':' || chars < kShortestRecord || chars % 2 == 0)
            return HexResult::NotRecord;
        std::vector<unsigned char> record((chars - 1) / 2);
        for (size_t k = 0; k < record.size(); k++) {
            const int high = hexDigit(text[from + 1 + 2 * k]);
            const int low = hexDigit(text[from + 2 + 2 * k]);
            if (high < 0 || low < 0) return HexResult::NotHexadecimal;
            record[k] = static_cast<unsigned char>(high << 4 | low);
        }
        const unsigned count = record[0];
        const unsigned long address = static_cast<unsigned long>(record[1]) << 8 | record[2];
        const unsigned type = record[3];
        const size_t dataBytes = record.size() - 5;
        if (dataBytes != count) return HexResult::BadCount;
        // All bytes with the checksum add up to a multiple of 256: ":00000001FF" gives 0x01 + 0xFF
        // = 0x100, whose low byte is 0.
        unsigned sum = 0;
        for (unsigned char b : record) sum += b;
        if ((sum & 0xFF) != 0) return HexResult::BadChecksum;
        const unsigned char* data = record.data() + 4;
        if (type == kData) {
            for (size_t k = 0; k < dataBytes; k++) {
                const uint64_t where = base + address + k;
                if (where >= kMaxImageBytes) return HexResult::BeyondImage;
                // emplace leaves an address that is already there alone and reports it, so even an
                // equal byte written twice is refused.
                if (!memory.emplace(where, data[k]).second) return HexResult::WrittenTwice;
            }
        } else if (type == kEndOfFile) {
            ended = true;
        } else if (type == kSegment || type == kLinear) {
            if (count != kAddressBytes) return HexResult::BadAddressRecord;
            const uint64_t value = static_cast<uint64_t>(data[0]) << 8 | data[1];
            // A value of 0x0001 gives base 0x10 as a segment and 0x10000 as a linear address.
            base = type == kSegment ? value << 4 : value << 16;
        } else if (type != kStartSegment && type != kStartLinear) {
            return HexResult::UnknownType;  // start addresses: the bootloader does not ask
        }
    }
    if (!ended) {
        *line = 0;
        return HexResult::NoEnd;
    }
    // rbegin below needs at least one entry.
    if (memory.empty()) return HexResult::Ok;
    // The map is sorted, so its last key is the highest address: data at 0 and 3 makes four bytes,
    // with 0xFF at 1 and 2.
    image.assign(static_cast<size_t>(memory.rbegin()->first) + 1, 0xFF);
    for (const auto& [where, byte] : memory) image[static_cast<size_t>(where)] = byte;
    return HexResult::Ok;
}
