// What only the POSIX half has: the COMn mapping to the ports folder, device
// paths, and the termios settings that stand for the line description.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdlib>
#include <string>

#include "serial/comport.h"
#include "serial/portmap.h"

namespace {
constexpr unsigned long kSearchTimeoutMs = 20;

std::string portsDir() {
    return std::string(std::getenv("XDG_CONFIG_HOME")) + "/vmc-updater/ports";
}

std::string target(const char* com) {
    char buf[256] = {};
    ssize_t n = readlink((portsDir() + "/" + com).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, n) : "";
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name) {
        const char* old = std::getenv(name);
        had = old != nullptr;
        if (had) previous = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had)
            setenv(name, previous.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    bool had;
    std::string previous;
};

TEST(PortDevice, ComNamesLeadIntoThePortsFolderAndOtherNamesAreDevicePaths) {
    ASSERT_EQ(symlink("/nonexistent/tty", (portsDir() + "/COM5").c_str()), 0);
    struct Case {
        const char* name;
        std::string device;
    } cases[] = {
        {"COM1", target("COM1")},  // the device itself, not the link
        {"COM5", ""},              // a link to nothing
        {"COM8", ""},              // no link: a ports folder is the whole map
        {"COM", "COM"},
        {"COM1x", "COM1x"},
        {"/dev/null", "/dev/null"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(portDevice(c.name), c.device) << c.name;
    EXPECT_EQ(portDevice(nullptr), "");
    unlink((portsDir() + "/COM5").c_str());
}

TEST(PortDevice, WithoutXdgConfigHomeTheFolderIsUnderHome) {
    std::string config = std::getenv("XDG_CONFIG_HOME");
    std::string home = config.substr(0, config.rfind('/'));
    ASSERT_EQ(symlink(config.c_str(), (home + "/.config").c_str()), 0);
    const std::string com1 = target("COM1");  // the device, found through either folder
    ASSERT_FALSE(com1.empty());
    {
        ScopedEnv h("HOME", home.c_str());
        ScopedEnv x("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(portDevice("COM1"), com1);
        ScopedEnv rel("XDG_CONFIG_HOME", "relative/dir");  // ignored: not absolute
        EXPECT_EQ(portDevice("COM1"), com1);
    }
    unlink((home + "/.config").c_str());
}

// Without a ports folder the machine's own serial devices are numbered:
// COMn is a device node or nothing, and COM1 comes before COM2.
TEST(PortDevice, WithoutAPortsFolderComNamesAreTheMachinesDevices) {
    char tmpl[] = "/tmp/vmc-noports-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ScopedEnv x("XDG_CONFIG_HOME", tmpl);
    std::vector<std::string> devices;
    for (int n = 1; n <= 8; n++) devices.push_back(portDevice(("COM" + std::to_string(n)).c_str()));
    bool ended = false;
    for (const std::string& d : devices) {
        if (d.empty()) {
            ended = true;  // the numbering has no gaps
            continue;
        }
        EXPECT_FALSE(ended) << d << " after an unnumbered port";
        EXPECT_EQ(d.rfind("/dev/tty", 0), 0u) << d;
    }
    EXPECT_EQ(portDevice("COM0"), "");
    rmdir(tmpl);
}

TEST(ComPortPosix, OpensADevicePathDirectly) {
    ComPort port;
    EXPECT_EQ(port.open(target("COM1").c_str(), baudrate, kSearchTimeoutMs), 1);
}

TEST(ComPortPosix, APortThatAppearsLaterOpensOnTheNextTry) {
    ComPort port;
    EXPECT_EQ(port.open("COM6", baudrate, kSearchTimeoutMs), 0);
    ASSERT_EQ(symlink(target("COM1").c_str(), (portsDir() + "/COM6").c_str()), 0);
    EXPECT_EQ(port.open("COM6", baudrate, kSearchTimeoutMs), 1);
    port.close();
    unlink((portsDir() + "/COM6").c_str());
}

// Devices that are no serial line, and rates the line cannot make, are refused
// and leave the port closed.
TEST(ComPortPosix, RefusedSettingsLeaveThePortClosed) {
    ASSERT_EQ(symlink("/dev/null", (portsDir() + "/COM4").c_str()), 0);
    ComPort port;
    EXPECT_EQ(port.open("COM4", baudrate, kSearchTimeoutMs), 0);
    EXPECT_EQ(port.open("COM1", 12345, kSearchTimeoutMs), 0);
    unsigned char b = 0;
    EXPECT_EQ(port.write(&b, 1), 0);
    EXPECT_EQ(port.open("COM1", baudrate, kSearchTimeoutMs), 1);
    unlink((portsDir() + "/COM4").c_str());
}

TEST(ComPortPosix, LineIsRaw8N1WithoutFlowControl) {
    ComPort port;
    ASSERT_EQ(port.open("COM1", baudrate, kSearchTimeoutMs), 1);
    int fd = open(target("COM1").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

}  // namespace
