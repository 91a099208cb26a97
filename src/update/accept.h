// The checks that every firmware passes before it may be written, wherever it
// came from: a reply of the update server, a package file, the cache, a
// package that vmc-flash --sync fetches. The download loop and the package
// reader both decode into the run's download buffers (HTTP_QUERY_MD5 /
// takeBody) and both end here.
#pragma once

#include <string>

#include "update/keys.h"
#include "update/release.h"
#include "update/run.h"
#include "update/signature.h"
#include "update/stages.h"

// True when the MD5 of the image text in run.obraz equals sum (a text of at
// most kSumBytes characters, zero-terminated or filling its buffer).
bool imageMatchesSum(const Run& run, const char* sum);

// One candidate, whatever road brought it: the firmware in the run's download
// buffers (decoded there with its FOR: and SIG: lines, its text matching its
// sum) and what the road says of it beside the firmware's own lines.
constexpr const char* kSourceSync = "sync";  // a package that vmc-flash --sync fetched
struct FirmwareCandidate {
    const char* origin = kSourceServer;  // kSourceServer, kSourceFile, kSourceCache or kSourceSync
    // The prefix that the road keeps or lists it for (a cache entry's, a
    // catalogue line's; empty: every VMC); none when hasPrefix is false.
    bool hasPrefix = false;
    std::string prefix;
    // For a keyed build's release line: the time now (UTC seconds since
    // 1970), the highest releases taken so far (null: none known) and whether
    // the technician said in so many words that a lower one may go.
    long long now = 0;
    const ReleaseFloors* floors = nullptr;
    bool allowDowngrade = false;
    // For a build with a root key: the newest list of signing keys kept
    // (null: none seen, the built-in key stands alone).
    const KeyTrust* keys = nullptr;
};

// Why a keyed build refused a firmware by what holds over time: its release
// line (see update/release.h) or, in a build with a root key, the list of
// signing keys (update/keys.h).
enum class ReleaseRefusal {
    None,
    Older,    // a release below the floor of its prefix
    Expired,  // past its expiry (online), or past its expiry and the offline grace
    Clock,    // the computer's clock is before this program was built
    Missing,  // no release line, where releases were taken before
    // The list of keys: a list (or root chain) whose signature does not hold;
    // online, a list older than the newest seen; signed by a key that the
    // list in force does not name; signed by a key only a list past its
    // expiry names (such a list is not taken).
    BadKeys,
    OlderKeys,
    RevokedKey,
    ExpiredKeys,
};
const char* to_string(ReleaseRefusal r);

// The rules themselves, without a word to the window, for one candidate,
// meant for forId: a VMC's identity, or the prefix --sync keeps a package
// for. In this order: TYPE contains "FW", the image fits the image buffer, its
// text is sound (imageTextIsSound); every prefix it is said to be meant for
// (its FOR: line, its SIG: line's prefix, the road's prefix), verified or not,
// begins forId, in every build (a claim that narrows is always held to; a
// FOR: line that says nothing sound is one that cannot be); in a keyed build
// the signature holds and its prefix begins forId.
//
// What was verified decides what else may have it: it is meant for every VMC
// under a prefix (meantForAll) only when the server said so (FOR: naming the
// catalogue entry of that prefix, from the server or --sync, or the catalogue
// line --sync fetched it for, from a server that has no FOR: line) and every
// signature prefix it carries, the verified one in a keyed build, begins that
// prefix. A rollout's candidate, a file, an unstated reply: the identity only.
struct FirmwareVerdict {
    // Firmware, or why not: NotFirmware, ImageTooLarge, Refused (an unsound
    // image text), NotForThisVmc or SignatureRefused.
    DownloadResult result = DownloadResult::Firmware;
    SignatureResult signature = kSignatureOk;  // why, for SignatureRefused
    bool signatureVerified = false;            // the build's key verified it
    bool meantForAll = false;
    std::string prefix;  // for meantForAll: the prefix of the VMCs it is meant for
    // Refused, for its release line: why, and the figures the line shows.
    ReleaseRefusal releaseRefusal = ReleaseRefusal::None;
    ReleaseClaim release;  // when hasRelease
    bool hasRelease = false;
    std::string releasePrefix;     // the signature prefix the release counts for
    unsigned long long floor = 0;  // the floor it was held to
    // The catalogue entry's release (not a rollout's candidate), taken: the
    // floor of releasePrefix rises to it.
    bool raisesFloor = false;
    // The key whose signature held (the built-in one, or one of the list's).
    UpdateKey signer = {};
    // The list the firmware came with (offeredKeys: its version, expiry) and
    // the newest kept before, for the status line; keepsKeys when it is newer
    // and taken (keys: the trust to keep, kept even when the firmware is
    // refused, since the root vouches for the list by itself).
    unsigned long long offeredKeys = 0, keptKeys = 0;
    unsigned long long keysInForce = 0;  // the version of the list that judged the signature
    long long keysExpire = 0;
    bool keepsKeys = false;
    KeyTrust keys;
};
FirmwareVerdict judgeFirmware(const Run& run, const FirmwareCandidate& candidate,
                              const char* forId);

// After the sum matched: reports TYPE, VER, SUM and SIZE in run.report,
// judges the candidate for the run's identity (the verdict's meantForAll and
// prefix go to the run, for the cache) and, when it may be written,
// logs okLine and shows the version and size. Refusals log their reason (all
// but NotFirmware, which the caller tells) and leave the window's boxes as
// they were.
// The run's state for a candidate: the time now, the floors of the run's
// release folder (into storage), --allow-downgrade and, with a root key, the
// keys kept there (into keys).
void fillReleaseState(const Run& run, FirmwareCandidate& candidate, ReleaseFloors& storage,
                      KeyTrust& keys);
// After a firmware was taken: the floor rises when the verdict says so.
void keepRelease(Run& run, const FirmwareVerdict& verdict);
// After any verdict: a newer list of keys it took is kept.
void keepKeys(Run& run, const FirmwareVerdict& verdict);
// The status line for a release refusal, as logged.
std::string releaseRefusalLine(const FirmwareVerdict& verdict, const char* origin);

DownloadResult acceptFirmware(Run& run, const FirmwareCandidate& candidate, const char* sum,
                              const char* okLine);
