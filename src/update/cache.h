// The firmware cache in the program's state folder: every firmware a run
// downloaded and accepted, and every package that vmc-flash --sync fetched,
// kept as a package file with what it was served for, so that a VMC can be
// updated where no server answers.
//
// An entry is one file, NAME.vmcfw, written whole or not at all (a temporary
// file in the folder, then a rename): one line
//
//   "vmc-cache 2 " FOR " " PREFIX " " SEQUENCE " " DATE LF
//
// then the package (the reply body). FOR is the identity it was served for
// ("-" for a synced one), PREFIX the identity prefix of every VMC it is meant
// for, "-" for none: it serves only FOR then ("*" for the empty prefix of a
// default entry). A firmware from the server gets a prefix only when the
// server said it is the catalogue entry of that prefix (its FOR: line), never
// a rollout's candidate, and never wider than the signature prefix it
// carries; a synced one the prefix of the catalogue line it was fetched for.
// SEQUENCE counts the entries this program kept (one more than the highest in
// the folder), so that the newest is the last kept, whatever the clock said;
// DATE is the UTC time it was kept ("2026-12-15T10:43:21Z"), shown only.
// NAME is derived from FOR, PREFIX and the package's digest, so two entries
// share a name only when they are the same firmware kept for the same VMCs.
//
// Entries of the first form ("vmc-cache 1 FOR PREFIX DATE") are read with
// sequence 0; the PREFIX of one kept from an online run (FOR not "-") came
// from a SIG: line that may have been a rollout's, so it serves FOR only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/run.h"
#include "update/stages.h"

struct CacheEntry {
    std::string file;       // the entry's path
    std::string servedFor;  // identity; empty when none
    bool hasPrefix = false;
    std::string prefix;               // when hasPrefix; empty for a default entry
    unsigned long long sequence = 0;  // the order in which entries were kept
    std::string date;
    std::string version;
    unsigned long size = 0;  // SIZE: characters of image text
    bool isSigned = false;   // the build's key verifies its signature, for what it is kept for
    std::string package;     // the package's bytes
};

// The whole entry file for a package.
std::string cacheEntryText(const std::string& servedFor, const std::string* prefix,
                           unsigned long long sequence, const std::string& date,
                           const std::string& package);

// The sequence of an entry kept now: one above every entry in the folder.
unsigned long long nextCacheSequence(const std::string& folder);

// Keeps a package in the cache folder (made when missing), after every entry
// there: with sequence, or nextCacheSequence when it is 0 (one who keeps
// many, as --sync, counts on from one nextCacheSequence). prefix: null for
// none. False, with error set, when it could not be written whole; nothing
// that was there is changed then.
bool keepInCache(const std::string& folder, const std::string& servedFor, const std::string* prefix,
                 const std::string& package, std::string& error, unsigned long long sequence = 0);

// The entries of the folder, in the order they were kept (by sequence, then
// by name for entries that runs side by side kept at once); files that are
// no entry are passed over, and so is anything but the user's own regular
// files (a link, a FIFO, a device is never opened in a way that could hold
// the caller). A folder of the state folder that others may write is refused
// whole: no entries, and *refused (may be null) says why.
// isSigned: by the build's key or, in a build with a root key, by a key of
// the list kept in keysFolder (update/keys.h; "" for none).
std::vector<CacheEntry> readCache(const std::string& folder, std::string* refused = nullptr,
                                  const std::string& keysFolder = "");

// The entry for identity id: the one the server last gave id when that was
// meant for id alone (a rollout's candidate, a reply that did not say what it
// is meant for); otherwise the one whose prefix is the longest that begins
// id, among equals the one kept last (the highest sequence, then the last
// name). Null when none fits.
const CacheEntry* chooseCacheEntry(const std::vector<CacheEntry>& entries, const std::string& id);

// The firmware of a run from where its options say (the server, a file, or
// the cache folder), into its download buffers, checked; a firmware from the
// server, once accepted, is kept in options.cacheFolder (when set).
DownloadResult takeFirmware(Run& run);

// The platform's half: writes data whole to folder/name (folders made when
// missing) through a temporary file and a rename; lists the names of the
// files in a folder.
bool writeWhole(const std::string& folder, const std::string& name, const std::string& data,
                std::string& error);
std::vector<std::string> filesIn(const std::string& folder);
// The file lock of folder/.lock (flock on POSIX, LockFileEx on Windows),
// held until unlockStateFolder: a handle, or -1 where there is none (no such
// folder yet, a file that cannot be opened: the lock in the process alone).
std::intptr_t lockStateFolder(const std::string& folder);
void unlockStateFolder(std::intptr_t handle);
