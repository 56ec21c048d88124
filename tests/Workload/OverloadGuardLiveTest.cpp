#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvo
