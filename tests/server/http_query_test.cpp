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

namespace {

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

    int got = HTTP_QUERY_MD5(sum, obraz, typ, wersja, info, idText.data());

    EXPECT_EQ(got, static_cast<int>(image.text.size()));
    EXPECT_STREQ(typ, "FW");
    EXPECT_EQ(std::string(wersja), "1." + std::to_string(size));
    EXPECT_EQ(std::string(info), "test image, " + std::to_string(size) + " bytes");
    EXPECT_EQ(std::string(sum), image.sum);
    ASSERT_LE(image.text.size(), sizeof obraz);
    EXPECT_EQ(memcmp(obraz, image.text.data(), image.text.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UpdateQueryTest,
                         ::testing::Values(0ul, 1ul, 511ul, 512ul, 513ul, 1000ul, 1024ul, 1600ul,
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
    // Fetches the reply into http_stream and takes it apart.
    ReplyResult fetch(const std::string& query) {
        std::vector<char> q(query.begin(), query.end());
        q.push_back('\0');
        memset(http_stream, 0, sizeof http_stream);
        ::testing::internal::CaptureStdout();
        http(http_stream, q.data(), kReplyStoreBytes);
        ::testing::internal::GetCapturedStdout();
        ReplyResult r = kReplyOk;
        size = takeReply(sum, obraz, typ, wersja, info, &r);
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
        EXPECT_EQ(replyStatus(text, sizeof text), 404);
        EXPECT_STREQ(text, "404 Not Found");
    }
}

}  // namespace
