// The checks that every firmware passes before it may be written, wherever it
// came from: a reply of the update server, a package file, the cache, a
// package that vmc-flash --sync fetches. The download loop and the package
// reader both decode into the download buffers (HTTP_QUERY_MD5 / takeBody)
// and both end here.
#pragma once

#include "update/run.h"
#include "update/signature.h"
#include "update/stages.h"

// True when the MD5 of the image text in obraz equals sum (a text of at most
// kSumBytes characters, zero-terminated or filling its buffer).
bool imageMatchesSum(const char* sum);

// The rules themselves, without a word to the window, for the firmware in the
// download buffers once its text matched its sum (or a whole one too large
// for the image buffer), meant for forId: a VMC's identity, or the identity
// prefix a package is kept for. In this order: TYPE contains "FW", the image
// fits the image buffer, its text is sound (imageTextIsSound), and in a keyed
// build the signature holds and its prefix begins forId.
struct FirmwareVerdict {
    DownloadResult result;  // Firmware, or why not: NotFirmware, ImageTooLarge,
                            // Refused (an unsound image text) or SignatureRefused
    SignatureResult signature = kSignatureOk;  // why, for SignatureRefused
};
FirmwareVerdict judgeFirmware(const char* forId);

// After the sum matched: reports TYPE, VER, SUM and SIZE (report may be null),
// judges the firmware for the identity id and, when it may be written, logs
// okLine and shows the version and size. Refusals log their reason (all but
// NotFirmware, which the caller tells) and leave the window's boxes as they were.
DownloadResult acceptFirmware(const char* id, const char* sum, const char* okLine,
                              RunReport* report);
