#include "bootloader.h"

#include <cstdio>

namespace {

// Command bytes, as the host sends them (ASCII letters of the bootloader).
constexpr uint8_t kProbe = 0x64;    // 'd'
constexpr uint8_t kErase = 0x65;    // 'e'
constexpr uint8_t kAddress = 0x41;  // 'A', then address high, low
constexpr uint8_t kBlock = 0x42;    // 'B', then length high, low, memory letter, data
constexpr uint8_t kExit = 0x45;     // 'E'

constexpr uint8_t kHello = 0x02;       // answer to a probe, before the identity
constexpr uint8_t kAckByte = 0x0D;     // acknowledgement of every other command
constexpr uint8_t kFlashMemory = 'F';  // the only memory letter that programs flash
constexpr uint8_t kErased = 0xFF;      // value of an erased flash byte

std::string hexByte(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

}  // namespace

Bootloader::Bootloader(const BootConfig& config, Line& l)
    : cfg(config), line(l), flash(config.flashBytes, kErased) {}

std::vector<uint8_t> Bootloader::image() const {
    return std::vector<uint8_t>(flash.begin(), flash.begin() + highest);
}

void Bootloader::feed(uint8_t byte) {
    if (finished()) return;
    if (inApplication) {
        // The application does not speak the bootloader's language: the host's
        // bytes go unanswered until the VMC restarts.
        if (cfg.appMs == 0 || line.nowMs() - applicationSince < cfg.appMs) return;
        inApplication = false;
        state = State::command;
        line.note("restart");
    }
    switch (state) {
        case State::command:
            switch (byte) {
                case kProbe:
                    probe();
                    break;
                case kErase:
                    line.note("erase");
                    flash.assign(flash.size(), kErased);
                    ack(Ack::erase);
                    break;
                case kAddress:
                    state = State::addressHigh;
                    break;
                case kBlock:
                    state = State::lengthHigh;
                    break;
                case kExit:
                    line.note("exit");
                    // The file is complete before the host can see the acknowledgement.
                    line.saveFlash();
                    ack(Ack::exit);
                    if (cfg.exitAfterExit) quit = Quit::exit;
                    if (cfg.appAfterExit) {
                        inApplication = true;
                        applicationSince = line.nowMs();
                        line.note("application");
                    }
                    break;
                default:
                    line.note("unknown " + hexByte(byte));
                    break;
            }
            break;
        case State::addressHigh:
            addressHigh = byte;
            state = State::addressLow;
            break;
        case State::addressLow:
            address = static_cast<size_t>(addressHigh) << 8 | byte;
            line.note("address " + hexByte(addressHigh) + " " + hexByte(byte));
            state = State::command;
            ack(Ack::address);
            break;
        case State::lengthHigh:
            length = static_cast<size_t>(byte) << 8;
            state = State::lengthLow;
            break;
        case State::lengthLow:
            length |= byte;
            state = State::memory;
            break;
        case State::memory:
            memory = byte;
            block.clear();
            state = State::data;
            if (length == 0) endOfBlock();
            break;
        case State::data:
            block.push_back(byte);
            if (block.size() == length) endOfBlock();
            break;
    }
}

void Bootloader::probe() {
    ++probes;
    line.note("probe");
    if (cfg.silent) return;
    if (probes < cfg.answerAfter) {
        if (!cfg.noise.empty()) line.send(cfg.noise.data(), cfg.noise.size());
        return;
    }
    std::vector<uint8_t> answer(cfg.junk);
    answer.push_back(kHello);
    answer.insert(answer.end(), cfg.identity.begin(), cfg.identity.end());
    line.send(answer.data(), answer.size());
    line.note("identity " + std::to_string(cfg.identity.size()));
}

void Bootloader::endOfBlock() {
    state = State::command;
    line.note("block " + std::to_string(length) + " " + static_cast<char>(memory));
    if (memory != kFlashMemory) {
        // Only flash is simulated; other memories are taken and forgotten.
        line.note(std::string("error block for memory ") + static_cast<char>(memory) +
                  " not stored");
        ack(Ack::block);
        return;
    }
    if (address + length > flash.size()) {
        // The real bootloader would wrap or fault; either way the host must not
        // believe the block was programmed.
        line.note("error block past end of flash");
        return;
    }
    std::copy(block.begin(), block.end(), flash.begin() + address);
    address += length;
    if (address > highest) highest = address;
    if (cfg.writeMs) line.pause(cfg.writeMs);
    if (blocks + 1 == cfg.pullAfterBlocks) {
        // The line goes before the acknowledgement can.
        blocks++;
        quit = Quit::pull;
        return;
    }
    ack(Ack::block);
    if (++blocks == cfg.vanishAfterBlocks) quit = Quit::vanish;
}

void Bootloader::ack(Ack what) {
    if (cfg.silent || cfg.noAck[static_cast<int>(what)]) return;
    if (cfg.ackDelayMs) line.pause(cfg.ackDelayMs);
    line.send(&kAckByte, 1);
}
