// The update query and the decoding of the update server's reply.
//
// The reply as the server sends it:
//
//   HTTP/1.1 200 OK\r\n            header lines, ended by an empty line;
//   Transfer-Encoding: chunked\r\n  their contents are not interpreted
//   \r\n
//   1f4\r\n                         chunk size, hexadecimal, at most 7 characters
//   TYPE:FW\r\nVER: 1.2\r\n...      that many data bytes
//   \r\n
//   0\r\n                           the last chunk
//   \r\n
//
// The chunks' data joined form the body text with the keys TYPE:, DESC:, VER:,
// SUM: and SIZE:, each value ended by CR, and FILE:, whose value is exactly
// SIZE bytes of image text. A reply without "Transfer-Encoding: chunked"
// carries the same body plain: Content-Length bytes of it, or all bytes up to
// the close when there is no Content-Length.
#include "server/query.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "digest/md5.h"
#include "server/http.h"
#include "status/printable.h"

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

// The chunk-size area holds "0x", the line and a zero in 10 bytes.
constexpr unsigned long kChunkSizeChars = 7;

// A Content-Length longer than this is no length the store could hold.
constexpr unsigned long kLengthDigits = 9;

// The SIZE value is read from a text area of this size.
constexpr unsigned long kSizeValueBytes = 100;

// What stands before a body taken by takeBody, in the header's place.
constexpr unsigned long kBodyHeadBytes = 1;

// Query area; http puts the slash in front of it.
constexpr unsigned long kQueryBytes = 1000;
constexpr char kQueryFormat[] = "update.php?id=%s";

const unsigned char kKeyType[] = "TYPE:";
const unsigned char kKeyDesc[] = "DESC:";
const unsigned char kKeyVer[] = "VER:";
const unsigned char kKeySum[] = "SUM:";
const unsigned char kKeySize[] = "SIZE:";
const unsigned char kKeyFile[] = "FILE:";
const unsigned char kKeyFor[] = "FOR:";
// Behind the prefix, a rollout's candidate; "*" the empty prefix.
constexpr char kCandidateWord[] = " candidate";
constexpr char kEmptyPrefix[] = "*";
constexpr unsigned long kMaxPrefixDigits = 118;  // a whole identity
constexpr unsigned long kKeyFileLength = sizeof kKeyFile - 1;

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk-size line: hexadecimal digits, optionally followed by a chunk
// extension (';' or a blank, then anything). Anything else right behind the
// digits means the body is not chunked as the server sends it.
bool chunkSize(const unsigned char* line, unsigned long length, unsigned long* size) {
    unsigned long i = 0, value = 0;
    for (; i < length; i++) {
        int v = hexDigit(line[i]);
        if (v < 0) break;
        value = value * 16 + static_cast<unsigned long>(v);  // 7 digits: no overflow
    }
    if (i == 0) return false;
    if (i < length && line[i] != ';' && line[i] != ' ' && line[i] != '\t') return false;
    *size = value;
    return true;
}

// How the body of a reply is framed, from its header fields.
struct Framing {
    bool chunked = false;
    bool hasLength = false;
    bool badLength = false;  // a Content-Length that is no number, or two that differ
    unsigned long length = 0;
};

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Whether the n bytes at text equal word, letters in either case.
bool sameWord(const unsigned char* text, unsigned long n, const char* word) {
    if (std::strlen(word) != n) return false;
    for (unsigned long i = 0; i < n; i++)
        if (lower(text[i]) != lower(static_cast<unsigned char>(word[i]))) return false;
    return true;
}

// Whether word occurs in the n bytes at text, letters in either case.
bool containsWord(const unsigned char* text, unsigned long n, const char* word) {
    const unsigned long w = std::strlen(word);
    for (unsigned long i = 0; i + w <= n; i++)
        if (sameWord(text + i, w, word)) return true;
    return false;
}

// Reads the header fields in raw[0, end): the status line first, then
// "Name: value" lines, each ended by CR LF.
Framing framingOf(const unsigned char* raw, unsigned long end) {
    Framing f;
    unsigned long line = 0;
    while (line < end) {
        unsigned long eol = line;
        while (eol < end && raw[eol] != CR && raw[eol] != LF) eol++;
        const unsigned char* colon =
            static_cast<const unsigned char*>(std::memchr(raw + line, ':', eol - line));
        if (line > 0 && colon != nullptr) {
            const unsigned long nameLength = static_cast<unsigned long>(colon - (raw + line));
            unsigned long v = static_cast<unsigned long>(colon - raw) + 1;
            while (v < eol && (raw[v] == ' ' || raw[v] == '\t')) v++;
            unsigned long vEnd = eol;
            while (vEnd > v && (raw[vEnd - 1] == ' ' || raw[vEnd - 1] == '\t')) vEnd--;
            if (sameWord(raw + line, nameLength, "Transfer-Encoding")) {
                if (containsWord(raw + v, vEnd - v, "chunked")) f.chunked = true;
            } else if (sameWord(raw + line, nameLength, "Content-Length")) {
                // Digits only; the body is bounded by the store long before
                // the number could overflow.
                unsigned long n = 0;
                bool digits = vEnd > v && vEnd - v <= kLengthDigits;
                for (unsigned long i = v; digits && i < vEnd; i++) {
                    if (raw[i] < '0' || raw[i] > '9') digits = false;
                    n = n * 10 + static_cast<unsigned long>(raw[i] - '0');
                }
                if (!digits || (f.hasLength && f.length != n)) f.badLength = true;
                f.hasLength = true;
                f.length = n;
            }
        }
        line = eol;
        while (line < end && (raw[line] == CR || raw[line] == LF)) line++;
    }
    return f;
}

// Finds key's value: the bytes behind the key up to the next CR, which must
// lie within the first textLength bytes.
ValueResult findValue(const unsigned char* text, unsigned long textLength, const unsigned char* key,
                      unsigned long* start, unsigned long* length) {
    int at = znajdzWyraz(text, key);
    if (at == 0) return kValueAbsent;
    unsigned long from =
        static_cast<unsigned long>(at) + std::strlen(reinterpret_cast<const char*>(key));
    if (from > textLength) return kValueUnended;
    const void* cr = std::memchr(text + from, CR, textLength - from);
    if (cr == nullptr) return kValueUnended;
    *start = from;
    *length = static_cast<unsigned long>(static_cast<const unsigned char*>(cr) - (text + from));
    return kValueOk;
}

// The SIZE text read as atoi reads it: leading blanks, a sign, decimal digits
// up to the first other byte. A number past the range of long saturates
// (no SIZE that large is usable anyway).
long sizeValue(const unsigned char* text, unsigned long length) {
    unsigned long i = 0;
    while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
        int digit = text[i] - '0';
        if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Where the image text lies: *start and *count on kReplyOk and on
// kReplyImageTooLarge (SIZE above outCapacity, and the text holds that many
// characters); *size gets the SIZE value whenever it could be read (0 otherwise).
ReplyResult locateImage(const unsigned char* text, unsigned long textLength,
                        unsigned long outCapacity, unsigned long* start, unsigned long* count,
                        long* size) {
    *size = 0;
    unsigned long sizeAt = 0, sizeLength = 0;
    switch (findValue(text, textLength, kKeySize, &sizeAt, &sizeLength)) {
        case kValueAbsent:
            return kReplyNoImage;
        case kValueOk:
            break;
        default:
            return kReplyBadValue;
    }
    if (sizeLength + 1 > kSizeValueBytes) return kReplyBadValue;
    long n = sizeValue(text + sizeAt, sizeLength);
    if (n < 0) return kReplyBadSize;
    // A SIZE beyond the buffer is believed only when the text bears it out.
    const bool tooLarge = static_cast<unsigned long>(n) > outCapacity;
    *size = n;

    int fileAt = znajdzWyraz(text, kKeyFile);
    if (fileAt == 0) return kReplyNoImage;
    unsigned long from = static_cast<unsigned long>(fileAt) + kKeyFileLength;
    if (from > textLength || static_cast<unsigned long>(n) > textLength - from)
        return kReplyBadSize;
    // The digest stops at the first zero byte; an image holding one would be
    // written further than it was checked.
    if (std::memchr(text + from, 0, static_cast<unsigned long>(n)) != nullptr)
        return kReplyBadImage;
    *start = from;
    *count = static_cast<unsigned long>(n);
    return tooLarge ? kReplyImageTooLarge : kReplyOk;
}

// True when the MD5 of the count characters at text is the SUM value of the
// decoded text (compared as the download stage compares it).
bool matchesItsSum(const unsigned char* decoded, unsigned long decodedLength,
                   const unsigned char* text, unsigned long count) {
    unsigned long at = 0, length = 0;
    if (findValue(decoded, decodedLength, kKeySum, &at, &length) != kValueOk) return false;
    MD5 digest;
    digest.update(text, static_cast<unsigned int>(count));
    const std::string hex = digest.finalize().hexdigest();
    return hex.size() == length && std::memcmp(hex.data(), decoded + at, length) == 0;
}

}  // namespace

const char* to_string(ReplyResult r) {
    switch (r) {
        case kReplyOk:
            return "ok";
        case kReplyNoBody:
            return "no end of header";
        case kReplyBadChunkSize:
            return "bad chunk-size line";
        case kReplyBadFraming:
            return "chunk not followed by CR LF";
        case kReplyCutShort:
            return "cut short before the last chunk";
        case kReplyTooLong:
            return "decoded text too long";
        case kReplyBadValue:
            return "value unended or too long";
        case kReplyBadSize:
            return "bad SIZE";
        case kReplyBadImage:
            return "zero byte in FILE";
        case kReplyNoImage:
            return "no SIZE or no FILE";
        case kReplyBadQuery:
            return "identity too long";
        case kReplyBadLength:
            return "Content-Length differs from the body";
        case kReplyImageTooLarge:
            return "image larger than the image buffer";
    }
    return "?";
}

namespace {

// A plain body: the bytes from raw[s] up to the first zero byte (http ends
// what it stores with one) or rawLength, which must be exactly Content-Length
// when the header gives one.
ReplyResult plainBody(const unsigned char* raw, unsigned long rawLength, unsigned long s,
                      const Framing& framing, unsigned char* out, unsigned long outCapacity,
                      unsigned long* d) {
    if (framing.badLength) return kReplyBadLength;
    const unsigned char* body = raw + (s < rawLength ? s : rawLength);
    const unsigned long left = static_cast<unsigned long>(raw + rawLength - body);
    const void* nul = std::memchr(body, 0, left);
    const unsigned long arrived =
        nul ? static_cast<unsigned long>(static_cast<const unsigned char*>(nul) - body) : left;
    if (framing.hasLength) {
        if (arrived < framing.length) return kReplyCutShort;
        if (arrived > framing.length) return kReplyBadLength;
    }
    if (arrived >= outCapacity - *d) return kReplyTooLong;
    std::memcpy(out + *d, body, arrived);
    *d += arrived;
    return kReplyOk;
}

// unchunk, also telling where the body begins in out.
ReplyResult decodeReply(const unsigned char* raw, unsigned long rawLength, unsigned char* out,
                        unsigned long outCapacity, unsigned long* outLength,
                        unsigned long* bodyAt) {
    *outLength = 0;
    *bodyAt = 0;
    if (outCapacity == 0) return kReplyTooLong;
    unsigned long s = 0, d = 0;
    ReplyResult result = kReplyOk;

    // Header: copied without its CRs, up to the CR LF CR LF that ends it; the
    // last line's line break and the empty line are not copied.
    bool headerEnded = false;
    while (s < rawLength && raw[s] != 0) {
        if (raw[s] != CR) {
            if (d + 1 >= outCapacity) {
                result = kReplyTooLong;
                break;
            }
            out[d++] = raw[s];
        }
        s++;
        if (s + 2 < rawLength && raw[s] == CR && raw[s + 2] == CR) {
            s += 4;
            headerEnded = true;
            break;
        }
    }
    if (result == kReplyOk && !headerEnded) result = kReplyNoBody;
    *bodyAt = d;

    Framing framing;
    if (result == kReplyOk) framing = framingOf(raw, s - 4);
    if (result == kReplyOk && !framing.chunked) {
        // A plain body starts right behind the header, so the header must
        // truly end with CR LF CR LF, all of it stored.
        if (s > rawLength || std::memchr(raw + s - 4, 0, 4) != nullptr)
            result = kReplyCutShort;
        else if (std::memcmp(raw + s - 4, "\r\n\r\n", 4) != 0)
            result = kReplyNoBody;
    }
    if (result == kReplyOk && !framing.chunked) {
        result = plainBody(raw, rawLength, s, framing, out, outCapacity, &d);
        out[d] = 0;
        *outLength = d;
        return result;
    }

    while (result == kReplyOk) {
        unsigned long line = s;
        while (s < rawLength && raw[s] != CR && raw[s] != 0 && s - line <= kChunkSizeChars) s++;
        // http ends what it stores with a zero byte: a zero in a line or in
        // the framing is where the reply ended
        if (s >= rawLength || raw[s] == 0) {
            result = kReplyCutShort;
            break;
        }
        unsigned long size = 0;
        if (raw[s] != CR || s - line > kChunkSizeChars || !chunkSize(raw + line, s - line, &size)) {
            result = kReplyBadChunkSize;
            break;
        }
        if (rawLength - s < 2) {
            result = kReplyCutShort;
            break;
        }
        if (raw[s + 1] != LF) {
            result = raw[s + 1] == 0 ? kReplyCutShort : kReplyBadFraming;
            break;
        }
        s += 2;
        if (size == 0) break;  // the last chunk: whatever follows is not read
        if (size > rawLength - s) {
            result = kReplyCutShort;
            break;
        }
        if (size >= outCapacity - d) {
            result = kReplyTooLong;
            break;
        }
        // The reply is text. A zero byte is where http ended what it stored;
        // bytes behind it may be those of an earlier, longer reply.
        if (std::memchr(raw + s, 0, size) != nullptr) {
            result = kReplyCutShort;
            break;
        }
        std::memcpy(out + d, raw + s, size);
        d += size;
        s += size;
        if (rawLength - s < 2) {
            result = kReplyCutShort;
            break;
        }
        if (raw[s] != CR || raw[s + 1] != LF) {
            result = raw[s] == 0 ? kReplyCutShort : kReplyBadFraming;
            break;
        }
        s += 2;
    }

    out[d] = 0;
    *outLength = d;
    return result;
}

}  // namespace

ReplyResult unchunk(const unsigned char* raw, unsigned long rawLength, unsigned char* out,
                    unsigned long outCapacity, unsigned long* outLength) {
    unsigned long bodyAt = 0;
    return decodeReply(raw, rawLength, out, outCapacity, outLength, &bodyAt);
}

int znajdzWyraz(const unsigned char* text, const unsigned char* word) {
    if (text == nullptr || word == nullptr || word[0] == 0) return 0;
    for (unsigned long i = 0; text[i] != 0 && i <= INT_MAX; i++) {
        unsigned long j = 0;
        while (word[j] != 0 && text[i + j] == word[j]) j++;
        if (word[j] == 0) return static_cast<int>(i);
        if (text[i + j] == 0) return 0;  // the text ends before the word could
    }
    return 0;
}

ValueResult ppar(const unsigned char* text, unsigned long textLength, const unsigned char* key,
                 unsigned char* out, unsigned long outCapacity) {
    unsigned long start = 0, length = 0;
    ValueResult r = findValue(text, textLength, key, &start, &length);
    if (r != kValueOk) return r;
    if (length + 1 > outCapacity) return kValueTooLong;
    std::memcpy(out, text + start, length);
    out[length] = 0;
    return kValueOk;
}

long pbin(const unsigned char* text, unsigned long textLength, unsigned char* out,
          unsigned long outCapacity, ReplyResult* result) {
    unsigned long start = 0, count = 0;
    long size = 0;
    ReplyResult r = locateImage(text, textLength, outCapacity, &start, &count, &size);
    if (result != nullptr) *result = r;
    if (r != kReplyOk) return -1;
    std::memcpy(out, text + start, count);
    if (count < outCapacity) out[count] = 0;
    return size;
}

namespace {

// The values of the decoded text in unchunked (textLength bytes, then a zero
// byte), which decoding left with result r, into the caller's buffers.
int takeDecoded(ReplyStore& store, char* sum, unsigned char* image, char* type, char* version,
                char* desc, unsigned long textLength, ReplyResult r, ReplyResult* result) {
    const unsigned char* unchunked = store.unchunked;
    long size = 0;
    unsigned long imageAt = 0, imageCount = 0;

    const struct {
        const unsigned char* key;
        unsigned char* out;
        unsigned long capacity;
        bool cut;  // too long for its buffer: cut rather than refused
    } values[] = {
        {kKeyType, reinterpret_cast<unsigned char*>(type), kTypeBytes, false},
        {kKeyDesc, reinterpret_cast<unsigned char*>(desc), kDescBytes, true},
        {kKeyVer, reinterpret_cast<unsigned char*>(version), kVersionBytes, false},
        {kKeySum, reinterpret_cast<unsigned char*>(sum), kSumBytes, false},
    };

    // Every value must be whole before any buffer is written: a broken reply
    // leaves the buffers as they were.
    for (const auto& v : values) {
        if (r != kReplyOk) break;
        unsigned long at = 0, length = 0;
        ValueResult found = findValue(unchunked, textLength, v.key, &at, &length);
        if (found == kValueUnended || (found == kValueOk && length + 1 > v.capacity && !v.cut))
            r = kReplyBadValue;
    }
    if (r == kReplyOk)
        r = locateImage(unchunked, textLength, kImageTextBytes, &imageAt, &imageCount, &size);
    // Too large, and whole: its text has the sum it states. Otherwise the
    // SIZE may be a damaged one, and the reply is asked for again.
    if (r == kReplyImageTooLarge &&
        !matchesItsSum(unchunked, textLength, unchunked + imageAt, imageCount))
        r = kReplyBadSize;

    if (r == kReplyNoImage || r == kReplyImageTooLarge) {
        // An empty image text, and no SUM but the one this reply states.
        image[0] = 0;
        sum[0] = 0;
        if (r == kReplyNoImage) size = 0;
    }
    if (r == kReplyOk || r == kReplyNoImage || r == kReplyImageTooLarge) {
        for (const auto& v : values) {
            unsigned long at = 0, length = 0;
            if (findValue(unchunked, textLength, v.key, &at, &length) != kValueOk) continue;
            if (length + 1 > v.capacity) length = v.capacity - 1;  // only a value that may be cut
            std::memcpy(v.out, unchunked + at, length);
            v.out[length] = 0;
        }
    }
    if (r == kReplyOk) {
        std::memcpy(image, unchunked + imageAt, imageCount);
        if (imageCount < kImageTextBytes) image[imageCount] = 0;
    } else if (r != kReplyNoImage && r != kReplyImageTooLarge) {
        // No image of this reply lies in the image buffer to check the sum
        // against: an empty sum never equals a digest, so the caller asks again.
        sum[0] = 0;
        size = 0;
    }
    store.lastResult = r;
    if (result != nullptr) *result = r;
    return static_cast<int>(size);
}

}  // namespace

int takeReply(ReplyStore& store, char* sum, unsigned char* image, char* type, char* version,
              char* desc, ReplyResult* result) {
    unsigned long textLength = 0;
    const ReplyResult r = decodeReply(store.http_stream, kReplyStoreBytes, store.unchunked,
                                      kReplyStoreBytes, &textLength, &store.decodedBodyAt);
    return takeDecoded(store, sum, image, type, version, desc, textLength, r, result);
}

int takeBody(ReplyStore& store, const unsigned char* body, unsigned long length, char* sum,
             unsigned char* image, char* type, char* version, char* desc, ReplyResult* result) {
    unsigned char* unchunked = store.unchunked;
    // The body takes the decoded store's place, as a reply's would; no status
    // line of an earlier reply is read with it.
    // In a reply's decoded text the header comes first, so no key stands at
    // position 0, where znajdzWyraz finds none: one line break stands in for it.
    store.http_stream[0] = 0;
    store.decodedBodyAt = kBodyHeadBytes;
    unchunked[0] = LF;
    unsigned long textLength = kBodyHeadBytes;
    ReplyResult r = kReplyOk;
    if (length >= kReplyStoreBytes - kBodyHeadBytes) {
        r = kReplyTooLong;
    } else if (std::memchr(body, 0, length) != nullptr) {
        r = kReplyCutShort;  // a reply's text ends at a zero byte: nothing behind it is read
    } else {
        std::memcpy(unchunked + kBodyHeadBytes, body, length);
        textLength += length;
    }
    unchunked[textLength] = 0;
    return takeDecoded(store, sum, image, type, version, desc, textLength, r, result);
}

ReplyResult lastReplyResult(const ReplyStore& store) { return store.lastResult; }

unsigned long decodedBody(const ReplyStore& store, const unsigned char** body) {
    const unsigned long at = store.decodedBodyAt;
    *body = store.unchunked + at;
    const void* end = std::memchr(*body, 0, kReplyStoreBytes - at);
    return end ? static_cast<unsigned long>(static_cast<const unsigned char*>(end) - *body)
               : kReplyStoreBytes - at;
}

ReplyScope replyMeantFor(const ReplyStore& store, char* prefix) {
    prefix[0] = 0;
    const unsigned char* text = store.unchunked;
    const void* end = std::memchr(text, 0, kReplyStoreBytes);
    const unsigned long textLength =
        end ? static_cast<unsigned long>(static_cast<const unsigned char*>(end) - text)
            : kReplyStoreBytes;
    unsigned long at = 0, length = 0;
    if (findValue(text, textLength, kKeyFor, &at, &length) != kValueOk) {
        // A key without its CR is a line that says nothing sound.
        return znajdzWyraz(text, kKeyFor) == 0 ? kScopeUnstated : kScopeMalformed;
    }
    const char* value = reinterpret_cast<const char*>(text + at);
    ReplyScope scope = kScopeEntry;
    const unsigned long word = sizeof kCandidateWord - 1;
    if (length > word && std::memcmp(value + length - word, kCandidateWord, word) == 0) {
        scope = kScopeCandidate;
        length -= word;
    }
    if (length == 1 && value[0] == kEmptyPrefix[0]) return scope;
    if (length == 0 || length > kMaxPrefixDigits) return kScopeMalformed;
    for (unsigned long i = 0; i < length; i++)
        if (!isDigit(static_cast<unsigned char>(value[i])) && !(value[i] >= 'A' && value[i] <= 'F'))
            return kScopeMalformed;
    std::memcpy(prefix, value, length);
    prefix[length] = 0;
    return scope;
}

int replyStatus(const ReplyStore& store, char* text, unsigned long textBytes) {
    const unsigned char* unchunked = store.unchunked;
    if (text == nullptr || textBytes == 0) return 0;
    text[0] = 0;
    // "HTTP/" digit "." digit, a space, three digits, then a space or the end of the line.
    const unsigned char* r = store.http_stream;
    if (std::memcmp(r, "HTTP/", 5) != 0 || !isDigit(r[5]) || r[6] != '.' || !isDigit(r[7]) ||
        r[8] != ' ' || !isDigit(r[9]) || !isDigit(r[10]) || !isDigit(r[11]) ||
        (r[12] != ' ' && r[12] != CR && r[12] != LF))
        return 0;
    const int code = (r[9] - '0') * 100 + (r[10] - '0') * 10 + (r[11] - '0');

    // The body as decoded: its first line that holds more than blanks.
    unsigned long at = store.decodedBodyAt;
    while (at < kReplyStoreBytes && unchunked[at] != 0) {
        unsigned long end = at;
        while (end < kReplyStoreBytes && unchunked[end] != 0 && unchunked[end] != CR &&
               unchunked[end] != LF)
            end++;
        unsigned long from = at;
        while (from < end && (unchunked[from] == ' ' || unchunked[from] == '\t')) from++;
        if (from < end) {
            unsigned long n = 0;
            for (unsigned long i = from; i < end && n + 1 < textBytes; i++) {
                const unsigned char c = unchunked[i];
                text[n++] = printableChar(c);
            }
            while (n > 0 && text[n - 1] == ' ') n--;
            text[n] = 0;
            break;
        }
        at = end;
        while (at < kReplyStoreBytes && (unchunked[at] == CR || unchunked[at] == LF)) at++;
    }
    return code;
}

int HTTP_QUERY_MD5(ReplyStore& store, char* sum, unsigned char* image, char* type, char* version,
                   char* desc, const char* id) {
    char query[kQueryBytes] = {};
    int length = std::snprintf(query, sizeof query, kQueryFormat, id);
    if (length < 0 || static_cast<unsigned long>(length) >= sizeof query) {
        // a cut identity would ask for another device's firmware
        sum[0] = 0;
        store.http_stream[0] = 0;  // nor is an earlier reply's status read again
        store.lastResult = kReplyBadQuery;
        return 0;
    }
    // No byte of an earlier reply may be read with this one.
    std::memset(store.http_stream, 0, sizeof store.http_stream);
    http(store.http_stream, query, kReplyStoreBytes, store.exchange);
    return takeReply(store, sum, image, type, version, desc);
}
