// Trust over time in a keyed build: releases only go forward per prefix (a
// rollout's candidate never becomes the floor), a reply past its expiry is
// refused online while a package or the cache has its grace, a clock before
// the build is named, and a firmware without a release line is taken only
// while no release was ever taken. Time is the candidate's, never the clock's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "digest/md5.h"
#include "signature_cases.h"
#include "test_update_key.h"
#include "update/accept.h"
#include "update/release.h"
#include "update/signature.h"

namespace {

// A time when the release lines are in force: after any build, before kReleaseExpires.
constexpr long long kInForce = kReleaseExpires - 24 * 60 * 60;
// Far earlier than kReleaseExpires, so a release line judged at this time has not expired: a
// refusal here can come only from the check of the clock itself.
constexpr long long kBeforeAnyBuild = 1000000000;  // 2001

const std::string kId = kSignedIdentity;
const std::string kBoardSig = std::string("SIG:") + kBoard.signature + "\r\n";

// The signed line exactly as the fixture holds it; with() makes the altered ones.
std::string rel(const ReleaseCase& c) { return std::string("REL:") + c.value + "\r\n"; }

// The circumstances of one judgement. The defaults are an online reply, in force, with no release
// taken yet and a key built in, so a test sets only what differs.
struct Road {
    const char* origin = kSourceServer;
    long long now = kInForce;
    ReleaseFloors floors;
    bool allowDowngrade = false;
    bool keyed = true;
};

// Decodes a whole reply body into a fresh Run, then judges it under the given road. Apart from the
// release lines passed in, the body is the same for each call, so a different verdict comes from
// those lines or from the road.
FirmwareVerdict judge(const std::string& lines, const Road& road) {
    const std::unique_ptr<Run> run(new Run);
    const std::string image = kSignedImage;
    const std::string text = "TYPE:FW\r\nDESC:d\r\nVER:2.10\r\nSUM:" + md5(image) +
                             "\r\nSIZE:" + std::to_string(image.size()) + "\r\nFOR:05A1B2\r\n" +
                             kBoardSig + lines + "FILE:" + image;
    char sum[kSumBytes];
    ReplyResult decoded = kReplyOk;
    takeBody(run->server, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum,
             run->obraz, run->typ, run->wersja, run->info, &decoded);
    EXPECT_EQ(decoded, kReplyOk);
    // takeBody is handed the store and the buffers, not the Run, so the size has to be put there
    // by hand before judging.
    run->xmega_image_size = static_cast<uint32_t>(image.size());
    FirmwareCandidate candidate;
    candidate.origin = road.origin;
    candidate.now = road.now;
    // Points into the caller's road, which outlives the call. Since road is const, judging cannot
    // write the floors; a rise is only reported in the verdict.
    candidate.floors = &road.floors;
    candidate.allowDowngrade = road.allowDowngrade;
    // updateKey is global: it is put back after judging, so that later tests in the same program
    // find it as it was. A null key stands for a build without one.
    const UpdateKey* saved = updateKey;
    updateKey = road.keyed ? &kTestUpdateKey : nullptr;
    const FirmwareVerdict v = judgeFirmware(*run, candidate, kId.c_str());
    updateKey = saved;
    return v;
}

// Changes one part of a signed line and leaves its signature as it was, so the two no longer
// agree. Only the first match is replaced, and the text sought must be there: otherwise replace
// throws std::out_of_range.
std::string with(const ReleaseCase& c, const std::string& from, const std::string& to) {
    std::string value = c.value;
    value.replace(value.find(from), from.size(), to);
    return "REL:" + value + "\r\n";
}

TEST(Release, EachRoadHoldsTheReleaseLine) {
    using R = DownloadResult;
    using W = ReleaseRefusal;
    const ReleaseFloors floorAt2 = {{"05A1B2", 2}};
    // The last second of grace still counts: expiry + grace is taken from a package, and one
    // second more is refused from the cache.
    const long long grace = kOfflineGraceSeconds;
    struct Case {
        const char* name;
        std::string lines;
        Road road;
        R want;
        // Stays None when the signature is refused: that shows in the result alone.
        W why;
        // True only for firmware that is taken, is no candidate and is newer than its own prefix's
        // floor.
        bool raises;
    };
    auto road = [](const char* origin, long long now, ReleaseFloors floors, bool allow = false,
                   bool keyed = true) {
        Road r;
        r.origin = origin;
        r.now = now;
        r.floors = floors;
        r.allowDowngrade = allow;
        r.keyed = keyed;
        return r;
    };
    // A floor binds its exact prefix: 05A1 at 9 does not stop release 1 for 05A1B2, although 05A1
    // is the beginning of it. A missing release line is stricter: one floor of an unrelated
    // prefix, 05FF at 1, is enough to refuse it. Allowing a downgrade lifts both refusals but
    // raises nothing. The unkeyed case is both expired and below the floor, and is still taken.
    const Case cases[] = {
        {"first release", rel(kRelease2), road(kSourceServer, kInForce, {}), R::Firmware, W::None,
         true},
        {"the same again", rel(kRelease2), road(kSourceServer, kInForce, floorAt2), R::Firmware,
         W::None, false},
        {"replayed older, online", rel(kRelease1), road(kSourceServer, kInForce, floorAt2),
         R::Refused, W::Older, false},
        {"replayed older, a package", rel(kRelease1), road(kSourceFile, kInForce, floorAt2),
         R::Refused, W::Older, false},
        {"replayed older, the cache", rel(kRelease1), road(kSourceCache, kInForce, floorAt2),
         R::Refused, W::Older, false},
        {"replayed older, synced", rel(kRelease1), road(kSourceSync, kInForce, floorAt2),
         R::Refused, W::Older, false},
        {"older, on purpose", rel(kRelease1), road(kSourceServer, kInForce, floorAt2, true),
         R::Firmware, W::None, false},
        {"another prefix's floor", rel(kRelease1), road(kSourceServer, kInForce, {{"05A1", 9}}),
         R::Firmware, W::None, true},
        {"a candidate is no floor", rel(kRelease3Candidate), road(kSourceServer, kInForce, {}),
         R::Firmware, W::None, false},
        {"a candidate below the floor", rel(kRelease3Candidate),
         road(kSourceServer, kInForce, {{"05A1B2", 4}}), R::Refused, W::Older, false},
        // Expiry: the server's word for its expiry, a package's for its grace beyond.
        {"expired online", rel(kRelease2), road(kSourceServer, kReleaseExpires + 1, {}), R::Refused,
         W::Expired, false},
        {"expired, synced", rel(kRelease2), road(kSourceSync, kReleaseExpires + 1, {}), R::Refused,
         W::Expired, false},
        {"expired, a package in its grace", rel(kRelease2),
         road(kSourceFile, kReleaseExpires + grace, {}), R::Firmware, W::None, true},
        {"expired, the cache past its grace", rel(kRelease2),
         road(kSourceCache, kReleaseExpires + grace + 1, {}), R::Refused, W::Expired, false},
        {"a clock before the build", rel(kRelease2), road(kSourceServer, kBeforeAnyBuild, {}),
         R::Refused, W::Clock, false},
        // Published before releases: taken only while none was ever taken.
        {"no release line, none taken", "", road(kSourceServer, kInForce, {}), R::Firmware, W::None,
         false},
        {"no release line, releases taken", "", road(kSourceFile, kInForce, {{"05FF", 1}}),
         R::Refused, W::Missing, false},
        {"no release line, on purpose", "", road(kSourceFile, kInForce, floorAt2, true),
         R::Firmware, W::None, false},
        // The line is signed whole.
        {"release raised", with(kRelease1, "1/", "7/"), road(kSourceServer, kInForce, floorAt2),
         R::SignatureRefused, W::None, false},
        {"expiry moved", with(kRelease2, "/2000000000/", "/2100000000/"),
         road(kSourceServer, kInForce, {}), R::SignatureRefused, W::None, false},
        {"candidate made entry", with(kRelease3Candidate, "/candidate/", "/entry/"),
         road(kSourceServer, kInForce, {}), R::SignatureRefused, W::None, false},
        {"another key", rel(kRelease5OtherKey), road(kSourceServer, kInForce, {}),
         R::SignatureRefused, W::None, false},
        {"malformed", "REL:2/2000000000/entry\r\n", road(kSourceServer, kInForce, {}),
         R::SignatureRefused, W::None, false},
        {"an expiry past any year", with(kRelease2, "/2000000000/", "/9223372036854775807/"),
         road(kSourceFile, kInForce, {}), R::SignatureRefused, W::None, false},
        // A build without the key holds to none of it.
        {"unkeyed", rel(kRelease1),
         road(kSourceServer, kReleaseExpires + 1, floorAt2, false, false), R::Firmware, W::None,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmwareVerdict v = judge(c.lines, c.road);
        EXPECT_EQ(static_cast<int>(v.result), static_cast<int>(c.want));
        EXPECT_EQ(static_cast<int>(v.releaseRefusal), static_cast<int>(c.why));
        EXPECT_EQ(v.raisesFloor, c.raises);
        // Refused: meant for nobody, so never kept for other VMCs.
        if (v.result != R::Firmware) {
            EXPECT_FALSE(v.meantForAll);
        }
        // The prefix is the key under which a caller stores the new floor, so it matters only when
        // there is a rise.
        if (c.raises) {
            EXPECT_EQ(v.releasePrefix, "05A1B2");
        }
    }
}

TEST(Release, TheLineSaysWhy) {
    Road road;
    road.floors = {{"05A1B2", 2}};
    FirmwareVerdict v = judge(rel(kRelease1), road);
    // Both numbers come from the verdict, as the line is made without access to the floors.
    EXPECT_EQ(releaseRefusalLine(v, kSourceServer),
              "Oprogramowanie starsze niz juz zainstalowane (wydanie 1, najnowsze 2) - VMC nie "
              "zostal zmieniony");
    road.floors.clear();
    road.now = kReleaseExpires + 1;
    v = judge(rel(kRelease2), road);
    EXPECT_EQ(releaseRefusalLine(v, kSourceServer),
              "Odpowiedz serwera jest nieaktualna (wazna do 2033-05-18 03:33 UTC) - VMC nie "
              "zostal zmieniony");
    // The same verdict worded for another origin: the server's line gives the expiry itself, the
    // cache's line the end of the grace, 90 days later.
    EXPECT_EQ(releaseRefusalLine(v, kSourceCache),
              "Oprogramowanie z pliku lub pamieci jest przeterminowane (wazne do 2033-08-16 03:33 "
              "UTC) - VMC nie zostal zmieniony");
    EXPECT_STREQ(to_string(v.releaseRefusal), "expired");
}

// A candidate taken, halted, then the entry below it: the entry is taken.
TEST(Release, AHaltedCandidateNeverBarsTheEntry) {
    Road road;
    FirmwareVerdict v = judge(rel(kRelease3Candidate), road);
    ASSERT_EQ(v.result, DownloadResult::Firmware);
    // Does the caller's part, storing the floor only if the verdict says so. Were 3 stored here,
    // release 2 would be refused below as older.
    if (v.raisesFloor) road.floors[v.releasePrefix] = v.release.release;
    v = judge(rel(kRelease2), road);
    EXPECT_EQ(v.result, DownloadResult::Firmware);
    EXPECT_TRUE(v.raisesFloor);
}

// Gives each test an empty folder on disk and removes it with its contents afterwards. The clock's
// stamp in the name keeps it apart from folders of other runs.
class FloorStore : public ::testing::Test {
protected:
    // A folder of the test's own, made fresh (on Wine too).
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("release-floors-" + std::to_string(stamp));
        std::filesystem::create_directories(path);
        folder = path.string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string folder;
};

TEST_F(FloorStore, RisesNeverFallsAndIsReadBack) {
    std::string error;
    ReleaseFloors floors;
    // Nothing has been written yet: a folder without a floors file loads as no floors, not as an
    // error.
    ASSERT_TRUE(loadReleaseFloors(folder, floors, error)) << error;
    EXPECT_TRUE(floors.empty());
    ASSERT_TRUE(raiseReleaseFloor(folder, "05A1B2", 2, error)) << error;
    ASSERT_TRUE(raiseReleaseFloor(folder, "", 7, error)) << error;
    // A lower release is no failure: the call succeeds and the stored 2 stays.
    ASSERT_TRUE(raiseReleaseFloor(folder, "05A1B2", 1, error)) << error;
    ASSERT_TRUE(loadReleaseFloors(folder, floors, error)) << error;
    EXPECT_EQ(floors, (ReleaseFloors{{"05A1B2", 2}, {"", 7}}));
    std::ifstream in(folder + "/" + kReleaseFloorsName);
    // The extra parentheses around the first iterator are needed: without them this would declare
    // a function instead of a string.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The empty prefix is written as * and comes first; 05A1B2 has a single line, though it was
    // raised twice.
    EXPECT_EQ(text, "* 7\n05A1B2 2\n");
}

// Passed over are a line with no number, a lower-case prefix, a negative number and a word in
// place of a number. The sound lines after them are still read, and the later "05A1 2" does not
// bring 05A1 down from 3.
TEST(FloorText, UnsoundLinesArePassedOver) {
    EXPECT_EQ(parseReleaseFloors("05A1 3\nbad\n05a1 4\n05A2 -1\n05A2 x\n* 1\n05A1 2\n"),
              (ReleaseFloors{{"05A1", 3}, {"", 1}}));
}

}  // namespace
