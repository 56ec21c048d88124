#include "NorvoCore/Foundation/Files.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {

std::optional<std::string> readFile(const std::filesystem::path& file) {
    auto content = readFileOrError(file);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::expected<std::string, int> readFileOrError(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int failure = errno;
            ::close(fd);
            return std::unexpected(failure);
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t written = 0; ok && written < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) ok = false;
        else written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

bool makeFolders(const std::filesystem::path& folder, unsigned mode) {
    if (folder.empty()) return false;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !makeFolders(parent, mode)) return false;
    if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    return false;
}

namespace {

// Renames without ever replacing an entry at `to`: 0, or the error number.
int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link cannot replace anything either.
    if (::link(from, to) != 0) return errno;
    if (::unlink(from) != 0) {
        const int failure = errno;
        ::unlink(to);
        return failure;
    }
    return 0;
}

}  // namespace

bool setAside(const std::filesystem::path& file, Date now) {
    const std::string stem = file.string() + ".damaged-" + std::to_string(truncateToInt64(now.secondsSince1970));
    for (int n = 1;; ++n) {
        const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        const int failure = renameNoReplace(file.c_str(), aside.c_str());
        if (failure == 0) return true;
        if (failure == ENOENT) return ::access(file.c_str(), F_OK) != 0;
        if (failure != EEXIST) return false;
    }
}

}  // namespace norvo
