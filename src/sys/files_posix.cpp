#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sys/files.h"
#include "text/text.h"

namespace {
constexpr mode_t kFolderMode = 0700;  // the user's own: others neither read nor write
// Write bits of the group and of others: a file or folder with either is not
// the user's alone (as OpenSSH's StrictModes judges it).
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr std::size_t kPieceBytes = 65536;  // one read; any size would do

FileResult fail(FileResult result, const std::string& path, const std::string& why,
                std::string* error) {
    if (error != nullptr) *error = path + ": " + why;
    return result;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens path for reading as rules say, into f, with its status in st. The
// path is looked at first (lstat when links are not followed) so that no
// device or FIFO is even opened; then the descriptor, opened without
// blocking, must be that same regular file.
FileResult openChecked(const std::string& path, const FileRules& rules, Fd& f, struct stat& st,
                       std::string* error) {
    const int looked = rules.followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return fail(FileResult::missing, path, std::strerror(errno), error);
        return fail(FileResult::failed, path, std::strerror(errno), error);
    }
    if (S_ISLNK(st.st_mode)) return fail(FileResult::link, path, text(Text::ReasonLink), error);
    if (!S_ISREG(st.st_mode))
        return fail(FileResult::notRegular, path, text(Text::ReasonNotRegular), error);
    const int flags =
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (rules.followLinks ? 0 : O_NOFOLLOW);
    f.fd = ::open(path.c_str(), flags);
    if (f.fd < 0) {
        if (errno == ELOOP) return fail(FileResult::link, path, text(Text::ReasonLink), error);
        if (errno == ENOENT) return fail(FileResult::missing, path, std::strerror(errno), error);
        return fail(FileResult::failed, path, std::strerror(errno), error);
    }
    struct stat opened;
    if (::fstat(f.fd, &opened) != 0)
        return fail(FileResult::failed, path, std::strerror(errno), error);
    // Swapped between the look and the open: judged by what was opened.
    if (!S_ISREG(opened.st_mode))
        return fail(FileResult::notRegular, path, text(Text::ReasonNotRegular), error);
    st = opened;
    if (rules.ownOnly) {
        if (st.st_uid != ::geteuid())
            return fail(FileResult::notOwn, path, text(Text::ReasonOtherUser), error);
        if ((st.st_mode & kOthersWrite) != 0)
            return fail(FileResult::notOwn, path, text(Text::ReasonOthersMayWrite), error);
    }
    return FileResult::ok;
}

std::string parentOf(const std::string& folder) {
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : folder.substr(0, slash);
}
}  // namespace

FileResult checkFile(const std::string& path, const FileRules& rules, std::uint64_t* size,
                     std::string* error) {
    Fd f;
    struct stat st;
    const FileResult r = openChecked(path, rules, f, st, error);
    if (r == FileResult::ok && size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return r;
}

FileResult readFileBounded(const std::string& path, const FileRules& rules, std::uint64_t maxBytes,
                           std::string& data, std::uint64_t* size, std::string* error,
                           const WakeEvent* stop) {
    data.clear();
    Fd f;
    struct stat st;
    const FileResult r = openChecked(path, rules, f, st, error);
    if (r != FileResult::ok) return r;
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (size != nullptr) *size = length;
    if (length > maxBytes)
        return fail(FileResult::tooLarge, path, text(Text::ReasonTooLarge), error);
    data.reserve(static_cast<std::size_t>(length));
    char piece[kPieceBytes];
    for (;;) {
        if (stop != nullptr && stop->raised()) {
            data.clear();
            return fail(FileResult::stopped, path, text(Text::ReasonStopped), error);
        }
        const ssize_t n = ::read(f.fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            data.clear();
            return fail(FileResult::failed, path, std::strerror(errno), error);
        }
        if (n == 0) break;
        data.append(piece, static_cast<std::size_t>(n));
        if (data.size() > maxBytes) {  // it grew while read
            if (size != nullptr) *size = data.size();
            data.clear();
            return fail(FileResult::tooLarge, path, text(Text::ReasonTooLarge), error);
        }
    }
    if (size != nullptr) *size = data.size();
    return FileResult::ok;
}

bool ownFolder(const std::string& folder, bool create, std::string& error) {
    if (create) {
        // The folders on the way, each made private when missing; a failure
        // shows at the open below.
        for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
             slash = folder.find('/', slash + 1))
            ::mkdir(folder.substr(0, slash).c_str(), kFolderMode);
        ::mkdir(folder.c_str(), kFolderMode);
    }
    const std::string parent = parentOf(folder);
    struct stat up;
    if (::stat(parent.c_str(), &up) == 0 &&
        (((up.st_mode & S_IWOTH) != 0 && (up.st_mode & S_ISVTX) == 0) ||
         (up.st_uid != 0 && up.st_uid != ::geteuid()))) {
        error = fillText(Text::FolderParentOpen, {folder});
        return false;
    }
    Fd f;
    f.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) {
        const int why = errno;
        struct stat st;
        if (why == ENOENT && !create) return true;
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            error = fillText(Text::FolderIsLink, {folder});
            return false;
        }
        error = folder + ": " + std::strerror(why);
        return false;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = fillText(Text::FolderOtherUser, {folder, std::to_string(st.st_uid)});
        return false;
    }
    if ((st.st_mode & kOthersWrite) != 0) {
        error = fillText(Text::FolderOthersMayWrite, {folder});
        return false;
    }
    if ((st.st_mode & 07777) != kFolderMode) ::fchmod(f.fd, kFolderMode);
    return true;
}
