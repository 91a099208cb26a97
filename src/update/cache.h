// The firmware cache in the program's state folder: every firmware a run
// downloaded and accepted, and every package that vmc-flash --sync fetched,
// kept as a package file with what it was served for, so that a VMC can be
// updated where no server answers.
//
// An entry is one file, NAME.vmcfw, written whole or not at all (a temporary
// file in the folder, then a rename): one line
//
//   "vmc-cache 1 " FOR " " PREFIX " " DATE LF
//
// then the package (the reply body). FOR is the identity it was served for
// ("-" for a synced one), PREFIX the identity prefix it is meant for: the
// signature's prefix when signed, the catalogue entry's for a synced one, "-"
// for none ("*" for the empty prefix of a default entry); DATE the UTC time it
// was kept ("2026-12-15T10:43:21Z"). NAME is derived from FOR, PREFIX and the
// package's digest, so two entries share a name only when they are the same
// firmware kept for the same VMCs.
#pragma once

#include <string>
#include <vector>

#include "update/run.h"
#include "update/stages.h"

struct CacheEntry {
    std::string file;       // the entry's path
    std::string servedFor;  // identity; empty when none
    bool hasPrefix = false;
    std::string prefix;  // when hasPrefix; empty for a default entry
    std::string date;
    std::string version;
    unsigned long size = 0;  // SIZE: characters of image text
    bool isSigned = false;
    std::string package;  // the package's bytes
};

// The whole entry file for a package.
std::string cacheEntryText(const std::string& servedFor, const std::string* prefix,
                           const std::string& date, const std::string& package);

// Keeps a package in the cache folder (made when missing). prefix: null for
// none. False, with error set, when it could not be written whole; nothing
// that was there is changed then.
bool keepInCache(const std::string& folder, const std::string& servedFor, const std::string* prefix,
                 const std::string& package, std::string& error);

// The entries of the folder, oldest first; files that are no entry are passed
// over, and so is anything but the user's own regular files (a link, a FIFO,
// a device is never opened in a way that could hold the caller). A folder of
// the state folder that others may write is refused whole: no entries, and
// *refused (may be null) says why.
std::vector<CacheEntry> readCache(const std::string& folder, std::string* refused = nullptr);

// The entry for identity id: the one whose prefix is the longest that begins
// id, else one served for exactly id; among equals the newest. Null when none fits.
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
