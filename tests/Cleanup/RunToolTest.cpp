/*
 * Runs small real programs through `Cleanup::runTool` and checks its optional text: nothing for a
 * run that ended well, otherwise a sentence on what went wrong. Most tests go through `shell`,
 * which hands a script to `/bin/sh`; the others start a tool directly. The tests also check what
 * the child inherits: environment, open descriptors and signal settings. What the child sees, and
 * which processes are left after a deadline, is read from `/proc`, so these checks need Linux.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A failure text repeats the command line with its arguments joined by spaces, so expected texts
// begin with `/bin/sh -c ` and then the script itself, unquoted.
std::optional<std::string> shell(const std::string& script, std::vector<uint8_t>* output = nullptr,
                                 const std::map<std::string, std::string>& environment = {}, double deadline = 10) {
    return Cleanup::runTool("/bin/sh", {"-c", script}, output, environment, deadline);
}

// Whether every process of the group has ended within `seconds`. Zombies count as ended: the
// orphans of a killed tool are reaped by whoever adopts them, at that process's pace.
bool groupGone(pid_t group, double seconds) {
    // `/proc/self` leads to a process that also has a numbered entry, so one process can be
    // counted twice. That does no harm, as the result is only compared with zero.
    const auto liveMembers = [group] {
        int count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const auto stat = readFile(entry.path() / "stat");
            if (!stat) continue;
            // The command name stands in parentheses and may itself hold spaces or a `)`, so the
            // fields are read after the last one. From `42 (a) b) S 1 42` this leaves `S 1 42`:
            // state, parent, group.
            const auto close = stat->rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat->substr(close + 2));
            char state = 0;
            long parent = 0, pgrp = 0;
            fields >> state >> parent >> pgrp;
            if (pgrp == group && state != 'Z' && state != 'X') ++count;
        }
        return count;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The group is looked at before the clock, so `seconds` = 0 still means one look.
    do {
        if (liveMembers() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

TEST(RunTool, FinishedRuns) {
    std::vector<uint8_t> output;
    EXPECT_EQ(shell("printf hello; echo noise >&2", &output), std::nullopt);
    EXPECT_EQ(text(output), "hello") << "standard error is discarded";

    // Emptied so that the next check sees only what the failed run delivers.
    output.clear();
    EXPECT_EQ(shell("echo partial; exit 3", &output), "/bin/sh -c echo partial; exit 3 failed (3)");
    EXPECT_EQ(text(output), "partial\n") << "the output of a failed run is still delivered";

    // The shell sends itself SIGTERM, which is signal 15, hence 128 + 15 = 143.
    EXPECT_EQ(shell("kill -TERM $$"), "/bin/sh -c kill -TERM $$ failed (143)") << "128 + the signal";
    EXPECT_EQ(Cleanup::runTool("/bin/true", {}), std::nullopt);
    // The path, a space, the empty join and then ` failed (1)` give the two spaces in the text.
    EXPECT_EQ(Cleanup::runTool("/bin/false", {}), "/bin/false  failed (1)") << "an empty argument list joins to nothing";
}

TEST(RunTool, DidNotStart) {
    TempFolder folder;
    // Filled beforehand to show that a tool that never started leaves the caller's bytes as they
    // were, neither cleared nor replaced.
    std::vector<uint8_t> output{1, 2};
    const std::string missing = (folder / "no-such-tool").string();
    EXPECT_EQ(Cleanup::runTool(missing, {"a"}, &output), missing + " did not start");
    EXPECT_EQ(output, (std::vector<uint8_t>{1, 2}));
    const auto notExecutable = folder.write("plain", "echo hi\n").string();
    EXPECT_EQ(Cleanup::runTool(notExecutable, {}), notExecutable + " did not start");
}

TEST(RunTool, EnvironmentMergedOnlyForAGivenMap) {
    const ScopedEnv mine("NORVO_RUNTOOL_MINE", "kept");
    const ScopedEnv replaced("NORVO_RUNTOOL_REPLACED", "old");
    std::vector<uint8_t> output;
    // `${PATH:+path}` prints the word `path` if PATH is set and not empty. This shows that the
    // rest of the environment came along without depending on the machine's value. The new
    // variable's value holds a `=` of its own, which must arrive intact.
    const std::string script = R"(printf '%s|%s|%s|%s' "$NORVO_RUNTOOL_MINE" "$NORVO_RUNTOOL_REPLACED" "$NORVO_RUNTOOL_NEW" "${PATH:+path}")";
    ASSERT_EQ(shell(script, &output, {{"NORVO_RUNTOOL_REPLACED", "new"}, {"NORVO_RUNTOOL_NEW", "x=y"}}), std::nullopt);
    EXPECT_EQ(text(output), "kept|new|x=y|path");
    output.clear();
    ASSERT_EQ(shell(script, &output), std::nullopt);
    EXPECT_EQ(text(output), "kept|old||path");
}

TEST(RunTool, HandsDownOnlyTheStandardDescriptors) {
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD picks the lowest free number from 60 up and clears close-on-exec on the copy, so the
    // descriptor would reach the tool unless the runner keeps it back.
    const int stray = ::fcntl(opened, F_DUPFD, 60);  // deliberately without close-on-exec
    ::close(opened);
    ASSERT_GE(stray, 60);
    std::vector<uint8_t> output;
    const auto result = shell("for fd in /proc/$$/fd/*; do printf '%s ' \"${fd##*/}\"; done", &output);
    ::close(stray);
    // Checked only after the stray descriptor is closed, because a failing ASSERT leaves the test
    // at once.
    ASSERT_EQ(result, std::nullopt);
    const std::string listed = text(output);
    // The shell may list a descriptor it opened to read the folder, so the list is not compared as
    // a whole. The spaces on both sides keep 60 from matching inside a longer number such as 160.
    EXPECT_EQ(listed.find(" " + std::to_string(stray) + " "), std::string::npos) << listed;
    EXPECT_EQ(listed.substr(0, 6), "0 1 2 ") << listed;
}

// The tool's own children are part of the run: at the deadline every process of its group is
// ended, and a child that keeps the output pipe open does not keep the caller waiting.
TEST(RunTool, DeadlineEndsTheWholeGroup) {
    TempFolder folder;
    const auto pidFile = (folder / "pid").string();
    struct Case {
        const char* name;
        std::string script;
    };
    // Each script writes its shell's process number, which is later used as the group number; that
    // works only if the tool leads its own group. In the second case the shell exits with 0 at
    // once, yet the run counts as timed out because `sleep` holds the pipe. An ignored TERM is
    // inherited by `sleep`, so that group needs a stronger signal. The last case gives up the pipe
    // early, so the end of output must not pass for the end of the run.
    const std::vector<Case> cases{
        {"never ends", "echo $$ > " + pidFile + "; sleep 30 & while :; do sleep 1; done"},
        {"leader gone, child holds the pipe", "echo $$ > " + pidFile + "; sleep 30 & exit 0"},
        {"ignores TERM", "trap '' TERM; echo $$ > " + pidFile + "; sleep 30 & while :; do sleep 1; done"},
        {"silent child, output closed", "echo $$ > " + pidFile + "; exec >/dev/null; sleep 30 & while :; do sleep 1; done"},
    };
    // If `/proc` could not be listed, the count would be zero and the group checks below would
    // pass without seeing anything. The test's own group is surely alive, so it proves the check
    // first.
    ASSERT_FALSE(groupGone(::getpgrp(), 0)) << "the group check sees live processes";
    for (const auto& c : cases) {
        // Otherwise a script that failed to write its number would be judged by the group of the
        // case before.
        std::filesystem::remove(pidFile);
        std::vector<uint8_t> output{9};
        const auto started = std::chrono::steady_clock::now();
        const auto result = shell(c.script, &output, {}, 0.6);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(result) << c.name;
        EXPECT_TRUE(result->ends_with(" timed out")) << c.name << ": " << *result;
        EXPECT_TRUE(result->starts_with("/bin/sh -c ")) << c.name;
        EXPECT_EQ(output, std::vector<uint8_t>{9}) << c.name << ": the output is not handed over";
        EXPECT_LT(took, 15) << c.name;  // not the children's 30 s, however busy the machine
        const auto pid = readFile(pidFile);
        ASSERT_TRUE(pid) << c.name;
        // Killed processes may need a moment to disappear, so they get up to a second.
        EXPECT_TRUE(groupGone(static_cast<pid_t>(std::stoi(*pid)), 1)) << c.name << ": a process of the group is left";
    }
}

// A thread that blocks SIGTERM, or a program that ignores SIGPIPE, does not hand that to the
// tool: at the deadline the tool is asked to end, and a closed pipe ends it as usual.
TEST(RunTool, ToolStartsWithDefaultSignals) {
    sigset_t blocked;
    sigset_t previous;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGTERM);
    // Blocked signals and ignored ones both survive fork and exec, so the tool would start with
    // them unless the runner resets them in the child.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    std::vector<uint8_t> output;
    // Started without a shell between, so `/proc/self` is the tool's own entry and shows the state
    // it was given.
    const auto result = Cleanup::runTool("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, &output);
    ::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_EQ(result, std::nullopt);
    std::istringstream lines(text(output));
    std::string line;
    while (std::getline(lines, line)) {
        // The mask is hexadecimal, after a tab, and signal n is bit n - 1. SIGTERM (15) is 0x4000
        // and SIGPIPE (13) is 0x1000, so a mask of 0x5000 would mean both were handed down.
        const auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
        EXPECT_EQ(mask & ((1ULL << (SIGTERM - 1)) | (1ULL << (SIGPIPE - 1))), 0u) << line;
    }
    // The loop checks nothing when there are no lines, so the presence of one is checked on its
    // own.
    EXPECT_NE(text(output).find("SigBlk"), std::string::npos);
}

}  // namespace
}  // namespace norvo
