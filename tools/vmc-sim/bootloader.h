// The device side of the bootloader link: the command bytes the VMC's
// bootloader understands, its answers, and the flash it programs. Bytes come
// in through feed(); everything the device does goes out through a Line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the bootloader needs from the serial line and the bench around it.
class Line {
public:
    virtual ~Line() = default;
    virtual void send(const uint8_t* data, size_t count) = 0;
    virtual void pause(unsigned long ms) = 0;         // the device busy, not reading
    virtual void note(const std::string& event) = 0;  // one line of the record
    virtual void saveFlash() = 0;                     // write the flash file, if asked for
    virtual unsigned long long nowMs() = 0;           // a steady clock, for the application's time
};

// Commands that are acknowledged with 0x0D; each can be told to stay silent.
enum class Ack { erase, address, block, exit, count };

struct BootConfig {
    std::vector<uint8_t> identity;  // sent after the 0x02; may be shorter than 59
    unsigned answerAfter = 1;       // the first probe answered with 0x02 (1-based)
    std::vector<uint8_t> noise;     // answer to the probes before that one
    std::vector<uint8_t> junk;      // sent right before the 0x02
    bool silent = false;            // answers nothing at all
    bool noAck[static_cast<int>(Ack::count)] = {};
    unsigned long ackDelayMs = 0;         // pause before each 0x0D
    unsigned long writeMs = 0;            // flash write time of one block
    unsigned long vanishAfterBlocks = 0;  // 0: never
    unsigned long pullAfterBlocks = 0;    // 0: never
    bool exitAfterExit = false;
    // After the exit command the new firmware runs and answers nothing; then,
    // appMs later (0: never), the VMC restarts into its bootloader.
    bool appAfterExit = false;
    unsigned long appMs = 0;
    size_t flashBytes = 0;
};

class Bootloader {
public:
    Bootloader(const BootConfig& config, Line& line);

    // Takes one byte from the host. After it, finished() says whether the
    // device has left the line (unplugged, or quit after the exit command).
    void feed(uint8_t byte);
    bool finished() const { return quit != Quit::no; }
    bool vanished() const { return quit == Quit::vanish; }
    bool pulled() const { return quit == Quit::pull; }

    // Bytes 0 up to the highest address ever written.
    std::vector<uint8_t> image() const;

private:
    enum class State { command, addressHigh, addressLow, lengthHigh, lengthLow, memory, data };
    enum class Quit { no, exit, vanish, pull };

    void probe();
    void endOfBlock();
    void ack(Ack what);

    const BootConfig& cfg;
    Line& line;
    std::vector<uint8_t> flash;
    State state = State::command;
    Quit quit = Quit::no;
    unsigned long probes = 0;
    bool inApplication = false;
    unsigned long long applicationSince = 0;
    unsigned long blocks = 0;
    size_t address = 0;  // byte address of the next block
    size_t highest = 0;  // end of the highest block ever written
    uint8_t addressHigh = 0;
    size_t length = 0;   // data bytes of the block being loaded
    uint8_t memory = 0;  // its memory letter
    std::vector<uint8_t> block;
};
