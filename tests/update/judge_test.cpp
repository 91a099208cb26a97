// One judge for every road: a firmware from the server, a file, the cache or
// --sync is held to the same rules of whom it is meant for, in a build with
// the vendor's key and in one without, and what was verified of it decides
// whether it may be kept for other VMCs than the one it was judged for.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "digest/md5.h"
#include "signature_cases.h"
#include "test_update_key.h"
#include "update/accept.h"
#include "update/signature.h"

namespace {

// kBoard: signed for 05A1B2, TYPE FW, VER 2.10; the identity begins 05A1B2C3.
const std::string kId = kSignedIdentity;
const std::string kOtherFamily = "05B2" + std::string(114, '0');
const std::string kForgedSig = "SIG:05/" + std::string(128, '0') + "\r\n";

std::string package(const std::string& lines) {
    const std::string image = kSignedImage;
    return "TYPE:FW\r\nDESC:d\r\nVER:2.10\r\nSUM:" + md5(image) +
           "\r\nSIZE:" + std::to_string(image.size()) + "\r\n" + lines + "FILE:" + image;
}

std::string sig(const SignedCase& c) { return std::string("SIG:") + c.signature + "\r\n"; }

struct Judged {
    DownloadResult result;
    bool meantForAll;
    std::string prefix;
    bool verified;
};

Judged judge(const std::string& lines, const char* origin, const char* roadPrefix,
             const std::string& forId, bool keyed) {
    const std::unique_ptr<Run> run(new Run);
    const std::string text = package(lines);
    char sum[kSumBytes];
    ReplyResult decoded = kReplyOk;
    takeBody(run->server, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum,
             run->obraz, run->typ, run->wersja, run->info, &decoded);
    EXPECT_EQ(decoded, kReplyOk);
    run->xmega_image_size = static_cast<uint32_t>(std::string(kSignedImage).size());
    FirmwareCandidate candidate;
    candidate.origin = origin;
    candidate.hasPrefix = roadPrefix != nullptr;
    candidate.prefix = roadPrefix ? roadPrefix : "";
    const UpdateKey* saved = updateKey;
    updateKey = keyed ? &kTestUpdateKey : nullptr;
    const FirmwareVerdict v = judgeFirmware(*run, candidate, forId.c_str());
    updateKey = saved;
    return {v.result, v.meantForAll, v.prefix, v.signatureVerified};
}

TEST(Judge, EveryRoadHoldsThePrefixesItIsMeantForInEveryBuild) {
    using R = DownloadResult;
    const struct {
        const char* name;
        std::string lines;
        const char* origin;
        const char* roadPrefix;
        std::string forId;
        bool keyed;
        R want;
        const char*
            meantForAll;  // the prefix every VMC under it may have it; nullptr: this one only
    } cases[] = {
        // The server's word decides what else may have it.
        {"entry", "FOR:05A1B2\r\n", kSourceServer, nullptr, kId, false, R::Firmware, "05A1B2"},
        {"default entry", "FOR:*\r\n", kSourceServer, nullptr, kId, false, R::Firmware, ""},
        {"candidate", "FOR:05A1B2 candidate\r\n" + sig(kBoard), kSourceServer, nullptr, kId, false,
         R::Firmware, nullptr},
        {"unstated, signed", sig(kBoard), kSourceServer, nullptr, kId, false, R::Firmware, nullptr},
        {"unverified prefix", kForgedSig, kSourceServer, nullptr, kId, false, R::Firmware, nullptr},
        {"entry wider than its signature", "FOR:05A1\r\n" + sig(kBoard), kSourceServer, nullptr,
         kId, false, R::Firmware, nullptr},
        {"entry under its signature", "FOR:05A1B2C3\r\n" + sig(kBoard), kSourceServer, nullptr, kId,
         false, R::Firmware, "05A1B2C3"},
        {"a file's entry", "FOR:05A1B2\r\n", kSourceFile, nullptr, kId, false, R::Firmware,
         nullptr},
        // Another family, whatever says so, in every build.
        {"entry for another family", "FOR:05B2\r\n", kSourceFile, nullptr, kId, false,
         R::NotForThisVmc, nullptr},
        {"candidate for another family", "FOR:05B2 candidate\r\n", kSourceServer, nullptr, kId,
         false, R::NotForThisVmc, nullptr},
        {"signature for another family", sig(kBoard), kSourceFile, nullptr, kOtherFamily, false,
         R::NotForThisVmc, nullptr},
        {"unsound FOR: line", "FOR:05a1\r\n", kSourceServer, nullptr, kId, false, R::NotForThisVmc,
         nullptr},
        {"cache entry for another family", "", kSourceCache, "05B2", kId, false, R::NotForThisVmc,
         nullptr},
        {"cache entry for this family", "", kSourceCache, "05A1", kId, false, R::Firmware, nullptr},
        // --sync keeps the catalogue's entry of the line's prefix, and nothing else.
        {"synced entry", "FOR:05A1B2\r\n" + sig(kBoard), kSourceSync, "05A1B2", "05A1B2", false,
         R::Firmware, "05A1B2"},
        {"synced from an older server", "", kSourceSync, "05A1", "05A1", false, R::Firmware,
         "05A1"},
        {"synced candidate", "FOR:05A1B2 candidate\r\n", kSourceSync, "05A1B2", "05A1B2", false,
         R::Firmware, nullptr},
        {"synced shorter entry", "FOR:05A1\r\n", kSourceSync, "05A1B2", "05A1B2", false,
         R::Firmware, nullptr},
        // A keyed build verifies, then holds to the same rules.
        {"keyed entry", "FOR:05A1B2\r\n" + sig(kBoard), kSourceServer, nullptr, kId, true,
         R::Firmware, "05A1B2"},
        {"keyed candidate", "FOR:05A1B2 candidate\r\n" + sig(kBoard), kSourceServer, nullptr, kId,
         true, R::Firmware, nullptr},
        {"keyed, forged prefix", "FOR:05\r\n" + kForgedSig, kSourceServer, nullptr, kId, true,
         R::SignatureRefused, nullptr},
        {"keyed, entry for another family", "FOR:05B2\r\n" + sig(kBoard), kSourceFile, nullptr, kId,
         true, R::NotForThisVmc, nullptr},
        {"keyed, default entry signed for a board", "FOR:*\r\n" + sig(kBoard), kSourceSync, "", "",
         true, R::NotForThisVmc, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Judged got = judge(c.lines, c.origin, c.roadPrefix, c.forId, c.keyed);
        EXPECT_EQ(static_cast<int>(got.result), static_cast<int>(c.want));
        EXPECT_EQ(got.meantForAll, c.meantForAll != nullptr);
        EXPECT_EQ(got.prefix, c.meantForAll ? c.meantForAll : "");
        EXPECT_EQ(got.verified, c.keyed && got.result == R::Firmware);
    }
}

}  // namespace
