// The stages of an update run: detection, download, programming. Each takes
// the run and nothing else: its link, options, buffers, report and log; the
// worker opens the run's port, runs them in order on it and closes it at the
// end.
#pragma once

#include <cstdint>

#include "serial/link.h"
#include "server/query.h"
#include "update/bootloader.h"
#include "update/run.h"

// Message buffer size for formatted log lines.
constexpr int kMessageBytes = 100;

// Detection state. The values are not in order of progress: 1 is the furthest.
enum : unsigned char {
    kNothingDetected = 0,
    kIdentityRead = 1,
    kBootloaderAnswered = 2,
    kLinkLost = 3,  // the line went (Link::lost) while probing or reading the identity
};

// Probes on run.link until the bootloader answers, then reads the identity.
// Returns the detection state reached; the identity is whole only for
// kIdentityRead. A set stop (run.options.stop) ends the probing early
// (kNothingDetected), a lost line at once (kLinkLost, without a line of its
// own). An identity that does not come whole is probed for again,
// kIncompleteIdentities times at most.
unsigned char detectVmc(Run& run, unsigned char identity[bootloader::kIdentityBytes]);

// Asks the update server for the firmware of the run's identity (run.id)
// until the image text's MD5 matches its SUM, into the run's download
// buffers; then accepts only firmware and shows its version and size. The
// run's options bound the attempts and may stop the loop; its report gets the
// attempts, the last HTTP status and the reply's TYPE, VER, SIZE and SUM.
enum class DownloadResult {
    Firmware,          // the image text matches its sum, and TYPE says firmware
    NotFirmware,       // it matches, but TYPE does not contain "FW"
    SignatureRefused,  // firmware, but its signature (in a keyed build) does not hold
    ImageTooLarge,     // firmware that matches its sum, larger than the image buffer
    AttemptsUsedUp,    // options.maxAttempts attempts, none matched
    Stopped,           // options.stop was set
    Refused,           // a file or cache entry that could not be taken (unreadable, not a
                       // whole package, a sum that does not match, a raw image in a keyed
                       // build): nothing was sent to the VMC
    NotCached,         // no entry of the cache fits this VMC
    NotForThisVmc,     // firmware whose package, signature or cache entry names other VMCs
};
DownloadResult downloadFirmware(Run& run);

// What programming came to.
struct FlashReport {
    bool refused = false;     // the image text was unfit: nothing was sent
    bool stopped = false;     // stop was set: the rest was not sent, the bootloader not left
    bool lost = false;        // the line went (Link::lost): the rest was not sent
    uint32_t blocks = 0;      // block loads that went out whole
    uint32_t missedAcks = 0;  // commands (erase, address, blocks, exit) not acknowledged
};

// Converts the run's image text (run.obraz, run.xmega_image_size hex
// digits), waits for a quiet line, erases the VMC, writes the blocks and
// exits the bootloader, on run.link; run.progress follows the blocks. A set
// stop ends it before the erase or between blocks, without the exit command:
// a half-written VMC stays in its bootloader. A lost line ends it at once,
// without a line of its own: the worker says it.
FlashReport programFlash(Run& run);

// An image text fit to be written: an even count of hexadecimal digits that
// fits the byte image. Anything else would put garbage into the VMC, so it is
// refused before the erase.
bool imageTextIsSound(const unsigned char* text, uint32_t chars);

// The byte image the flash is written from; programFlash keeps it on its
// stack (every thread a run starts on needs room for it).
constexpr unsigned long kByteImageBytes = 300000;
