// MD5 against Python's hashlib (vectors generated at build time) and the
// test suite of RFC 1321.
#include "digest/md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "md5_vectors.inc"

namespace {

// The slice of the generated stream to digest, and the hexadecimal digest expected for it.
struct SliceVector {
    unsigned int offset;
    unsigned int length;
    const char* digest;
};

// Order matters: the tests below use a length as the index (kSlices[128] must be 128 bytes long),
// and the lower-case test stops at the first entry longer than 300.
const SliceVector kSlices[] = {MD5_SLICE_VECTORS};

// The generator's byte stream, rebuilt exactly as md5_vectors.py builds it.
const std::string& stream() {
    // Built on the first call and shared by every test after that.
    static const std::string bytes = [] {
        std::string s(MD5_STREAM_BYTES, '\0');
        // The xorshift steps below map zero to zero, so the seed must not be 0. They also count on
        // a 32-bit unsigned int, where the left shifts drop the high bits.
        unsigned int x = MD5_STREAM_SEED;
        for (auto& c : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xff);
        }
        return s;
    }();
    return bytes;
}

// substr cuts a slice short without an error if it runs past the end of the stream, so
// MD5_STREAM_BYTES must cover offset + length of each vector.
std::string slice(const SliceVector& v) { return stream().substr(v.offset, v.length); }

// Digests text in pieces whose sizes come from rng (1 .. maxPiece bytes).
std::string digestInPieces(const std::string& text, std::mt19937& rng, unsigned int maxPiece) {
    MD5 m;
    std::uniform_int_distribution<unsigned int> piece(1, maxPiece);
    size_t at = 0;
    while (at < text.size()) {
        // The last piece is cut to what is left: for 128 bytes, draws of 70 and 70 become 70 and
        // 58. Empty text gets no update at all, only finalize.
        unsigned int n = std::min<size_t>(piece(rng), text.size() - at);
        m.update(text.data() + at, n);
        at += n;
    }
    return m.finalize().hexdigest();
}

bool isLowerHex32(const std::string& s) {
    if (s.size() != 32) return false;
    // isdigit is undefined for a negative char, hence the cast.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& t : suite) EXPECT_EQ(t.digest, md5(t.text)) << '"' << t.text << '"';
}

TEST(Md5, MatchesHashlibForEveryLengthUpTo2112AndLargeTexts) {
    for (const auto& v : kSlices) ASSERT_EQ(v.digest, md5(slice(v))) << "length " << v.length;
}

// 55 bytes pad into one block; 56 and 63 need a second block for the bit
// count; 64 is one full block plus one of padding.
TEST(Md5, PaddingBoundaries) {
    // 119 and 120 are the 55 and 56 boundary again, one full block later (64 + 55, 64 + 56).
    for (unsigned int len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 127u, 128u}) {
        const SliceVector& v = kSlices[len];
        ASSERT_EQ(len, v.length);
        EXPECT_EQ(v.digest, md5(slice(v))) << "length " << len;
    }
}

TEST(Md5, ListedSplitsGiveTheSameDigest) {
    const SliceVector& v = kSlices[128];
    const std::string text = slice(v);
    // The splits fill a started block exactly (63 + 1), cross a block's end inside one piece (100,
    // or 127 after 1), and put empty updates before, after and between data.
    const std::vector<std::vector<unsigned int>> splits = {{63, 1, 64}, {64, 64},    {100, 28},
                                                           {1, 127},    {0, 128, 0}, {127, 0, 1}};
    for (const auto& parts : splits) {
        MD5 m;
        unsigned int at = 0;
        for (unsigned int n : parts) {
            m.update(reinterpret_cast<const unsigned char*>(text.data()) + at, n);
            at += n;
        }
        // A list that does not add up to 128 stops here instead of showing up as a wrong digest.
        ASSERT_EQ(text.size(), at);
        EXPECT_EQ(v.digest, m.finalize().hexdigest()) << "split starting " << parts[0];
    }
    MD5 bytewise;
    for (char c : text) bytewise.update(&c, 1);
    EXPECT_EQ(v.digest, bytewise.finalize().hexdigest());
}

TEST(Md5, RandomSplitsGiveTheSameDigest) {
    // A fixed seed, so a failing split comes back on the next run with the same library.
    std::mt19937 rng(20240611);
    for (const auto& v : kSlices) {
        if (v.length > 100000) continue;  // the large texts are split below, once each
        const std::string text = slice(v);
        // Pieces of up to 70 bytes seldom end on a 64-byte block; those of up to 300 can span
        // several blocks in one update.
        ASSERT_EQ(v.digest, digestInPieces(text, rng, 70)) << "length " << v.length;
        ASSERT_EQ(v.digest, digestInPieces(text, rng, 300)) << "length " << v.length;
    }
    for (const auto& v : kSlices) {
        if (v.length > 100000) {
            // Pieces average about 4500 bytes, which keeps the number of updates on a large text
            // low.
            ASSERT_EQ(v.digest, digestInPieces(slice(v), rng, 9000)) << "length " << v.length;
        }
    }
}

TEST(Md5, DigestsTheBytesAfterANul) {
    const struct {
        // A std::string carries its own length; a char pointer would end at the first NUL.
        std::string text;
        const char* digest;
    } cases[] = {MD5_NUL_VECTORS};
    for (const auto& c : cases) {
        EXPECT_EQ(c.digest, md5(c.text)) << c.text.size() << " bytes";
        // c_str() cuts the text at its first NUL, so this fails if md5 stops there too, or if a
        // vector holds no NUL.
        EXPECT_NE(md5(std::string(c.text.c_str())), md5(c.text));
    }
}

TEST(Md5, HexdigestIsEmptyUntilFinalized) {
    MD5 m;
    EXPECT_EQ("", m.hexdigest());
    m.update("abc", 3);
    EXPECT_EQ("", m.hexdigest());
    std::ostringstream before;
    before << m;
    EXPECT_EQ("", before.str());
    m.finalize();
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", m.hexdigest());
}

TEST(Md5, SecondFinalizeAndLaterUpdateChangeNothing) {
    // Constructing from text also finalizes: the digest is there without a call to finalize.
    MD5 m("abc");
    const std::string first = m.hexdigest();
    EXPECT_EQ(first, m.finalize().hexdigest());
    m.update("more bytes that must not count", 30);
    EXPECT_EQ(first, m.finalize().hexdigest());
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", first);
}

TEST(Md5, StreamOutputWritesTheDigestOfACopy) {
    MD5 m;
    m.update("message ", 8);
    MD5 copy = m;  // copies are independent: finishing one leaves the other collecting
    copy.update("digest", 6);
    std::ostringstream out;
    out << copy.finalize();
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", out.str());
    // The copy is finished, yet the original still has no digest and takes the rest of the
    // message.
    EXPECT_EQ("", m.hexdigest());
    m.update("digest", 6);
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", m.finalize().hexdigest());
}

TEST(Md5, DigestIsAlwaysLowerCaseHex) {
    for (const auto& v : kSlices) {
        // Ends the loop rather than skipping, which relies on the short lengths standing first in
        // the table.
        if (v.length > 300) break;
        ASSERT_TRUE(isLowerHex32(md5(slice(v)))) << "length " << v.length;
    }
}

}  // namespace
