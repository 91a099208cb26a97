// The simulator's end of the serial line: a pseudo-terminal whose slave the
// host opens as its port, published under a path of the test's choice.
#pragma once

#include <sys/types.h>

#include <string>

class PtyLink {
public:
    PtyLink() = default;
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Makes the pty, raw in both directions, and keeps a descriptor of our own
    // on the slave so that the host closing its port never hangs up the line.
    bool open(std::string& error);

    // Points a symlink at the slave, replacing whatever stood there in one step.
    bool publish(const std::string& linkPath, std::string& error);
    // Removes the symlink if it still points at our slave.
    void unpublish();

    // Waits up to ms for the host to read what we sent.
    void drain(unsigned long ms) const;
    void close();

    int master() const { return masterFd; }
    const std::string& slavePath() const { return slave; }

private:
    void startKeeper();

    int masterFd = -1;
    pid_t keeper = -1;  // child that holds the line as its controlling terminal
    int slaveFd = -1;   // ours, never locked: the host locks its own descriptor
    std::string slave;
    std::string link;
};
