// A `/bin/sh -c` script run as a child in a process group of its own, for tests that need
// live processes: the group is killed and the shell reaped when the value goes. Also
// stand-in tools laid out under a tool root (see KSTNORVO_TOOL_ROOT).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace norvo::testing {

class ShellChild {
public:
    explicit ShellChild(const std::string& script);
    ~ShellChild();
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    pid_t pid() const { return pid_; }  // 0 when it could not be started
    // Collects the shell if it ended within `seconds`; true when it has.
    bool reap(double seconds);
    // Once reaped: its exit code, or 128 + the signal that ended it.
    std::optional<int> status() const { return status_; }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
    std::optional<int> status_;
};

// Writes an executable shell script at `<root>/<usualPath>` and returns its path.
std::filesystem::path writeTool(const std::filesystem::path& root, const std::string& usualPath,
                                const std::string& body);

// Waits up to `seconds` until the pid names no running process (gone, or a zombie).
bool processGone(pid_t pid, double seconds);

}  // namespace norvo::testing
