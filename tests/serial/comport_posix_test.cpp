// What only the POSIX half has: the COMn mapping to the ports folder, device
// paths, and the termios settings that stand for the line description.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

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

// A user without privileges: the kernel lets root through TIOCEXCL and every
// permission, so the root that runs CI checks those as nobody.
constexpr uid_t kNobody = 65534;

// Runs fn in a child process, as nobody when this process is root; gives fn's
// result, or -1 when the child could not run it.
int asPlainUser(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(100);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

// What a program that knows nothing of flock gets when it opens the device.
enum PlainOpen { kOpened = 0, kBusy = 1, kOtherError = 2 };
int plainOpen(const std::string& device) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return kOpened;
    }
    return errno == EBUSY ? kBusy : kOtherError;
}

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

// A ports folder that is there but cannot be used is still the whole map:
// COMn is nothing then, never one of the machine's own serial devices.
TEST(PortDevice, APortsFolderThatCannotBeUsedIsStillTheWholeMap) {
    const std::string device = target("COM1");
    char tmpl[] = "/tmp/vmc-badports-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    const std::string config = top + "/config";
    const std::string ports = config + "/vmc-updater/ports";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((config + "/vmc-updater").c_str(), 0755), 0);
    ScopedEnv x("XDG_CONFIG_HOME", config.c_str());
    const std::string plainFile = top + "/file";
    ASSERT_TRUE(std::ofstream(plainFile) << "not a folder\n");

    const struct {
        const char* name;
        std::function<bool()> make;
    } cases[] = {
        {"a plain file", [&] { return static_cast<bool>(std::ofstream(ports) << "x\n"); }},
        {"a link to nothing", [&] { return symlink((top + "/none").c_str(), ports.c_str()) == 0; }},
        {"a link to a plain file", [&] { return symlink(plainFile.c_str(), ports.c_str()) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        for (const char* com : {"COM1", "COM2"}) EXPECT_EQ(portDevice(com), "") << com;
        unlink(ports.c_str());
    }

    // A folder whose name cannot even be looked at (its parent shut to this user).
    ASSERT_EQ(mkdir(ports.c_str(), 0755), 0);
    ASSERT_EQ(symlink(device.c_str(), (ports + "/COM1").c_str()), 0);
    ASSERT_EQ(chmod((config + "/vmc-updater").c_str(), 0), 0);
    EXPECT_EQ(asPlainUser([] { return portDevice("COM1").empty() ? 0 : 1; }), 0);
    chmod((config + "/vmc-updater").c_str(), 0755);
    unlink((ports + "/COM1").c_str());
    rmdir(ports.c_str());
    std::filesystem::remove_all(top);
}

// While the port is held, a program that does not use flock cannot open the
// device either; once it is closed, it can.
TEST(ComPortPosix, AHeldPortRefusesAPlainOpenAndAllowsItOnceClosed) {
    const std::string device = target("COM1");
    ASSERT_FALSE(device.empty());
    struct stat st;
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    // nobody needs the permission to open the tty at all, to meet the lock.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(device.c_str(), 0666), 0);
    }
    ComPort port;
    ASSERT_EQ(port.open("COM1", baudrate, kSearchTimeoutMs), 1);
    EXPECT_EQ(asPlainUser([&] { return plainOpen(device); }), kBusy);
    port.close();
    EXPECT_EQ(asPlainUser([&] { return plainOpen(device); }), kOpened);
    // A refused ComPort open leaves the holder's exclusive mode in place.
    ComPort holder, second;
    ASSERT_EQ(holder.open("COM1", baudrate, kSearchTimeoutMs), 1);
    EXPECT_EQ(second.open("COM1", baudrate, kSearchTimeoutMs), 0);
    EXPECT_EQ(asPlainUser([&] { return plainOpen(device); }), kBusy);
    holder.close();
    if (geteuid() == 0) chmod(device.c_str(), st.st_mode & 07777);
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

// The descriptors of this process open on the device.
std::set<int> descriptorsOf(const std::string& path) {
    struct stat device;
    std::set<int> fds;
    if (stat(path.c_str(), &device) != 0) return fds;
    std::vector<int> all;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        all.push_back(std::atoi(e.path().filename().c_str()));
    for (int fd : all) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev)
            fds.insert(fd);
    }
    return fds;
}

TEST(ComPortPosix, LineIsRaw8N1WithoutFlowControl) {
    // The settings are read through the port's own descriptor: the port is
    // held exclusively, so a second open is refused to anyone but root.
    const std::set<int> before = descriptorsOf(target("COM1"));
    ComPort port;
    ASSERT_EQ(port.open("COM1", baudrate, kSearchTimeoutMs), 1);
    int fd = -1;
    for (int candidate : descriptorsOf(target("COM1")))
        if (!before.count(candidate)) fd = candidate;
    ASSERT_GE(fd, 0) << "no descriptor of the open port";
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

}  // namespace
