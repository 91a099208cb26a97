#include "update/worker.h"

#include <cstdio>

#include "serial/comport.h"
#include "sys/sys.h"
#include "ui/ports.h"
#include "ui/statuslog.h"
#include "ui/view.h"
#include "update/bootloader.h"
#include "update/stages.h"

std::atomic<int32_t> progress{0};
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

// Detection state. The values are not in order of progress: 1 is the furthest.
enum : unsigned char {
    kNothingDetected = 0,
    kIdentityRead = 1,
    kBootloaderAnswered = 2,
};

// Port number of the selected entry of the port list, or 0 when nothing is
// selected (an empty list) or the selection names no entry.
int selectedPortNumber() {
    int index = view->selectedPort();
    if (index < 0 || index >= kComsEntries) return 0;
    return coms[index];
}

// Probes until the bootloader answers, then reads the identity into
// identity[1..59]. Returns the detection state reached; the port is open
// only when it is kIdentityRead.
unsigned char detectVmc(unsigned char identity[60]) {
    unsigned char state = kNothingDetected;
    if (!comPort->open(comPortName, baudrate, bootloader::kProbeTimeoutMs)) return state;
    sleepMs(0);

    for (int32_t probes = bootloader::kProbeCount; probes > 0; probes--) {
        unsigned char probe = bootloader::kProbe;
        unsigned char reply = 0;
        comPort->write(&probe, 1);
        if (!comPort->read(&reply, 1)) continue;
        if (reply == bootloader::kProbeAnswer) {
            cUpdate(kDetectOk);
            state = kBootloaderAnswered;
            break;
        }
    }
    // Made even when no probe was answered: whatever arrives is disregarded.
    if (comPort->read(identity + 1, bootloader::kIdentityBytes) && state == kBootloaderAnswered)
        state = kIdentityRead;

    if (state != kIdentityRead) {
        cLog(kNoAnswer);
        comPort->close();
    }
    return state;
}

}  // namespace

char* bytesToHexString(char* out, unsigned char* in, int count) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; i++) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    if (count > 0) out[2 * count] = '\0';
    return out;
}

void runUpdate() {
    char msg[kMessageBytes];
    unsigned char identity[60] = {};
    unsigned char state = kNothingDetected;

    int port = selectedPortNumber();
    if (port == 0) {
        // Nothing to open: say so instead of forming a name from no entry.
        cLog(kNoPortChosen);
    } else {
        std::snprintf(msg, sizeof msg, kChosenPort, port);
        cLog(msg);
        std::snprintf(comPortName, sizeof comPortName, "COM%d", port);
        cLog(kWaitingForVmc);

        state = detectVmc(identity);
        if (state == kIdentityRead && downloadFirmware(identity)) programFlash();
    }

    // The port is closed on every path by now.
    if (state == kNothingDetected) cLog(kDetectFailed);
    finished = 1;
    view->enableButton(kCloseCaption);
}

void ThreadProc(void*) {
    runUpdate();
    endThread();
}
