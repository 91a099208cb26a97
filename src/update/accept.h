// The checks that every firmware passes before it may be written, wherever it
// came from: a reply of the update server, a package file, the cache. The
// download loop and the package reader both decode into the run's download buffers
// (HTTP_QUERY_MD5 / takeBody) and both end here.
#pragma once

#include "update/run.h"
#include "update/stages.h"

// True when the MD5 of the image text in run.obraz equals sum (a text of at
// most kSumBytes characters, zero-terminated or filling its buffer).
bool imageMatchesSum(const Run& run, const char* sum);

// After the sum matched: reports TYPE, VER, SUM and SIZE in run.report,
// accepts only firmware (TYPE containing "FW") whose signature holds for the
// run's identity in a keyed build, and then logs okLine and shows the version
// and size. Refusals log their reason (the signature's) and leave the window's
// boxes as they were.
DownloadResult acceptFirmware(Run& run, const char* sum, const char* okLine);
