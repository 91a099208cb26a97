// The line as the protocols see it: the bootloader exchange and YMODEM talk to
// a Link, never to a port of their own, so that a scripted link can stand in.
// ComPort is the real one; the tests have one that plays a script on a
// virtual clock.
#pragma once

class Link {
public:
    virtual ~Link() = default;

    // All or nothing, as ComPort: 1 when every byte moved, 0 otherwise. A read
    // follows the time-out rule of comport.h with the value last set.
    virtual int read(unsigned char* data, unsigned long count) = 0;
    virtual int write(const unsigned char* data, unsigned long count) = 0;
    virtual int setTimeOut(unsigned long timeoutMs) = 0;

    // Throws away whatever has arrived and not been read, so that the next
    // read sees only what the device sends from now on.
    virtual int clearReceived() = 0;
    virtual int close() = 0;

    // A pause in the exchange, on the line's own clock: the real port sleeps,
    // a scripted link moves its virtual time on.
    virtual void pause(unsigned long ms) = 0;

    // True once the line itself has gone: the port's device was removed (an
    // adapter pulled) or its far end hung up. A read or write that failed for
    // that reason still gives 0, but it is no missing answer: nothing can
    // move on this line again until it is opened anew. A line that cannot
    // go (one that only plays a script) never says so.
    virtual bool lost() const { return false; }
};
