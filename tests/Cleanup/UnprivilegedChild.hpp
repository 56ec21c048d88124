// Permission cases need a user that permissions apply to: root passes every check, and CI
// runs as root. These run the case in a child that first drops to an unprivileged user.
#pragma once
#include "tests/support/TempFolder.hpp"

#include <filesystem>
#include <functional>
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace norvo::testing {

inline constexpr uid_t unprivilegedID = 65534;

// Drops this (child) process to the unprivileged user when it is root; false when it cannot.
inline bool becomeUnprivileged() {
    return ::geteuid() != 0 ||
           (::setgroups(0, nullptr) == 0 && ::setgid(unprivilegedID) == 0 && ::setuid(unprivilegedID) == 0);
}

// The exit status of a child that ran `body` as the unprivileged user when this process is
// root, as this user otherwise: 0 when the body answered true.
inline int asUnprivileged(const std::function<bool()>& body) {
    return inChildProcess([&] { return becomeUnprivileged() && body(); });
}

// The users a case runs as: this process (root, in CI) and the unprivileged user in a child.
inline constexpr bool asUsers[] = {false, true};

// Runs `body` here, or in a child as the unprivileged user; whether it answered true.
inline bool runAs(bool unprivileged, const std::function<bool()>& body) {
    return unprivileged ? asUnprivileged(body) == 0 : body();
}

// Makes the entry the child's of `asUnprivileged` (nothing to do when not root).
inline bool giveToUnprivileged(const std::filesystem::path& path) {
    return ::geteuid() != 0 || ::chown(path.c_str(), unprivilegedID, unprivilegedID) == 0;
}

// A folder inside `folder` that the child of `asUnprivileged` owns; the temporary folder is
// opened for traversal.
inline std::filesystem::path unprivilegedFolder(const TempFolder& folder, const std::string& name) {
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    const auto made = folder / name;
    std::filesystem::create_directories(made);
    return giveToUnprivileged(made) ? made : std::filesystem::path();
}

}  // namespace norvo::testing
