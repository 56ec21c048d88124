// Permission cases need a user that permissions apply to: root passes every check, and CI
// runs as root. These run the case in a child that first drops to an unprivileged user.
#pragma once
#include "tests/support/FreshProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace norvo::testing {

// The user the unprivileged cases run as: nobody when this process is root, else this user,
// who owns their files then.
inline const uid_t unprivilegedID = ::geteuid() == 0 ? 65534 : ::geteuid();

// Drops this (child) process to the unprivileged user when it is root; false when it cannot.
// It stays dumpable, as a program started as that user is, so that the user's other programs
// may reach its descriptors under /proc.
inline bool becomeUnprivileged() {
    return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(unprivilegedID) == 0 &&
                                ::setuid(unprivilegedID) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0);
}

// The exit status of a child that ran `body` as the unprivileged user when this process is
// root, as this user otherwise: 0 when the body answered true.
inline int asUnprivileged(const std::function<bool()>& body) {
    return inChildProcess([&] {
        // An exception must end the child here, not unwind into the test program's own loop.
        try {
            return becomeUnprivileged() && body();
        } catch (...) {
            return false;
        }
    });
}

// The users a case runs as: this process (root, in CI) and the unprivileged user in a child.
inline constexpr bool asUsers[] = {false, true};

// Runs `body` here, or in a child as the unprivileged user; whether it answered true.
inline bool runAs(bool unprivileged, const std::function<bool()>& body) {
    return unprivileged ? asUnprivileged(body) == 0 : body();
}

// Whether this process is a copy of the test program started to run one case as the
// unprivileged user.
inline bool isUnprivilegedCopy() { return std::getenv("NORVO_UNPRIVILEGED_CASE") != nullptr; }

// Runs the current test again in a fresh copy of the test program with the environment
// variable `variable` set to `value`, started as the unprivileged user when `unprivileged`:
// for cases that need a process where no other test has been first. The copy's exit
// status, 0 when the test passed there.
inline int inFreshCopy(const char* variable, const char* value, bool unprivileged) {
    return runTestAgain(variable, value, unprivileged ? std::function<bool()>(becomeUnprivileged) : nullptr);
}

// Runs the current test again in a fresh copy of the test program, as the unprivileged user.
inline int inUnprivilegedCopy() { return inFreshCopy("NORVO_UNPRIVILEGED_CASE", "1", true); }

// The users a case runs as in this process: root, when it is root, after the case has run in
// an unprivileged copy (`inUnprivilegedCopy`); that copy runs it as its own user only.
inline std::vector<bool> usersHere() {
    if (isUnprivilegedCopy()) return {true};
    if (::geteuid() == 0) {
        EXPECT_EQ(inUnprivilegedCopy(), 0) << "as the unprivileged user";
    }
    return {false};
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
