// A link that plays a script instead of a line: the bytes the host must write
// next, and what the device answers and when, on a virtual clock. Reads follow
// the real port's time-out rule (comport.h) in virtual time, so a 4-second
// wait costs nothing and a whole exchange reads as one hex trace.
//
//   ScriptedLink link;
//   link.expect({0x65}, {0x0D});           // erase, acknowledged at once
//   link.expect({0x41, 0x00, 0x00});       // set address, never acknowledged
//   ... run the protocol on link ...
//   EXPECT_EQ(link.trace(), (Lines{"> 65", "< 0D", "pause 500", "> 41 00 00", "< none 4000 ms"}));
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "serial/link.h"

class ScriptedLink : public Link {
public:
    using Bytes = std::vector<unsigned char>;

    // The host must write `sent` next; once it has, the device answers
    // `reply`, all of it delayMs later. times repeats the step.
    ScriptedLink& expect(Bytes sent, Bytes reply = {}, unsigned long delayMs = 0, int times = 1);

    // Bytes that arrive at virtual time atMs whatever the host does: noise,
    // or a device that speaks first.
    ScriptedLink& arrive(Bytes bytes, unsigned long long atMs);

    // After the script has run out, every write is answered by this (a device
    // that answers anything); without it, writes past the script are faults.
    ScriptedLink& answerAnythingWith(Bytes reply);

    // From now on the line takes no more bytes: writes fail, as a port's
    // bounded write does when the device or adapter stops reading.
    void stopTakingWrites() { writesTaken = false; }

    // Writes that are faults (wrong bytes, or past the script) stay faults,
    // but each is answered by this: a protocol that strays from its script
    // and loops without limit (a receiver that waits for ever) is ended, e.g.
    // by CAN CAN, instead of hanging the test.
    ScriptedLink& endRunawayWith(Bytes reply);

    int read(unsigned char* data, unsigned long count) override;
    int write(const unsigned char* data, unsigned long count) override;
    int setTimeOut(unsigned long timeoutMs) override;
    int clearReceived() override;
    int close() override;
    void pause(unsigned long ms) override;

    // The exchange, one line per operation: "> 65" bytes written ("> not taken:
    // 65" when the line took none), "< 0D"
    // bytes read, "< none 4000 ms" a read that got nothing, "< 0D 0D then
    // none 20 ms" one that got part, "pause 500" (pauses of 0 are not
    // listed), "clear" and "close".
    const std::vector<std::string>& trace() const { return lines; }
    // Writes that did not match the script, as "step N: expected ... wrote ...".
    const std::vector<std::string>& faults() const { return mismatches; }
    // True when every step of the script has been written.
    bool scriptDone() const { return steps.empty(); }
    unsigned long long now() const { return clock; }
    unsigned long writes() const { return writeCount; }
    void keepTrace(bool keep) { tracing = keep; }

private:
    struct Step {
        Bytes sent, reply;
        unsigned long delayMs;
        int times;
    };
    struct Arrival {
        unsigned long long at;
        unsigned char byte;
    };
    void schedule(const Bytes& bytes, unsigned long long at);
    void log(std::string line);

    std::deque<Step> steps;
    size_t matched = 0;  // bytes of the current step's `sent` written so far
    std::deque<Arrival> incoming;
    Bytes anything, runaway;
    bool answersAnything = false;
    std::vector<std::string> lines, mismatches;
    unsigned long long clock = 0;
    unsigned long timeoutMs = 0;
    unsigned long writeCount = 0;
    int stepNumber = 0;
    bool tracing = true;
    bool writesTaken = true;
};

// "0D 41 00" for the bytes given.
std::string hexBytes(const unsigned char* data, size_t count);
