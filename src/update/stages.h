// The stages of an update run after the VMC's identity has been read. Each
// closes the port when it ends the run.
#pragma once

#include <cstdint>

#include "server/query.h"

// Download buffers, filled by HTTP_QUERY_MD5 on every attempt.
extern unsigned char obraz[kImageTextBytes];  // image text: two hex digits per byte
extern char typ[kTypeBytes];
extern char wersja[kVersionBytes];
extern char info[kDescBytes];
extern uint32_t xmega_image_size;  // SIZE: characters of image text

// Message buffer size for formatted log lines.
constexpr int kMessageBytes = 100;

// Asks the update server until the image text's MD5 matches its SUM, then
// accepts only firmware and shows its version and size. Returns false (port
// closed) when the reply is not firmware.
bool downloadFirmware(unsigned char identity[60]);

// Converts the image text, erases the VMC, writes the blocks, exits the
// bootloader and closes the port.
void programFlash();

// The byte image the flash is written from; the worker keeps it on its stack.
constexpr unsigned long kByteImageBytes = 300000;
