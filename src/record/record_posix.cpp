#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "record/record.h"

namespace {
constexpr mode_t kFolderMode = 0755;  // the user's own folder; others may read
constexpr mode_t kFileMode = 0644;
}  // namespace

std::string defaultRecordPath() {
    // A relative XDG_STATE_HOME is ignored, as the base directory convention asks.
    const char* xdg = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return "";
        base = std::string(home) + "/.local/state";
    }
    return base + "/vmc-updater/runs.jsonl";
}

bool appendRecord(const std::string& path, const std::string& line, std::string& error) {
    // The folders on the way, each made if missing; a failure shows at the open.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), kFolderMode);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (written != static_cast<ssize_t>(line.size())) {
        error = path + ": " + (written < 0 ? std::strerror(writeErrno) : "short write");
        return false;
    }
    if (!closed) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
