#include <cstdio>
#include <cstring>

#include "text/text.h"
#include "update/bootloader.h"
#include "update/stages.h"

namespace {

// The no-answer line of the erase, address and exit ends with a line feed;
// that of a block does not.

// Pauses of the programming sequence: the erase needs time before the
// bootloader takes the address, and the last block before the exit.
constexpr unsigned long kAfterEraseMs = 500;
constexpr unsigned long kBeforeExitMs = 100;

// After a shorter last block the bar stands one past full (100 * B / B + 1);
// an image without full blocks ends the same way.
constexpr int32_t kProgressAfterLastBlock = 101;

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// An image text fit to be written: an even, non-zero count of hexadecimal
// digits that fits the byte image. Anything else would put garbage into the
// VMC, or erase it and leave it empty (a cut upload on the server gives an
// empty image with a matching sum), so it is refused before the erase.
bool imageTextIsSound(const unsigned char* text, uint32_t chars) {
    if (chars == 0 || chars % 2 != 0 || chars / 2 > kByteImageBytes || chars > kImageTextBytes)
        return false;
    for (uint32_t i = 0; i < chars; i++)
        if (hexValue(text[i]) < 0) return false;
    return true;
}

FlashReport programFlash(Run& run) {
    using bootloader::Result;
    Link& link = *run.link;
    const WakeEvent* stop = run.options.stop;
    const unsigned char* imageText = run.obraz;
    const uint32_t chars = run.xmega_image_size;
    StatusLog& log = run.log;
    std::atomic<int32_t>& progress = run.progress;
    char msg[kMessageBytes];
    unsigned char image[kByteImageBytes];
    FlashReport report;

    if (!imageTextIsSound(imageText, chars)) {
        log.cLog(text(Text::BadImage));
        report.refused = true;
        return report;
    }

    const uint32_t bytes = chars >> 1;
    for (uint32_t k = 0; k < bytes; k++)
        image[k] = static_cast<unsigned char>(hexValue(imageText[2 * k]) << 4 |
                                              hexValue(imageText[2 * k + 1]));
    const uint32_t fullBlocks = bytes >> bootloader::kBlockShift;
    const uint32_t rest = bytes & (bootloader::kBlockBytes - 1);

    // Answers to the detection's probes may still be on their way: the first
    // of them would pass for the erase's acknowledgement.
    if (bootloader::settleLine(link) == Result::Lost) {
        report.lost = true;
        return report;
    }
    link.setTimeOut(bootloader::kProgramTimeoutMs);
    // A stop wakes every wait below; a command whose answer it cut short is
    // no missing acknowledgement, and nothing more goes out (the exit least
    // of all: a half-written VMC stays in its bootloader).
    const auto stopped = [&report, stop] {
        if (stopRequested(stop)) report.stopped = true;
        return report.stopped;
    };
    if (stopped()) return report;

    log.cLog(text(Text::Erasing));
    Result r = bootloader::erase(link);
    if (stopped()) return report;
    if (r == Result::Ok) {
        log.cUpdate(text(Text::EraseOk));
    } else if (r == Result::Lost) {
        report.lost = true;
        return report;
    } else {
        log.cLog((std::string(text(Text::NoAnswerBlock)) + "\n").c_str());
        report.missedAcks++;
    }
    link.pause(kAfterEraseMs);
    if (stopped()) return report;

    // One address for the whole image: the bootloader stores each block
    // right behind the previous one.
    r = bootloader::setAddress(link, 0);
    if (stopped()) return report;
    if (r == Result::Ok) {
        log.cLog(text(Text::Programming));
    } else if (r == Result::Lost) {
        report.lost = true;
        return report;
    } else {
        log.cLog((std::string(text(Text::NoAnswerBlock)) + "\n").c_str());
        report.missedAcks++;
    }

    for (uint32_t i = 0; i < fullBlocks; i++) {
        if (stopped()) return report;
        progress = static_cast<int32_t>(i * 100u / fullBlocks + 1);
        std::snprintf(msg, sizeof msg, "%s",
                      fillText(Text::ProgrammingPercent, {std::to_string(progress)}).c_str());
        log.cUpdate(msg);
        bool sent = false;
        r = bootloader::loadBlock(link, image + i * bootloader::kBlockBytes,
                                  bootloader::kBlockBytes, &sent);
        if (sent) report.blocks++;
        if (stopped()) return report;
        if (r == Result::Lost) {
            report.lost = true;
            return report;
        }
        if (r != Result::Ok) {
            log.cLog(text(Text::NoAnswerBlock));
            report.missedAcks++;
        }
        link.pause(0);
    }

    if (stopped()) return report;
    if (rest > 0) {
        bool sent = false;
        r = bootloader::loadBlock(link, image + fullBlocks * bootloader::kBlockBytes, rest, &sent);
        if (sent) report.blocks++;
        if (stopped()) return report;
        if (r == Result::Lost) {
            report.lost = true;
            return report;
        }
        if (r != Result::Ok) {
            log.cLog(text(Text::NoAnswerBlock));
            report.missedAcks++;
        }
        progress = kProgressAfterLastBlock;
        link.pause(0);
    }

    link.pause(kBeforeExitMs);
    if (stopped()) return report;
    r = bootloader::exit(link);
    if (r == Result::Ok) {
        log.cUpdate(text(Text::ProgrammingOk));
    } else if (r == Result::Lost) {
        report.lost = true;
        return report;
    } else {
        log.cLog((std::string(text(Text::NoAnswerBlock)) + "\n").c_str());
        report.missedAcks++;
    }

    log.cLog(text(report.missedAcks == 0 ? Text::Success : Text::FinishedWithErrors));
    return report;
}
