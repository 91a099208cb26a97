// Trust over time, for a keyed build: the release a firmware was published as
// and how long its word holds, signed by the vendor beside the SIG: line, and
// the highest release this program has taken per prefix (the floor), kept in
// the state folder. The reply carries
//
//   "REL:" RELEASE "/" EXPIRES "/" SCOPE "/" r||s CR LF
//
// RELEASE a decimal count that publish raises per prefix, EXPIRES the UTC
// second (decimal, since 1970) after which a server may no longer send it,
// SCOPE "entry" (the catalogue entry of the prefix) or "candidate" (a staged
// rollout's), r||s 128 upper-case hexadecimal digits: ECDSA P-256 over the
// SHA-256 of
//
//   "VMC firmware release 1\n" PREFIX "\n" TYPE "\n" VER "\n" RELEASE "\n"
//   EXPIRES "\n" SCOPE "\n" IMAGE-TEXT
//
// PREFIX being the SIG: line's. The SIG: line stays as it was, so updaters of
// the previous release verify the firmware as before and skip this line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "update/signature.h"

// A signed release line, read.
struct ReleaseClaim {
    unsigned long long release = 0;
    long long expires = 0;   // UTC seconds since 1970
    bool candidate = false;  // SCOPE "candidate"
    std::string head;        // RELEASE "/" EXPIRES "/" SCOPE, as signed
    unsigned char raw[kRawSignatureBytes] = {};
};

// Reads a REL: value; false when it is not RELEASE/EXPIRES/SCOPE/128 digits.
bool parseRelease(const char* value, ReleaseClaim& claim);

// Whether the claim is the key's, for this prefix, TYPE, VER and image text.
SignatureResult checkReleaseSignature(const UpdateKey& key, const std::string& prefix,
                                      const char* type, const char* version,
                                      const unsigned char* image, size_t imageLength,
                                      const ReleaseClaim& claim);

// A firmware taken from anywhere but the server (a package, the cache) holds
// this long past its online expiry, so that a technician who synced weeks
// ago still works offline.
constexpr long long kOfflineGraceSeconds = 90LL * 24 * 60 * 60;

// The highest release taken per signature prefix ("" for the default entry).
using ReleaseFloors = std::map<std::string, unsigned long long>;

// The floors' file in the state folder: one line per prefix, "PREFIX RELEASE"
// ("*" for the empty prefix), written whole.
constexpr const char* kReleaseFloorsName = "releases";
std::string releaseFloorsText(const ReleaseFloors& floors);
// Lines that are not sound are passed over.
ReleaseFloors parseReleaseFloors(const std::string& text);

// Reads the floors of folder/releases (none when the file is missing); false
// when it is there but cannot be taken (not the user's own, a link, too large).
bool loadReleaseFloors(const std::string& folder, ReleaseFloors& floors, std::string& error);
// Raises the floor of prefix to release (never lowers it) and writes the file
// whole; false, with error, when it could not be written.
bool raiseReleaseFloor(const std::string& folder, const std::string& prefix,
                       unsigned long long release, std::string& error);

// Runs side by side (the production line) read, raise and write the state
// folder's files (the floors, the keys): one at a time in this process holds
// this while it reads a file and writes it back, so no raise is lost. Across
// processes, the file lock of folder/.lock is held too.
extern std::mutex stateFilesMutex;
class StateFileLock {
public:
    explicit StateFileLock(const std::string& folder);
    ~StateFileLock();
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;

private:
    std::lock_guard<std::mutex> inProcess_;
    std::intptr_t file_ = -1;
};
