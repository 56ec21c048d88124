#include "NorvoCore/Foundation/LockedFile.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

// The lock file `name` of the open folder, opened as itself or made new there; -1 with errno.
int openLockIn(int folder, const std::string& name, unsigned mode) {
    if (!isPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    // A few rounds, for a file removed or made by another process between the two opens.
    for (int round = 0; round < 3; ++round) {
        int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
        if (fd < 0 && (errno == ENOENT || errno == EEXIST)) continue;
        if (fd < 0) return -1;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    errno = EAGAIN;
    return -1;
}

int openGivenFolder(const std::filesystem::path& folder) {
    const std::filesystem::path given = folder.empty() ? std::filesystem::path(".") : folder;
    return ::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

FileLock::FileLock(int folder, const std::string& name, Wait wait, unsigned mode) {
    fd_ = openLockIn(folder, name, mode);
    if (fd_ < 0) {
        failure_ = errno;
        return;
    }
    const int operation = LOCK_EX | (wait == Wait::never ? LOCK_NB : 0);
    int result = 0;
    while ((result = ::flock(fd_, operation)) != 0 && errno == EINTR) {
    }
    held_ = result == 0;
    if (!held_) failure_ = errno;
}

FileLock::FileLock(const std::filesystem::path& lockFile, Wait wait, unsigned mode) {
    const int folder = openGivenFolder(lockFile.parent_path());
    if (folder < 0) {
        failure_ = errno;
        return;
    }
    FileLock opened(folder, lockFile.filename().string(), wait, mode);
    ::close(folder);
    std::swap(fd_, opened.fd_);
    std::swap(held_, opened.held_);
    std::swap(failure_, opened.failure_);
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    if (held_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

namespace detail {

namespace {

// The folder of a locked file, made when missing and opened as given; -1, with `failure` set,
// when the lock file does not lie beside the file or the folder cannot be opened.
int lockedFolder(const LockedFile& where, int& failure) {
    if (where.lockFile.parent_path() != where.file.parent_path()) {
        failure = EINVAL;
        return -1;
    }
    if (!where.file.parent_path().empty()) makeFolders(where.file.parent_path());
    const int folder = openGivenFolder(where.file.parent_path());
    if (folder < 0) failure = errno;
    return folder;
}

}  // namespace

LockedRead::LockedRead(const LockedFile& where, const Clock& clock)
    : where_(where),
      clock_(clock),
      folder_(lockedFolder(where, refused_)),
      name_(where.file.filename().string()),
      lock_(folder_, where.lockFile.filename().string(), FileLock::Wait::untilFree, 0644) {
    if (!mayChange()) return;
    auto content = readFileIn(folder_, name_);
    if (content) {
        bytes_ = std::move(*content);
        return;
    }
    if (content.error() == ENOENT) return;
    // A regular file there that cannot be read is kept aside rather than written over; a link,
    // a folder or any other kind of entry is no file of ours and is never written over.
    struct stat info {};
    if (::fstatat(folder_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) damaged_ = true;
    else refused_ = content.error();
}

LockedRead::~LockedRead() {
    if (folder_ >= 0) ::close(folder_);
}

bool LockedRead::mayChange() const {
    const bool may = refused_ == 0 && (lock_.held() || (!lock_.opened() && where_.goOnWithoutLock));
    if (!may) errno = refused_ != 0 ? refused_ : lock_.failure();
    return may;
}

bool LockedRead::store(const std::optional<std::string>& encoded) {
    if (!mayChange()) return false;
    if (!encoded) {
        if (errno == 0) errno = EINVAL;
        return false;
    }
    if (damaged_) {
        if (!setAsideIn(folder_, name_, clock_.now())) return false;
        damaged_ = false;
    }
    return writeFileAtomicallyIn(folder_, name_, *encoded, where_.mode);
}

bool LockedRead::remove() {
    if (!mayChange()) return false;
    if (damaged_) {
        if (!setAsideIn(folder_, name_, clock_.now())) return false;
        damaged_ = false;
        return true;
    }
    return ::unlinkat(folder_, name_.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace detail
}  // namespace norvo
