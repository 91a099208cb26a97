#include "update/worker.h"

#include <cstdio>
#include <cstring>

#include "serial/comport.h"
#include "status/statuslog.h"
#include "status/view.h"
#include "sys/sys.h"
#include "update/bootloader.h"
#include "update/stages.h"

std::atomic<uint8_t> finished{0};
char id[kIdBytes];

namespace {

// Log texts of the start and the end of a run.
constexpr const char* kChosenPort = "Wybrano COM%d";
constexpr const char* kNoPortChosen = "Nie wybrano portu COM";
constexpr const char* kWaitingForVmc = "Czekam na uruchomienie VMC...";
constexpr const char* kDetectOk = "Wykrywanie VMC... OK";
constexpr const char* kNoAnswer = "Brak odpowiedzi z urzadzenia";
constexpr const char* kDetectFailed = "Wykrywanie VMC... BLAD!";
constexpr const char* kCloseCaption = "Zamknij";

}  // namespace

unsigned char detectVmc(Link& link, unsigned char identity[bootloader::kIdentityBytes]) {
    using bootloader::Result;
    unsigned char state = kNothingDetected;
    // An identity that bytes followed, kept until a second answer agrees.
    unsigned char candidate[bootloader::kIdentityBytes];
    bool haveCandidate = false;
    link.pause(0);

    for (int32_t probes = bootloader::kProbeCount; probes > 0; probes--) {
        if (bootloader::probe(link) != Result::Ok) continue;
        if (state == kNothingDetected) cUpdate(kDetectOk);
        state = kBootloaderAnswered;
        const Result read = bootloader::readIdentity(link, identity);
        if (read == Result::Ok) {
            state = kIdentityRead;
            break;
        }
        if (read != Result::Unsure) break;  // incomplete: the VMC did not identify itself
        // Bytes followed the identity: it may be shifted by a stray 0x02. It
        // goes to the server only when the next answer is the same.
        if (haveCandidate && std::memcmp(candidate, identity, sizeof candidate) == 0) {
            state = kIdentityRead;
            break;
        }
        std::memcpy(candidate, identity, sizeof candidate);
        haveCandidate = true;
        link.clearReceived();
    }
    // Made even when no probe was answered: whatever arrives is disregarded.
    if (state == kNothingDetected) bootloader::readIdentity(link, identity);

    if (state != kIdentityRead) cLog(kNoAnswer);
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

void runUpdate(const ComPortEntry* port) {
    char msg[kMessageBytes];
    unsigned char identity[bootloader::kIdentityBytes] = {};
    unsigned char state = kNothingDetected;

    if (port == nullptr || port->number == 0) {
        // Nothing to open: say so instead of forming a name from no entry.
        cLog(kNoPortChosen);
    } else {
        std::snprintf(msg, sizeof msg, kChosenPort, port->number);
        cLog(msg);
        cLog(kWaitingForVmc);

        if (comPort->open(port->device.c_str(), baudrate, bootloader::kProbeTimeoutMs)) {
            state = detectVmc(*comPort, identity);
            if (state == kIdentityRead) {
                bootloader::formId(identity, id);
                if (downloadFirmware(id)) programFlash(*comPort, obraz, xmega_image_size);
            }
            comPort->close();
        }
    }

    if (state == kNothingDetected) cLog(kDetectFailed);
    finished = 1;
    view->enableButton(kCloseCaption);
}

void ThreadProc(void* port) {
    runUpdate(static_cast<const ComPortEntry*>(port));
    endThread();
}
