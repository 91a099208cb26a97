// Decoding of the update server's reply, from the raw bytes http stores.
#include "server/query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "guarded.h"
#include "server/http.h"

namespace {

// The reply store the tests decode into, as a run holds one.
ReplyStore& replies() {
    // Made on the first call and not deleted, so the tests of this program that use it share one
    // store. Bytes left by one test are still there for the next, which is why a test lays its own
    // reply before it decodes.
    static ReplyStore* const store = new ReplyStore;
    return *store;
}

using std::string;

// The field Transfer-Encoding makes this the header for a chunked body, so it is joined with
// chunked() and not with plain text. The blank line that ends it is part of the string.
const string kHeader =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Connection: close\r\n"
    "\r\n";

// The text has 24 characters, and SIZE counts these characters, not the 12 bytes they spell.
// Several tables below write 24 out as a number, so a change of length here must be carried into
// them.
const string kImage = "0C940C010C940C01FFFFA5A5";  // image text: hex pairs
// The digest is taken over the hex text itself, as the download stage checks it. The definition
// has to stay below kImage, because objects at namespace scope are initialised in the order they
// are written.
const string kImageSum = md5(kImage);

// Gives no prefix and no leading zeros, as a chunk-size line needs: 26 becomes "1a", or "1A" with
// upper set. Cases that want a longer size line put the zeros in front themselves.
string hex(unsigned long n, bool upper = false) {
    char buf[32];
    std::snprintf(buf, sizeof buf, upper ? "%lX" : "%lx", n);
    return buf;
}

// The body cut into chunks of the given sizes (the last size repeated), as
// nginx frames it, with the last chunk and its CR LF.
string chunked(const string& body, std::vector<size_t> sizes = {}, bool upper = false) {
    // Sizes must be above zero. A zero would write a last chunk in the middle of the body, and as
    // the final entry it would be repeated without end, since the position would no longer
    // advance.
    string out;
    size_t at = 0, i = 0;
    while (at < body.size()) {
        // The index stops at the last entry, which is how one size serves the whole body: 20 bytes
        // with sizes {7} give chunks of 7, 7 and 6. No sizes at all give one chunk.
        size_t n = sizes.empty() ? body.size() : sizes[std::min(i++, sizes.size() - 1)];
        // Clips the final chunk to what is left. Without it the size line would announce more
        // bytes than substr delivers, and a well-formed case would turn into a cut one.
        n = std::min(n, body.size() - at);
        out += hex(n, upper) + "\r\n" + body.substr(at, n) + "\r\n";
        at += n;
    }
    // These five characters, with the CR LF behind the data before them, are the seven that the
    // truncation cases count back over. An empty body yields this last chunk alone.
    return out + "0\r\n\r\n";
}

// SUM and SIZE are not worked out from the file argument: a caller that passes another image must
// pass its digest and length too, or the reply is a damaged one. FILE comes last and has no CR
// behind it, so its end is known by SIZE alone.
string body(const string& type = "FW", const string& desc = "Automat XL",
            const string& ver = "1.2.3", const string& sum = kImageSum,
            const string& size = std::to_string(kImage.size()), const string& file = kImage) {
    return "TYPE:" + type + "\r\nDESC:" + desc + "\r\nVER:" + ver + "\r\nSUM:" + sum +
           "\r\nSIZE:" + size + "\r\nFILE:" + file;
}

string reply(const string& b) { return kHeader + chunked(b); }

// Stale values: what an earlier attempt left in the buffers.
const string kStaleSum = "0123456789abcdef0123456789abcdef";
// Its 55 characters are the number that the replies without FILE give as SIZE, so a decoder that
// trusted SIZE would find just this text in the buffer.
const string kStaleImage = "STALE-IMAGE-TEXT-FROM-AN-EARLIER-REPLY-0102030405060708";
const string kStaleType = "OLDTYPE";
const string kStaleVersion = "0.9";
const string kStaleDesc = "old description";

// Lays raw bytes in the shared store, decodes them into guarded buffers and compares all that came
// out. The buffers start with stale values, so a test can tell a field that was written from one
// that was left alone.
class Query : public ::testing::Test {
protected:
    // The buffers have the sizes the decoder is built for, with guards around them, so a single
    // byte too many is seen. The zero byte counts: a TYPE of 19 characters fits and one of 20 is
    // refused.
    Guarded sum{kSumBytes}, image{kImageTextBytes}, type{kTypeBytes}, version{kVersionBytes},
        desc{kDescBytes};
    // Starts as success, so a failing case passes its check only if takeReply really wrote the
    // reason. SetUp does not reset this or the size below.
    ReplyResult result = kReplyOk;
    // Neither a failed attempt (0) nor a good one returns -1, so a size that was not set shows.
    int size = -1;

    // Tests that loop over cases call this again before each one. Otherwise the values decoded by
    // one case could pass for those of the next.
    void SetUp() override {
        sum.set(kStaleSum);
        image.set(kStaleImage);
        type.set(kStaleType);
        version.set(kStaleVersion);
        desc.set(kStaleDesc);
    }

    // As http leaves a reply: its bytes, then zeros (HTTP_QUERY_MD5 clears the
    // store before each exchange).
    static void store(const string& raw) {
        // Clears to the end of the store and not just behind the new reply, so that nothing of a
        // longer reply from another test is left.
        std::memset(replies().http_stream, 0, kReplyStoreBytes);
        // Copies at most one byte less than the store holds, which keeps a zero at its end. An
        // oversized reply is therefore cut here without notice, and the decoder has to find that
        // out from the framing.
        std::memcpy(replies().http_stream, raw.data(),
                    std::min<size_t>(raw.size(), kReplyStoreBytes - 1));
    }

    void take(const string& raw) {
        store(raw);
        takeStored();
    }
    // Kept apart from take() for the test that writes the store by hand: going through take()
    // would clear the very bytes it wants to leave behind the reply.
    void takeStored() {
        size = takeReply(replies(), sum.chars(), image.data(), type.chars(), version.chars(),
                         desc.chars(), &result);
    }

    // Covers the five output buffers; the reply store itself has no guards here.
    bool guardsIntact() {
        return sum.guardsIntact() && image.guardsIntact() && type.guardsIntact() &&
               version.guardsIntact() && desc.guardsIntact();
    }

    // What the download stage checks: the digest of the image text against SUM.
    bool digestMatches() { return md5(image.str()) == sum.str(); }

    // A failed attempt: SUM emptied, nothing else touched, size 0.
    void expectFailedAttempt(const string& why) {
        // Names the case in each failure message, since the checks below are shared by many rows.
        SCOPED_TRACE(why);
        EXPECT_NE(kReplyOk, result) << to_string(result);
        // The emptied SUM is what makes the attempt fail for the caller: a digest of 32 digits
        // cannot equal an empty text, whatever the image buffer still holds.
        EXPECT_EQ("", sum.str());
        EXPECT_FALSE(digestMatches());
        // The old image staying in place is the rule, not an oversight: a failed attempt may not
        // write half an image over it, and the empty SUM keeps it from being accepted.
        EXPECT_EQ(kStaleImage, image.str());
        EXPECT_EQ(kStaleType, type.str());
        EXPECT_EQ(kStaleVersion, version.str());
        EXPECT_EQ(kStaleDesc, desc.str());
        EXPECT_EQ(0, size);
        EXPECT_TRUE(guardsIntact());
    }
};

TEST_F(Query, WellFormedReplyFillsEveryBuffer) {
    take(reply(body()));
    EXPECT_EQ(kReplyOk, result) << to_string(result);
    EXPECT_EQ("FW", type.str());
    EXPECT_EQ("Automat XL", desc.str());
    EXPECT_EQ("1.2.3", version.str());
    EXPECT_EQ(kImageSum, sum.str());
    EXPECT_EQ(kImage, image.str());
    // SIZE is returned in characters of hex text, 24 here, so it can be compared with the length
    // of the buffer's text directly.
    EXPECT_EQ(static_cast<int>(kImage.size()), size);
    EXPECT_TRUE(digestMatches());
    EXPECT_TRUE(guardsIntact());
}

// The decoded text: header lines without CR, the last header line running
// straight into the body, the chunks' data joined.
// The FOR: line from raw bytes: what it says, and what is no sound line.
// Every other key decodes as from the same reply without it.
TEST_F(Query, ForLineSaysWhatTheReplyIsMeantFor) {
    const string id = string(118, '0');
    const struct {
        string line;  // behind SIZE:, before FILE:
        ReplyScope scope;
        const char* prefix;
    } cases[] = {
        {"", kScopeUnstated, ""},
        {"FOR:05A1\r\n", kScopeEntry, "05A1"},
        {"FOR:*\r\n", kScopeEntry, ""},
        {"FOR:05A1 candidate\r\n", kScopeCandidate, "05A1"},
        {"FOR:* candidate\r\n", kScopeCandidate, ""},
        {"FOR:" + string(118, 'F') + "\r\n", kScopeEntry, nullptr},
        {"FOR:" + string(119, 'F') + "\r\n", kScopeMalformed, ""},
        {"FOR:\r\n", kScopeMalformed, ""},
        {"FOR:05a1\r\n", kScopeMalformed, ""},
        {"FOR:05A1 rollout\r\n", kScopeMalformed, ""},
        {"FOR:05A1candidate\r\n", kScopeMalformed, ""},
        {"FOR: candidate\r\n", kScopeMalformed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The FOR: line must stand before FILE:, because FILE takes SIZE characters from where it
        // starts and the rest of the body follows from that.
        const string text = "TYPE:FW\r\nDESC:Automat XL\r\nVER:1.2.3\r\nSUM:" + kImageSum +
                            "\r\nSIZE:" + std::to_string(kImage.size()) + "\r\n" + c.line +
                            "FILE:" + kImage;
        take(reply(text));
        EXPECT_EQ(kReplyOk, result) << to_string(result);
        EXPECT_EQ("FW", type.str());
        EXPECT_EQ("1.2.3", version.str());
        EXPECT_EQ(kImage, image.str());
        EXPECT_TRUE(digestMatches());
        char prefix[kPrefixBytes];
        // Reads the scope from the store that take() has just filled, so it must come after it. A
        // malformed FOR: line changes the scope but does not fail the reply: the result above is
        // still kReplyOk.
        EXPECT_EQ(replyMeantFor(replies(), prefix), c.scope);
        // A null prefix in the table stands for 118 letters F, the longest prefix accepted; 119
        // are malformed. The field is a plain pointer, and a string built in the row would be gone
        // by the time it is read.
        EXPECT_EQ(string(prefix), c.prefix ? c.prefix : string(118, 'F'));
    }
    // A key without its CR says nothing sound.
    take(kHeader + chunked("TYPE:FW\r\nFOR:05A1"));
    char prefix[kPrefixBytes];
    // The body ends right behind "05A1" with no CR, so the value may have been cut off, and a
    // shortened prefix would match more devices than the server meant.
    EXPECT_EQ(replyMeantFor(replies(), prefix), kScopeMalformed);
}

TEST(Unchunk, HeaderWithoutCrThenChunksJoined) {
    // The first chunk holds "TYPE:" and the second "FW" with its CR. The CR of a body value must
    // survive the decoding, because it marks the value's end.
    const string raw =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nTYPE:\r\n3\r\nFW\r\r\n0\r\n\r\n";
    // Filled with a byte other than zero, so that the check of the closing zero byte proves it was
    // written.
    std::vector<unsigned char> out(64, 0xEE);
    unsigned long length = 0;
    ASSERT_EQ(kReplyOk, unchunk(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                out.data(), out.size(), &length));
    // The header gives 16 + 26 characters and the body 8, so the length is 50 and the zero byte
    // lands at index 50 of 64.
    const string expected = "HTTP/1.1 200 OK\nTransfer-Encoding: chunkedTYPE:FW\r";
    EXPECT_EQ(expected, string(reinterpret_cast<char*>(out.data()), length));
    EXPECT_EQ(0, out[length]);
}

TEST(Unchunk, NeverWritesPastItsStore) {
    // One reply is chunked and the other has no framing field, so that both ways of copying a body
    // are held to the bound.
    for (const string& raw :
         {reply(string(100, 'x')), "HTTP/1.1 200 OK\r\n\r\n" + kHeader + string(100, 'x')})
        for (unsigned long cap : {1ul, 10ul, 60ul, 170ul}) {
            // The chunked reply decodes to 217 bytes, 117 of header and 100 of body. Capacities 1,
            // 10 and 60 thus run out inside the header and 170 inside the body.
            Guarded out(cap);
            unsigned long length = 0;
            EXPECT_EQ(kReplyTooLong, unchunk(reinterpret_cast<const unsigned char*>(raw.data()),
                                             raw.size(), out.data(), cap, &length))
                << cap;
            // The length stays below the capacity so that the zero byte has a place, even at
            // capacity 1, where the length must be 0.
            EXPECT_LT(length, cap);
            EXPECT_TRUE(out.guardsIntact()) << "capacity " << cap;
        }
}

// Replies that say the same thing in different framings decode alike.
TEST_F(Query, FramingsOfTheSameBodyDecodeAlike) {
    const string b = body();
    // Two bytes past this point cut the key into "SI" and "ZE:", and six bytes past it cut the
    // value into "2" and "4". Both decode only if the chunks are joined before any key is looked
    // for.
    const size_t sizeAt = b.find("SIZE:");
    // The body has 113 bytes, hexadecimal 71, so the size line of 7 characters reads "0000071";
    // one more zero is refused among the broken replies. The size 26 is written "1A", so that the
    // capital letter case has a letter in it.
    const struct {
        const char* name;
        string raw;
    } cases[] = {
        {"one chunk", kHeader + chunked(b)},
        {"SIZE: key split between chunks", kHeader + chunked(b, {sizeAt + 2, 1000})},
        {"SIZE value split between chunks", kHeader + chunked(b, {sizeAt + 6, 1000})},
        {"chunks of one byte", kHeader + chunked(b, {1})},
        {"chunks of 7 bytes", kHeader + chunked(b, {7})},
        {"capital hex chunk sizes", kHeader + chunked(b, {26}, true)},
        {"chunk-size line of 7 characters", kHeader + string(7 - hex(b.size()).size(), '0') +
                                                hex(b.size()) + "\r\n" + b + "\r\n0\r\n\r\n"},
        {"chunk extension", kHeader + hex(b.size()) + ";x=1\r\n" + b + "\r\n0\r\n\r\n"},
        {"bytes after the last chunk ignored",
         kHeader + chunked(b) + "TYPE:EVIL\r\n1\r\n\x01\r\n" + string("\xff\xfe", 2)},
        {"last chunk without the closing CR LF",
         kHeader + chunked(b).substr(0, chunked(b).size() - 2)},
        {"no fields in the header", "HTTP/1.1 200 OK\r\n\r\n" + chunked(b)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        take(c.raw);
        EXPECT_EQ(kReplyOk, result) << to_string(result);
        EXPECT_EQ("FW", type.str());
        EXPECT_EQ("Automat XL", desc.str());
        EXPECT_EQ("1.2.3", version.str());
        EXPECT_EQ(kImageSum, sum.str());
        EXPECT_EQ(kImage, image.str());
        EXPECT_EQ(static_cast<int>(kImage.size()), size);
        EXPECT_TRUE(guardsIntact());
    }
}

TEST_F(Query, ValuesAsTheServerWritesThem) {
    // Each row carries a SUM that fits its own image, since the loop checks the digest too. An
    // overlong DESC is cut to 199 characters and the reply stands, while an overlong TYPE or VER
    // fails the attempt. The letters d and e in one row show that it is the end that goes.
    const struct {
        const char* name;
        string body;
        string type, desc, version;
        int size;
        string image;
    } cases[] = {
        {"VER with a space after the colon", body("FW", "d", " 2.0"), "FW", "d", " 2.0", 24,
         kImage},
        {"LF inside a value is kept; only CR ends it", body("FW", "a\nb"), "FW", "a\nb", "1.2.3",
         24, kImage},
        {"SIZE with blanks and a sign, as atoi reads it", body("FW", "d", "1", kImageSum, " +24"),
         "FW", "d", "1", 24, kImage},
        {"SIZE with characters after the number", body("FW", "d", "1", kImageSum, "24 chars"), "FW",
         "d", "1", 24, kImage},
        {"FILE is exactly SIZE bytes, whatever follows",
         body("FW", "d", "1", md5(kImage.substr(0, 10)), "10", kImage + "\r\nMORE"), "FW", "d", "1",
         10, kImage.substr(0, 10)},
        {"SIZE 0 gives an empty image", body("FW", "d", "1", md5(""), "0"), "FW", "d", "1", 0, ""},
        {"keys in another order",
         "SIZE:24\r\nFILE:" + kImage + "\r\nSUM:" + kImageSum +
             "\r\nVER:3\r\nDESC:x\r\nTYPE:XFW2\r\n",
         "XFW2", "x", "3", 24, kImage},
        {"TYPE of 19 characters fits its buffer", body(string(19, 'T')), string(19, 'T'),
         "Automat XL", "1.2.3", 24, kImage},
        {"VER of 31 and DESC of 199 characters fit", body("FW", string(199, 'd'), string(31, 'v')),
         "FW", string(199, 'd'), string(31, 'v'), 24, kImage},
        {"DESC of 200 characters is cut to its buffer",
         body("FW", string(150, 'd') + string(50, 'e')), "FW", string(150, 'd') + string(49, 'e'),
         "1.2.3", 24, kImage},
        {"DESC far longer than its buffer is cut", body("FW", string(5000, 'q')), "FW",
         string(199, 'q'), "1.2.3", 24, kImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        take(reply(c.body));
        EXPECT_EQ(kReplyOk, result) << to_string(result);
        EXPECT_EQ(c.type, type.str());
        EXPECT_EQ(c.desc, desc.str());
        EXPECT_EQ(c.version, version.str());
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.image, image.str());
        EXPECT_TRUE(digestMatches());
        EXPECT_TRUE(guardsIntact());
    }
}

// The image text is followed by its zero byte: no tail of a longer, earlier
// image is digested with it.
TEST_F(Query, ShorterImageEndsWithAZeroByte) {
    // Longer than the 24 characters to come. Without a zero byte behind the new image, 976 letters
    // E would be digested with it and a good reply would be turned down.
    image.set(string(1000, 'E'));
    take(reply(body()));
    ASSERT_EQ(kReplyOk, result);
    EXPECT_EQ(0, image.data()[kImage.size()]);
    EXPECT_EQ(kImage, image.str());
}

TEST_F(Query, AbsentKeysLeaveTheirBuffers) {
    // FILE is put last, so SUM is added in front of it and not behind.
    const string noKeys = "SIZE:24\r\nFILE:" + kImage;
    take(reply("SUM:" + kImageSum + "\r\n" + noKeys));
    EXPECT_EQ(kReplyOk, result) << to_string(result);
    // An absent TYPE, VER or DESC is no error: the reply is good and the buffers keep the earlier
    // reply's values. A caller has to reckon with that.
    EXPECT_EQ(kStaleType, type.str());
    EXPECT_EQ(kStaleVersion, version.str());
    EXPECT_EQ(kStaleDesc, desc.str());
    EXPECT_EQ(kImage, image.str());
    EXPECT_TRUE(digestMatches());
}

TEST_F(Query, ContentTypeHeaderIsNotAType) {
    take(reply("DESC:d\r\nSUM:" + kImageSum + "\r\nSIZE:24\r\nFILE:" + kImage));
    // Guards the test's own premise. The header is part of the text in which keys are sought, and
    // "Type: " differs from the key only in its letter case; without that field the test would
    // prove nothing.
    ASSERT_NE(string::npos, kHeader.find("Content-Type: "));
    EXPECT_EQ(kReplyOk, result);
    EXPECT_EQ(kStaleType, type.str());
}

// The decoded text starts with the status line; a key found only at its very
// start counts as absent.
TEST_F(Query, KeyAtPositionZeroCountsAsAbsent) {
    // The key takes the place of the status line. This header has no Transfer-Encoding, but the
    // chunk lines around the keys cannot upset the values in any case: SUM and SIZE end at their
    // CR, and FILE takes 24 characters.
    take("TYPE:NOTFW\r\nServer: x\r\n\r\n" +
         chunked("SUM:" + kImageSum + "\r\nSIZE:24\r\nFILE:" + kImage));
    EXPECT_EQ(kReplyOk, result);
    EXPECT_EQ(kStaleType, type.str());
    EXPECT_EQ(kImage, image.str());
}

TEST(ZnajdzWyraz, FirstOccurrenceAndEdges) {
    // A result of 0 means three things: not found, found at the very start, or an empty word. In
    // "aaab" the match begun at 0 breaks off at the third letter, and the search must go on from
    // 1, not from behind the letters already compared, to find "aab".
    const struct {
        const char* text;
        const char* word;
        int at;
    } cases[] = {
        {"xxSUM:1SUM:2", "SUM:", 2}, {"SUM:1", "SUM:", 0},   {"aSUM", "SUM:", 0},
        {"a sum:", "SUM:", 0},       {"", "SUM:", 0},        {"abc", "", 0},
        {"aaab", "aab", 1},          {"xTYPE:", "TYPE:", 1}, {"SU", "SUM:", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.at, znajdzWyraz(reinterpret_cast<const unsigned char*>(c.text),
                                    reinterpret_cast<const unsigned char*>(c.word)))
            << '"' << c.text << "\" / \"" << c.word << '"';
}

// A reply that decodes but brings no image brings an empty image text: the
// image buffer and the SUM are emptied together, then the reply's own values
// copied. Its SUM is checked against the empty text, never the earlier image.
TEST_F(Query, ReplyWithoutImageBringsAnEmptyImageText) {
    // The digest of the image still in the buffer is the worst SUM such a reply can bring: had the
    // buffer been left as it was, the old image would pass as this reply's.
    const string stale = "\r\nSUM:" + md5(kStaleImage) + "\r\n";
    const string empty = "\r\nSUM:" + md5("") + "\r\n";
    // The last row matches on purpose: with SUM the digest of the empty text, the reply agrees
    // with its own empty image. The row without SUM ends with an empty buffer, not the stale sum.
    const struct {
        const char* name;
        string body;
        string sum;  // what the SUM buffer holds afterwards
        bool matches;
    } cases[] = {
        {"no SIZE", "TYPE:FW" + stale + "FILE:" + kStaleImage, md5(kStaleImage), false},
        {"no FILE", "TYPE:FW" + stale + "SIZE:55\r\n", md5(kStaleImage), false},
        {"no SIZE and no FILE", "TYPE:FW" + stale, md5(kStaleImage), false},
        {"no FILE and no SUM", "TYPE:FW\r\nSIZE:55\r\n", "", false},
        {"no FILE, the SUM of the empty text", "TYPE:FW" + empty, md5(""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        take(reply(c.body));
        EXPECT_EQ(kReplyNoImage, result) << to_string(result);
        // Here the image is emptied, unlike after a failed attempt, where it is left alone.
        // kReplyNoImage means that the reply was whole and its values count.
        EXPECT_EQ("", image.str());
        EXPECT_EQ(c.sum, sum.str());
        EXPECT_EQ(c.matches, digestMatches());
        EXPECT_EQ("FW", type.str());
        EXPECT_EQ(kStaleVersion, version.str());  // absent: as it was
        EXPECT_EQ(0, size);
        EXPECT_TRUE(guardsIntact());
    }
}

// A reply that is not firmware and brings no image, as a server may answer a
// device it has nothing for: it decodes whole, so the caller can end the run.
TEST_F(Query, NotFirmwareWithoutImageDecodesWhole) {
    take(reply("TYPE:INFO\r\nDESC:brak aktualizacji\r\nSUM:" + md5("") + "\r\n"));
    EXPECT_EQ(kReplyNoImage, result);
    EXPECT_EQ("INFO", type.str());
    EXPECT_EQ("brak aktualizacji", desc.str());
    // SUM is the digest of the empty text and the image buffer was emptied, so the two agree and
    // the caller can go on to look at TYPE.
    EXPECT_TRUE(digestMatches());
    EXPECT_TRUE(guardsIntact());
}

// The same body sent plain, with Content-Length or ended by the close, decodes
// as the chunked one does; so does a chunked one with the field in any case.
TEST_F(Query, PlainRepliesDecodeLikeChunkedOnes) {
    const string b = body();
    const string length = std::to_string(b.size());
    // In the last row a length of 3 would make the reply a broken one if it were applied, as the
    // chunked body is far longer; it decodes because Transfer-Encoding takes precedence.
    const struct {
        const char* name;
        string raw;
    } cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + b},
        {"Content-Length in small letters, blanks around the value",
         "HTTP/1.1 200 OK\r\nServer: x\r\ncontent-length:  " + length + " \r\n\r\n" + b},
        {"two Content-Lengths that agree", "HTTP/1.1 200 OK\r\nContent-Length: " + length +
                                               "\r\nContent-Length: " + length + "\r\n\r\n" + b},
        {"ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b},
        {"HTTP/1.0, ended by the close", "HTTP/1.0 200 OK\r\n\r\n" + b},
        {"chunked in other letters",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n" + chunked(b, {9})},
        {"chunked wins over Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(b, {9})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        take(c.raw);
        EXPECT_EQ(kReplyOk, result) << to_string(result);
        EXPECT_EQ("FW", type.str());
        EXPECT_EQ("Automat XL", desc.str());
        EXPECT_EQ("1.2.3", version.str());
        EXPECT_EQ(kImageSum, sum.str());
        EXPECT_EQ(kImage, image.str());
        EXPECT_EQ(static_cast<int>(kImage.size()), size);
        EXPECT_TRUE(guardsIntact());
    }
}

TEST(Unchunk, PlainBodyFollowsTheHeaderWithoutCr) {
    // The length 9 counts "TYPE:FW" with its CR LF, and both stay in the decoded text. Only header
    // lines lose their CR, and the header's last line loses its LF as well.
    const string raw = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nTYPE:FW\r\n";
    std::vector<unsigned char> out(64, 0xEE);
    unsigned long length = 0;
    ASSERT_EQ(kReplyOk, unchunk(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                out.data(), out.size(), &length));
    EXPECT_EQ("HTTP/1.1 200 OK\nContent-Length: 9TYPE:FW\r\n",
              string(reinterpret_cast<char*>(out.data()), length));
    EXPECT_EQ(0, out[length]);
}

// The status line and the body's first line, as the download stage shows
// them when the server answers something other than 200.
TEST_F(Query, ReplyStatusGivesTheCodeAndTheBodysFirstLine) {
    // A code of 0 means that no sound status line was found. Unprintable bytes become one question
    // mark each, so a letter of two bytes gives two, and a tab gives one. The Content-Length row
    // trims its body to the 12 bytes it announces.
    const struct {
        const char* name;
        string raw;
        int code;
        string text;
    } cases[] = {
        {"chunked 404",
         "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked("no firmware for this device\r\nsecond line\r\n", {5}),
         404, "no firmware for this device"},
        {"Content-Length 500",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 12\r\n\r\n" +
             string("catalogue\r\n\r\n").substr(0, 12),
         500, "catalogue"},
        {"blank lines first", "HTTP/1.1 503 Busy\r\n\r\n\r\n  \r\n  try later  \r\n", 503,
         "try later"},
        {"no body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
        {"bytes outside printable ASCII",
         "HTTP/1.1 404 X\r\n\r\nurz\xc4\x85"
         "dzenie\x01\x7f"
         "a\tb\r\n",
         404, "urz??dzenie??a?b"},
        {"a long line is cut", "HTTP/1.1 404 X\r\n\r\n" + string(300, 'L') + "\r\n", 404,
         string(39, 'L')},
        {"status line without a reason", "HTTP/1.1 204\r\n\r\n", 204, ""},
        {"200", "HTTP/1.1 200 OK\r\n\r\n" + body(), 200, "TYPE:FW"},
        {"nothing stored", "", 0, ""},
        {"no status line", "HELLO 404\r\n\r\nbody\r\n", 0, ""},
        {"code of two digits", "HTTP/1.1 40 X\r\n\r\nbody\r\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoding result is not checked, because most of these replies are no firmware; the
        // call serves to lay the reply in the store. The buffers are not looked at either, so
        // SetUp is not repeated.
        take(c.raw);
        char text[40];
        // With no zero byte in the buffer beforehand, a text left without its end gives a strnlen
        // of 40 and fails the last check. The line of 300 letters must come out as 39 and a zero.
        std::memset(text, 'Z', sizeof text);
        EXPECT_EQ(c.code, replyStatus(replies(), text, sizeof text));
        EXPECT_EQ(c.text, string(text, strnlen(text, sizeof text)));
        EXPECT_LT(strnlen(text, sizeof text), sizeof text);
    }
}

// Every reply that breaks the format ends as a failed attempt that writes
// nothing but the emptied SUM.
TEST_F(Query, BrokenRepliesFailTheAttemptAndTouchNothing) {
    // Ends in seven framing characters: the data's CR LF, then "0", CR LF, CR LF. Cutting 7, 5 or
    // 4 thus stops behind the data, before the last chunk, or just behind its "0"; cutting 20 also
    // loses 13 characters of the image.
    const string good = reply(body());
    const string b = body();
    // The digits that came do reach the announced SIZE, but SUM belongs to another image, so this
    // is damage and not firmware that is too large.
    const string at400001 = body("FW", "d", "1", kImageSum, "400001", string(400001, 'A'));
    // The reason is checked as well as the failure, so a row that breaks for another cause than
    // its name says is noticed. Zero bytes inside a body count as cut short because the stored
    // reply is taken to end at its first zero byte.
    const struct {
        const char* name;
        string raw;
        ReplyResult why;
    } cases[] = {
        {"nothing stored (transport failed)", "", kReplyNoBody},
        {"header never ends", "HTTP/1.1 200 OK\r\nServer: nginx\r\n", kReplyNoBody},
        {"header cut after CR LF CR", "HTTP/1.1 200 OK\r\n\r", kReplyCutShort},
        {"Content-Length above the body that came",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size() + 1) + "\r\n\r\n" + b,
         kReplyCutShort},
        {"Content-Length below the body that came",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size() - 1) + "\r\n\r\n" + b,
         kReplyBadLength},
        {"Content-Length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n" + b,
         kReplyBadLength},
        {"two Content-Lengths that differ",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
             "\r\nContent-Length: 5\r\n\r\n" + b,
         kReplyBadLength},
        {"plain body with a zero byte inside",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" +
             b.substr(0, 30) + string(1, '\0') + b.substr(31),
         kReplyCutShort},
        {"plain header ended by LF LF only", "HTTP/1.1 200 OK\r\nX: y\r\n\rZ\r" + b, kReplyNoBody},
        {"cut inside the chunk data", good.substr(0, good.size() - 20), kReplyCutShort},
        {"cut after the data, before its CR LF", good.substr(0, good.size() - 7), kReplyCutShort},
        {"cut before the last chunk", good.substr(0, good.size() - 5), kReplyCutShort},
        {"cut inside the last chunk's line", good.substr(0, good.size() - 4), kReplyCutShort},
        {"cut inside a chunk-size line", kHeader + "1", kReplyCutShort},
        {"chunk larger than the rest of the reply", kHeader + "fffffff\r\n" + b + "\r\n0\r\n\r\n",
         kReplyCutShort},
        {"chunk-size line of 8 characters",
         kHeader + string(8 - hex(b.size()).size(), '0') + hex(b.size()) + "\r\n" + b +
             "\r\n0\r\n\r\n",
         kReplyBadChunkSize},
        {"chunk-size line far too long", kHeader + string(5000, '1') + "\r\n", kReplyBadChunkSize},
        {"chunk-size line not hexadecimal", kHeader + "zz\r\n" + b + "\r\n0\r\n\r\n",
         kReplyBadChunkSize},
        {"chunk-size line with 0x", kHeader + "0x10\r\n" + b + "\r\n0\r\n\r\n", kReplyBadChunkSize},
        {"empty chunk-size line", kHeader + "\r\n" + b + "\r\n0\r\n\r\n", kReplyBadChunkSize},
        {"chunk-size line ended by LF only", kHeader + hex(b.size()) + "\n" + b + "\r\n0\r\n\r\n",
         kReplyBadChunkSize},
        {"chunk data longer than its size",
         kHeader + hex(b.size() - 3) + "\r\n" + b + "\r\n0\r\n\r\n", kReplyBadFraming},
        {"CR without LF after the size", kHeader + hex(b.size()) + "\rX" + b + "\r\n0\r\n\r\n",
         kReplyBadFraming},
        {"zero byte inside the chunk data",
         kHeader + chunked("TYPE:FW\r\nDESC:a" + string(1, '\0') + "b\r\n" + b), kReplyCutShort},
        {"TYPE of 20 characters", reply(body(string(20, 'T'))), kReplyBadValue},
        {"VER of 32 characters", reply(body("FW", "d", string(32, 'v'))), kReplyBadValue},
        {"SUM of 40 characters", reply(body("FW", "d", "1", kImageSum + "00000000")),
         kReplyBadValue},
        {"SIZE text of 100 characters",
         reply(body("FW", "d", "1", kImageSum, "24" + string(98, ' '))), kReplyBadValue},
        {"value without its CR",
         reply("SIZE:24\r\nFILE:" + kImage + "SUM:" + kImageSum + "\r\nDESC:no end"),
         kReplyBadValue},
        {"negative SIZE", reply(body("FW", "d", "1", kImageSum, "-24")), kReplyBadSize},
        {"SIZE above the image buffer, its text not matching SUM", reply(at400001), kReplyBadSize},
        {"SIZE that overflows", reply(body("FW", "d", "1", kImageSum, "99999999999999999999999")),
         kReplyBadSize},
        {"SIZE beyond the decoded text", reply(body("FW", "d", "1", kImageSum, "25")),
         kReplyBadSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        take(c.raw);
        EXPECT_EQ(c.why, result) << to_string(result);
        // Checked for every row: no buffer may have been written before the fault was found, even
        // when the fault sits behind values that are sound in themselves.
        expectFailedAttempt(c.name);
    }
}

// Firmware larger than the image buffer, in a reply that is whole and whose
// text matches its SUM, is told apart from a damaged reply: it brings its
// values, an empty image text and its SIZE, so that it is refused once. Any
// sign of damage makes it a failed attempt, asked for again.
TEST_F(Query, ImageLargerThanTheBufferIsToldFromADamagedOne) {
    // Two hex digits make one image byte, so this is one byte more than the buffer takes.
    const string big(kImageTextBytes + 2, 'A');  // 200001 bytes
    const string bigSum = md5(big);
    const string bigSize = std::to_string(big.size());
    // Same length and still all hex digits, so nothing but the digest can tell this text from the
    // whole one.
    string flipped = big;
    flipped[kImageTextBytes / 2] = 'B';
    const string whole = reply(body("FW", "d", "9.1", bigSum, bigSize, big));
    take(whole);
    EXPECT_EQ(kReplyImageTooLarge, result) << to_string(result);
    // The SIZE is reported although no image text is copied, so the caller can say how large the
    // refused firmware is.
    EXPECT_EQ(static_cast<int>(big.size()), size);
    EXPECT_EQ("FW", type.str());
    EXPECT_EQ("9.1", version.str());
    EXPECT_EQ(bigSum, sum.str());
    EXPECT_EQ("", image.str());
    // The SUM is right for the full text, but the image buffer was emptied, so the comparison
    // fails and the firmware cannot be taken for usable.
    EXPECT_FALSE(digestMatches());
    EXPECT_TRUE(guardsIntact());

    // The digest must cover the whole text in the reply, not the part that would fit: the row with
    // the SUM of that part would otherwise pass. With no SUM there is no proof that the reply is
    // undamaged, so it counts as damaged.
    const struct {
        const char* name;
        string raw;
        ReplyResult why;
    } damaged[] = {
        {"cut inside FILE", whole.substr(0, whole.size() - 1000), kReplyCutShort},
        {"one digit of the text changed", reply(body("FW", "d", "9.1", bigSum, bigSize, flipped)),
         kReplyBadSize},
        {"SUM of the text that fits the buffer",
         reply(body("FW", "d", "9.1", md5(big.substr(0, kImageTextBytes)), bigSize, big)),
         kReplyBadSize},
        {"SIZE beyond the text that came",
         reply(body("FW", "d", "9.1", bigSum, std::to_string(big.size() + 1), big)), kReplyBadSize},
        {"a small image's SIZE damaged upward",
         reply(body("FW", "d", "1", kImageSum, bigSize, kImage)), kReplyBadSize},
        {"no SUM", reply("TYPE:FW\r\nVER:1\r\nSIZE:" + bigSize + "\r\nFILE:" + big), kReplyBadSize},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        SetUp();
        take(c.raw);
        EXPECT_EQ(c.why, result) << to_string(result);
        expectFailedAttempt(c.name);
    }
}

TEST_F(Query, ReplyLongerThanTheStoreIsCutShort) {
    // SIZE is still 24 and the image stands in front of the padding, so the values alone would
    // decode. What fails the reply is its one chunk, which announces more bytes than the store
    // kept.
    const string big =
        reply(body("FW", "d", "1", kImageSum, "24", kImage + string(kReplyStoreBytes, 'x')));
    take(big);
    EXPECT_EQ(kReplyCutShort, result);
    expectFailedAttempt("reply longer than the store");
}

// The largest image fills its buffer whole; there is no room for a zero byte.
TEST_F(Query, ImageOfExactlyTheBufferSize) {
    const string full(kImageTextBytes, 'A');
    // SIZE equal to the buffer's length is the last one accepted; two characters more give
    // kReplyImageTooLarge in the test above.
    take(reply(body("FW", "d", "1", md5(full), std::to_string(kImageTextBytes), full)));
    EXPECT_EQ(kReplyOk, result) << to_string(result);
    EXPECT_EQ(static_cast<int>(kImageTextBytes), size);
    EXPECT_EQ(full, image.str());
    EXPECT_TRUE(digestMatches());
    EXPECT_TRUE(guardsIntact());
}

// A shorter reply written over a longer one, as http writes it (its bytes and
// one zero byte, no clearing): the earlier reply's tail is never read.
TEST_F(Query, ShorterReplyOverALongerOneIsNotReadWithIt) {
    const string longer = reply(body("FW", string(150, 'd')));
    store(longer);
    const string cut = longer.substr(0, longer.size() - 60);
    // Written past store(), which would clear the tail. Behind the zero byte the last 59 bytes of
    // the same longer reply remain, so a decoder that read on would find nearly all it needs to
    // call the reply whole.
    std::memcpy(replies().http_stream, cut.data(), cut.size());
    replies().http_stream[cut.size()] = 0;
    takeStored();
    EXPECT_EQ(kReplyCutShort, result) << to_string(result);
    expectFailedAttempt("shorter reply over a longer one");
}

// Attempt after attempt, as the download stage runs them: a good reply, then
// broken ones. No broken reply may turn the earlier values into a match with
// different bytes, and a good reply still matches afterwards.
TEST_F(Query, BrokenRepliesAfterAGoodOneNeverMatch) {
    const string other = "0C940C01" + string(40, '7');
    const string goodOther =
        reply(body("FW", "d", "2.0", md5(other), std::to_string(other.size()), other));
    // The first row drops 12 characters, seven of framing and five of the image. It leaves the
    // first image in the buffer, as a failed attempt does, so the emptied SUM alone prevents a
    // match there.
    const std::vector<string> broken = {
        goodOther.substr(0, goodOther.size() - 12),  // cut inside FILE
        reply("SUM:" + md5(other) + "\r\nSIZE:" + std::to_string(other.size()) +
              "\r\n"),                         // no FILE
        reply("SUM:" + md5(kImage) + "\r\n"),  // the first image's sum again, nothing else
        "",                                    // transport failed
    };
    take(reply(body()));
    ASSERT_TRUE(digestMatches());
    // SetUp is left out on purpose: what one attempt leaves in the buffers is what the next one
    // meets, as in a real run.
    for (const auto& raw : broken) {
        take(raw);
        EXPECT_NE(kReplyOk, result);
        EXPECT_FALSE(digestMatches()) << to_string(result);
        EXPECT_TRUE(guardsIntact());
    }
    // The image that follows the broken replies is a different one of 48 characters, so a match
    // here cannot come from bytes left by the first reply.
    take(goodOther);
    EXPECT_EQ(kReplyOk, result);
    EXPECT_TRUE(digestMatches());
    EXPECT_EQ(other, image.str());
    EXPECT_EQ(static_cast<int>(other.size()), size);
}

TEST(Ppar, ValueBoundsAndAbsence) {
    // The value of SUM keeps its leading blank, so it has 4 characters and needs 5 bytes: capacity
    // 4 is refused and 5 is enough. DESC runs into the end of the text without a CR.
    const string text = "HTTP/1.1 200 OK\nxSUM: abc\r\nDESC:tail";
    const auto* t = reinterpret_cast<const unsigned char*>(text.c_str());
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(kValueAbsent,
              ppar(t, text.size(), reinterpret_cast<const unsigned char*>("VER:"), out, 8));
    // A refused or absent value may not write a single byte, so the fill byte is checked after
    // each of the three calls that give no value.
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(kValueUnended,
              ppar(t, text.size(), reinterpret_cast<const unsigned char*>("DESC:"), out, 8));
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(kValueTooLong,
              ppar(t, text.size(), reinterpret_cast<const unsigned char*>("SUM:"), out, 4));
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(kValueOk,
              ppar(t, text.size(), reinterpret_cast<const unsigned char*>("SUM:"), out, 5));
    EXPECT_STREQ(" abc", reinterpret_cast<char*>(out));
    // The first byte behind the capacity of 5 is untouched, although the array itself has room up
    // to 8.
    EXPECT_EQ(0xEE, out[5]);
}

TEST(Pbin, ZeroByteInsideTheImageIsRefused) {
    // The length 33 is given because a plain literal would end at the zero byte: 16 for the status
    // line, 8 for SIZE, 5 for the key and 4 for the image. Through takeReply a zero byte ends the
    // reply earlier, as cut short, so pbin is called directly.
    const string text = string("HTTP/1.1 200 OK\nSIZE:4\r\nFILE:AB\0D", 33);
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof out);
    ReplyResult r = kReplyOk;
    // Refusal is -1 and not 0, because 0 is the size of a valid empty image.
    EXPECT_EQ(-1, pbin(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out,
                       sizeof out, &r));
    EXPECT_EQ(kReplyBadImage, r);
    EXPECT_EQ(0xEE, out[0]);
}

// The transport fails before any reply: the store holds nothing, and no
// earlier reply in it is taken apart again.
TEST_F(Query, FailedTransportFailsTheAttempt) {
    // A complete, valid reply lies in the store first. If the failed exchange left it there, it
    // would decode and the attempt would look like a success.
    store(reply(body()));
    const char* host = updateServerHost;
    unsigned short port = updateServerPort;
    updateServerHost = "127.0.0.1";
    updateServerPort = 9;  // discard: nothing listens there on a test machine
    char id[] = "05ABCDEF";
    // This call hands back no result code, so expectFailedAttempt cannot be used and the size and
    // the buffers are checked one by one.
    size = HTTP_QUERY_MD5(replies(), sum.chars(), image.data(), type.chars(), version.chars(),
                          desc.chars(), id);
    // The server settings are global, so they are put back before the checks for the tests that
    // follow.
    updateServerHost = host;
    updateServerPort = port;
    EXPECT_EQ(0, size);
    EXPECT_EQ("", sum.str());
    EXPECT_EQ(kStaleImage, image.str());
    EXPECT_EQ(kStaleType, type.str());
    EXPECT_TRUE(guardsIntact());
}

}  // namespace
