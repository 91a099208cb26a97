// The launcher's POSIX half: vmc-sim as a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "vmc_sim.h"

extern char** environ;

namespace {

// How long the simulator may take to publish its link: generous, the machine is shared.
constexpr int kReadyTimeoutMs = 10000;
// How long it may take to end after SIGTERM before it is killed.
constexpr int kStopTimeoutMs = 10000;
constexpr const char* kReadyPrefix = "vmc-sim: ready ";

// The simulator to run: $VMC_SIM, else the one built with the tests.
std::string simPath() {
    const char* env = std::getenv("VMC_SIM");
    if (env && *env) return env;
    return VMC_SIM_PATH;
}

}  // namespace

VmcSim::VmcSim(std::vector<std::string> a) : args(std::move(a)) {}

VmcSim::~VmcSim() {
    stop();
    if (!dir.empty()) {
        std::remove(recordFile.c_str());
        std::remove(flashFile.c_str());
        ::rmdir(dir.c_str());
    }
}

bool VmcSim::start(const std::string& linkPath) {
    if (pid > 0) {
        why = "already started";
        return false;
    }
    link = linkPath;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmc-sim-XXXXXX";
        if (!mkdtemp(&templ[0])) {
            why = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        dir = templ;
        recordFile = dir + "/record";
        flashFile = dir + "/flash.bin";
    }

    std::vector<std::string> argv{simPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* s :
         {"--link", link.c_str(), "--record", recordFile.c_str(), "--flash-out", flashFile.c_str()})
        argv.emplace_back(s);
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(&s[0]);
    cargv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    pid_t child = -1;
    const int rc = posix_spawn(&child, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        why = argv[0] + ": " + std::strerror(rc);
        return false;
    }
    pid = child;

    // The ready line comes once the link is in place.
    std::string text;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const size_t at = text.find(kReadyPrefix);
    const size_t end = text.find('\n');
    if (at != 0 || end == std::string::npos) {
        why = "vmc-sim did not report ready: '" + text + "'";
        stop();
        return false;
    }
    slave = text.substr(std::strlen(kReadyPrefix), end - std::strlen(kReadyPrefix));
    return true;
}

bool VmcSim::running() {
    if (pid <= 0) return false;
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == 0) return true;
    pid = -1;
    return false;
}

void VmcSim::stop() {
    if (!running()) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!waitForExit(kStopTimeoutMs)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        waitpid(static_cast<pid_t>(pid), nullptr, 0);
        pid = -1;
    }
}
