// Cases about a folder mounted inside a root: the mount is made in a forked child with a mount
// namespace of its own whose mounts are private, so nothing of it reaches this process or the
// machine, and it ends with the child.
#pragma once
#include "tests/support/TempFolder.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvo::testing {

// One bind mount: what is mounted (a folder or a file) and the existing entry it covers.
struct BindMount {
    std::filesystem::path what;
    std::filesystem::path at;
};

// Runs `body` in a forked child in which the mounts are made. Answers the child's exit status
// (0 when the body answered true), or why this system does not permit the namespace or a mount.
inline std::expected<int, std::string> withBindMounts(const std::vector<BindMount>& mounts,
                                                      const std::function<bool()>& body) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe: ") + std::strerror(errno));
    constexpr int notPermitted = 77;
    const int status = inChildProcess([&] {
        ::close(channel[0]);
        const auto refuse = [&](const char* step) {
            const std::string reason = std::string(step) + ": " + std::strerror(errno);
            (void)!::write(channel[1], reason.data(), reason.size());
            ::_exit(notPermitted);
            return false;
        };
        if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("private mounts");
        for (const auto& [what, at] : mounts)
            if (::mount(what.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return refuse("bind mount");
        ::close(channel[1]);
        return body();
    });
    ::close(channel[1]);
    std::string reason(256, '\0');
    const ssize_t count = ::read(channel[0], reason.data(), reason.size());
    ::close(channel[0]);
    if (status == notPermitted && count > 0) {
        reason.resize(static_cast<std::size_t>(count));
        return std::unexpected("no private mount namespace here (" + reason + ")");
    }
    return status;
}

// Why this process cannot have mounts of its own (a mount namespace takes root), or nothing:
// for a case to skip before it makes or asserts anything.
inline std::optional<std::string> whyNoBindMounts() {
    const auto ran = withBindMounts({}, [] { return true; });
    if (ran) return std::nullopt;
    return ran.error();
}

}  // namespace norvo::testing
