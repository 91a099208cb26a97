// The list of keys that may sign, signed by the root (update/keys.h): read
// and verified from raw values, judged on every road by judgeFirmware, kept
// in the state folder; and the state folder's files raised side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "digest/md5.h"
#include "signature_cases.h"
#include "test_root_key.h"
#include "test_update_key.h"
#include "update/accept.h"
#include "update/cache.h"
#include "update/keys.h"
#include "update/release.h"

namespace {

// The clock the roads judge by unless a case sets its own: a day before kReleaseExpires, where the
// good lists are in force. The list of kKeysV6Expired is already past its expiry then, but still
// within the grace a package gets.
constexpr long long kInForce = kReleaseExpires - 24 * 60 * 60;
const std::string kId = kSignedIdentity;

// The caller's key carries its own colon, and the line ends in CRLF as the reply's headers do. The
// kept file ends its lines in a bare LF, so trustOf does not use this.
std::string line(const char* key, const std::string& value) { return key + value + "\r\n"; }

// The keys a test judges with: a list (on the root it names) as a kept trust.
KeyTrust trustOf(const char* list, const char* roots = "") {
    KeyTrust trust = initialTrust(kTestRootKey);
    std::string text;
    // Leaving the ROOT: line out means that the list has to verify under the test root itself. A
    // list by a later root needs its chain here, in front of the KEYS: line, as the kept file has
    // it.
    if (roots[0] != 0) text += std::string("ROOT:") + roots + "\n";
    text += std::string("KEYS:") + list + "\n";
    trust = parseKeyTrust(kTestRootKey, text);
    // Version 0 stands for no list, which is what text that does not verify turns into. Without
    // this check a bad fixture would quietly test the case of no list yet.
    EXPECT_NE(trust.list.version, 0u) << "the test's kept list does not verify";
    return trust;
}

// What one judgement depends on besides the package. The kept trust is only pointed to, so it has
// to outlive the Road; nullptr means that no trust has been kept yet.
struct Road {
    const char* origin = kSourceServer;
    long long now = kInForce;
    const KeyTrust* kept = nullptr;
    bool rooted = true;  // a build with a root key
};

// The board's firmware (05A1B2, FW 2.10) signed by the vendor's key or the
// other one, with its release line, and lines beside it.
FirmwareVerdict judge(bool byOther, const std::string& lines, const Road& road) {
    const std::unique_ptr<Run> run(new Run);
    const std::string image = kSignedImage;
    // Signature and release line are switched together, since the release line is checked with the
    // key that signed the firmware. Mixing the two keys would fail for a reason no case is about.
    const std::string signature = byOther ? kOtherKey.signature : kBoard.signature;
    const std::string release = byOther ? kRelease5OtherKey.value : kRelease2.value;
    // SUM: and SIZE: describe the image alone, so adding lines does not disturb them. FILE: has to
    // come last because the image follows it directly, and each added line must bring its own
    // CRLF.
    const std::string text = "TYPE:FW\r\nDESC:d\r\nVER:2.10\r\nSUM:" + md5(image) +
                             "\r\nSIZE:" + std::to_string(image.size()) + "\r\nFOR:05A1B2\r\n" +
                             line("SIG:", signature) + line("REL:", release) + lines +
                             "FILE:" + image;
    char sum[kSumBytes];
    ReplyResult decoded = kReplyOk;
    takeBody(run->server, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum,
             run->obraz, run->typ, run->wersja, run->info, &decoded);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(decoded, kReplyOk);
    run->xmega_image_size = static_cast<uint32_t>(image.size());
    FirmwareCandidate candidate;
    candidate.origin = road.origin;
    candidate.now = road.now;
    // Fresh, empty floors for each call: no release seen by an earlier case can make this one too
    // old, so the cases do not depend on their order.
    ReleaseFloors floors;
    candidate.floors = &floors;
    candidate.keys = road.kept;
    // Both keys are globals that judgeFirmware reads, so they are swapped in just for the call and
    // put back for the tests that follow.
    const UpdateKey* savedUpdate = updateKey;
    const UpdateKey* savedRoot = rootKey;
    // The built-in key is the vendor's even when the other key signed. Firmware by the other key
    // can therefore pass only through a list that names it.
    updateKey = &kTestUpdateKey;
    rootKey = road.rooted ? &kTestRootKey : nullptr;
    const FirmwareVerdict v = judgeFirmware(*run, candidate, kId.c_str());
    updateKey = savedUpdate;
    rootKey = savedRoot;
    return v;
}

// Each case judges one package against one kept trust and checks four things: the result, the
// reason, whether a list is to be kept and which version. The kept trusts are const and judge
// builds the rest anew, so cases can be added or moved freely.
TEST(KeyList, EachRoadTakesTheNewestList) {
    using R = DownloadResult;
    using W = ReleaseRefusal;
    // v1 names the vendor's key, v2 only the other key, which revokes the vendor's, and v2both
    // names the two. v3 is signed by the next root, so it needs the chain. The expired list still
    // loads, because reading a kept trust takes no clock.
    const KeyTrust v1 = trustOf(kKeysV1Vendor), v2 = trustOf(kKeysV2Other),
                   v2both = trustOf(kKeysV2Both), v3 = trustOf(kKeysV3ByNextRoot, kRootToNext),
                   expired = trustOf(kKeysV6Expired);
    const std::string keys1 = line("KEYS:", kKeysV1Vendor), keys2 = line("KEYS:", kKeysV2Other),
                      keys3 = line("KEYS:", kKeysV3ByNextRoot),
                      rotated = line("ROOT:", kRootToNext);
    // The time a package's list is still taken after its expiry. The case one second beyond it
    // pins the upper end: expiry + grace + 1 is refused.
    const long long grace = kOfflineGraceSeconds;
    auto road = [](const char* origin, const KeyTrust* kept, long long now = kInForce,
                   bool rooted = true) {
        Road r;
        r.origin = origin;
        r.kept = kept;
        r.now = now;
        r.rooted = rooted;
        return r;
    };
    struct Case {
        const char* name;
        bool byOther;  // signed by the other key (the vendor's next)
        std::string lines;
        Road road;
        R want;
        // Set only along with R::Refused. A signature that no accepted key made is
        // R::SignatureRefused, and its reason stays W::None.
        W why;
        // Not the version in force but the one newly taken, so the same list again gives 0. It is
        // independent of the result: with v1 kept, vendor firmware that brings v2 is refused as
        // RevokedKey, yet keeps is 2, so the revocation holds from then on.
        unsigned long long keeps;  // the list version kept, 0: none
    };
    // An older list is treated by its road. With v2 kept and v1 offered, server and sync refuse it
    // as OlderKeys, while a file or the cache passes the list over and asks the kept one about the
    // key: v2 does not name the vendor's key, so RevokedKey; v2both does, so the firmware is taken
    // and nothing is kept.
    const Case cases[] = {
        {"no list yet: the built-in key signs", false, "", road(kSourceServer, nullptr),
         R::Firmware, W::None, 0},
        {"no list yet: no other key signs", true, "", road(kSourceServer, nullptr),
         R::SignatureRefused, W::None, 0},
        {"the first list, naming the built-in key", false, keys1, road(kSourceServer, nullptr),
         R::Firmware, W::None, 1},
        {"a new key's firmware with its list", true, keys2, road(kSourceServer, &v1), R::Firmware,
         W::None, 2},
        {"a new key's firmware, the list seen before", true, "", road(kSourceCache, &v2),
         R::Firmware, W::None, 0},
        {"a revoked key with the list that revokes it", false, keys2, road(kSourceServer, &v1),
         R::Refused, W::RevokedKey, 2},
        {"a revoked key after the list was seen", false, "", road(kSourceFile, &v2), R::Refused,
         W::RevokedKey, 0},
        {"a revoked key's reply replayed with its list", false, keys1, road(kSourceServer, &v2),
         R::Refused, W::OlderKeys, 0},
        {"an older list, synced", false, keys1, road(kSourceSync, &v2), R::Refused, W::OlderKeys,
         0},
        {"an older list in a package, its key revoked", false, keys1, road(kSourceFile, &v2),
         R::Refused, W::RevokedKey, 0},
        {"an older list in a package, its key still named", false, keys1,
         road(kSourceCache, &v2both), R::Firmware, W::None, 0},
        {"the same list again", true, keys2, road(kSourceServer, &v2), R::Firmware, W::None, 0},
        // Expiry: a newer list past it is not taken; one taken is kept for ever.
        {"a newer list past its expiry, online", true, line("KEYS:", kKeysV6Expired),
         road(kSourceServer, &v1), R::Refused, W::ExpiredKeys, 0},
        {"a newer list past its expiry, a package in its grace", true,
         line("KEYS:", kKeysV6Expired), road(kSourceFile, &v1), R::Firmware, W::None, 6},
        {"a newer list past its expiry and grace", true, line("KEYS:", kKeysV6Expired),
         road(kSourceFile, &v1, kKeysV6Expires + grace + 1), R::Refused, W::ExpiredKeys, 0},
        {"a kept list past its expiry still judges", true, "", road(kSourceServer, &expired),
         R::Firmware, W::None, 0},
        {"a newer list by a clock before the build", true, keys2,
         road(kSourceServer, &v1, 1000000000), R::Refused, W::ExpiredKeys, 0},
        // The root rotated.
        {"a list by the rotated root", true, rotated + keys3, road(kSourceServer, &v2), R::Firmware,
         W::None, 3},
        {"a list by the rotated root, without the chain", true, keys3, road(kSourceServer, &v2),
         R::Refused, W::BadKeys, 0},
        {"a list by the old root after the rotation", false, line("KEYS:", kKeysV4ByOldRoot),
         road(kSourceServer, &v3), R::Refused, W::BadKeys, 0},
        {"a chain not signed by the root", true,
         line("ROOT:", kRootByOther) + line("KEYS:", kKeysV3ByNextRoot), road(kSourceServer, &v2),
         R::Refused, W::BadKeys, 0},
        {"a longer chain that does not go on from the kept one", true,
         line("ROOT:", kRootForked) + line("KEYS:", kKeysV3ByNextRoot), road(kSourceServer, &v3),
         R::Refused, W::BadKeys, 0},
        {"the same chain again", true, rotated + keys3, road(kSourceServer, &v3), R::Firmware,
         W::None, 0},
        {"a chain that skips a generation", true,
         line("ROOT:", kRootSkipsOne) + line("KEYS:", kKeysV3ByNextRoot), road(kSourceServer, &v2),
         R::Refused, W::BadKeys, 0},
        // Signed whole, by the root alone.
        {"a list signed by a signing key", false, line("KEYS:", kKeysV5ByOther),
         road(kSourceServer, nullptr), R::Refused, W::BadKeys, 0},
        {"a list's version raised", false, "KEYS:9" + keys1.substr(6), road(kSourceServer, &v1),
         R::Refused, W::BadKeys, 0},
        {"sixteen keys, the most a list names", true, line("KEYS:", kKeysV7Many),
         road(kSourceServer, &v2), R::Firmware, W::None, 7},
        // A build without a root: the built-in key alone, every list passed over.
        {"unrooted: a revoking list passed over", false, keys2,
         road(kSourceServer, nullptr, kInForce, false), R::Firmware, W::None, 0},
        {"unrooted: a listed key signs nothing", true, keys2,
         road(kSourceServer, nullptr, kInForce, false), R::SignatureRefused, W::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmwareVerdict v = judge(c.byOther, c.lines, c.road);
        // Cast to int so that a failure prints plain numbers for the enum values.
        EXPECT_EQ(static_cast<int>(v.result), static_cast<int>(c.want));
        EXPECT_EQ(static_cast<int>(v.releaseRefusal), static_cast<int>(c.why));
        EXPECT_EQ(v.keepsKeys, c.keeps != 0);
        if (c.keeps != 0) {
            EXPECT_EQ(v.keys.list.version, c.keeps);
        }
        // For the other key's firmware this shows that a key known only from a list verifies the
        // release line too, not just the signature.
        if (v.result == R::Firmware) {
            EXPECT_TRUE(v.hasRelease) << "the release line is checked with the signing key";
        }
    }
}

// Checks the wording and its numbers, one refusal after another on the same Road. Only the kept
// list changes on the way, from v2 to v1, so each step depends on the kept pointer set before it.
TEST(KeyList, TheLineSaysWhy) {
    const KeyTrust v1 = trustOf(kKeysV1Vendor), v2 = trustOf(kKeysV2Other);
    Road road;
    road.kept = &v2;
    FirmwareVerdict v = judge(false, line("KEYS:", kKeysV1Vendor), road);
    EXPECT_EQ(releaseRefusalLine(v, kSourceServer),
              "Lista kluczy starsza niz juz znana (wersja 1, najnowsza 2) - VMC nie zostal "
              "zmieniony");
    EXPECT_STREQ(to_string(v.releaseRefusal), "older-keys");
    v = judge(false, "", road);
    // The road still judges as the server; only the wording is asked for a file. The text is the
    // same as the one expected for the server further down.
    EXPECT_EQ(releaseRefusalLine(v, kSourceFile),
              "Klucz podpisu oprogramowania zostal wycofany (lista kluczy w wersji 2) - VMC nie "
              "zostal zmieniony");
    EXPECT_STREQ(to_string(v.releaseRefusal), "revoked-key");
    // Revoked by the list that came with it: the line names that list.
    road.kept = &v1;
    v = judge(false, line("KEYS:", kKeysV2Other), road);
    EXPECT_EQ(releaseRefusalLine(v, kSourceServer),
              "Klucz podpisu oprogramowania zostal wycofany (lista kluczy w wersji 2) - VMC nie "
              "zostal zmieniony");
    // With v1 kept, version 6 is newer, so its expiry is what refuses it and not its age. The line
    // gives the list's own expiry, in UTC and to the minute.
    v = judge(true, line("KEYS:", kKeysV6Expired), road);
    EXPECT_EQ(releaseRefusalLine(v, kSourceServer),
              "Lista kluczy jest nieaktualna (wazna do 2033-05-16 03:33 UTC) - VMC nie zostal "
              "zmieniony");
    // The other key signed this list, and a signing key cannot stand in for the root. The line
    // names no version, as nothing in an unverified list can be relied on.
    v = judge(true, line("KEYS:", kKeysV5ByOther), road);
    EXPECT_EQ(releaseRefusalLine(v, kSourceServer),
              "Nieprawidlowa lista kluczy podpisu - VMC nie zostal zmieniony");
    EXPECT_STREQ(to_string(v.releaseRefusal), "bad-keys");
}

// Raw values that are no list: each refused before any key is taken.
TEST(KeyList, HostileValuesAreMalformed) {
    const std::string good = kKeysV1Vendor;
    // A list reads version/expiry/keys/signature. The signature is what follows the last slash,
    // and the first key starts after the second: 130 hex digits for the 65 bytes of an
    // uncompressed point.
    const std::string signature = good.substr(good.rfind('/') + 1);
    const std::string point = good.substr(good.find('/', good.find('/') + 1) + 1, 130);
    // The point and 16 copies of it make 17 keys, one more than the sixteen that the table above
    // accepts.
    const std::string seventeen = [&] {
        std::string keys = point;
        for (int i = 0; i < 16; i++) keys += "," + point;
        return "1/2000000000/" + keys + "/" + signature;
    }();
    // Each value bends one part of the good list. Dropping the first two digits of the point
    // leaves 128, a short key, while putting 02 in their place keeps the length right and only the
    // leading byte wrong.
    const std::string values[] = {
        "",
        "1/2000000000/" + point,                                    // no signature
        "0/2000000000/" + point + "/" + signature,                  // version 0 is no list
        "1/2000000000//" + signature,                               // no key
        "1/2000000000/" + point + ",/" + signature,                 // an empty key
        "1/2000000000/" + point.substr(2) + "/" + signature,        // a short key
        "1/2000000000/" + std::string(130, 'a') + "/" + signature,  // lower case
        "1/2000000000/02" + point.substr(2) + "/" + signature,      // not uncompressed
        "1/99999999999999999999/" + point + "/" + signature,        // past any count
        "1/9999999999999/" + point + "/" + signature,               // past any year
        "-1/2000000000/" + point + "/" + signature,
        "1/2000000000/" + point + "/" + signature + "00",
        "1/x/2000000000/" + point + "/" + signature,
        seventeen,
        std::string(kKeysValueBytes + 10, '1'),
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 60));
        KeyList list;
        EXPECT_EQ(checkKeyList(kTestRootKey, value.c_str(), list), KeysResult::Malformed);
        // A refused value must leave version 0, which everything else takes for no list.
        EXPECT_EQ(list.version, 0u);
    }
    // The counterpart: the same list unbent passes, so the refusals above come from the change
    // made to each value.
    KeyList list;
    ASSERT_EQ(checkKeyList(kTestRootKey, good.c_str(), list), KeysResult::Ok);
    EXPECT_EQ(list.version, 1u);
    EXPECT_EQ(list.expires, kReleaseExpires);
    ASSERT_EQ(list.keys.size(), 1u);
    EXPECT_TRUE(listNames(list, kTestUpdateKey, kTestUpdateKey));

    const std::string link = kRootToNext;
    // A chain is links joined by commas, each opening with its generation. The substr(2) cuts the
    // leading "1/" so that the same link can claim generation 0.
    const std::string roots[] = {
        "1/" + point,           // no signature
        "0/" + link.substr(2),  // generation 0 is the built-in root
        link + "," + link,      // the same generation twice
        link + ",",             // an empty link
        std::string(kKeysValueBytes + 1, '1'),
    };
    for (const std::string& value : roots) {
        SCOPED_TRACE(value.substr(0, 60));
        RootChain chain;
        EXPECT_EQ(followRoots(kTestRootKey, value.c_str(), chain), KeysResult::Malformed);
        EXPECT_EQ(chain.generation, 0u);
    }
    RootChain chain;
    ASSERT_EQ(followRoots(kTestRootKey, link.c_str(), chain), KeysResult::Ok);
    EXPECT_EQ(chain.generation, 1u);
}

// Gives each test an empty folder of its own, named by a clock reading, and removes it with all
// its files afterwards.
class StateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("key-trust-" + std::to_string(stamp));
        std::filesystem::create_directories(path);
        folder = path.string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Binary, so that line ends are compared exactly as written. A file that is not there reads as
    // an empty string.
    std::string read(const char* name) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on hand for the next load.
    void write(const char* name, const std::string& text) {
        std::ofstream(folder + "/" + name, std::ios::binary) << text;
    }
    std::string folder;
};

TEST_F(StateFolder, KeysRiseNeverFallAndAreVerifiedWhenRead) {
    std::string error;
    KeyTrust trust;
    // A folder without a keys file is no error: loading succeeds and gives version 0.
    ASSERT_TRUE(loadKeyTrust(folder, kTestRootKey, trust, error)) << error;
    EXPECT_EQ(trust.list.version, 0u);
    ASSERT_TRUE(keepKeyTrust(folder, kTestRootKey, trustOf(kKeysV3ByNextRoot, kRootToNext), error))
        << error;
    // Offering version 2 after 3 also returns true, but the file read next must still hold version
    // 3 and its chain.
    ASSERT_TRUE(keepKeyTrust(folder, kTestRootKey, trustOf(kKeysV2Other), error)) << error;
    EXPECT_EQ(read(kKeysFileName),
              std::string("ROOT:") + kRootToNext + "\nKEYS:" + kKeysV3ByNextRoot + "\n");
    ASSERT_TRUE(loadKeyTrust(folder, kTestRootKey, trust, error)) << error;
    EXPECT_EQ(trust.list.version, 3u);
    EXPECT_EQ(trust.root.generation, 1u);
    // Changed by hand: a list the root did not sign grants nothing.
    std::string forged = read(kKeysFileName);
    // Only the version digit changes, from 3 to 8, and the signature no longer fits. The load
    // still succeeds, with no list rather than an error.
    forged.replace(forged.find("KEYS:3/"), 7, "KEYS:8/");
    write(kKeysFileName, forged);
    ASSERT_TRUE(loadKeyTrust(folder, kTestRootKey, trust, error)) << error;
    EXPECT_EQ(trust.list.version, 0u);
    // A list kept without the chain its root needs is none either.
    write(kKeysFileName, std::string("KEYS:") + kKeysV3ByNextRoot + "\n");
    ASSERT_TRUE(loadKeyTrust(folder, kTestRootKey, trust, error)) << error;
    EXPECT_EQ(trust.list.version, 0u);
}

// Runs side by side raise the floors and keep the keys at once: each read,
// raise and write is whole, so no raise is lost.
TEST_F(StateFolder, RunsSideBySideLoseNoRaise) {
    // Each thread raises a prefix of its own to 25 in the one shared folder. If two of them read
    // the same state and both wrote, the later write would drop the other's raise, leaving a
    // prefix missing or below 25.
    constexpr int kRuns = 8, kRaises = 25;
    std::vector<std::thread> runs;
    for (int r = 0; r < kRuns; r++)
        runs.emplace_back([this, r] {
            // One per thread, since the calls write to it and a shared string would be a data
            // race.
            std::string error;
            for (int i = 1; i <= kRaises; i++) {
                EXPECT_TRUE(raiseReleaseFloor(folder, "05A" + std::to_string(r),
                                              static_cast<unsigned long long>(i), error))
                    << error;
                // Once, at the twelfth raise of the first thread, so that the keys are kept while
                // the others are still raising floors.
                if (r == 0 && i == kRaises / 2) {
                    EXPECT_TRUE(keepKeyTrust(folder, kTestRootKey, trustOf(kKeysV2Other), error));
                }
            }
        });
    for (std::thread& t : runs) t.join();
    std::string error;
    ReleaseFloors floors;
    ASSERT_TRUE(loadReleaseFloors(folder, floors, error)) << error;
    // Checked before the lookups below, because operator[] would insert a missing prefix with a
    // floor of 0.
    ASSERT_EQ(floors.size(), static_cast<size_t>(kRuns));
    // Adding 0ULL makes the expected value unsigned like the floor, so the comparison does not mix
    // signs.
    for (int r = 0; r < kRuns; r++) EXPECT_EQ(floors["05A" + std::to_string(r)], kRaises + 0ULL);
    KeyTrust trust;
    ASSERT_TRUE(loadKeyTrust(folder, kTestRootKey, trust, error));
    EXPECT_EQ(trust.list.version, 2u);
}

// The lock across programs: a second holder (another open of .lock, as
// another program's) waits until the first lets go.
TEST_F(StateFolder, TheFolderLockKeepsASecondHolderWaiting) {
    const std::intptr_t first = lockStateFolder(folder);
    // -1 means that the lock was not taken. Stopping here is fine because the second thread has
    // not started yet.
    ASSERT_NE(first, -1);
    // Atomic because the second thread sets it while this one reads it. It turns true only once
    // the second call to lockStateFolder has returned.
    std::atomic<bool> taken(false);
    std::thread second([&] {
        const std::intptr_t handle = lockStateFolder(folder);
        taken = true;
        unlockStateFolder(handle);
    });
    // However long it is given, the second never holds it while the first does.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An EXPECT on purpose: returning here would destroy a thread that was not joined, which ends
    // the whole program.
    EXPECT_FALSE(taken);
    // Has to come before the join, or the second thread would wait for the lock and this one for
    // the thread, for ever.
    unlockStateFolder(first);
    second.join();
    EXPECT_TRUE(taken);
}

}  // namespace
