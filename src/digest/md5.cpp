// MD5 message digest, RFC 1321.
#include "digest/md5.h"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace {

// Shift amounts of the four rounds (RFC 1321, 3.4).
constexpr unsigned int S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr unsigned int S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr unsigned int S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr unsigned int S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// The bit count takes the last 8 bytes of the last block.
constexpr unsigned int kBitCountBytes = 8;
constexpr unsigned int kPadTo = 56;  // where the bit count starts in a block

}  // namespace

// Leaves the digest open: bytes come in through update(), and hexdigest() has an answer only after
// finalize().
MD5::MD5() { init(); }

// The length comes from the string, not from a terminating NUL, so NUL bytes inside it are
// digested too.
MD5::MD5(const std::string& text) {
    init();
    update(text.c_str(), static_cast<unsigned int>(text.length()));
    finalize();
}

// Sets the chaining values that RFC 1321 starts from. buffer and digest need no reset: a zero
// count marks the buffer as empty, and digest is not read before finalized is true.
void MD5::init() {
    finalized = false;
    count[0] = 0;
    count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

// Reads little-endian words whatever the machine's byte order; len counts bytes and must be a
// multiple of 4. The bytes 61 62 63 80 become 0x80636261.
void MD5::decode(unsigned int output[], const unsigned char input[], unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
        output[i] = static_cast<unsigned int>(input[j]) |
                    (static_cast<unsigned int>(input[j + 1]) << 8) |
                    (static_cast<unsigned int>(input[j + 2]) << 16) |
                    (static_cast<unsigned int>(input[j + 3]) << 24);
}

// The inverse of decode(), len again in bytes; finalize() uses it for both the bit count and the
// digest.
void MD5::encode(unsigned char output[], const unsigned int input[], unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        output[j] = input[i] & 0xff;
        output[j + 1] = (input[i] >> 8) & 0xff;
        output[j + 2] = (input[i] >> 16) & 0xff;
        output[j + 3] = (input[i] >> 24) & 0xff;
    }
}

// n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the round
// constants run from 4 to 23.
unsigned int MD5::rotate_left(unsigned int x, int n) { return (x << n) | (x >> (32 - n)); }

// Chooses bit by bit: where x has a 1 the result takes y, elsewhere z.
unsigned int MD5::F(unsigned int x, unsigned int y, unsigned int z) { return (x & y) | (~x & z); }
unsigned int MD5::G(unsigned int x, unsigned int y, unsigned int z) { return (x & z) | (y & ~z); }
unsigned int MD5::H(unsigned int x, unsigned int y, unsigned int z) { return x ^ y ^ z; }
unsigned int MD5::I(unsigned int x, unsigned int y, unsigned int z) { return y ^ (x | ~z); }

// One step of round 1: only a changes, and the sums wrap modulo 2^32 as the algorithm needs. GG,
// HH and II differ only in the mixing function.
void MD5::FF(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
             unsigned int s, unsigned int ac) {
    a = rotate_left(a + F(b, c, d) + x + ac, static_cast<int>(s)) + b;
}
void MD5::GG(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
             unsigned int s, unsigned int ac) {
    a = rotate_left(a + G(b, c, d) + x + ac, static_cast<int>(s)) + b;
}
void MD5::HH(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
             unsigned int s, unsigned int ac) {
    a = rotate_left(a + H(b, c, d) + x + ac, static_cast<int>(s)) + b;
}
void MD5::II(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
             unsigned int s, unsigned int ac) {
    a = rotate_left(a + I(b, c, d) + x + ac, static_cast<int>(s)) + b;
}

// Folds one block into state. The rounds work on copies, because the old values are needed again
// at the end.
void MD5::transform(const unsigned char block[kBlockSize]) {
    unsigned int a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    decode(x, block, kBlockSize);

    /* Round 1 */
    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    // The registers change roles at each step, so a, d, c and b are renewed in turn, each from the
    // result before it; the steps cannot be reordered.
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    /* Round 2 */
    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    // This round takes the message words five apart, modulo 16: 1, 6, 11, 0, 5 and so on.
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    /* Round 3 */
    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    /* Round 4 */
    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    // Added to the old values, not stored over them: without this the rounds could be run
    // backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;

    // leave no words of the message behind on the stack
    std::memset(x, 0, sizeof x);
}

void MD5::update(const unsigned char* input, unsigned int length) {
    // Bytes waiting in buffer, 0 to 63. The low word is enough, as 2^32 bits are a whole number of
    // blocks. After 70 bytes count[0] is 560, and 560 / 8 % 64 gives 6.
    unsigned int index = count[0] / 8 % kBlockSize;

    // 64-bit bit count, low word first
    if ((count[0] += (length << 3)) < (length << 3)) count[1]++;
    // The three bits that length << 3 pushes out belong to the high word: for 0x20000000 bytes the
    // shift leaves 0 and this adds 1.
    count[1] += (length >> 29);

    unsigned int room = kBlockSize - index;
    unsigned int i;
    // A block that is exactly filled is digested at once, so the buffer never holds a full block
    // between calls.
    if (length >= room) {
        std::memcpy(&buffer[index], input, room);
        transform(buffer);
        // whole blocks straight from the caller's bytes
        for (i = room; i + kBlockSize <= length; i += kBlockSize) transform(&input[i]);
        index = 0;
    } else {
        i = 0;
    }
    // Keeps the tail for the next call. With 6 bytes waiting and 100 new ones, 58 complete the
    // block and 42 land at the start of the buffer.
    std::memcpy(&buffer[index], &input[i], length - i);
}

void MD5::update(const char* input, unsigned int length) {
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize() {
    static const unsigned char padding[kBlockSize] = {0x80};

    if (!finalized) {
        unsigned char bits[kBitCountBytes];
        // Must come before the padding, because update() counts the padding bytes as well.
        encode(bits, count, kBitCountBytes);

        unsigned int index = count[0] / 8 % kBlockSize;
        // At least one byte of padding goes in, at most 64. For "abc" index is 3 and padLen 53,
        // and 3 + 53 + 8 fills one block; at index 60 padLen is 60, which fills two.
        unsigned int padLen = (index < kPadTo) ? (kPadTo - index) : (kBlockSize + kPadTo - index);
        update(padding, padLen);
        update(bits, kBitCountBytes);

        encode(digest, state, sizeof digest);

        // Wipes the message's last bytes, which update() leaves in the buffer.
        std::memset(buffer, 0, sizeof buffer);
        std::memset(count, 0, sizeof count);
        finalized = true;
    }
    return *this;
}

std::string MD5::hexdigest() const {
    if (!finalized) return "";
    char buf[2 * sizeof digest + 1];
    // The bound of 3 is two digits and a NUL, which the next pair overwrites.
    for (unsigned int i = 0; i < sizeof digest; i++)
        std::snprintf(buf + i * 2, 3, "%02x", digest[i]);
    buf[2 * sizeof digest] = 0;
    return std::string(buf);
}

std::ostream& operator<<(std::ostream& out, MD5 md5) { return out << md5.hexdigest(); }

std::string md5(std::string str) {
    MD5 md5(str);
    return md5.hexdigest();
}
