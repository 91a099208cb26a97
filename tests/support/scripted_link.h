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

    // As expect, for a step the host repeats as often as it likes (once at
    // least): each time it writes `sent` the device answers; the first write
    // of anything else goes on to the next step.
    ScriptedLink& expectRepeated(Bytes sent, Bytes reply = {}, unsigned long delayMs = 0);

    // The device's bytes take time on the line: bytesPerMs of them arrive in
    // each millisecond (11 at 115200 baud), instead of all at once.
    ScriptedLink& paceReplies(unsigned bytesPerMs);

    // The line goes (an adapter pulled) at virtual time atMs: what arrived
    // before it can still be read; a read that would wait past it ends there,
    // and every read and write from then on fails at once, with lost() set.
    ScriptedLink& loseLineAt(unsigned long long atMs);
    // The line goes right after the host's n-th write went out: no reply to
    // it comes.
    ScriptedLink& loseLineAfterWrites(unsigned long n);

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
    bool lost() const override { return gone; }

    // The exchange, one line per operation: "> 65" bytes written ("> not taken:
    // 65" when the line took none, "> lost: 65" when it had gone), "< 0D"
    // bytes read, "< none 4000 ms" a read that got nothing, "< 0D 0D then
    // none 20 ms" one that got part, "< lost after 20 ms" one that the line's
    // going ended, "pause 500" (pauses of 0 are not listed), "clear" and "close".
    const std::vector<std::string>& trace() const { return lines; }
    // Writes that did not match the script, as "step N: expected ... wrote ...".
    const std::vector<std::string>& faults() const { return mismatches; }
    // True when every step of the script has been written.
    bool scriptDone() const {
        return steps.empty() ||
               (steps.size() == 1 && steps.front().times == kRepeated && repeatedOnce);
    }
    unsigned long long now() const { return clock; }
    unsigned long writes() const { return writeCount; }
    void keepTrace(bool keep) { tracing = keep; }

private:
    struct Step {
        Bytes sent, reply;
        unsigned long delayMs;
        int times;  // kRepeated: as often as the host likes
    };
    static constexpr int kRepeated = -1;
    struct Arrival {
        unsigned long long at;
        unsigned char byte;
    };
    void schedule(const Bytes& bytes, unsigned long long start);
    bool hasGone();  // sets gone once the clock has reached goneAt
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
    unsigned bytesPerMs = 0;          // 0: a reply arrives all at once
    unsigned long long nextSlot = 0;  // paced: the first free byte time, in 1/bytesPerMs ms
    bool repeatedOnce = false;        // the current repeated step was written at least once
    static constexpr unsigned long long kNever = ~0ull;
    unsigned long long goneAt = kNever;  // when the line goes
    unsigned long loseAfterWrites = 0;   // 0: not by a count of writes
    bool gone = false;
};

// "0D 41 00" for the bytes given.
std::string hexBytes(const unsigned char* data, size_t count);
