#include "NorvoCore/Foundation/LockedFile.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {

FileLock::FileLock(const std::filesystem::path& lockFile, Wait wait, unsigned mode) {
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ < 0) return;
    const int operation = LOCK_EX | (wait == Wait::never ? LOCK_NB : 0);
    int result = 0;
    while ((result = ::flock(fd_, operation)) != 0 && errno == EINTR) {
    }
    held_ = result == 0;
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    if (held_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

namespace detail {

LockedRead::LockedRead(const LockedFile& where, const Clock& clock)
    : where_(where), clock_(clock), lock_((makeFolders(where.lockFile.parent_path()), where.lockFile)) {
    if (!mayChange()) return;
    bytes_ = readFile(where_.file);
    if (!bytes_) {
        // There, but unreadable: keep it rather than write over it.
        struct stat info {};
        damaged_ = ::lstat(where_.file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
}

bool LockedRead::mayChange() const { return lock_.held() || (!lock_.opened() && where_.goOnWithoutLock); }

bool LockedRead::store(const std::optional<std::string>& encoded) {
    if (!mayChange() || !encoded) return false;
    if (damaged_) {
        if (!setAside(where_.file, clock_.now())) return false;
        damaged_ = false;
    }
    makeFolders(where_.file.parent_path());
    return writeFileAtomically(where_.file, *encoded, where_.mode);
}

bool LockedRead::remove() {
    if (!mayChange()) return false;
    if (damaged_) {
        if (!setAside(where_.file, clock_.now())) return false;
        damaged_ = false;
        return true;
    }
    return ::unlink(where_.file.c_str()) == 0 || errno == ENOENT;
}

}  // namespace detail
}  // namespace norvo
