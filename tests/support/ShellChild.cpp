/*
 * Runs shell scripts as live children, polls for their end and lays out script files in place of
 * tools. The constructor spawns the shell, reap records its status once, and the destructor
 * signals the whole group, then waits for the shell only if reap has not. processGone needs just a
 * pid, so it also serves processes that are not the caller's children.
 */
#include "tests/support/ShellChild.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace norvo::testing {

ShellChild::ShellChild(const std::string& script) {
    // Group 0 makes the shell leader of a new group numbered like its pid, so the destructor can
    // signal -pid_.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, argv, environ) != 0) pid_ = 0;
    ::posix_spawnattr_destroy(&attributes);
}

ShellChild::~ShellChild() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ShellChild::reap(double seconds) {
    if (reaped_) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // `exit 3` gives 3; an end by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return reaped_ = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

std::filesystem::path writeTool(const std::filesystem::path& root, const std::string& usualPath,
                                const std::string& body) {
    // Appending an absolute path would replace the root, so the leading slash goes: "/usr/bin/x"
    // lands at <root>/usr/bin/x.
    const auto path = root / std::filesystem::path(usualPath).relative_path();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

bool processGone(pid_t pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The name in parentheses may itself hold ')' or spaces, so the last ')' counts: in "12
        // (a) b) Z 1" the state is two characters after it.
        const auto close = stat ? stat->rfind(')') : std::string::npos;
        if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace norvo::testing
