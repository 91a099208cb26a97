// vmc-flash --sync: the update server's whole catalogue into the firmware
// cache. The server lists its entries (catalogue.php: "PREFIX TYPE VER SIZE
// SUM SIGNED" a line) and serves each one's package (package.php?prefix=P);
// each package is decoded and checked as a reply is (the sum, TYPE, a sound
// image, the signature in a keyed build, for the entry's prefix) before it is
// kept, whole, beside what the cache held: a sync cut off part way leaves the
// cache as it was plus whole packages.
#pragma once

#include <string>

#include "sys/wake.h"

enum class SyncResult {
    Done,       // every listed package kept
    Partly,     // some packages could not be fetched, were refused or not kept
    NoListing,  // no server answered, or it has no listing
    Stopped,    // stop was set between packages
};

struct SyncReport {
    unsigned listed = 0, kept = 0;
    bool boundReached = false;  // entries of the listing were passed over by the bound
    std::string problem;        // for NoListing: what the server did
};

// What one sync may keep: a catalogue is a family's firmwares, not a fleet's
// archive; a listing beyond these (a broken or hostile server) fills no disk.
constexpr unsigned kSyncMaxEntries = 100;                        // packages kept
constexpr unsigned long kSyncMaxBytes = 64UL * 1024UL * 1024UL;  // their bytes: 64 MB
struct SyncBounds {
    unsigned maxEntries = kSyncMaxEntries;
    unsigned long maxBytes = kSyncMaxBytes;
};

// Each entry's outcome goes to say as it is known, one line in the program's
// Polish: "PREFIX VER: zapisano w pamieci podrecznej" (VER the kept package's
// own), or "nie zapisano - " and why. Once a bound is reached (the next
// package would pass it), one line says so ("Osiagnieto granice
// synchronizacji (N pakietow, M MB) - pozostale wpisy katalogu pominieto")
// and the rest of the listing is passed over; the result is Partly. A
// raised stop ends the transport's waits and the sync before the next package.
// releaseFolder: where the highest releases taken are kept (update/release.h),
// each package held to them and raising them as a run's firmware does.
SyncResult syncCache(const std::string& folder, const WakeEvent* stop,
                     void (*say)(const std::string& line), SyncReport& report,
                     const SyncBounds& bounds = SyncBounds(),
                     const std::string& releaseFolder = "");
