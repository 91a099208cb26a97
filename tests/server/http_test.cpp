// The HTTP transport against real peers: the fault server (tools/fault-server)
// and the reference update server (nginx + PHP-FPM, tools/update-server),
// started by http-servers.sh before these tests run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "http_test_support.h"
#include "server/http.h"
#include "server/query.h"
#include "server/retry.h"
#include "sys/wake.h"

namespace {

// The reply store the tests decode into, as a run holds one.
ReplyStore& replies() {
    static ReplyStore* const store = new ReplyStore;
    return *store;
}

using httptest::Store;

// A store of the size the update query uses.
constexpr unsigned long kStoreBytes = 512000;

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedHost = updateServerHost;
        savedPort = updateServerPort;
        savedReceiveTimeout = httpReceiveTimeoutMs;
        savedConnectTimeout = httpConnectTimeoutMs;
        savedReplyTimeout = httpReplyTimeoutMs;
        savedResolvePause = httpResolvePauseMs;
        updateServerHost = "127.0.0.1";
        updateServerPort = httptest::envPort("VMC_TEST_FAULT_PORT");
        ASSERT_NE(updateServerPort, 0) << "VMC_TEST_FAULT_PORT not set";
    }
    void TearDown() override {
        updateServerHost = savedHost;
        updateServerPort = savedPort;
        httpReceiveTimeoutMs = savedReceiveTimeout;
        httpConnectTimeoutMs = savedConnectTimeout;
        httpReplyTimeoutMs = savedReplyTimeout;
        httpResolvePauseMs = savedResolvePause;
        replies().exchange.stop = nullptr;
        httpLookUp = netResolve;
    }

    // Runs http with stdout captured.
    int run(Store& store, const std::string& query) {
        std::vector<char> q(query.begin(), query.end());
        q.push_back('\0');
        ::testing::internal::CaptureStdout();
        int rc = http(store.data(), q.data(), store.size(), replies().exchange);
        output = ::testing::internal::GetCapturedStdout();
        return rc;
    }

    std::string output;
    const char* savedHost = nullptr;
    unsigned short savedPort = 0;
    unsigned long savedReceiveTimeout = 0;
    unsigned long savedConnectTimeout = 0;
    unsigned long savedReplyTimeout = 0;
    unsigned long savedResolvePause = 0;
};

const char* const kIdentity =
    "05A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D"
    "7E8F90A1B2C3D4E5F607182930";

TEST_F(HttpTest, SendsTheRequestByteForByte) {
    // The fault server echoes every request that does not ask for a fault.
    ASSERT_EQ(strlen(kIdentity), 118u);
    std::string query = std::string("update.php?id=") + kIdentity;
    Store store(kStoreBytes);
    ASSERT_EQ(run(store, query), kHttpOk) << output;
    std::string reply = store.str();
    size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    // The fault server's port is not HTTP's 80, so the Host field names it.
    std::string expected = "GET /" + query +
                           " HTTP/1.1\r\n"
                           "Host: 127.0.0.1:" +
                           std::to_string(updateServerPort) +
                           "\r\n"
                           "User-Agent: Tarnwick firmware updater\r\n"
                           "Accept-Encoding: none\r\n"
                           "Connection: close\r\n"
                           "\r\n";
    EXPECT_EQ(reply.substr(body + 4), expected);
    EXPECT_EQ(output, "");
}

TEST_F(HttpTest, HostHeaderCarriesTheHostSetting) {
    updateServerHost = "localhost";
    Store store(kStoreBytes);
    ASSERT_EQ(run(store, "x"), kHttpOk) << output;
    EXPECT_NE(store.str().find("\r\n\r\nGET /x HTTP/1.1\r\nHost: localhost:" +
                               std::to_string(updateServerPort) + "\r\nUser-Agent: "),
              std::string::npos)
        << store.str();
}

// The request for every server: on port 80 the bytes the updater has always
// sent (the Host field is the bare name); on any other port the Host field
// names it, as HTTP asks.
TEST(HttpRequestText, HostFieldNamesThePortUnless80) {
    struct Case {
        const char* host;
        unsigned short port;
        const char* field;
    };
    for (const Case& c :
         {Case{"updates.example.com", 80, "updates.example.com"}, Case{"10.1.2.3", 80, "10.1.2.3"},
          Case{"updates.example.com", 8080, "updates.example.com:8080"},
          Case{"localhost", 18080, "localhost:18080"}, Case{"h", 1, "h:1"},
          Case{"h", 65535, "h:65535"}}) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        char out[2000];
        int n = httpRequestText(out, sizeof out, "/update.php?id=05", c.host, c.port);
        std::string expected = std::string(
                                   "GET /update.php?id=05 HTTP/1.1\r\n"
                                   "Host: ") +
                               c.field +
                               "\r\n"
                               "User-Agent: Tarnwick firmware updater\r\n"
                               "Accept-Encoding: none\r\n"
                               "Connection: close\r\n"
                               "\r\n";
        ASSERT_EQ(n, static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(out), expected);
    }
}

// A host longer than any DNS name is refused before anything is sent.
TEST_F(HttpTest, OverlongHostIsRefusedNotCut) {
    const std::string host(300, 'a');
    updateServerHost = host.c_str();
    Store store(kStoreBytes);
    store.put("stale reply");
    EXPECT_EQ(run(store, "x"), kHttpFailed);
    EXPECT_EQ(store.data()[0], 0);
    EXPECT_EQ(output, "Host name too long: 300 characters.\n");
}

// A server named at run time (--server or the settings file) is the one the
// request goes to and the one its Host field names.
TEST_F(HttpTest, ServerChosenAtStartIsAskedAndNamed) {
    const std::string settings = ::testing::TempDir() + "vmc-settings-exchange.conf";
    const std::string port = std::to_string(updateServerPort);
    {
        std::ofstream f(settings, std::ios::binary);
        f << "# the bench server\nserver=127.0.0.1:" << port << "\n";
    }
    updateServerHost = "no-such-host.invalid";  // not asked: the file names the server
    updateServerPort = 1;
    const char* argv[] = {"vmc-updater"};
    Start start = startUpdater(1, argv, settings);
    ASSERT_EQ(start.action, StartAction::run) << start.err;
    EXPECT_STREQ(updateServerHost, "127.0.0.1");
    EXPECT_EQ(std::to_string(updateServerPort), port);

    Store store(kStoreBytes);
    ASSERT_EQ(run(store, "x"), kHttpOk) << output;
    EXPECT_NE(store.str().find("\r\n\r\nGET /x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n"),
              std::string::npos)
        << store.str();

    // The command line wins over the file: a port where nothing listens.
    const std::string refused = std::to_string(httptest::envPort("VMC_TEST_REFUSED_PORT"));
    const std::string option = "--server=127.0.0.1:" + refused;
    const char* argv2[] = {"vmc-updater", option.c_str()};
    start = startUpdater(2, argv2, settings);
    ASSERT_EQ(start.action, StartAction::run) << start.err;
    EXPECT_EQ(std::to_string(updateServerPort), refused);
    EXPECT_EQ(run(store, "x"), kHttpFailed);
    EXPECT_NE(output.find("connect failed"), std::string::npos) << output;
    std::remove(settings.c_str());
}

// The longest query that fits the path area goes out whole; one more
// character is refused before anything is sent, and leaves no reply.
TEST_F(HttpTest, QueryLengthLimit) {
    Store store(kStoreBytes);
    std::string longest(998, 'q');
    ASSERT_EQ(run(store, longest), kHttpOk) << output;
    EXPECT_NE(store.str().find("\r\n\r\nGET /" + longest + " HTTP/1.1\r\n"), std::string::npos);

    store.put("stale reply");
    EXPECT_EQ(run(store, std::string(999, 'q')), kHttpFailed);
    EXPECT_EQ(store.data()[0], 0);
    EXPECT_NE(output.find("Request too long"), std::string::npos) << output;
    EXPECT_TRUE(store.guardsIntact());
}

// However the server cuts its reply into TCP pieces and chunks, the store
// holds the same contiguous bytes, ended by a zero byte.
struct Delivery {
    const char* name;
    const char* options;  // the same reply, delivered differently
};
class HttpDeliveryTest : public HttpTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(HttpDeliveryTest, ReplyLandsContiguous) {
    std::string reply = std::string("fault?image=6000&chunks=1,2,3,500,9000&upper=1");
    Store whole(kStoreBytes);
    ASSERT_EQ(run(whole, reply), kHttpOk) << output;
    std::string expected = whole.str();
    ASSERT_EQ(expected.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << expected;
    ASSERT_EQ(expected.substr(expected.size() - 5), "0\r\n\r\n");

    Store store(kStoreBytes);
    store.put(std::string(kStoreBytes / 2, 'z'));  // a longer earlier reply
    ASSERT_EQ(run(store, reply + "&" + GetParam().options), kHttpOk) << output;
    EXPECT_EQ(store.str(), expected);
    EXPECT_EQ(store.data()[expected.size()], 0);
    EXPECT_TRUE(store.guardsIntact());
    EXPECT_EQ(output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, HttpDeliveryTest,
    ::testing::Values(Delivery{"OneByteAtATime", "pieces=1&pause=0"},
                      Delivery{"MixedSizes", "pieces=1,2,3,7,100,1000,5&pause=2"},
                      Delivery{"LargerThanOneReceive", "pieces=9999,1,10000&pause=20"}),
    [](const ::testing::TestParamInfo<Delivery>& info) { return std::string(info.param.name); });

TEST_F(HttpTest, CloseWithoutReplyLeavesNoReply) {
    Store store(kStoreBytes);
    store.put("HTTP/1.1 200 OK\r\n\r\nstale reply of an earlier attempt");
    EXPECT_EQ(run(store, "fault?mode=close"), kHttpOk);
    EXPECT_EQ(store.data()[0], 0);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(store.guardsIntact());
}

TEST_F(HttpTest, ReceiveFailureKeepsTheDataReceived) {
    Store full(kStoreBytes);
    ASSERT_EQ(run(full, "fault?image=1000"), kHttpOk) << output;

    Store store(kStoreBytes);
    store.put(std::string(5000, 'z'));
    EXPECT_EQ(run(store, "fault?image=1000&reset=300"), kHttpOk);
    EXPECT_EQ(store.str(), full.str().substr(0, 300));
    ASSERT_EQ(output.rfind("recv failed with error: ", 0), 0u) << output;
    EXPECT_EQ(output.back(), '\n');
}

TEST_F(HttpTest, ErrorStatusIsStoredLikeAnyReply) {
    Store store(kStoreBytes);
    EXPECT_EQ(run(store, "fault?status=404"), kHttpOk);
    EXPECT_EQ(store.str(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\nf\r\n404 Not Found\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(output, "");
}

// A reply of exactly capacity - 1 bytes is stored whole; one byte more and
// nothing of it is kept, and nothing is written past the store.
TEST_F(HttpTest, ReplyLargerThanTheStoreIsDroppedWithoutOverflow) {
    const std::string query = "fault?mode=big&big=30000";
    Store probe(kStoreBytes);
    ASSERT_EQ(run(probe, query), kHttpOk) << output;
    const unsigned long length = static_cast<unsigned long>(probe.str().size());
    ASSERT_GT(length, 30000u);

    Store fits(length + 1);
    EXPECT_EQ(run(fits, query), kHttpOk);
    EXPECT_EQ(fits.str(), probe.str());
    EXPECT_TRUE(fits.guardsIntact());
    EXPECT_EQ(output, "");

    for (unsigned long capacity : {length, length / 2, 100ul, 1ul}) {
        SCOPED_TRACE(capacity);
        Store small(capacity);
        small.put(std::string(capacity - 1, 'z'));
        EXPECT_EQ(run(small, query), kHttpOk);
        EXPECT_EQ(small.data()[0], 0);
        EXPECT_TRUE(small.guardsIntact());
        EXPECT_NE(output.find("Reply larger than the"), std::string::npos) << output;
    }
}

TEST_F(HttpTest, ConnectionRefused) {
    updateServerPort = httptest::envPort("VMC_TEST_REFUSED_PORT");
    ASSERT_NE(updateServerPort, 0);
    Store store(kStoreBytes);
    store.put("stale reply");
    EXPECT_EQ(run(store, "update.php?id=05"), kHttpFailed);
    EXPECT_EQ(output.rfind("connect failed with error: ", 0), 0u) << output;
    EXPECT_EQ(store.data()[0], 0);
}

// A server that accepts and then says nothing ends the call once the receive
// time-out passes: a receive failure, no reply.
TEST_F(HttpTest, SilentServerEndsWithinTheBound) {
    httpReceiveTimeoutMs = 2000;
    Store store(kStoreBytes);
    store.put("stale reply");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(store, "fault?mode=hold"), kHttpOk);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 25.0);  // the server holds for 300 s
    EXPECT_EQ(output.rfind("recv failed with error: ", 0), 0u) << output;
    EXPECT_EQ(store.data()[0], 0);
}

// An unknown host: the message, then the 10-second pause, and no reply.
TEST_F(HttpTest, UnknownHostPausesAndFails) {
    updateServerHost = "no-such-host.invalid";
    Store store(kStoreBytes);
    store.put("stale reply");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(store, "update.php?id=05"), kHttpFailed);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without a name server the resolver may report a failure of its own
    // instead of an unknown name; both pause.
    EXPECT_TRUE(output == "Host not found.\n" ||
                output.rfind("Function failed with error: ", 0) == 0)
        << output;
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 60.0);
    EXPECT_EQ(store.data()[0], 0);
}

// Through nginx and PHP-FPM: the reply is chunked, no header carries a key,
// and the body is exactly the catalogue image's reply.
class UpdateServerTest : public HttpTest, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(UpdateServerTest, ServesTheCatalogueImage) {
    const unsigned long size = GetParam();
    updateServerPort = httptest::envPort("VMC_TEST_UPDATE_PORT");
    ASSERT_NE(updateServerPort, 0);
    httptest::Image image;
    ASSERT_TRUE(httptest::loadImage(size, &image));

    Store store(kStoreBytes);
    ASSERT_EQ(run(store, "update.php?id=" + httptest::identityFor(size)), kHttpOk) << output;
    std::string reply = store.str();
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string header = reply.substr(0, end + 2);
    EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
    EXPECT_NE(header.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;
    for (const char* key : {"TYPE:", "DESC:", "VER:", "SUM:", "SIZE:", "FILE:", "SIG:", "FOR:"})
        EXPECT_EQ(header.find(key), std::string::npos) << key << " in " << header;

    std::string body;
    ASSERT_TRUE(httptest::dechunk(reply.substr(end + 4), &body)) << reply.substr(end + 4, 200);
    // The catalogue's entry for the identity's first 8 digits: FOR: names it.
    std::string expected = "TYPE:FW\r\nDESC:test image, " + std::to_string(size) +
                           " bytes\r\nVER:1." + std::to_string(size) + "\r\nSUM:" + image.sum +
                           "\r\nSIZE:" + std::to_string(image.text.size()) +
                           "\r\nFOR:" + httptest::identityFor(size).substr(0, 8) +
                           "\r\nFILE:" + image.text;
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << body.substr(0, 300);
}

// An empty image is answered with 500 (http_query_test: EmptyImageFileIsAnErrorWithoutKeys).
INSTANTIATE_TEST_SUITE_P(Sizes, UpdateServerTest,
                         ::testing::Values(1ul, 511ul, 512ul, 513ul, 1000ul, 1024ul, 1600ul,
                                           51200ul, 200000ul));

TEST_F(HttpTest, UpdateServerRefusesABadIdentity) {
    updateServerPort = httptest::envPort("VMC_TEST_UPDATE_PORT");
    const std::string good = httptest::identityFor(1);
    struct Case {
        const char* name;
        std::string id;
    };
    for (const Case& c :
         {Case{"short", good.substr(0, 117)}, Case{"long", good + "0"},
          Case{"not hex", good.substr(0, 117) + "G"},
          Case{"path", "05/../../../etc/passwd" + std::string(96, '0')}, Case{"empty", ""}}) {
        SCOPED_TRACE(c.name);
        Store store(kStoreBytes);
        ASSERT_EQ(run(store, "update.php?id=" + c.id), kHttpOk) << output;
        std::string reply = store.str();
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
        for (const char* key : {"TYPE:", "SUM:", "SIZE:", "FILE:"})
            EXPECT_EQ(reply.find(key), std::string::npos) << key;
    }
}

}  // namespace

namespace {
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each wait below would take 30 s or more unstopped; a stop ends it at once,
// so a woken one is well inside this on a loaded machine.
constexpr double kWokenWithinSeconds = 10.0;

// A look-up that takes a minute, as one against a name server that does not
// answer: only the stop can end the wait for it.
NetResolve slowLookUp(const char*, std::uint32_t*, long* error) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    *error = 0;
    return NetResolve::hostNotFound;
}

NetResolve unknownName(const char*, std::uint32_t*, long* error) {
    *error = 0;
    return NetResolve::hostNotFound;
}

// Raises the stop 200 ms after it is made: the exchange is waiting by then.
struct StopSoon {
    WakeEvent stop;
    std::thread raiser{[this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.raise();
    }};
    ~StopSoon() { raiser.join(); }
};
}  // namespace

// Wherever the exchange waits, a stop ends it at once: no reply, "stopped".
struct StopCase {
    const char* name;
    const char* query;
    const char* portVariable;  // the peer; null: the fault server
    NetResolve (*lookUp)(const char*, std::uint32_t*, long*);
};

class HttpStopTest : public HttpTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(HttpStopTest, AStopEndsTheExchangeAtOnce) {
    const StopCase& c = GetParam();
    if (c.portVariable != nullptr) {
        updateServerPort = httptest::envPort(c.portVariable);
        ASSERT_NE(updateServerPort, 0) << c.portVariable;
    }
    if (c.lookUp != nullptr) httpLookUp = c.lookUp;
    Store store(kStoreBytes);
    store.put("stale reply");
    const auto start = Clock::now();
    int rc;
    {
        StopSoon soon;
        replies().exchange.stop = &soon.stop;
        rc = run(store, c.query);
    }
    const double seconds = secondsSince(start);
    EXPECT_GE(seconds, 0.15) << "ended before the stop";
    EXPECT_LT(seconds, kWokenWithinSeconds) << "the stop did not end the wait";
    EXPECT_EQ(replies().exchange.failure, HttpFailure::stopped) << output;
    EXPECT_NE(rc, kHttpStartupFailed);
    EXPECT_EQ(store.data()[0], 0);
    EXPECT_TRUE(store.guardsIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HttpStopTest,
    ::testing::Values(StopCase{"LookUp", "update.php?id=05", nullptr, slowLookUp},
                      StopCase{"PauseAfterUnknownName", "update.php?id=05", nullptr, unknownName},
                      StopCase{"Connect", "update.php?id=05", "VMC_TEST_NO_ACCEPT_PORT", nullptr},
                      StopCase{"Receive", "fault?mode=hold", nullptr, nullptr},
                      StopCase{"Trickle", "fault?image=1000&pieces=10&pause=200", nullptr,
                               nullptr}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// A server that trickles its reply (10 bytes every 200 ms, 40 s in all) fails
// the attempt once the whole reply's bound has passed, though every piece
// comes well within the receive bound; what came is no reply.
TEST_F(HttpTest, TricklingServerFailsWithinTheWholeReplysBound) {
    httpReplyTimeoutMs = 2000;
    Store store(kStoreBytes);
    const auto start = Clock::now();
    EXPECT_EQ(run(store, "fault?image=1000&pieces=10&pause=200"), kHttpOk);
    const double seconds = secondsSince(start);
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(replies().exchange.failure, HttpFailure::noAnswer);
    EXPECT_EQ(replies().exchange.boundMs, 2000u);
    EXPECT_EQ(output, "Reply not whole within 2 s: dropped.\n");
    EXPECT_EQ(store.data()[0], 0);
}

// A connection attempt that nobody answers ends at its bound.
TEST_F(HttpTest, UnansweredConnectionEndsAtItsBound) {
    updateServerPort = httptest::envPort("VMC_TEST_NO_ACCEPT_PORT");
    ASSERT_NE(updateServerPort, 0);
    httpConnectTimeoutMs = 1500;
    Store store(kStoreBytes);
    const auto start = Clock::now();
    EXPECT_EQ(run(store, "update.php?id=05"), kHttpFailed);
    const double seconds = secondsSince(start);
    EXPECT_GE(seconds, 1.4);
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(replies().exchange.failure, HttpFailure::noAnswer);
    EXPECT_EQ(output.rfind("connect failed with error: ", 0), 0u) << output;
}

// Why the server cannot be reached, in the status log's words, from a real
// exchange: the line that the window shows, once per change.
struct ReasonCase {
    const char* name;
    const char* host;          // null: 127.0.0.1
    const char* portVariable;  // null: the fault server
    const char* query;
    NetResolve (*lookUp)(const char*, std::uint32_t*, long*);
    const char* line;  // "%u": the port
};

class ServerReasonTest : public HttpTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ServerReasonTest, TheStatusLineSaysWhy) {
    const ReasonCase& c = GetParam();
    if (c.host != nullptr) updateServerHost = c.host;
    if (c.portVariable != nullptr) updateServerPort = httptest::envPort(c.portVariable);
    if (c.lookUp != nullptr) httpLookUp = c.lookUp;
    httpReceiveTimeoutMs = 1000;
    httpConnectTimeoutMs = 1000;
    httpResolvePauseMs = 100;
    Store store(kReplyStoreBytes);
    run(store, c.query);
    // takeReply as HTTP_QUERY_MD5 does after the exchange.
    std::memcpy(replies().http_stream, store.data(),
                std::strlen(reinterpret_cast<char*>(store.data())) + 1);
    static char sum[kSumBytes], typ[kTypeBytes], ver[kVersionBytes], desc[kDescBytes];
    static unsigned char image[kImageTextBytes];
    takeReply(replies(), sum, image, typ, ver, desc);
    char expected[200];
    std::snprintf(expected, sizeof expected, c.line, static_cast<unsigned>(updateServerPort));
    ServerStatus shown;
    char line[100];
    ASSERT_TRUE(serverStatusLine(replies(), line, sizeof line, &shown)) << output;
    EXPECT_STREQ(line, expected);
    // The same reason again is not shown again.
    EXPECT_FALSE(serverStatusLine(replies(), line, sizeof line, &shown));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ServerReasonTest,
    ::testing::Values(ReasonCase{"NameNotFound", "no-such-host.invalid", nullptr,
                                 "update.php?id=05", unknownName,
                                 "Serwer nieosiagalny: nie znaleziono nazwy no-such-host.invalid"},
                      ReasonCase{"Refused", nullptr, "VMC_TEST_REFUSED_PORT", "update.php?id=05",
                                 nullptr,
                                 "Serwer nieosiagalny: polaczenie odrzucone (127.0.0.1:%u)"},
                      ReasonCase{"NoConnection", nullptr, "VMC_TEST_NO_ACCEPT_PORT",
                                 "update.php?id=05", nullptr, "Serwer nie odpowiada w ciagu 1 s"},
                      ReasonCase{"Silent", nullptr, nullptr, "fault?mode=hold", nullptr,
                                 "Serwer nie odpowiada w ciagu 1 s"},
                      ReasonCase{"CutShort", nullptr, nullptr, "fault?image=1000&cut=500", nullptr,
                                 "Serwer przerwal odpowiedz"},
                      ReasonCase{"ClosedWithoutAByte", nullptr, nullptr, "fault?mode=close",
                                 nullptr, "Serwer przerwal odpowiedz"},
                      ReasonCase{"Reset", nullptr, nullptr, "fault?image=1000&reset=300", nullptr,
                                 "Serwer przerwal odpowiedz"}),
    [](const ::testing::TestParamInfo<ReasonCase>& i) { return std::string(i.param.name); });

// An unknown name: the line names it, and the pause after it is the stop's.
TEST_F(HttpTest, UnknownNameIsShownWithTheName) {
    updateServerHost = "no-such-host.invalid";
    httpLookUp = unknownName;
    StopSoon soon;
    replies().exchange.stop = &soon.stop;
    Store store(kStoreBytes);
    const auto start = Clock::now();
    EXPECT_EQ(run(store, "update.php?id=05"), kHttpFailed);
    EXPECT_LT(secondsSince(start), kWokenWithinSeconds) << "the pause ignored the stop";
    EXPECT_EQ(output, "Host not found.\n");
}
