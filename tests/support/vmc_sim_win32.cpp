// The launcher's Win32 half, for test programs running under Wine: Wine starts
// the Linux vmc-sim through /bin/sh. A Unix child gets no process handle and
// no Win32 pipes, so the shell leaves its pid, the ready line and the exit
// status in files of the private folder, and stop() sends SIGTERM with kill.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "vmc_sim.h"

namespace {

// How long the simulator may take to publish its link: Wine starts slowly on a shared machine.
constexpr int kReadyTimeoutMs = 20000;
// How long it may take to end after SIGTERM before it is killed.
constexpr int kStopTimeoutMs = 10000;
// How often the files of the folder are looked at.
constexpr auto kFilePoll = std::chrono::milliseconds(20);
constexpr const char* kReadyPrefix = "vmc-sim: ready ";

// Wine's own kernel32 exports that map between DOS and Unix paths.
using ToUnix = char*(__cdecl*)(const wchar_t*);

std::string unixPathOf(const std::string& path);

// The folder is mapped and the name kept: Windows takes a last part such as
// COM3 for a device, whatever folder it stands in.
std::string unixPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut + 1 == path.size()) return unixPathOf(path);
    const std::string folder = unixPathOf(path.substr(0, cut + 1));
    if (folder.empty()) return folder;
    return folder + (folder.back() == '/' ? "" : "/") + path.substr(cut + 1);
}

std::string unixPathOf(const std::string& path) {
    static const ToUnix toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) return std::string();
    wchar_t wide[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH)) return std::string();
    char* text = toUnix(wide);
    if (!text) return std::string();
    std::string result(text);
    HeapFree(GetProcessHeap(), 0, text);
    return result;
}

// One word for sh, inside the double quotes of the Windows command line.
std::string shellWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !in.eof()) return line;  // only a finished line
    return std::string();
}

// Runs a shell command line in the Unix world; Wine gives no handle to wait on.
bool runShell(const std::string& script) {
    std::string cmd = "/bin/sh -c \"" + script + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    return true;
}

std::string simPath() {
    char env[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("VMC_SIM", env, sizeof env);
    if (n > 0 && n < sizeof env) return env;
    return VMC_SIM_PATH;
}

}  // namespace

VmcSim::VmcSim(std::vector<std::string> a) : args(std::move(a)) {}

VmcSim::~VmcSim() {
    stop();
    if (!dir.empty()) {
        for (const char* name : {"record", "flash.bin", "flash.bin.part", "ready", "pid", "status"})
            DeleteFileA((dir + "\\" + name).c_str());
        RemoveDirectoryA(dir.c_str());
    }
}

bool VmcSim::start(const std::string& linkPath) {
    if (pid > 0) {
        why = "already started";
        return false;
    }
    link = linkPath;
    if (dir.empty()) {
        static LONG serial = 0;
        char tmp[MAX_PATH];
        if (!GetTempPathA(sizeof tmp, tmp)) {
            why = "no temporary folder";
            return false;
        }
        dir = std::string(tmp) + "vmc-sim-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(InterlockedIncrement(&serial));
        if (!CreateDirectoryA(dir.c_str(), nullptr)) {
            why = "cannot make " + dir;
            dir.clear();
            return false;
        }
        recordFile = dir + "\\record";
        flashFile = dir + "\\flash.bin";
    }
    const std::string udir = unixPath(dir), ulink = unixPath(link);
    if (udir.empty() || ulink.empty()) {
        why = "no Unix path for " + dir + " or " + link + " (not running under Wine?)";
        return false;
    }
    DeleteFileA((dir + "\\status").c_str());
    DeleteFileA((dir + "\\ready").c_str());

    std::string script = shellWord(simPath());
    for (const auto& a : args) script += " " + shellWord(a);
    script += " --link " + shellWord(ulink) + " --record " + shellWord(udir + "/record") +
              " --flash-out " + shellWord(udir + "/flash.bin") + " > " +
              shellWord(udir + "/ready") + " & echo $! > " + shellWord(udir + "/pid") +
              "; wait $!; echo $? > " + shellWord(udir + "/status");
    if (!runShell(script)) {
        why = "cannot start /bin/sh";
        return false;
    }
    pid = 1;

    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    std::string line;
    while ((line = firstLine(dir + "\\ready")).empty()) {
        if (exists(dir + "\\status") || std::chrono::steady_clock::now() >= until) {
            why = "vmc-sim did not report ready";
            stop();
            return false;
        }
        std::this_thread::sleep_for(kFilePoll);
    }
    if (line.compare(0, std::string(kReadyPrefix).size(), kReadyPrefix) != 0) {
        why = "vmc-sim said '" + line + "'";
        stop();
        return false;
    }
    slave = line.substr(std::string(kReadyPrefix).size());
    return true;
}

bool VmcSim::running() {
    if (pid <= 0) return false;
    if (!exists(dir + "\\status")) return true;
    pid = -1;
    return false;
}

void VmcSim::stop() {
    if (!running()) return;
    // The pid file may lag the start by a moment.
    const std::string pidFile = shellWord(unixPath(dir) + "/pid");
    runShell("i=0; while [ ! -s " + pidFile +
             " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; " + "kill -TERM $(cat " +
             pidFile + ")");
    if (!waitForExit(kStopTimeoutMs)) {
        runShell("kill -KILL $(cat " + pidFile + ")");
        waitForExit(kStopTimeoutMs);
        pid = -1;
    }
}
