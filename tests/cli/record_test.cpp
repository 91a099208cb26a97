// The run record: its escaping, its line, and its one-write append.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record/record.h"
#include "record/report.h"
#include "server/http.h"
#include "sys/sys.h"
#include "vmc_version.h"

namespace fs = std::filesystem;

namespace {

TEST(RunRecord, StringsAreEscapedByteByByte) {
    // The NUL case gives its length because a string built from the literal alone would end at the
    // NUL and be empty.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"FW 1.2", "\"FW 1.2\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\r\n\t\x1f", "\"\\u000d\\u000a\\u0009\\u001f\""},
        {"\x7f", "\"\\u007f\""},
        {"\xc5\x82", "\"\\u00c5\\u0082\""},  // UTF-8 is kept as its bytes
        {"\xff", "\"\\u00ff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(RunRecord, LineHoldsEveryFieldInOrder) {
    RunReport r;
    // Milliseconds since 1970 in UTC: 1765795401 seconds give 10:43:21 on 2025-12-15 and the other
    // 123 the fraction. With 2500 ms more the end reads 10:43:23.623.
    r.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765795401123));
    r.end = r.start + std::chrono::milliseconds(2500);
    r.port = "COM3";
    r.device = "/dev/ttyUSB0";
    r.vmcId = "05A1";
    r.attempts = 2;
    r.httpStatus = 200;
    r.type = "FW";
    // Quotes inside the value show that recordLine escapes it: they come out as \" in the line.
    r.version = "2.\"11\"";
    r.size = 3200;
    r.sum = "cd9b";
    r.source = kSourceCache;
    r.blocks = 4;
    r.missedAcks = 1;
    r.outcome = Outcome::MissingAcks;
    // The report has no server field set here: recordLine takes the server from these two globals.
    // They are put back before the check, so a failure cannot leave them changed for later tests.
    const char* savedHost = updateServerHost;
    const unsigned short savedPort = updateServerPort;
    updateServerHost = "updates.example.com";
    updateServerPort = 8080;
    const std::string line = recordLine(r, "vmc-flash");
    updateServerHost = savedHost;
    updateServerPort = savedPort;
    // One comparison of the whole line pins the order as well as the values. The outcome appears
    // as a number and as a word, so renumbering Outcome breaks this test. VMC_VERSION is joined in
    // by the preprocessor's literal, and a new version needs no edit here.
    EXPECT_EQ(
        line,
        "{\"start\":\"2025-12-15T10:43:21.123Z\",\"end\":\"2025-12-15T10:43:23.623Z\","
        "\"program\":\"vmc-flash\",\"version\":\"" VMC_VERSION
        "\",\"port\":\"COM3\","
        "\"device\":\"/dev/ttyUSB0\",\"vmc\":\"05A1\",\"server\":\"updates.example.com:8080\","
        "\"attempts\":2,\"http_status\":200,\"type\":\"FW\",\"ver\":\"2.\\\"11\\\"\","
        "\"size\":3200,\"sum\":\"cd9b\",\"source\":\"cache\",\"blocks\":4,\"missed_acks\":1,"
        "\"outcome\":6,"
        "\"result\":\"missing-acks\"}\n");
}

// Gives each test a folder path of its own under the temporary directory. SetUp clears it but does
// not create it, so a test that plants files makes the folder first, while the append tests leave
// that to appendRecord.
class RecordFile : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vmc-record-test-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Read in binary, so line ends are compared as written. A missing file gives an empty string,
    // the same as an empty one.
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(RecordFile, AppendsWholeLinesAndMakesTheFolders) {
    const fs::path file = dir / "a" / "b" / "runs.jsonl";
    std::string error;
    ASSERT_TRUE(appendRecord(file.string(), "{\"n\":1}\n", error)) << error;
    ASSERT_TRUE(appendRecord(file.string(), "{\"n\":2}\n", error)) << error;
    EXPECT_EQ(contents(file), "{\"n\":1}\n{\"n\":2}\n");
}

// Two programs may end their runs at once: each line lands whole, none
// inside another.
TEST_F(RecordFile, WritersAtOnceEachLeaveWholeLines) {
    const fs::path file = dir / "runs.jsonl";
    constexpr int kWriters = 2;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> writers;
    // Each thread touches just its own slot and the slots are read after the join, so no lock is
    // needed.
    int failures[kWriters] = {};
    for (int w = 0; w < kWriters; w++) {
        // The writer's number is captured by value because the loop goes on changing it. The pad
        // length runs 0, 97, 194 and so on up to 2910 at i = 30, then wraps to 7.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLinesEach; i++) {
                // Lengths that differ from line to line, up to a few kilobytes.
                const std::string line =
                    "{\"w\":" + std::to_string(w) + ",\"pad\":\"" +
                    std::string(static_cast<size_t>((i * 97) % 3000), static_cast<char>('a' + w)) +
                    "\"}\n";
                std::string error;
                // Counted here and checked after the join; an ASSERT would merely leave the
                // lambda.
                if (!appendRecord(file.string(), line, error)) failures[w]++;
            }
        });
    }
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; w++) EXPECT_EQ(failures[w], 0) << "writer " << w;
    std::istringstream lines(contents(file));
    int count[kWriters] = {};
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GE(line.size(), 7u);
        // In {"w":0,"pad":"aaa"} the writer's digit is at index 5. One digit is read, so kWriters
        // must stay at 10 or below.
        const int w = line[5] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 40);
        // The pad starts at index 14, after {"w":0,"pad":" and the closing quote and brace take 2
        // more, hence 16 off the size. The first line of a writer has 16 characters and an empty
        // pad.
        const std::string pad = line.substr(14, line.size() - 16);
        EXPECT_EQ(pad, std::string(pad.size(), static_cast<char>('a' + w))) << "mixed line";
        EXPECT_EQ(line.substr(line.size() - 2), "\"}");
        count[w]++;
    }
    for (int w = 0; w < kWriters; w++) EXPECT_EQ(count[w], kLinesEach) << "writer " << w;
}

TEST_F(RecordFile, AFolderInThePlaceOfTheFileIsAnErrorWithItsName) {
    const fs::path file = dir / "runs.jsonl";
    fs::create_directories(file);
    std::string error;
    EXPECT_FALSE(appendRecord(file.string(), "{}\n", error));
    EXPECT_NE(error.find("runs.jsonl"), std::string::npos) << error;
}

// Records wait per server: each server's in a folder of its own, named so
// that no two servers meet and a host in another case is the same server.
TEST(WaitingRecords, EachServerHasAFolderOfItsOwn) {
    const std::string sep(1, kPathSeparator);
    EXPECT_EQ(reportFolderFor("r", "Updates.Example.COM", 8080),
              "r" + sep + "updates.example.com_8080");
    EXPECT_EQ(reportFolderFor("r", "10.0.0.1", 80), "r" + sep + "10.0.0.1_80");
    // Run together, both pairs hold a, 1, 8 and 0 in the same order, so host and port need a clear
    // join between them.
    EXPECT_NE(reportFolderFor("r", "a-1", 80), reportFolderFor("r", "a", 180));
}

// The 200 that wait are the newest the program wrote, whatever a name
// claims: a record named as if from the far future is older than every one
// written after it, and one past any number the program gives goes at once.
TEST_F(RecordFile, ANameClaimingTheFutureNeverOutlivesNewerRecords) {
    // An ofstream makes no folders, so without this the planted files would silently be missing.
    fs::create_directories(dir);
    const std::string farFuture = "00000000900000000000-00000000.rec";
    const std::string pastAny = "09999999999999999999-00000000.rec";
    const std::string foreign = "notes.txt";
    for (const std::string& name : {farFuture, pastAny, foreign})
        std::ofstream(dir / name, std::ios::binary) << "{\"planted\":1}\n";
    std::string error;
    // Five more than may wait, so the lines n = 0 to 4 have to go.
    const int written = static_cast<int>(kReportQueueRecords) + 5;
    for (int n = 0; n < written; n++)
        ASSERT_TRUE(queueReport(dir.string(), "{\"n\":" + std::to_string(n) + "}\n", error))
            << error;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // A directory is listed in no set order. The numbers in the names are padded with zeros to one
    // width, so sorting by name sorts by number, and notes.txt lands last because letters follow
    // digits.
    std::sort(left.begin(), left.end());
    // ASSERT, because the loop below indexes left up to this size.
    ASSERT_EQ(left.size(), kReportQueueRecords + 1) << "the newest 200 and the foreign file";
    EXPECT_EQ(left.back(), foreign);  // not a record's name: left alone
    // With 205 written and 200 kept, left[0] must hold n = 5 and left[199] n = 204.
    for (std::size_t i = 0; i < kReportQueueRecords; i++) {
        EXPECT_NE(left[i], farFuture);
        EXPECT_NE(left[i], pastAny);
        // The newest 200 lines, in the order written.
        EXPECT_EQ(contents(dir / left[i]),
                  "{\"n\":" +
                      std::to_string(written - static_cast<int>(kReportQueueRecords) +
                                     static_cast<int>(i)) +
                      "}\n")
            << left[i];
    }
}

}  // namespace
