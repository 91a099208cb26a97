// The checks that every firmware passes before it may be written, wherever it
// came from: a reply of the update server, a package file, the cache, a
// package that vmc-flash --sync fetches. The download loop and the package
// reader both decode into the run's download buffers (HTTP_QUERY_MD5 /
// takeBody) and both end here.
#pragma once

#include "update/run.h"
#include "update/signature.h"
#include "update/stages.h"

// True when the MD5 of the image text in run.obraz equals sum (a text of at
// most kSumBytes characters, zero-terminated or filling its buffer).
bool imageMatchesSum(const Run& run, const char* sum);

// The rules themselves, without a word to the window, for the firmware in the
// run's download buffers once its text matched its sum (or a whole one too
// large for the image buffer), meant for forId: a VMC's identity, or the
// identity prefix a package is kept for. In this order: TYPE contains "FW",
// the image fits the image buffer, its text is sound (imageTextIsSound), and
// in a keyed build the signature holds and its prefix begins forId.
struct FirmwareVerdict {
    DownloadResult result;  // Firmware, or why not: NotFirmware, ImageTooLarge,
                            // Refused (an unsound image text) or SignatureRefused
    SignatureResult signature = kSignatureOk;  // why, for SignatureRefused
};
FirmwareVerdict judgeFirmware(const Run& run, const char* forId);

// After the sum matched: reports TYPE, VER, SUM and SIZE in run.report,
// judges the firmware for the run's identity and, when it may be written,
// logs okLine and shows the version and size. Refusals log their reason (all
// but NotFirmware, which the caller tells) and leave the window's boxes as
// they were.
DownloadResult acceptFirmware(Run& run, const char* sum, const char* okLine);
