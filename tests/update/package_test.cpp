// Firmware from a file: the Intel HEX reader against the cases that publish's
// reader agrees on (tests/fixtures/intel-hex), and a package taken apart by
// the reply's decoder exactly as the same body served by the update server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "intel_hex_cases.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "update/intel_hex.h"
#include "update/package.h"

namespace {

std::vector<unsigned char> fromHex(const char* hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Each fixture: refused at the same line as publish refuses it, or read into
// the image publish reads (its length and MD5).
TEST(IntelHex, ReadsEveryFixtureAsPublishDoes) {
    ASSERT_GE(sizeof kIntelHexCases / sizeof kIntelHexCases[0], 20u);  // the whole table came in
    for (const auto& c : kIntelHexCases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> text = fromHex(c.content);
        std::vector<unsigned char> image;
        unsigned long line = 99;
        const HexResult r = readIntelHex(text.data(), text.size(), image, &line);
        if (c.ok) {
            ASSERT_EQ(r, HexResult::Ok) << to_string(r) << " at line " << line;
            EXPECT_EQ(image.size(), c.bytes);
            EXPECT_EQ(md5(std::string(image.begin(), image.end())), c.md5);
        } else {
            EXPECT_NE(r, HexResult::Ok);
            EXPECT_EQ(line, c.line) << to_string(r);
            EXPECT_TRUE(image.empty());
        }
    }
}

TEST(FirmwareFile, KindByName) {
    const struct {
        const char* path;
        FirmwareFileKind kind;
    } cases[] = {
        {"fw.vmcfw", FirmwareFileKind::Package},   {"C:\\FW\\A.VMCFW", FirmwareFileKind::Package},
        {"board.hex", FirmwareFileKind::IntelHex}, {"board.IHX", FirmwareFileKind::IntelHex},
        {"board.bin", FirmwareFileKind::Binary},   {"vmcfw", FirmwareFileKind::Binary},
        {"hex", FirmwareFileKind::Binary},
    };
    for (const auto& c : cases) EXPECT_EQ(firmwareFileKind(c.path), c.kind) << c.path;
}

const std::string kImage = "0C940C010C940C01FFFFA5A5";

std::string body(const std::string& extra = "") {
    return "TYPE:FW\r\nDESC:offline\r\nVER:3.1\r\nSUM:" + md5(kImage) +
           "\r\nSIZE:" + std::to_string(kImage.size()) + "\r\n" + extra + "FILE:" + kImage;
}

// What a decoding leaves in the caller's buffers and the store.
struct Taken {
    int size;
    ReplyResult result;
    std::string sum, image, type, version, desc, signature;
    bool operator==(const Taken& o) const {
        return size == o.size && result == o.result && sum == o.sum && image == o.image &&
               type == o.type && version == o.version && desc == o.desc && signature == o.signature;
    }
};

Taken takeWith(bool asPackage, const std::string& text) {
    static unsigned char image[kImageTextBytes];
    char sum[kSumBytes] = "stale", type[kTypeBytes] = "stale", version[kVersionBytes] = "stale",
         desc[kDescBytes] = "stale";
    std::strcpy(reinterpret_cast<char*>(image), "stale");
    ReplyResult result = kReplyOk;
    int size;
    if (asPackage) {
        size = takeBody(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum,
                        image, type, version, desc, &result);
    } else {
        char chunkSize[16];
        std::snprintf(chunkSize, sizeof chunkSize, "%zx", text.size());
        const std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(chunkSize) + "\r\n" + text + "\r\n0\r\n\r\n";
        std::memset(http_stream, 0, kReplyStoreBytes);
        std::memcpy(http_stream, raw.data(), raw.size());
        size = takeReply(sum, image, type, version, desc, &result);
    }
    char signature[kSignatureValueBytes];
    replySignature(signature, sizeof signature);
    return {size, result, sum, reinterpret_cast<char*>(image), type, version, desc, signature};
}

TEST(Package, TakenApartAsTheSameBodyServedAsAReply) {
    const std::string sig = "SIG:05A1/" + std::string(128, 'C') + "\r\n";
    const std::string cases[] = {
        body(),
        body(sig),
        body().substr(0, body().size() - 3),              // cut short: SIZE beyond the text
        "TYPE:FW\r\nVER:3.1\r\nSUM:" + md5("") + "\r\n",  // no image
        "TYPE:FW\r\nVER:3.1" + std::string(40, '9') + "\r\n" + body(),  // a value too long
        "TYPE:FW\r\nVER:3.1",                                           // unended
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        const Taken served = takeWith(false, text);
        const Taken package = takeWith(true, text);
        EXPECT_EQ(package, served);
    }
    const Taken good = takeWith(true, body(sig));
    EXPECT_EQ(good.result, kReplyOk);
    EXPECT_EQ(good.image, kImage);
    EXPECT_EQ(good.signature, sig.substr(4, sig.size() - 6));
}

TEST(Package, ZeroByteOrTooLongIsRefusedAndLeavesNoImage) {
    std::string withZero = body();
    withZero[12] = 0;
    const Taken zero = takeWith(true, withZero);
    EXPECT_EQ(zero.result, kReplyCutShort);
    EXPECT_EQ(zero.sum, "");
    EXPECT_EQ(zero.type, "stale");

    const std::string huge(kReplyStoreBytes, 'A');
    const Taken tooLong = takeWith(true, huge);
    EXPECT_EQ(tooLong.result, kReplyTooLong);
    EXPECT_EQ(tooLong.sum, "");
    EXPECT_EQ(tooLong.signature, "");
}

}  // namespace
