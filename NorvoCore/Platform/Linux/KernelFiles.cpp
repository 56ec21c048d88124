#include "NorvoCore/Platform/Linux/KernelFiles.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <sys/vfs.h>
#include <unistd.h>

namespace norvo::KernelFiles {
namespace {

// Kept descriptors by path, at most `mostKept`: past that (interfaces that come and go
// leave their names behind) every one is closed and kept again as it is read.
constexpr std::size_t mostKept = 64;

struct Kept {
    std::mutex lock;
    std::map<std::string, int, std::less<>> files;
    std::string buffer;
};

Kept& kept() {
    static Kept* const shared = new Kept;  // outlives every reader, even at exit
    return *shared;
}

// Whether a failed read says the file is no longer there (its device or process went),
// rather than that it has no value to give now (a link's speed while it is down).
bool gone(int error) { return error == ENODEV || error == ENOENT || error == ESRCH || error == EBADF; }

bool isKernelFileSystem(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    return info.f_type == PROC_SUPER_MAGIC || info.f_type == SYSFS_MAGIC;
}

}  // namespace

std::optional<std::size_t> readWhole(int fd, std::string& buffer) {
    if (buffer.size() < 4096) buffer.resize(4096);
    for (;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (static_cast<std::size_t>(count) < buffer.size()) return static_cast<std::size_t>(count);
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> readAt(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    const auto size = readWhole(fd, text);
    ::close(fd);
    if (!size) return std::nullopt;
    text.resize(*size);
    return text;
}

std::optional<std::string> read(const std::filesystem::path& path) {
    Kept& state = kept();
    std::lock_guard guard(state.lock);
    const std::string& name = path.native();
    if (const auto found = state.files.find(name); found != state.files.end()) {
        if (const auto size = readWhole(found->second, state.buffer)) return state.buffer.substr(0, *size);
        if (!gone(errno)) return std::nullopt;
        ::close(found->second);  // gone from under us: open it again
        state.files.erase(found);
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    if (!isKernelFileSystem(fd)) {
        ::close(fd);
        return readFile(path);
    }
    const auto size = readWhole(fd, state.buffer);
    if (!size && gone(errno)) {
        ::close(fd);
        return std::nullopt;
    }
    if (state.files.size() >= mostKept) {
        for (const auto& [file, descriptor] : state.files) ::close(descriptor);
        state.files.clear();
    }
    state.files.emplace(name, fd);
    if (!size) return std::nullopt;
    return state.buffer.substr(0, *size);
}

}  // namespace norvo::KernelFiles
