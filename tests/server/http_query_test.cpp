// The whole update query through nginx and PHP-FPM: what HTTP_QUERY_MD5 puts
// into the download stage's buffers is the catalogue's firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "http_test_support.h"
#include "server/http.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "test_update_key.h"
#include "update/signature.h"

namespace {

// The reply store the tests decode into, as a run holds one.
ReplyStore& replies() {
    static ReplyStore* const store = new ReplyStore;
    return *store;
}

class UpdateQueryTest : public ::testing::TestWithParam<unsigned long> {
protected:
    void SetUp() override {
        savedHost = updateServerHost;
        savedPort = updateServerPort;
        updateServerHost = "127.0.0.1";
        updateServerPort = httptest::envPort("VMC_TEST_UPDATE_PORT");
        ASSERT_NE(updateServerPort, 0) << "VMC_TEST_UPDATE_PORT not set";
    }
    void TearDown() override {
        updateServerHost = savedHost;
        updateServerPort = savedPort;
    }
    const char* savedHost = nullptr;
    unsigned short savedPort = 0;
};

TEST_P(UpdateQueryTest, BuffersHoldTheCatalogueFirmware) {
    const unsigned long size = GetParam();
    httptest::Image image;
    ASSERT_TRUE(httptest::loadImage(size, &image));

    // The buffers hold a larger earlier image, as after an earlier attempt.
    char sum[kSumBytes] = {};
    static unsigned char obraz[kImageTextBytes];
    memset(obraz, 'E', sizeof obraz);
    char typ[kTypeBytes] = {};
    char wersja[kVersionBytes] = {};
    char info[kDescBytes] = {};
    std::string id = httptest::identityFor(size);
    std::vector<char> idText(id.begin(), id.end());
    idText.push_back('\0');

    int got = HTTP_QUERY_MD5(replies(), sum, obraz, typ, wersja, info, idText.data());

    EXPECT_EQ(got, static_cast<int>(image.text.size()));
    EXPECT_STREQ(typ, "FW");
    EXPECT_EQ(std::string(wersja), "1." + std::to_string(size));
    EXPECT_EQ(std::string(info), "test image, " + std::to_string(size) + " bytes");
    EXPECT_EQ(std::string(sum), image.sum);
    ASSERT_LE(image.text.size(), sizeof obraz);
    EXPECT_EQ(memcmp(obraz, image.text.data(), image.text.size()), 0);
}

// An empty image file (0 bytes) is refused by the server: see below.
INSTANTIATE_TEST_SUITE_P(Sizes, UpdateQueryTest,
                         ::testing::Values(1ul, 511ul, 512ul, 513ul, 1000ul, 1024ul, 1600ul,
                                           51200ul, 200000ul));

unsigned char faultImage[kImageTextBytes];

// The fault server's replies, stored by http as the query stores them and
// taken apart: the same update reply however its body is framed, and the
// status line of a 404.
class FaultReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedHost = updateServerHost;
        savedPort = updateServerPort;
        updateServerHost = "127.0.0.1";
        updateServerPort = httptest::envPort("VMC_TEST_FAULT_PORT");
        ASSERT_NE(updateServerPort, 0) << "VMC_TEST_FAULT_PORT not set";
    }
    void TearDown() override {
        updateServerHost = savedHost;
        updateServerPort = savedPort;
    }
    // Fetches the reply into replies().http_stream and takes it apart.
    ReplyResult fetch(const std::string& query) {
        std::vector<char> q(query.begin(), query.end());
        q.push_back('\0');
        memset(replies().http_stream, 0, sizeof replies().http_stream);
        ::testing::internal::CaptureStdout();
        http(replies().http_stream, q.data(), kReplyStoreBytes, replies().exchange);
        ::testing::internal::GetCapturedStdout();
        ReplyResult r = kReplyOk;
        size = takeReply(replies(), sum, obraz, typ, wersja, info, &r);
        return r;
    }
    char sum[kSumBytes] = {};
    unsigned char* obraz = faultImage;
    char typ[kTypeBytes] = {};
    char wersja[kVersionBytes] = {};
    char info[kDescBytes] = {};
    int size = -1;
    const char* savedHost = nullptr;
    unsigned short savedPort = 0;
};

TEST_F(FaultReplyTest, EveryFramingOfTheBodyDecodesAlike) {
    for (const char* framing : {"chunked&chunks=7,300", "length", "close"}) {
        SCOPED_TRACE(framing);
        memset(sum, 0, sizeof sum);
        memset(obraz, 0, kImageTextBytes);
        ASSERT_EQ(fetch(std::string("fault?image=600&body=") + framing), kReplyOk);
        EXPECT_EQ(size, 1200);
        EXPECT_STREQ(typ, "FW");
        EXPECT_EQ(std::string(sum), md5(std::string(reinterpret_cast<char*>(obraz), 1200)));
    }
}

TEST_F(FaultReplyTest, StatusOfA404ReplyIsItsCodeAndFirstLine) {
    for (const char* framing : {"chunked", "length", "close"}) {
        SCOPED_TRACE(framing);
        fetch(std::string("fault?status=404&body=") + framing);
        char text[48];
        EXPECT_EQ(replyStatus(replies(), text, sizeof text), 404);
        EXPECT_STREQ(text, "404 Not Found");
    }
}

// The buffers of one download attempt.
struct Attempt {
    char sum[kSumBytes] = {};
    std::vector<unsigned char> obraz = std::vector<unsigned char>(kImageTextBytes, 0);
    char typ[kTypeBytes] = {};
    char wersja[kVersionBytes] = {};
    char info[kDescBytes] = {};
    char signature[kSignatureValueBytes] = {};
    int size = -1;

    explicit Attempt(const std::string& id) {
        std::vector<char> idText(id.begin(), id.end());
        idText.push_back('\0');
        size = HTTP_QUERY_MD5(replies(), sum, obraz.data(), typ, wersja, info, idText.data());
        replySignature(replies(), signature, sizeof signature);
    }
};

using ReferenceServer = UpdateQueryTest;

// A cut upload must not be served as a firmware of SIZE 0 with the digest of
// the empty text: the server answers an error without keys.
TEST_F(ReferenceServer, EmptyImageFileIsAnErrorWithoutKeys) {
    static unsigned char store[kReplyStoreBytes];
    std::string query = "update.php?id=" + httptest::identityFor(0);
    std::vector<char> q(query.begin(), query.end());
    q.push_back('\0');
    ASSERT_EQ(http(store, q.data(), sizeof store, replies().exchange), 0);
    std::string reply(reinterpret_cast<char*>(store));
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
    for (const char* key : {"TYPE:", "SUM:", "SIZE:", "FILE:"})
        EXPECT_EQ(reply.find(key), std::string::npos) << key;

    Attempt a(httptest::identityFor(0));
    EXPECT_STREQ(a.sum, "");  // the download stage asks again
    EXPECT_EQ(a.size, 0);
}

// The same image published signed (prefix 05AB0640) and unsigned (05000640):
// what HTTP_QUERY_MD5 takes is the same, and the signature, read beside it,
// holds for the test key.
TEST_F(ReferenceServer, SignedReplyDecodesAsTheUnsignedOne) {
    httptest::Image image;
    ASSERT_TRUE(httptest::loadImage(1600, &image));
    const std::string signedId = "05AB0640" + std::string(110, '0');
    Attempt plain(httptest::identityFor(1600));
    Attempt withSig(signedId);

    EXPECT_EQ(plain.size, static_cast<int>(image.text.size()));
    EXPECT_STREQ(plain.sum, image.sum.c_str());
    EXPECT_STREQ(withSig.sum, plain.sum);
    EXPECT_STREQ(withSig.typ, plain.typ);
    EXPECT_STREQ(withSig.wersja, plain.wersja);
    EXPECT_STREQ(withSig.info, plain.info);
    EXPECT_EQ(withSig.size, plain.size);
    EXPECT_EQ(withSig.obraz, plain.obraz);

    EXPECT_STREQ(plain.signature, "");
    EXPECT_EQ(std::string(withSig.signature).rfind("05AB0640/", 0), 0u) << withSig.signature;
    EXPECT_EQ(checkFirmwareSignature(kTestUpdateKey, signedId.c_str(), withSig.typ, withSig.wersja,
                                     withSig.obraz.data(), image.text.size(), withSig.signature),
              kSignatureOk);
}

}  // namespace
