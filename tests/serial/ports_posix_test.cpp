// The POSIX port search as technicians meet it: ports that exist but cannot
// be opened are listed with the reason, devices with their stable name and
// USB identity, and the driver is asked for low latency.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "raw_pty.h"
#include "serial/comport.h"
#include "serial/portinfo_posix.h"
#include "serial/portmap.h"
#include "serial/ports.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

// The port list the tests search into, as a front end keeps one.
ComPortEntry coms[kComsEntries];
constexpr unsigned long kTimeoutMs = 20;
// The user a permission test runs the search as when the tests run as root.
constexpr uid_t kNobody = 65534;

std::string portsDir() {
    return std::string(std::getenv("XDG_CONFIG_HOME")) + "/vmc-updater/ports";
}

// A pty whose slave is the device of a port; closed with the object.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        RawPty pty;
        std::string error;
        if (!openRawPty(pty, false, error)) return;
        master = pty.master;
        slave = pty.slave;
        path = pty.slaveName;
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

// What the search handed to its caller, one entry per call.
std::vector<ComPortEntry> search() {
    std::vector<ComPortEntry> listed;
    int count = DetectComPorts(
        coms,
        [](const char*, const ComPortEntry& e, void* ctx) {
            static_cast<std::vector<ComPortEntry>*>(ctx)->push_back(e);
        },
        &listed);
    EXPECT_EQ(count, static_cast<int>(listed.size()));
    for (int i = 0; i < count && i < kComsEntries; i++) {
        EXPECT_EQ(coms[i].number, listed[i].number);
        EXPECT_EQ(coms[i].problem, listed[i].problem);
    }
    return listed;
}

// A made-up tree of files and links under a fresh folder.
class Tree {
public:
    Tree() {
        char tmpl[] = "/tmp/vmc-ports-tree.XXXXXX";
        root = mkdtemp(tmpl);
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void file(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        std::ofstream(root + "/" + path) << text;
    }
    void link(const std::string& path, const std::string& target) {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        fs::create_symlink(target, root + "/" + path);
    }
    std::string root;
};
}  // namespace

TEST(PortSearch, APortHeldByAnotherProgramIsListedWithItsReason) {
    Pty free;
    ASSERT_FALSE(free.path.empty());
    ASSERT_EQ(symlink(free.path.c_str(), (portsDir() + "/COM3").c_str()), 0);
    const std::string com1 = portDevice("COM1");

    ComPort holder;
    ASSERT_EQ(holder.open("COM1", baudrate, kTimeoutMs), 1);
    std::vector<ComPortEntry> held = search();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].number, 1);
    EXPECT_EQ(held[0].device, com1);
    EXPECT_EQ(held[0].problem, text(Text::PortHeld));
    EXPECT_EQ(held[1].number, 3);
    EXPECT_EQ(held[1].device, free.path);
    EXPECT_EQ(held[1].problem, "");

    // Let go, and the port is an ordinary entry again.
    holder.close();
    std::vector<ComPortEntry> after = search();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].problem, "");
    unlink((portsDir() + "/COM3").c_str());
}

// The search runs as a user the device does not admit: as root in a child
// that becomes nobody (root opens anything), else on a device made unreadable.
TEST(PortSearch, APortTheUserMayNotOpenIsListedWithItsReason) {
    Pty closed, open;
    ASSERT_FALSE(closed.path.empty() || open.path.empty());
    Tree config;
    ASSERT_EQ(chmod(config.root.c_str(), 0755), 0);
    config.link("vmc-updater/ports/COM1", closed.path);
    config.link("vmc-updater/ports/COM2", open.path);
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(open.path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(closed.path.c_str(), root ? 0600 : 0), 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        setenv("XDG_CONFIG_HOME", config.root.c_str(), 1);
        if (root && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(2);
        std::string report;
        int count = DetectComPorts(
            coms, [](const char*, const ComPortEntry&, void*) {}, nullptr);
        for (int i = 0; i < count; i++)
            report += std::to_string(coms[i].number) + "|" + coms[i].device + "|" +
                      coms[i].problem + "\n";
        ssize_t ignored = write(out[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not become nobody";
    EXPECT_EQ(report, "1|" + closed.path + "|" + text(Text::PortNoPermission) + "\n" + "2|" +
                          open.path + "|\n");
}

// A terminal session on another adapter: its own settings (cooked, 9600,
// hang-up on close) and bytes that it has not read yet. The search tries the
// port and must leave both as they were.
TEST(PortSearch, LeavesAPortItOnlyTriedAsItFoundIt) {
    Pty session;
    ASSERT_FALSE(session.path.empty());
    termios mine{};
    ASSERT_EQ(tcgetattr(session.slave, &mine), 0);
    mine.c_iflag = ICRNL | IXON;
    mine.c_oflag = OPOST | ONLCR;
    mine.c_cflag = CS7 | PARENB | CREAD | HUPCL;
    mine.c_lflag = ICANON | ECHO | ISIG;
    mine.c_cc[VMIN] = 1;
    mine.c_cc[VTIME] = 5;
    ASSERT_EQ(cfsetspeed(&mine, B9600), 0);
    ASSERT_EQ(tcsetattr(session.slave, TCSANOW, &mine), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(session.slave, &before), 0);
    const char pending[] = "ready\n";
    ASSERT_EQ(write(session.master, pending, sizeof pending - 1),
              static_cast<ssize_t>(sizeof pending - 1));
    ASSERT_EQ(symlink(session.path.c_str(), (portsDir() + "/COM2").c_str()), 0);

    std::vector<ComPortEntry> listed = search();
    unlink((portsDir() + "/COM2").c_str());

    auto tried = std::find_if(listed.begin(), listed.end(),
                              [](const ComPortEntry& e) { return e.number == 2; });
    ASSERT_NE(tried, listed.end());
    EXPECT_EQ(tried->device, session.path);
    EXPECT_EQ(tried->problem, "");
    termios after{};
    ASSERT_EQ(tcgetattr(session.slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    for (int i = 0; i < NCCS; i++) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
    // The session still has its line to read.
    pollfd p{session.slave, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1) << "the bytes waiting for the session are gone";
    char line[sizeof pending] = {};
    EXPECT_EQ(read(session.slave, line, sizeof line - 1), static_cast<ssize_t>(sizeof pending - 1));
    EXPECT_STREQ(line, pending);
}

// Without a ports folder the numbers come from the device names and sysfs:
// which ttyS has a UART is read from its type there, not found by opening it.
TEST(PortInfo, MachinePortsAreNumberedFromNamesAndSysfs) {
    Tree dev, sys;
    for (const char* name : {"ttyS10", "ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyUSB1",
                             "ttyUSB0", "ttyACM0", "ttyAMA0", "ttySX", "ttyUSB", "console"})
        dev.file(name, "");
    // A device file closed to everyone keeps its place: nothing is opened.
    ASSERT_EQ(chmod((dev.root + "/ttyS0").c_str(), 0), 0);
    sys.file("devices/pnp0/00:04/uevent", "");
    sys.file("devices/platform/serial8250/uevent", "");
    struct Tty {
        const char* name;
        const char* device;  // what the tty's device link leads to, or none
        const char* type;    // its type attribute, or none
    } ttys[] = {
        {"ttyS0", "devices/pnp0/00:04", "4\n"},             // a 16550A
        {"ttyS1", "devices/platform/serial8250", "0\n"},    // PORT_UNKNOWN: no UART
        {"ttyS3", "devices/platform/serial8250", nullptr},  // a driver that shows no type
        {"ttyS4", nullptr, "4\n"},                          // no device behind it
        {"ttyS10", "devices/pnp0/00:04", "17\n"},
        {"ttyUSB0", "devices/pnp0/00:04", nullptr},
    };  // ttyS2: no entry in sysfs at all, a stale node
    for (const Tty& t : ttys) {
        const std::string dir = std::string("class/tty/") + t.name;
        if (t.device) sys.link(dir + "/device", sys.root + "/" + t.device);
        if (t.type) sys.file(dir + "/type", t.type);
    }
    std::vector<std::string> expected;
    for (const char* name :
         {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS3", "ttyS10", "ttyAMA0"})
        expected.push_back(dev.root + "/" + name);
    EXPECT_EQ(machinePortsIn(dev.root, sys.root + "/class/tty"), expected);
    EXPECT_TRUE(machinePortsIn(dev.root + "/missing", sys.root + "/class/tty").empty());
}

// A user who may not open a UART sees the same numbers as root, and the UART
// listed with its reason. Root runs the search as nobody in a child.
TEST(PortSearch, PortNumbersDoNotDependOnWhoMayOpenAPort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to compare with a user's view";
    const std::vector<std::string> machine = machinePortsIn(kDevDir, kSysClassTtyDir);
    bool closedToNobody = false;
    for (const std::string& d : machine) {
        struct stat st;
        if (stat(d.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) != (S_IROTH | S_IWOTH))
            closedToNobody = true;
    }
    if (!closedToNobody) GTEST_SKIP() << "no serial device here that nobody may not open";
    Tree config;  // no ports folder: the machine's devices
    ASSERT_EQ(chmod(config.root.c_str(), 0755), 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        setenv("XDG_CONFIG_HOME", config.root.c_str(), 1);
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        std::string report;
        int count = DetectComPorts(
            coms, [](const char*, const ComPortEntry&, void*) {}, nullptr);
        for (int i = 0; i < count; i++)
            report += std::to_string(coms[i].number) + "|" + coms[i].device + "|" +
                      coms[i].problem + "\n";
        ssize_t ignored = write(out[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not become nobody";

    // Every device of the machine within COM1..COM8 at its own number; those
    // closed to nobody with the reason. (A UART that fails to open for
    // another reason would be left out, still without moving the others.)
    std::string expected;
    for (size_t i = 0; i < machine.size() && i < static_cast<size_t>(kLastProbedComPort); i++) {
        struct stat st;
        const bool open = stat(machine[i].c_str(), &st) == 0 &&
                          (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
        expected += std::to_string(i + 1) + "|" + machine[i] + "|" +
                    (open ? "" : text(Text::PortNoPermission)) + "\n";
    }
    EXPECT_EQ(report, expected);
}

TEST(PortInfo, StableNameIsTheByIdLinkThatLeadsToTheDevice) {
    Pty mine, other;
    ASSERT_FALSE(mine.path.empty() || other.path.empty());
    Tree byId;
    byId.link("usb-FTDI_FT232R_USB_UART_A1-if00-port0", other.path);
    byId.link("usb-Prolific_PL2303-if00-port0", mine.path);
    struct Case {
        std::string device, dir, stable;
    } cases[] = {
        {mine.path, byId.root, byId.root + "/usb-Prolific_PL2303-if00-port0"},
        {other.path, byId.root, byId.root + "/usb-FTDI_FT232R_USB_UART_A1-if00-port0"},
        {"/dev/null", byId.root, ""},             // no link leads there
        {mine.path, byId.root + "/missing", ""},  // no by-id folder (no adapter plugged)
        {"", byId.root, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(stableNameIn(c.device, c.dir), c.stable) << c.device;
}

TEST(PortInfo, UsbIdentityComesFromTheAdapterAboveTheTty) {
    Tree sys;
    sys.file("devices/usb1/1-1/idVendor", "0403\n");
    sys.file("devices/usb1/1-1/idProduct", "6001\n");
    sys.file("devices/usb1/1-1/product", "FT232R USB UART\n");
    sys.file("devices/usb1/1-1/1-1:1.0/ttyUSB0/dev", "188:0\n");
    sys.link("class/tty/ttyUSB0/device", sys.root + "/devices/usb1/1-1/1-1:1.0/ttyUSB0");
    sys.file("devices/usb1/1-2/idVendor", "2341\n");
    sys.file("devices/usb1/1-2/idProduct", "0043\n");
    sys.file("devices/usb1/1-2/1-2:1.0/bInterfaceClass", "02\n");
    sys.link("class/tty/ttyACM0/device", sys.root + "/devices/usb1/1-2/1-2:1.0");
    sys.file("devices/platform/serial8250/driver_override", "\n");
    sys.link("class/tty/ttyS0/device", sys.root + "/devices/platform/serial8250");
    const std::string tty = sys.root + "/class/tty";
    struct Case {
        const char* device;
        const char* identity;
    } cases[] = {
        {"/dev/ttyUSB0", "0403:6001 FT232R USB UART"},
        {"/dev/ttyACM0", "2341:0043"},  // the adapter names no product
        {"/dev/ttyS0", ""},             // an on-board UART
        {"/dev/pts/7", ""},             // no such tty in the tree
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(usbIdentityIn(c.device, tty), c.identity) << c.device;
}

// Needs a UART whose driver has the setting; the machine's is left as found.
TEST(ComPortPosix, AsksTheDriverForLowLatency) {
    for (const auto& e : fs::directory_iterator("/dev")) {
        const std::string path = e.path().string();
        if (e.path().filename().string().rfind("ttyS", 0) != 0) continue;
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) continue;
        serial_struct before{};
        if (ioctl(fd, TIOCGSERIAL, &before) != 0 || before.type == PORT_UNKNOWN) {
            ::close(fd);
            continue;
        }
        serial_struct off = before;
        off.flags &= ~ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &off) != 0) {
            ::close(fd);
            continue;
        }
        ComPort port;
        const int opened = port.open(path.c_str(), baudrate, kTimeoutMs);
        serial_struct now{};
        const bool read = ioctl(fd, TIOCGSERIAL, &now) == 0;
        port.close();
        ioctl(fd, TIOCSSERIAL, &before);
        ::close(fd);
        ASSERT_EQ(opened, 1) << path;
        ASSERT_TRUE(read);
        EXPECT_NE(now.flags & ASYNC_LOW_LATENCY, 0) << path;
        return;
    }
    GTEST_SKIP() << "no UART here whose driver has the low-latency setting";
}
