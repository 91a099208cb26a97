// Runs the simulated VMC bootloader (tools/vmc-sim) for a test: one process per
// object, its link published where the test says, its event record and flash
// image kept in a private folder that goes away with the object.
//
//   VmcSim sim({"--answer-after", "3"});
//   ASSERT_TRUE(sim.start(portsDir + "/COM3"));
//   ... run the worker on COM3 ...
//   sim.stop();                       // the flash file is written on stop
//   EXPECT_EQ(sim.flash(), image);
//   EXPECT_TRUE(sim.has("exit"));
#pragma once

#include <string>
#include <vector>

class VmcSim {
public:
    // args: vmc-sim's knobs (see vmc-sim --help). --link, --record and
    // --flash-out are added by the launcher.
    explicit VmcSim(std::vector<std::string> args = {});
    ~VmcSim();  // stop(), then removes the private folder
    VmcSim(const VmcSim&) = delete;
    VmcSim& operator=(const VmcSim&) = delete;

    // Starts the simulator with its link at linkPath (a symlink replaced if
    // it exists) and waits for it to report ready. False if it did not start;
    // error() then says why.
    bool start(const std::string& linkPath);

    // Asks the simulator to end (SIGTERM) and waits for it: the flash file is
    // then complete and the link is gone. Harmless when not running.
    void stop();

    // Waits up to timeoutMs for the simulator to end by itself (--vanish-after-
    // blocks, --exit-after-exit). True when it has ended.
    bool waitForExit(int timeoutMs);
    bool running();

    // Waits up to timeoutMs until the record holds a line equal to line.
    bool waitFor(const std::string& line, int timeoutMs);

    // The record, one event a line as the simulator wrote it so far
    // ("probe", "identity 59", "erase", "address 00 00", "block 512 F", ...).
    std::vector<std::string> record() const;
    bool has(const std::string& line) const;    // record() holds line
    int count(const std::string& line) const;   // how many times
    std::vector<std::string> commands() const;  // record() without probe lines

    // The flash image as last written: bytes 0 up to the highest address ever
    // written. Written on exit commands and when the simulator ends.
    std::vector<unsigned char> flash() const;

    const std::string& linkPath() const { return link; }
    const std::string& slavePath() const { return slave; }  // the pty behind the link
    const std::string& recordPath() const { return recordFile; }
    const std::string& flashPath() const { return flashFile; }
    const std::string& error() const { return why; }

private:
    std::vector<std::string> args;
    std::string dir, link, slave, recordFile, flashFile, why;
    long pid = -1;  // process id (POSIX) or process handle (Win32)
};
