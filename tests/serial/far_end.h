// The test line: COM1 of a private ports folder is wired to a far end that
// the test drives, as the VMC would drive its side of the cable. On POSIX the
// far end is the master of a pty whose slave is COM1; under Wine it is COM2,
// the other end of a socat null modem that wine-run.sh makes.
#pragma once

#include <cstddef>
#include <string>

namespace far_end {

// Makes the line; false (and why) when it cannot be had.
bool setUp(std::string* why);

// Takes the line down and removes what setUp made.
void tearDown();

// Sends bytes from the far end; true when all went.
bool send(const unsigned char* data, size_t count);

// Bytes that reach the far end within waitMs (at most max); gives the count.
size_t receive(unsigned char* data, size_t max, unsigned long waitMs);

// Discards whatever waits at the far end.
void drain();

// Takes the line away under COM1, as pulling a USB adapter does: the far end
// goes and COM1's tty hangs up. POSIX closes the pty's master; under Wine
// the file pull-COM1 in the ports folder has wine-run.sh end the null modem,
// a moment later. The line does not come back.
bool pull();

// Creates a plain file named name in the ports folder, as a program on this
// platform writes a file; false when it cannot.
bool makePlainFile(const char* name);

// Why this platform lets a second handle open a held port (nullptr when it
// refuses, as Windows and the POSIX half do): Wine keeps no sharing rule for
// serial devices.
const char* sharedOpenAllowed();

}  // namespace far_end
