/*
 * Matches the host's writes byte by byte against a queue of steps and puts each finished step's
 * reply into a queue of arrivals stamped with virtual time. Reads take from that queue and move
 * the clock on to the byte they waited for, or to the time limit; pauses move it too, while writes
 * take no time. Faults are collected instead of stopping the exchange, so a test checks them
 * afterwards. The line's loss is a moment on the same clock, compared with it by reads, writes and
 * clearing.
 */
#include "scripted_link.h"

#include <algorithm>
#include <cstdio>

std::string hexBytes(const unsigned char* data, size_t count) {
    std::string out;
    // Room for a space, two digits and the zero byte.
    char pair[4];
    for (size_t i = 0; i < count; i++) {
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", data[i]);
        out += pair;
    }
    return out;
}

ScriptedLink& ScriptedLink::expect(Bytes sent, Bytes reply, unsigned long delayMs, int times) {
    // write() looks at the next byte of the current step, so a step must have at least one.
    if (sent.empty()) {
        mismatches.push_back("a step that expects no bytes: use arrive()");
        return *this;
    }
    // A count of 0 or less adds no step, which also keeps -1 for expectRepeated().
    if (times > 0) steps.push_back(Step{std::move(sent), std::move(reply), delayMs, times});
    return *this;
}

ScriptedLink& ScriptedLink::expectRepeated(Bytes sent, Bytes reply, unsigned long delayMs) {
    if (sent.empty()) {
        mismatches.push_back("a step that expects no bytes: use arrive()");
        return *this;
    }
    steps.push_back(Step{std::move(sent), std::move(reply), delayMs, kRepeated});
    return *this;
}

ScriptedLink& ScriptedLink::paceReplies(unsigned perMs) {
    bytesPerMs = perMs;
    return *this;
}

ScriptedLink& ScriptedLink::loseLineAt(unsigned long long atMs) {
    goneAt = atMs;
    return *this;
}

ScriptedLink& ScriptedLink::loseLineAfterWrites(unsigned long n) {
    loseAfterWrites = n;
    return *this;
}

bool ScriptedLink::hasGone() {
    // Once set, gone stays set, whatever goneAt becomes later.
    if (clock >= goneAt) gone = true;
    return gone;
}

ScriptedLink& ScriptedLink::arrive(Bytes bytes, unsigned long long atMs) {
    schedule(bytes, atMs);
    return *this;
}

ScriptedLink& ScriptedLink::answerAnythingWith(Bytes reply) {
    anything = std::move(reply);
    answersAnything = true;
    return *this;
}

ScriptedLink& ScriptedLink::endRunawayWith(Bytes reply) {
    runaway = std::move(reply);
    return *this;
}

void ScriptedLink::schedule(const Bytes& bytes, unsigned long long start) {
    for (unsigned char b : bytes) {
        // A paced line carries one byte after the other: a reply starts once
        // the one before it has gone by.
        unsigned long long at = start;
        if (bytesPerMs) {
            // Slots count bytes since time 0. At 11 bytes per ms a reply starting at 3 ms takes
            // slots 33 to 43 in that millisecond, and its twelfth byte, slot 44, arrives at 4 ms.
            const unsigned long long slot = std::max(nextSlot, start * bytesPerMs);
            at = slot / bytesPerMs;
            nextSlot = slot + 1;
        }
        // Kept in order of arrival; bytes of the same moment keep their order.
        auto pos =
            std::upper_bound(incoming.begin(), incoming.end(), at,
                             [](unsigned long long t, const Arrival& a) { return t < a.at; });
        incoming.insert(pos, Arrival{at, b});
    }
}

void ScriptedLink::log(std::string line) {
    if (tracing) lines.push_back(std::move(line));
}

int ScriptedLink::read(unsigned char* data, unsigned long count) {
    if (hasGone()) {
        log("< lost after 0 ms");
        return 0;
    }
    // The time-out rule: t * n + t in all, and no more than t between bytes.
    const unsigned long long t = timeoutMs;
    // With a time-out of 20 ms, a read of 3 bytes may last 20 * 3 + 20 = 80 ms in all. The limit
    // between bytes applies only after the first one.
    const unsigned long long deadline = clock + t * count + t;
    unsigned long long last = 0;
    unsigned long got = 0;
    while (got < count) {
        const unsigned long long limit = got == 0 ? deadline : std::min(deadline, last + t);
        // Bytes due when the line has gone never come.
        if (goneAt <= limit && (incoming.empty() || incoming.front().at >= goneAt)) {
            // Counted from the last byte read, or from the start of the read if none came.
            const unsigned long long waited = goneAt > clock ? goneAt - clock : 0;
            clock = std::max(clock, goneAt);
            gone = true;
            log((got ? "< " + hexBytes(data, got) + " then lost after "
                     : std::string("< lost after ")) +
                std::to_string(waited) + " ms");
            return 0;
        }
        if (incoming.empty() || incoming.front().at > limit) {
            const unsigned long long waited = limit - clock;
            clock = limit;
            // The bytes already read have left the queue and stand in data, although the read
            // fails.
            log((got ? "< " + hexBytes(data, got) + " then none " : std::string("< none ")) +
                std::to_string(waited) + " ms");
            return 0;
        }
        clock = std::max(clock, incoming.front().at);
        last = clock;
        data[got++] = incoming.front().byte;
        incoming.pop_front();
    }
    log("< " + hexBytes(data, count));
    return 1;
}

int ScriptedLink::write(const unsigned char* data, unsigned long count) {
    // Failed writes count as well, so they also move loseLineAfterWrites() towards its number.
    writeCount++;
    if (hasGone()) {
        log("> lost: " + hexBytes(data, count));
        return 0;
    }
    if (!writesTaken) {
        log("> not taken: " + hexBytes(data, count));
        return 0;
    }
    log("> " + hexBytes(data, count));
    // The line goes right behind this write: nothing answers it.
    if (loseAfterWrites != 0 && writeCount == loseAfterWrites) goneAt = clock;
    // Steps and writes need not line up: one write may finish several steps, and matched carries a
    // half-written step over to the next write.
    for (unsigned long i = 0; i < count; i++) {
        if (steps.empty()) {
            if (answersAnything) {
                // Scheduled for each byte, so a write of 3 bytes past the script brings the answer
                // three times.
                schedule(anything, clock);
                continue;
            }
            // The rest of the write makes one fault. The write still returns 1, since the line did
            // take the bytes.
            mismatches.push_back("past the script: wrote " + hexBytes(data + i, count - i));
            schedule(runaway, clock);
            return 1;
        }
        Step& step = steps.front();
        // Only between two rounds, and after at least one full round, may another byte leave a
        // repeated step.
        if (step.times == kRepeated && matched == 0 && repeatedOnce && step.sent[0] != data[i]) {
            // The host has stopped repeating: on to the next step.
            steps.pop_front();
            stepNumber++;
            repeatedOnce = false;
            // The same byte is tried on the next step. At i = 0 this wraps around, and the loop's
            // i++ brings it back to 0.
            i--;
            continue;
        }
        if (step.sent[matched] != data[i]) {
            mismatches.push_back("step " + std::to_string(stepNumber) + ": expected " +
                                 hexBytes(step.sent.data(), step.sent.size()) + ", wrote " +
                                 hexBytes(data, count) + " (byte " + std::to_string(i) + ")");
            // The step and its matched count stay, so the next write is compared from the same
            // place; the rest of this one is dropped.
            schedule(runaway, clock);
            return 1;
        }
        if (++matched < step.sent.size()) continue;
        matched = 0;
        schedule(step.reply, clock + step.delayMs);
        if (step.times == kRepeated) {
            // The step stays in front, ready for another round.
            repeatedOnce = true;
            continue;
        }
        if (--step.times == 0) {
            steps.pop_front();
            stepNumber++;
        }
    }
    return 1;
}

int ScriptedLink::setTimeOut(unsigned long ms) {
    timeoutMs = ms;
    return 1;
}

// Drops only what has arrived by now; replies still on their way can be read later. On a gone line
// it fails and leaves no trace entry.
int ScriptedLink::clearReceived() {
    if (hasGone()) return 0;
    log("clear");
    while (!incoming.empty() && incoming.front().at <= clock) incoming.pop_front();
    return 1;
}

int ScriptedLink::close() {
    log("close");
    return 1;
}

void ScriptedLink::pause(unsigned long ms) {
    if (ms == 0) return;
    // A pause may pass the moment the line goes; lost() tells so only after the next read, write
    // or clear.
    clock += ms;
    log("pause " + std::to_string(ms));
}
