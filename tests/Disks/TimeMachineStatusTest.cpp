/*
 * Runs TimeMachineStatus::running against small shell scripts that take the place of tmutil and
 * checks the answer read from their output: true, false or nothing when it is unknown. The tests
 * cover the parsing, the lookup under a tool root and the time limit. For the limit, FastClock
 * shortens the wait and the pid files let the test see that the processes have ended.
 */
#include "NorvoCore/Disks/TimeMachineStatus.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

namespace norvo {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// A stand-in for tmutil at its usual place under `root`.
std::string tool(const TempFolder& folder, const std::string& body) {
    const auto path = folder.write("tools/usr/bin/tmutil", "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Real time, ten times as fast: the 10-second limit passes in one second.
class FastClock final : public Clock {
public:
    Date now() const override { return SystemClock::shared().now(); }
    // Uptime and sleep must be scaled by the same factor in opposite directions: a sleep of 1
    // second takes 0.1 real seconds, in which this uptime advances by 1.
    double uptime() const override { return SystemClock::shared().uptime() * speed; }
    void sleep(double seconds) override { SystemClock::shared().sleep(seconds / speed); }

private:
    static constexpr double speed = 10;
};

// Polls for about two seconds, since a killed process may take a moment to disappear. A zombie
// counts as gone, because kill with signal 0 still succeeds until its parent has collected it.
bool gone(pid_t pid) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string fields;
        std::getline(stat, fields);
        // The process name stands in parentheses and may contain some itself, so the last one is
        // searched. In "123 (sh) Z" it is at index 7 and the state letter at index 9.
        const auto close = fields.rfind(')');
        if (close != std::string::npos && close + 2 < fields.size() && fields[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t pidIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    // Stays 0 when the file is missing or holds no number, which the test takes as not started.
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(TimeMachineStatus, TheRunningLineDecides) {
    TempFolder folder;
    // The first matching line wins, and the name must be the whole word, with spaces around the
    // equals sign. Standard error is ignored, and so is the exit status when the line is there.
    // The first script also checks that status is the only argument.
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"[ \"$*\" = status ] || exit 9\n"
         "printf 'Backup session status:\\n{\\n    ClientID = \"com.apple.backupd\";\\n    Running = 1;\\n}\\n'",
         true},
        {"printf 'Backup session status:\\n{\\n    Running = 0;\\n}\\n'", false},
        {"printf '\\n\\nRunning = 1;\\nRunning = 0;\\n'", true},
        {"printf 'NotRunning = 1;\\n  Running = 0;\\n'", false},
        {"echo 'Running = 1;' >&2; echo 'Stopped'", std::nullopt},
        {"printf 'Running=1;\\n'", std::nullopt},
        {"exit 0", std::nullopt},
        {"echo '   Running = 1;'; exit 3", true},
    };
    for (const auto& [body, expected] : cases) {
        const auto tmutil = tool(folder, body);
        EXPECT_EQ(TimeMachineStatus::running(tmutil), expected) << body;
    }
}

TEST(TimeMachineStatus, FindsTheToolAtItsUsualPathUnderTheToolRoot) {
    TempFolder folder;
    tool(folder, "echo '    Running = 1;'");
    {
        // The root replaces the leading slash of the usual path, so the script is found at
        // usr/bin/tmutil below it.
        const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
        EXPECT_EQ(TimeMachineStatus::running(), true);
    }
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "none").c_str());
    EXPECT_EQ(TimeMachineStatus::running(), std::nullopt) << "no such tool";
}

TEST(TimeMachineStatus, AToolThatHangsIsKilledWithItsGroup) {
    TempFolder folder;
    const auto shell = folder / "shell.pid";
    const auto child = folder / "child.pid";
    // The script prints a valid answer before it hangs, so the test also shows that output from a
    // run cut off by the limit is not used. The background sleep is a second process that would
    // live on if only the shell were killed.
    const auto tmutil = tool(folder, "echo '    Running = 1;'\nsleep 60 &\necho $! > '" + child.string() +
                                         "'\necho $$ > '" + shell.string() + "'\nwait");
    FastClock clock;
    EXPECT_EQ(TimeMachineStatus::running(tmutil, clock), std::nullopt);
    const pid_t shellPid = pidIn(shell);
    const pid_t childPid = pidIn(child);
    // A pid of 0 must not reach gone, where kill would address the test's own process group.
    ASSERT_GT(shellPid, 0) << "the tool did not start in time";
    ASSERT_GT(childPid, 0);
    EXPECT_TRUE(gone(shellPid));
    EXPECT_TRUE(gone(childPid));
}

}  // namespace
}  // namespace norvo
