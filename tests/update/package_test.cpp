// Firmware from a file: the Intel HEX reader against the cases that publish's
// reader agrees on (tests/fixtures/intel-hex), and a package taken apart by
// the reply's decoder exactly as the same body served by the update server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "intel_hex_cases.h"
#include "recording_view.h"
#include "reply_server.h"
#include "server/http.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "update/accept.h"
#include "update/cache.h"
#include "update/intel_hex.h"
#include "update/package.h"
#include "update/stages.h"
#include "update/sync.h"

namespace {

// The reply store the tests decode into, as a run holds one.
ReplyStore& replies() {
    static ReplyStore* const store = new ReplyStore;
    return *store;
}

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
        size = takeBody(replies(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                        sum, image, type, version, desc, &result);
    } else {
        char chunkSize[16];
        std::snprintf(chunkSize, sizeof chunkSize, "%zx", text.size());
        const std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(chunkSize) + "\r\n" + text + "\r\n0\r\n\r\n";
        std::memset(replies().http_stream, 0, kReplyStoreBytes);
        std::memcpy(replies().http_stream, raw.data(), raw.size());
        size = takeReply(replies(), sum, image, type, version, desc, &result);
    }
    char signature[kSignatureValueBytes];
    replySignature(replies(), signature, sizeof signature);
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

// Each body, served by the update server and read as a package, comes to the
// same verdict and the same last status line: one set of rules for both.
TEST(Package, HeldToTheSameRulesAsTheSameBodyServed) {
    // One byte more than the updater takes, whole and matching its sum.
    const std::string tooLarge(kImageTextBytes + 2, 'A');
    const struct {
        const char* name;
        FirmwareReply reply;
        DownloadResult want;
        const char* line;  // the package's last line; nullptr: "ok" replaced the first
    } cases[] = {
        {"firmware", {"FW", "d", "3.1", kImage, "", -1, {}}, DownloadResult::Firmware, nullptr},
        {"not firmware",
         {"BOOT", "d", "3.1", kImage, "", -1, {}},
         DownloadResult::NotFirmware,
         nullptr},
        {"too large",
         {"FW", "d", "3.1", tooLarge, "", -1, {}},
         DownloadResult::ImageTooLarge,
         "Obraz oprogramowania jest za duzy (200001 B, najwiecej 200000 B) - VMC nie zostal "
         "zmieniony"},
        {"unsound",
         {"FW", "d", "3.1", "0011ZZ33", "", -1, {}},
         DownloadResult::Refused,
         "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony"},
        {"odd length",
         {"FW", "d", "3.1", "00112", "", -1, {}},
         DownloadResult::Refused,
         "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony"},
        {"empty",
         {"FW", "d", "3.1", "", "", -1, {}},
         DownloadResult::Refused,
         "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony"},
    };
    const std::string id = "05A1B2" + std::string(112, '0');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = makeReply(c.reply);
        const std::string packageBody = raw.substr(raw.find("\r\n\r\n") + 4);
        // The body of the one chunk: what publish --package writes.
        const size_t data = packageBody.find("\r\n") + 2;
        const std::string package = packageBody.substr(data, packageBody.rfind("\r\n0\r\n") - data);

        RecordingView served;
        const std::unique_ptr<::Run> servedRun(new ::Run(&served));
        ReplyServer server({raw});
        updateServerPort = server.port();
        servedRun->options.maxAttempts = 1;
        std::snprintf(servedRun->id, sizeof servedRun->id, "%s", id.c_str());
        EXPECT_EQ(downloadFirmware(*servedRun), c.want);
        const RunReport& servedReport = servedRun->report;

        RecordingView read;
        const std::unique_ptr<::Run> readRun(new ::Run(&read));
        std::snprintf(readRun->id, sizeof readRun->id, "%s", id.c_str());
        FirmwareCandidate fromFile;
        fromFile.origin = kSourceFile;
        EXPECT_EQ(
            takePackage(*readRun, fromFile, reinterpret_cast<const unsigned char*>(package.data()),
                        static_cast<unsigned long>(package.size()), "ok", "fail"),
            c.want);
        const RunReport& readReport = readRun->report;
        if (c.want == DownloadResult::Firmware) {
            EXPECT_EQ(read.lines(), std::vector<std::string>{"ok"});
            EXPECT_EQ(read.versions(), served.versions());
            EXPECT_EQ(read.sizes(), served.sizes());
        } else if (c.want != DownloadResult::NotFirmware) {
            EXPECT_EQ(read.lines().back(), c.line);
            EXPECT_EQ(served.lines().back(), c.line);
            EXPECT_TRUE(read.versions().empty());
        }
        EXPECT_EQ(readReport.version, servedReport.version);
        EXPECT_EQ(readReport.size, servedReport.size);
        EXPECT_EQ(readReport.sum, servedReport.sum);
    }
}

}  // namespace

namespace {

CacheEntry entry(const char* servedFor, const char* prefix, unsigned long long sequence,
                 const char* date, const char* version) {
    CacheEntry e;
    e.servedFor = servedFor;
    e.hasPrefix = prefix != nullptr;
    e.prefix = prefix ? prefix : "";
    e.sequence = sequence;
    e.date = date;
    e.version = version;
    return e;
}

TEST(Cache, ChoosesTheOwnCandidateThenTheLongestPrefixThenTheLastKept) {
    const std::string id = "05A1B2" + std::string(112, '0');
    const std::string otherId = "05A1B3" + std::string(112, '0');
    // The dates are shown only: a clock set ahead (family-old) changes nothing.
    const std::vector<CacheEntry> entries = {
        entry("", "", 1, "2026-01-01T00:00:00Z", "default"),
        entry("", "05A1", 2, "2099-01-02T00:00:00Z", "family-old"),
        entry("", "05A1", 3, "2026-01-03T00:00:00Z", "family-new"),
        entry("", "05A1B3", 4, "2026-01-04T00:00:00Z", "other-board"),
        entry(id.c_str(), nullptr, 5, "2026-01-05T00:00:00Z", "candidate-for-this"),
        entry(otherId.c_str(), nullptr, 6, "2026-01-06T00:00:00Z", "candidate-for-other"),
        entry("", std::string(120, '0').c_str(), 7, "2026-01-07T00:00:00Z", "longer-than-id"),
        entry(id.c_str(), "05A1", 8, "2026-01-01T00:00:00Z", "entry-given-to-this"),
        entry("", "05A1", 3, "2026-01-03T00:00:00Z", "family-same-sequence"),
    };
    const struct {
        std::vector<size_t> present;  // indexes into entries, in any order
        std::string id;
        const char* want;  // nullptr: none
    } cases[] = {
        {{0, 1, 2, 3}, id, "family-new"},
        {{2, 1, 0}, id, "family-new"},                // not by the folder's order
        {{0, 1, 2, 3, 4}, id, "candidate-for-this"},  // what the server last gave this VMC
        {{4, 7}, id, "entry-given-to-this"},          // ... was the entry of its prefix after it
        {{7, 4, 2}, id, "entry-given-to-this"},
        {{0, 4}, id, "candidate-for-this"},
        {{5}, id, nullptr},  // another VMC's candidate serves no one else
        {{3}, id, nullptr},
        {{3, 1}, otherId, "other-board"},
        {{6}, std::string(118, '0'), nullptr},
        {{}, id, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<CacheEntry> some;
        for (size_t i : c.present) some.push_back(entries[i]);
        const CacheEntry* got = chooseCacheEntry(some, c.id);
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << (got ? got->version : "");
        else
            EXPECT_EQ(got ? got->version : "none", c.want);
    }
    // Two entries of one sequence (runs side by side): the same one, in either order.
    std::vector<CacheEntry> tie = {entries[2], entries[8]};
    tie[0].file = "b.vmcfw";
    tie[1].file = "a.vmcfw";
    for (int order = 0; order < 2; order++) {
        const CacheEntry* got = chooseCacheEntry(tie, id);
        EXPECT_EQ(got ? got->file : "none", "b.vmcfw");
        std::swap(tie[0], tie[1]);
    }
}

std::string emptyFolder(const std::string& folder) {
    for (const std::string& name : filesIn(folder)) std::remove((folder + "/" + name).c_str());
    return folder;
}

// Entries kept within one second, after one that a clock set ahead dated
// in 2099: the one kept last is chosen, whatever the dates and the names.
TEST(Cache, TheLastKeptIsChosenWhateverTheClockAndTheFolderOrder) {
    const std::string folder = emptyFolder("package-test-order");
    const std::string prefix = "05A1";
    std::string error;
    const std::string ahead = body().replace(body().find("VER:3.1"), 7, "VER:0.9");
    ASSERT_TRUE(writeWhole(folder, "ahead.vmcfw",
                           cacheEntryText("", &prefix, 7, "2099-12-31T23:59:59Z", ahead), error));
    ASSERT_TRUE(writeWhole(folder, "first-form.vmcfw",
                           "vmc-cache 1 - 05A1 2099-12-31T23:59:59Z\n" + ahead, error));
    const int kKept = 6;  // more than a folder's order could put last by chance
    for (int n = 0; n < kKept; n++) {
        std::string package = body();
        package.replace(package.find("VER:3.1"), 7, "VER:3." + std::to_string(n));
        ASSERT_TRUE(keepInCache(folder, "", &prefix, package, error)) << error;
    }
    const std::vector<CacheEntry> entries = readCache(folder);
    ASSERT_EQ(entries.size(), static_cast<size_t>(kKept + 2));
    EXPECT_EQ(entries.front().sequence, 0u);  // the first form has none
    for (size_t i = 1; i < entries.size(); i++)
        EXPECT_LT(entries[i - 1].sequence, entries[i].sequence);
    const CacheEntry* got = chooseCacheEntry(entries, "05A1B2" + std::string(112, '0'));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->version, "3." + std::to_string(kKept - 1));
    emptyFolder(folder);
}

// An entry of the first form kept from an online run took its prefix from a
// SIG: line: it serves the identity it was served for, nothing wider.
TEST(Cache, FirstFormEntryFromARunServesItsIdentityOnly) {
    const std::string folder = emptyFolder("package-test-first-form");
    const std::string id = "05A1B2" + std::string(112, '0');
    std::string error;
    ASSERT_TRUE(writeWhole(folder, "run.vmcfw",
                           "vmc-cache 1 " + id + " 05 2026-01-01T00:00:00Z\n" +
                               body("SIG:05/" + std::string(128, '0') + "\r\n"),
                           error));
    const std::vector<CacheEntry> entries = readCache(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].hasPrefix);
    EXPECT_FALSE(entries[0].isSigned);  // nothing verified it
    EXPECT_EQ(chooseCacheEntry(entries, "05B2" + std::string(114, '0')), nullptr);
    EXPECT_NE(chooseCacheEntry(entries, id), nullptr);
    emptyFolder(folder);
}

TEST(Cache, KeptEntriesReadBackAndAFailedWriteChangesNothing) {
    const std::string folder = "package-test-cache";
    for (const std::string& name : filesIn(folder)) std::remove((folder + "/" + name).c_str());
    std::string error;
    const std::string prefix = "05A1";
    const std::string signedBody = body("SIG:05A1/" + std::string(128, 'C') + "\r\n");
    ASSERT_TRUE(keepInCache(folder, "05A1B2", &prefix, signedBody, error)) << error;
    ASSERT_TRUE(keepInCache(folder, "05A1B2", nullptr, body(), error)) << error;
    ASSERT_TRUE(keepInCache(folder, "05A1B2", nullptr, body(), error)) << error;  // the same entry
    const std::vector<CacheEntry> entries = readCache(folder);
    ASSERT_EQ(entries.size(), 2u);
    for (const CacheEntry& e : entries) {
        EXPECT_EQ(e.servedFor, "05A1B2");
        EXPECT_EQ(e.version, "3.1");
        EXPECT_EQ(e.size, kImage.size());
        EXPECT_FALSE(e.isSigned);  // a build without the key verifies no signature
        EXPECT_EQ(e.package, e.hasPrefix ? signedBody : body());
        EXPECT_EQ(e.date.size(), 20u);
    }
    // A folder that cannot be made: refused with a reason, the cache as it was.
    EXPECT_FALSE(keepInCache(folder + "/" + filesIn(folder)[0], "05", nullptr, body(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readCache(folder).size(), 2u);
    EXPECT_EQ(filesIn(folder).size(), 2u);  // no temporary file left
    for (const std::string& name : filesIn(folder)) std::remove((folder + "/" + name).c_str());
}

}  // namespace

namespace {

std::vector<std::string>& syncLines() {
    static std::vector<std::string>* const lines = new std::vector<std::string>;
    return *lines;
}
void collect(const std::string& line) { syncLines().push_back(line); }

std::string plainReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listing of three entries whose lines name other versions than their
// packages hold: what is said is the kept package's own version, and a sync
// stops keeping at either bound with one line that says so.
TEST(Sync, SaysWhatItKeptAndStopsAtItsBounds) {
    const std::string listing =
        "05A1 FW 9.9 24 x unsigned\n05A2 FW 9.8 24 x unsigned\n05A3 FW 9.7 24 x unsigned\n";
    std::vector<std::string> packages;
    for (const char* version : {"1.0", "1.1", "1.2"})
        packages.push_back(makeReply({"FW", "d", version, kImage, "", -1, {}}));
    const unsigned long packageBytes = body().size();  // each package's body, as kept
    const struct {
        const char* name;
        SyncBounds bounds;
        std::vector<std::string> lines;
        unsigned kept;
    } cases[] = {
        {"within the bounds",
         {},
         {"05A1 1.0: zapisano w pamieci podrecznej", "05A2 1.1: zapisano w pamieci podrecznej",
          "05A3 1.2: zapisano w pamieci podrecznej"},
         3},
        {"two entries",
         {2, kSyncMaxBytes},
         {"05A1 1.0: zapisano w pamieci podrecznej", "05A2 1.1: zapisano w pamieci podrecznej",
          "Osiagnieto granice synchronizacji (2 pakietow, 64 MB) - pozostale wpisy katalogu "
          "pominieto"},
         2},
        {"bytes for one and a half",
         {kSyncMaxEntries, packageBytes + packageBytes / 2},
         {"05A1 1.0: zapisano w pamieci podrecznej",
          "Osiagnieto granice synchronizacji (100 pakietow, 0 MB) - pozostale wpisy katalogu "
          "pominieto"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = emptyFolder("package-test-sync");
        std::vector<std::string> replies = {plainReply(listing)};
        replies.insert(replies.end(), packages.begin(), packages.end());
        ReplyServer server(replies);
        updateServerPort = server.port();
        syncLines().clear();
        SyncReport report;
        const SyncResult result = syncCache(folder, nullptr, collect, report, c.bounds);
        EXPECT_EQ(syncLines(), c.lines);
        EXPECT_EQ(report.listed, 3u);
        EXPECT_EQ(report.kept, c.kept);
        EXPECT_EQ(report.boundReached, c.kept < 3);
        EXPECT_EQ(result, c.kept == 3 ? SyncResult::Done : SyncResult::Partly);
        // Kept in the listing's order, each after the one before.
        std::vector<std::string> kept;
        for (const CacheEntry& e : readCache(folder)) kept.push_back(e.version);
        const std::vector<std::string> all = {"1.0", "1.1", "1.2"};
        EXPECT_EQ(kept, std::vector<std::string>(all.begin(), all.begin() + c.kept));
        // Nothing past the bound was asked for.
        EXPECT_EQ(server.requests().size(), c.kept == 3 ? 4u : c.kept + 1u + (c.kept == 1));
        emptyFolder(folder);
    }
}

}  // namespace
