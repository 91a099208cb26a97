#include "update/worker.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "serial/comport.h"
#include "status/view.h"
#include "text/text.h"
#include "update/bootloader.h"
#include "update/cache.h"
#include "update/stages.h"

namespace {

// What the log says of a port that did not open.
const char* openFailureText(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::Missing:
            return text(Text::PortMissing);
        case OpenFailure::Held:
            return text(Text::PortHeld);
        case OpenFailure::NoPermission:
            return text(Text::PortNoPermission);
        case OpenFailure::NotSerial:
            return text(Text::PortNotSerial);
        case OpenFailure::None:
        case OpenFailure::Other:
            break;
    }
    return text(Text::PortFailed);
}

// Identities that may come cut short before detection gives up: a stray
// 0x02 on the line, read as the answer to a probe the bootloader did not
// answer, is followed by no identity at all, and the next probe gets the
// whole one; a VMC whose identity comes short every time is not probed for
// the whole 400 s.
constexpr int kIncompleteIdentities = 3;

// The stages between the opened port and its closing; the outcome of the run.
Outcome runStages(Run& run, unsigned char* identity, unsigned char& state) {
    const RunOptions& options = run.options;
    RunReport& report = run.report;
    state = detectVmc(run, identity);
    if (stopRequested(options.stop)) return Outcome::Interrupted;
    if (state == kLinkLost) return Outcome::LinkLost;
    if (state != kIdentityRead) return Outcome::NoVmc;
    bootloader::formId(identity, run.id);
    report.vmcId = run.id;

    switch (takeFirmware(run)) {
        case DownloadResult::Firmware:
            break;
        case DownloadResult::NotFirmware:
            return Outcome::NotFirmware;
        case DownloadResult::SignatureRefused:
        case DownloadResult::NotForThisVmc:
        case DownloadResult::ImageTooLarge:
        case DownloadResult::Refused:
            return Outcome::ImageRefused;
        case DownloadResult::AttemptsUsedUp:
            return Outcome::AttemptsUsedUp;
        case DownloadResult::Stopped:
            return Outcome::Interrupted;
        case DownloadResult::NotCached:
            return Outcome::NotCached;
    }

    // The question comes only for an image that would be written.
    if (options.confirmErase != nullptr && imageTextIsSound(run.obraz, run.xmega_image_size) &&
        !options.confirmErase(report.version.c_str(), run.xmega_image_size >> 1,
                              options.confirmContext)) {
        if (stopRequested(options.stop)) return Outcome::Interrupted;
        run.log.cLog(text(Text::NotConfirmed));
        return Outcome::NotConfirmed;
    }

    const FlashReport flash = programFlash(run);
    report.blocks = flash.blocks;
    report.missedAcks = flash.missedAcks;
    if (flash.lost) return Outcome::LinkLost;
    if (flash.refused) return Outcome::ImageRefused;
    if (flash.stopped) return Outcome::Interrupted;
    return flash.missedAcks == 0 ? Outcome::Updated : Outcome::MissingAcks;
}

}  // namespace

unsigned char detectVmc(Run& run, unsigned char identity[bootloader::kIdentityBytes]) {
    using bootloader::Result;
    Link& link = *run.link;
    const WakeEvent* stop = run.options.stop;
    unsigned char state = kNothingDetected;
    // An identity that bytes followed, kept until a second answer agrees.
    unsigned char candidate[bootloader::kIdentityBytes];
    bool haveCandidate = false;
    int incomplete = 0;
    link.pause(0);

    for (int32_t probes = bootloader::kProbeCount; probes > 0; probes--) {
        if (stopRequested(stop)) return kNothingDetected;
        const Result answer = bootloader::probe(link);
        if (stopRequested(stop)) return kNothingDetected;
        if (answer == Result::Lost) return kLinkLost;
        if (answer != Result::Ok) continue;
        if (state == kNothingDetected) run.log.cUpdate(text(Text::DetectOk));
        state = kBootloaderAnswered;
        const Result read = bootloader::readIdentity(link, identity);
        if (stopRequested(stop)) return kNothingDetected;
        if (read == Result::Lost) return kLinkLost;
        if (read == Result::Ok) {
            state = kIdentityRead;
            break;
        }
        if (read != Result::Unsure) {
            // Incomplete: the 0x02 may have been a stray byte, not the answer.
            if (++incomplete == kIncompleteIdentities) break;
            link.clearReceived();
            continue;
        }
        // Bytes followed the identity: it may be shifted by a stray 0x02. It
        // goes to the server only when the next answer is the same.
        if (haveCandidate && std::memcmp(candidate, identity, sizeof candidate) == 0) {
            state = kIdentityRead;
            break;
        }
        std::memcpy(candidate, identity, sizeof candidate);
        haveCandidate = true;
        // Answers to earlier probes may be arriving back to back: a probe sent
        // now could read one from its middle, and two such reads can agree.
        // Once the line has been quiet, the next answer is read from its start.
        if (bootloader::settleLine(link) == Result::Lost) return kLinkLost;
        link.clearReceived();
        link.setTimeOut(bootloader::kProbeTimeoutMs);
    }
    // Made even when no probe was answered: whatever arrives is disregarded.
    if (state == kNothingDetected && bootloader::readIdentity(link, identity) == Result::Lost)
        return kLinkLost;

    if (state != kIdentityRead) run.log.cLog(text(Text::NoAnswer));
    return state;
}

char* bytesToHexString(char* out, const unsigned char* in, int count) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; i++) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    if (count > 0) out[2 * count] = '\0';
    return out;
}

Outcome runUpdate(Run& run, const ComPortEntry* port) {
    const RunOptions& options = run.options;
    RunReport& report = run.report;
    StatusLog& log = run.log;
    char msg[kMessageBytes];
    unsigned char identity[bootloader::kIdentityBytes] = {};
    unsigned char state = kNothingDetected;
    Outcome outcome = Outcome::NoVmc;
    bool openFailed = false;
    report.start = std::chrono::system_clock::now();

    if (port == nullptr || (port->number == 0 && port->device.empty())) {
        // Nothing to open: say so instead of forming a name from no entry.
        log.cLog(text(Text::NoPortChosen));
    } else {
        if (port->number > 0) {
            std::snprintf(msg, sizeof msg, "%s",
                          fillText(Text::ChosenPort, {std::to_string(port->number)}).c_str());
            report.port = "COM" + std::to_string(port->number);
        } else {
            std::snprintf(msg, sizeof msg, "%s",
                          fillText(Text::ChosenDevice, {port->device}).c_str());
            report.port = port->device;
        }
        report.device = port->device;
        log.cLog(msg);

        if (run.comPort->open(port->device.c_str(), baudrate, bootloader::kProbeTimeoutMs)) {
            log.cLog(text(Text::WaitingForVmc));
            run.comPort->wakeOn(options.stop);
            outcome = runStages(run, identity, state);
            run.comPort->wakeOn(nullptr);
            run.comPort->close();
        } else {
            // No VMC was awaited: say why the port did not open instead.
            const std::string why = fillText(
                Text::CannotOpen, {report.port, openFailureText(run.comPort->openFailure())});
            log.cLog(why.c_str());
            openFailed = true;
        }
    }

    if (state == kNothingDetected && outcome != Outcome::Interrupted && !openFailed)
        log.cLog(text(Text::DetectFailed));
    if (outcome == Outcome::Interrupted) log.cLog(text(Text::Interrupted));
    if (outcome == Outcome::LinkLost) log.cLog(text(Text::LinkLost));
    report.outcome = outcome;
    report.end = std::chrono::system_clock::now();
    if (options.atEnd != nullptr) options.atEnd(run, options.atEndContext);
    run.finished = 1;
    log.view->enableButton(text(Text::CloseCaption));
    return outcome;
}

Outcome leaveAlone(Run& run, const ComPortEntry& port, const char* id, const char* line) {
    RunReport& report = run.report;
    report.start = std::chrono::system_clock::now();
    report.port = port.number > 0 ? "COM" + std::to_string(port.number) : port.device;
    report.device = port.device;
    report.vmcId = id;
    run.log.cLog(line);
    report.outcome = Outcome::AlreadyUpdated;
    report.end = std::chrono::system_clock::now();
    if (run.options.atEnd != nullptr) run.options.atEnd(run, run.options.atEndContext);
    run.finished = 1;
    run.log.view->enableButton(text(Text::CloseCaption));
    return report.outcome;
}
