#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "record/record.h"
#include "sys/sys.h"
#include "text/text.h"

namespace {
constexpr mode_t kFolderMode = 0700;  // the user's own folder: others neither read nor write
constexpr mode_t kFileMode = 0644;
// Another program appending holds the lock for one short write; one that
// holds it longer is stuck, and the run's end must not wait on it.
constexpr unsigned long kLockWaitMs = 2000;
// How often the lock is tried again while another writer holds it.
constexpr unsigned long kLockRetryMs = 10;

std::string failure(const std::string& path, const char* what) { return path + ": " + what; }

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits for this writer's turn; false when another holds the lock past
// waitMs. A file system without locks gives every writer its turn at once.
bool takeTurn(int fd, unsigned long waitMs) {
    for (unsigned long waited = 0;; waited += kLockRetryMs) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (waited >= waitMs) return false;
        sleepMs(kLockRetryMs);
    }
}

// Writes all of data at the end; false with errno (0 for a write that took
// nothing) when it could not.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool appendRecord(const std::string& path, const std::string& line, std::string& error) {
    // The folders on the way, each made if missing; a failure shows at the open.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), kFolderMode);

    // O_NONBLOCK: a FIFO without a reader (or a device) must not hold the
    // run's end in open(); only a regular file is written.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                kFileMode)};
    if (f.fd < 0) {
        const int openErrno = errno;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            error = failure(path, text(Text::ReasonNotRegular));
        } else {
            error = failure(path, std::strerror(openErrno));
        }
        return false;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        error = failure(path, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = failure(path, text(Text::ReasonNotRegular));
        return false;
    }

    // One writer at a time, so that the size read below is where this line
    // begins and a cut line can be taken back without touching another's.
    if (!takeTurn(f.fd, kLockWaitMs)) {
        error = failure(path, text(Text::ReasonLocked));
        return false;
    }
    if (::fstat(f.fd, &st) != 0) {
        error = failure(path, std::strerror(errno));
        return false;
    }
    const off_t before = st.st_size;
    if (!writeAll(f.fd, line.data(), line.size())) {
        // A full disk or a file-size limit cut the line: the file goes back
        // to its size before it, so that no fragment is left for the next
        // record to be glued onto.
        const int writeErrno = errno;
        int cut;
        do {
            cut = ::ftruncate(f.fd, before);
        } while (cut != 0 && errno == EINTR);
        error = failure(path,
                        writeErrno != 0 ? std::strerror(writeErrno) : text(Text::ReasonShortWrite));
        if (cut != 0) error = fillText(Text::ReasonNotTakenBack, {error, std::strerror(errno)});
        return false;
    }
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) {  // also drops the lock
        error = failure(path, std::strerror(errno));
        return false;
    }
    return true;
}
