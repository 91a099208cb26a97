// Trust over time for the vendor's keys, in a build with a root key
// (VMC_ROOT_PUBKEY): the root, kept offline by the vendor, signs the list of
// keys that may sign firmware, with the list's own version and expiry. A
// program takes firmware signed by a key of the newest list it has seen, so
// a signing key is replaced or revoked by a new list, not by new updaters.
// The reply (and so every package) carries the list as
//
//   "KEYS:" VERSION "/" EXPIRES "/" KEY ["," KEY]... "/" r||s CR LF
//
// VERSION a decimal count that publish raises with every list, EXPIRES the
// UTC second (decimal, since 1970) after which it is not taken as new, KEY a
// public key's uncompressed P-256 point (130 upper-case hexadecimal digits),
// r||s 128 digits: ECDSA P-256 over the SHA-256 of
//
//   "VMC key list 1\n" VERSION "/" EXPIRES "/" KEY ["," KEY]...
//
// by the newest root. The root itself is rotated by a chain of new roots,
// each signed by the one before it (the first by the built-in root):
//
//   "ROOT:" GENERATION "/" KEY "/" r||s ["," GENERATION "/" KEY "/" r||s]... CR LF
//
// GENERATION 1, 2, ... in order, each link's r||s over
// "VMC root key 1\n" GENERATION "/" KEY. Updaters of the previous release
// skip both lines, as every key they do not look for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "update/signature.h"

// The vendor's root key, the build's (VMC_ROOT_PUBKEY), defined beside
// updateKey; null in a build without one, where updateKey signs for ever and
// no list is read. Tests change it to check both kinds of build.
extern const UpdateKey* rootKey;

// A list or a root chain, read and verified.
enum class KeysResult {
    Ok,
    Malformed,  // not the line's form, or beyond its bounds
    Bad,        // a signature that does not verify with the root it must be of
    Error,      // the platform's cryptography failed
};
const char* to_string(KeysResult r);

// The most keys one list names and the most roots a chain holds: a vendor
// has a few of each; a line beyond these is no line publish wrote.
constexpr size_t kMaxListedKeys = 16;
constexpr size_t kMaxRootLinks = 16;
// Room for the longest well-formed value of either line and its zero byte.
constexpr size_t kKeysValueBytes = 4096;

// A list of signing keys. Version 0: none seen, the built-in key stands alone.
struct KeyList {
    unsigned long long version = 0;
    long long expires = 0;  // UTC seconds since 1970
    std::vector<UpdateKey> keys;
    std::string value;  // the KEYS: value as it came, for the state file
};

// The newest root: generation 0 is the built-in one.
struct RootChain {
    unsigned generation = 0;
    UpdateKey root = {};
    std::string value;  // the ROOT: value as it came ("" for the built-in root)
};

// What a program trusts now: a root and the list it signed.
struct KeyTrust {
    RootChain root;
    KeyList list;
};

// The trust of a build that has seen nothing yet: builtInRoot, no list.
KeyTrust initialTrust(const UpdateKey& builtInRoot);

// Follows a ROOT: value from builtInRoot, each link signed by the root before
// it; chain gets the last link.
KeysResult followRoots(const UpdateKey& builtInRoot, const char* value, RootChain& chain);

// Reads a KEYS: value and verifies it with root.
KeysResult checkKeyList(const UpdateKey& root, const char* value, KeyList& list);

// Whether key is one of the list's; a list of version 0 names the built-in key alone.
bool listNames(const KeyList& list, const UpdateKey& builtIn, const UpdateKey& key);

// The keys' file in the state folder: "ROOT:" and "KEYS:" lines as the reply
// carried them, written whole. Read back, they are verified again from the
// built-in root, so a changed file grants nothing: one that does not verify
// counts as none.
constexpr const char* kKeysFileName = "keys";
std::string keyTrustText(const KeyTrust& trust);
KeyTrust parseKeyTrust(const UpdateKey& builtInRoot, const std::string& text);
// Reads folder/keys (the initial trust when missing or unsound); false when
// it is there but cannot be taken (not the user's own, a link, too large).
bool loadKeyTrust(const std::string& folder, const UpdateKey& builtInRoot, KeyTrust& trust,
                  std::string& error);
// Keeps trust when it is newer than what the file holds (a list of a higher
// version), under the state folder's lock; false, with error, when it could
// not be written.
bool keepKeyTrust(const std::string& folder, const UpdateKey& builtInRoot, const KeyTrust& trust,
                  std::string& error);
