// Firmware from a file instead of the update server: a firmware package
// (.vmcfw, the reply body as the server sends it), or in a build without the
// vendor's key a raw image (Intel HEX .hex/.ihx, or binary). A package is
// decoded by the reply's decoder and held to a reply's checks; a raw image is
// turned into the image text a reply would carry, with the file's name as its
// version.
#pragma once

#include <string>

#include "server/query.h"
#include "update/run.h"
#include "update/stages.h"

// What a file holds, by its name: a package ends in .vmcfw, Intel HEX in
// .hex or .ihx (in any case); anything else is a binary image.
enum class FirmwareFileKind { Package, IntelHex, Binary };
FirmwareFileKind firmwareFileKind(const std::string& path);

// Reads the file at path into the run's download buffers and checks it for
// the run's identity (sum, TYPE, signature, as a reply), logging what it does;
// the run's report gets TYPE, VER, SUM and SIZE. Refused (with a line saying why) when
// the file cannot be read or decoded, its sum does not match, or it is a raw
// image and the build holds the vendor's key.
DownloadResult loadFirmwareFile(Run& run, const std::string& path);

// A package's bytes into the download buffers by the reply's decoder (sum gets
// its SUM), and its image text against that sum: what every package goes
// through before judgeFirmware. A package is not asked for again, so a sum
// that does not match is a damaged or changed file. A whole firmware too
// large for the image buffer counts as matching: the decoder checked its
// text against the sum, and judgeFirmware refuses it by its size.
enum class PackageState {
    Whole,        // decoded and its text matches its sum
    Undecodable,  // not a whole package (*why says how)
    SumMismatch,  // decoded, but its text does not have its sum
};
PackageState decodePackage(Run& run, const unsigned char* bytes, unsigned long length, char* sum,
                           ReplyResult* why);

// Takes a package's bytes as loadFirmwareFile does (the file already read),
// judged as the candidate the road says it is (update/accept.h); okLine
// replaces the newest status line when it is accepted, failLine when it does
// not decode or its sum does not match (then a line says why).
struct FirmwareCandidate;
DownloadResult takePackage(Run& run, const FirmwareCandidate& candidate, const unsigned char* bytes,
                           unsigned long length, const char* okLine, const char* failLine);
