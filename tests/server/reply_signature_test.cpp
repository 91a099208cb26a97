// The SIG: line in the update server's reply, from raw bytes: the values that
// every updater takes from the reply are the same with the line as without,
// and the keyed updater reads the line's value within its buffer.
#include "server/reply_signature.h"
#include "guarded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "server/query.h"

namespace {

// The reply store the tests decode into, as a run holds one.
ReplyStore& replies() {
    static ReplyStore* const store = new ReplyStore;
    return *store;
}

using std::string;

const string kHeader =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";
const string kImage = "0C940C010C940C01FFFFA5A5000102030405";
const string kSig = "05A1B2/" + string(64, 'C') + string(64, '3');

// The body cut into chunks of `size` bytes (all in one when 0), with the last chunk.
string chunked(const string& body, size_t size) {
    string out;
    for (size_t at = 0; at < body.size();) {
        size_t n = size ? std::min(size, body.size() - at) : body.size();
        char line[24];  // 16 hexadecimal digits at most, CR LF and zero
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + body.substr(at, n) + "\r\n";
        at += n;
    }
    return out + "0\r\n\r\n";
}

// The body as the server writes it, the SIG: line (when given) inserted
// before the line that begins with `before`.
string body(const string& sigLine, const string& before = "FILE:") {
    string b = "TYPE:FW\r\nDESC:Automat XL\r\nVER:2.10\r\nSUM:" + md5(kImage) +
               "\r\nSIZE:" + std::to_string(kImage.size()) + "\r\nFILE:" + kImage;
    if (!sigLine.empty()) b.insert(b.find(before), sigLine);
    return b;
}

struct Taken {
    char sum[kSumBytes] = {};
    char type[kTypeBytes] = {};
    char version[kVersionBytes] = {};
    char desc[kDescBytes] = {};
    std::vector<unsigned char> image = std::vector<unsigned char>(kImageTextBytes, 0);
    int size = -1;
    ReplyResult result = kReplyBadQuery;
    char signature[kSignatureValueBytes] = "untouched";

    explicit Taken(const string& raw) {
        std::memset(replies().http_stream, 0, kReplyStoreBytes);
        std::memcpy(replies().http_stream, raw.data(), raw.size());
        size = takeReply(replies(), sum, image.data(), type, version, desc, &result);
        replySignature(replies(), signature, sizeof signature);
    }
    bool sameValues(const Taken& o) const {
        return std::strcmp(sum, o.sum) == 0 && std::strcmp(type, o.type) == 0 &&
               std::strcmp(version, o.version) == 0 && std::strcmp(desc, o.desc) == 0 &&
               image == o.image && size == o.size && result == o.result;
    }
};

TEST(ReplySignature, LineChangesNoValueAnUpdaterTakes) {
    const size_t chunkings[] = {0, 1, 7, 100};
    const char* befores[] = {"FILE:", "TYPE:", "VER:", "SIZE:"};
    for (size_t chunk : chunkings) {
        Taken plain(kHeader + chunked(body(""), chunk));
        ASSERT_EQ(plain.result, kReplyOk);
        ASSERT_EQ(string(reinterpret_cast<const char*>(plain.image.data())), kImage);
        EXPECT_STREQ(plain.signature, "");
        for (const char* before : befores) {
            SCOPED_TRACE(string("chunks of ") + std::to_string(chunk) + ", before " + before);
            Taken signed_(kHeader + chunked(body("SIG:" + kSig + "\r\n", before), chunk));
            EXPECT_TRUE(signed_.sameValues(plain));
            EXPECT_EQ(string(signed_.signature), kSig);
            // The list of keys and the root chain, as keyed updaters of
            // this release read them: the same values to the reader of
            // every updater, which looks for its own keys only.
            const string trust = "ROOT:1/04" + string(128, 'A') + "/" + string(128, 'B') +
                                 "\r\nKEYS:3/2000000000/04" + string(128, 'C') + "," + "04" +
                                 string(128, 'D') + "/" + string(128, 'E') + "\r\n";
            Taken listed(kHeader + chunked(body("SIG:" + kSig + "\r\n" + trust, before), chunk));
            EXPECT_TRUE(listed.sameValues(plain));
            EXPECT_EQ(string(listed.signature), kSig);
        }
    }
}

TEST(ReplySignature, ValueIsCutToItsBuffer) {
    const struct {
        const char* name;
        string text;
        string value;
    } cases[] = {
        {"absent", "\nTYPE:FW\r\n", ""},
        {"empty", "\nSIG:\r\nFILE:", ""},
        {"first occurrence", "\nSIG:AB\r\nSIG:CD\r\n", "AB"},
        {"unended", "\nSIG:0A/12", "0A/12"},
        {"longer than the buffer", "\nSIG:" + string(300, '7') + "\r\n", string(255, '7')},
        {"at position 0 counts as absent", "SIG:AB\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded out(kSignatureValueBytes);
        out.set(string(kSignatureValueBytes - 1, 'x'));
        signatureValue(reinterpret_cast<const unsigned char*>(c.text.c_str()), c.text.size(),
                       out.chars(), kSignatureValueBytes);
        EXPECT_EQ(out.str(), c.value);
        EXPECT_TRUE(out.guardsIntact());
    }
}

TEST(ReplySignature, ReadsOnlyWithinTheTextLength) {
    const string text = "\nSIG:0A/1234\r\n";
    char out[kSignatureValueBytes];
    // The length ends the text in the middle of the value.
    signatureValue(reinterpret_cast<const unsigned char*>(text.c_str()), 9, out, sizeof out);
    EXPECT_STREQ(out, "0A/1");
}

}  // namespace
