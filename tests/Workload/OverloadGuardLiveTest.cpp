#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace norvo {
namespace {

// A shell of ours with one sleeping child: a small process tree.
class ShellTree {
public:
    ShellTree() {
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>("sleep 60 & wait"), nullptr};
        if (::posix_spawnp(&shell_, "sh", nullptr, nullptr, argv, environ) != 0) {
            shell_ = 0;
            return;
        }
        for (int i = 0; i < 1000 && sleeper_ == 0; ++i) {
            for (const int32_t pid : ProcFS::pids())
                if (const auto stat = ProcFS::readStat(pid); stat && stat->ppid == shell_ && stat->name == "sleep")
                    sleeper_ = pid;
            if (sleeper_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ShellTree() {
        if (sleeper_ > 0) ::kill(sleeper_, SIGKILL);
        if (shell_ <= 0) return;
        ::kill(shell_, SIGKILL);
        ::kill(shell_, SIGCONT);
        while (::waitpid(shell_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::vector<int32_t> pids() const { return {shell_, sleeper_}; }

private:
    pid_t shell_ = 0;
    int32_t sleeper_ = 0;
};

// Waits up to two seconds for the state to be (or not to be) "T", stopped.
bool stoppedWithin(int32_t pid, bool stopped) {
    for (int i = 0; i < 400; ++i) {
        const auto stat = ProcFS::readStat(pid);
        if (stat && (stat->state == 'T') == stopped) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(OverloadGuardLive, APausedTreeStopsAndRunsAgainAfterItsResume) {
    const ShellTree tree;
    const auto pids = tree.pids();
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);

    OverloadGuard::Step pause;
    pause.pause = pids;
    OverloadGuard::apply(pause);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, true)) << pid;

    OverloadGuard::Step resume;
    resume.resume = pids;
    OverloadGuard::apply(resume);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, false)) << pid;
}

// The shell and its sleep child fed to steps as AI tasks, then the step's orders applied.
TEST(OverloadGuardLive, MemoryDangerStopsATreeOfOursAndSafeSwappingContinuesIt) {
    const ShellTree tree;
    const auto pids = tree.pids();
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    const auto task = [](int32_t pid, int32_t ppid, std::string name) {
        ProcessSample sample;
        sample.pid = pid;
        sample.ppid = ppid;
        sample.name = std::move(name);
        sample.memoryBytes = 1ull << 30;  // as if each held a gibibyte
        sample.category = ProcessCategory::aiTask;
        return sample;
    };
    const std::vector<ProcessSample> tasks{task(pids[0], ::getpid(), "sh"), task(pids[1], pids[0], "sleep")};
    const auto stepAt = [&](OverloadGuard& guard, double seconds, std::string_view pressure, double swapOuts) {
        return guard.step(LoadLevel::ok, pressure, swapOuts, tasks, true, 0, 0, false, {}, {}, std::set<int32_t>{},
                          Date::since1970(1000 + seconds));
    };

    OverloadGuard guard;
    OverloadGuard::apply(stepAt(guard, 0, "critical", 0));
    const auto stop = stepAt(guard, 15, "critical", 0);
    EXPECT_EQ(stop.pause, (std::vector<int32_t>{std::min(pids[0], pids[1]), std::max(pids[0], pids[1])}));
    OverloadGuard::apply(stop);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, true)) << pid;

    OverloadGuard::apply(stepAt(guard, 20, "normal", 10));
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, true)) << pid;
    const auto resume = stepAt(guard, 50, "normal", 10);
    EXPECT_EQ(resume.resume, stop.pause);
    OverloadGuard::apply(resume);
    for (const int32_t pid : pids) EXPECT_TRUE(stoppedWithin(pid, false)) << pid;
    EXPECT_TRUE(guard.paused.empty());
}

}  // namespace
}  // namespace norvo
