#include <cstdio>
#include <cstring>

#include "serial/comport.h"
#include "sys/sys.h"
#include "ui/statuslog.h"
#include "update/bootloader.h"
#include "update/stages.h"
#include "update/worker.h"

namespace {

constexpr const char* kErasing = "Kasowanie VMC...";
constexpr const char* kEraseOk = "Kasowanie VMC... OK";
constexpr const char* kProgramming = "Programowanie VMC...";
constexpr const char* kProgrammingPercent = "Programowanie VMC... %d%%";
constexpr const char* kProgrammingOk = "Programowanie VMC... OK";
// The erase, address and exit lines end with a line feed; the block lines do not.
constexpr const char* kNoAnswerNl = "Brak odpowiedzi z urzadzenia.\n";
constexpr const char* kNoAnswerBlock = "Brak odpowiedzi z urzadzenia.";
constexpr const char* kSuccess = "Aktualizacja oprogramowania zakonczona sukcesem!";
constexpr const char* kFinishedWithErrors = "Aktualizacja oprogramowania zakonczona z bledami!";
constexpr const char* kBadImage = "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony";

// Pauses of the programming sequence: the erase needs time before the
// bootloader takes the address, and the last block before the exit.
constexpr unsigned long kAfterEraseMs = 500;
constexpr unsigned long kBeforeExitMs = 100;

// After a shorter last block the bar stands one past full (100 * B / B + 1);
// an image without full blocks ends the same way.
constexpr int32_t kProgressAfterLastBlock = 101;

// Block load header: 'B', length high, length low, memory.
constexpr unsigned long kBlockHeaderBytes = 4;

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An image text fit to be written: an even count of hexadecimal digits that
// fits the byte image. Anything else would put garbage into the VMC, so it is
// refused before the erase.
bool imageTextIsSound(const unsigned char* text, uint32_t chars) {
    if (chars % 2 != 0 || chars / 2 > kByteImageBytes || chars > kImageTextBytes) return false;
    for (uint32_t i = 0; i < chars; i++)
        if (hexValue(text[i]) < 0) return false;
    return true;
}

// Sends one command and reads its acknowledgement.
bool command(unsigned char* bytes, unsigned long count) {
    unsigned char reply = 0;
    comPort->write(bytes, count);
    return comPort->read(&reply, 1) && reply == bootloader::kAck;
}

bool loadBlock(const unsigned char* data, unsigned long length) {
    unsigned char frame[kBlockHeaderBytes + bootloader::kBlockBytes];
    frame[0] = bootloader::kBlockLoad;
    frame[1] = static_cast<unsigned char>(length >> 8);
    frame[2] = static_cast<unsigned char>(length & 0xFF);
    frame[3] = bootloader::kFlashMemory;
    std::memcpy(frame + kBlockHeaderBytes, data, length);
    return command(frame, kBlockHeaderBytes + length);
}

}  // namespace

void programFlash() {
    char msg[kMessageBytes];
    unsigned char image[kByteImageBytes];
    const uint32_t chars = xmega_image_size;

    if (!imageTextIsSound(obraz, chars)) {
        cLog(kBadImage);
        comPort->close();
        return;
    }

    const uint32_t bytes = chars >> 1;
    for (uint32_t k = 0; k < bytes; k++)
        image[k] =
            static_cast<unsigned char>(hexValue(obraz[2 * k]) << 4 | hexValue(obraz[2 * k + 1]));
    const uint32_t fullBlocks = bytes >> bootloader::kBlockShift;
    const uint32_t rest = bytes & (bootloader::kBlockBytes - 1);
    bool allAcknowledged = true;

    comPort->setTimeOut(bootloader::kProgramTimeoutMs);

    cLog(kErasing);
    unsigned char erase[] = {bootloader::kErase};
    if (command(erase, sizeof erase)) {
        cUpdate(kEraseOk);
    } else {
        cLog(kNoAnswerNl);
        allAcknowledged = false;
    }
    sleepMs(kAfterEraseMs);

    // One address for the whole image: the bootloader stores each block
    // right behind the previous one.
    unsigned char address[] = {bootloader::kSetAddress, 0x00, 0x00};
    if (command(address, sizeof address)) {
        cLog(kProgramming);
    } else {
        cLog(kNoAnswerNl);
        allAcknowledged = false;
    }

    for (uint32_t i = 0; i < fullBlocks; i++) {
        progress = static_cast<int32_t>(i * 100u / fullBlocks + 1);
        std::snprintf(msg, sizeof msg, kProgrammingPercent, static_cast<int>(progress));
        cUpdate(msg);
        if (!loadBlock(image + i * bootloader::kBlockBytes, bootloader::kBlockBytes)) {
            cLog(kNoAnswerBlock);
            allAcknowledged = false;
        }
        sleepMs(0);
    }

    if (rest > 0) {
        if (!loadBlock(image + fullBlocks * bootloader::kBlockBytes, rest)) {
            cLog(kNoAnswerBlock);
            allAcknowledged = false;
        }
        progress = kProgressAfterLastBlock;
        sleepMs(0);
    }

    sleepMs(kBeforeExitMs);
    unsigned char exitCommand[] = {bootloader::kExit};
    if (command(exitCommand, sizeof exitCommand)) {
        cUpdate(kProgrammingOk);
    } else {
        cLog(kNoAnswerNl);
        allAcknowledged = false;
    }

    cLog(allAcknowledged ? kSuccess : kFinishedWithErrors);
    comPort->close();
}
