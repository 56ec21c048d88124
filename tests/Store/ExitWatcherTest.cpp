/*
 * Checks exit reports for watched processes and the delivery of caught signals as calls on a
 * serial queue. Forked children block on a shared pipe until the test lets them go, so a watch can
 * be registered before the exit happens. A recorder collects the reports under a lock, and the
 * tests wait on its condition variable before comparing. Watches are registered from inside
 * queue.sync, and the queue and recorder are declared before the watcher so that they outlive its
 * callback. The signal cases return a bool from a fresh process instead, with 0 expected back.
 */
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Store/CaughtSignal.hpp"
#include "NorvoCore/Store/ExitWatcher.hpp"
#include "tests/support/FreshProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using namespace std::chrono_literals;

// Children that wait until the test closes their pipe, then exit together.
class Children {
public:
    // Forks the children with both pipe ends open. Each child closes its own copy of the write
    // end, because a read reports end of file only when no write end is left open; the parent's
    // copy is then the one that holds them back.
    explicit Children(int count) {
        if (::pipe2(gate_, O_CLOEXEC) != 0) std::abort();
        for (int i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(gate_[1]);
                char byte;
                // Nothing is ever written, so read blocks until the gate closes and then returns
                // 0. An interrupted read is retried, or a signal could end the child early.
                while (::read(gate_[0], &byte, 1) < 0 && errno == EINTR) {
                }
                ::_exit(0);
            }
            pids.push_back(child);
        }
        ::close(gate_[0]);
    }
    // Releasing comes first: waitpid would otherwise wait forever for children still blocked on
    // the pipe.
    ~Children() {
        release();
        for (const pid_t pid : pids) reap(pid);
    }
    // May be called repeatedly. Setting the descriptor to -1 keeps the destructor from closing a
    // number that may since belong to another file.
    void release() {
        if (gate_[1] >= 0) ::close(gate_[1]);
        gate_[1] = -1;
    }
    // Retries only when interrupted. For a pid already reaped waitpid fails with ECHILD and the
    // loop ends, so a test may reap a child before the destructor does.
    static void reap(pid_t pid) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::vector<pid_t> pids;

private:
    int gate_[2] = {-1, -1};
};

// Collects reports as pairs of pid and data word. The lock guards both the list and the onQueue
// flag, since callbacks and the waiting test run on different threads.
struct Exits {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int32_t, int64_t>> seen;
    bool onQueue = true;

    // The returned callback refers to this object and the queue without owning them, so both must
    // outlive the watcher that holds it.
    ExitWatcher::OnExit recorder(SerialQueue& queue) {
        return [this, &queue](int32_t pid, int64_t data) {
            std::lock_guard guard(lock);
            // One call off the queue turns the flag false for good, even if later calls are on it.
            onQueue = onQueue && queue.isCurrent();
            seen.emplace_back(pid, data);
            changed.notify_all();
        };
    }
    // Gives false if fewer than count reports arrive within ten seconds. More than count also
    // satisfies it, so tests that care about extra reports compare the list afterwards.
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return seen.size() >= count; });
    }
};

// The total includes "." and ".." and the descriptor opendir itself uses. That surplus is the same
// on each call, so results are meant to be compared with one another, not read as exact counts.
std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder)) ++count;
        ::closedir(folder);
    }
    return count;
}

TEST(ExitWatcher, ReportsAChildsExitOnceOnTheQueue) {
    SerialQueue queue("exits");
    Exits exits;
    ExitWatcher watcher(queue, exits.recorder(queue));
    Children child(1);
    const int32_t pid = child.pids[0];
    bool first = false, second = false;
    queue.sync([&] {
        first = watcher.watch(pid);
        second = watcher.watch(pid);  // already watched: nothing new registered
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    child.release();
    ASSERT_TRUE(exits.waitFor(1));
    std::this_thread::sleep_for(50ms);  // a second report would show up by now
    // An empty block passed through the serial queue lets callbacks queued earlier finish before
    // the list is read without its lock.
    queue.sync([] {});
    EXPECT_EQ(exits.seen, (std::vector<std::pair<int32_t, int64_t>>{{pid, 0}}));
    EXPECT_TRUE(exits.onQueue);
    bool watching = true;
    queue.sync([&] { watching = watcher.watching(pid); });
    EXPECT_FALSE(watching);
}

// A child that sits "in" a cgroup leaf of a fake tree: its exit word tells whether the
// leaf's count of memory kills grew while it was watched.
TEST(ExitWatcher, ExitWordMarksAnEndInTheProcesssCeilingLeaf) {
    const std::string events = "low 0\nhigh 0\nmax 4\noom 1\noom_kill %\noom_group_kill 0\n";
    // Fills in the oom_kill count alone: counted(3) gives "oom_kill 3" while "oom 1" and the other
    // lines stay as they are.
    const auto counted = [&](int kills) {
        std::string text = events;
        return text.replace(text.find('%'), 1, std::to_string(kills));
    };
    struct Case {
        std::string what;
        std::string leaf;  // "%" stands for the child's pid
        int killsBefore;
        int killsAfter;
        int64_t word;
    };
    // "%" stands for the child's pid and start, "#" for its pid alone.
    const std::vector<Case> cases{
        {"killed at its ceiling", "/norvo-ceiling-%", 2, 3, 0x00020000},
        {"below a delegated folder", "/system.slice/helper/norvo-ceiling-%", 0, 1, 0x00020000},
        {"count unchanged", "/norvo-ceiling-%", 2, 2, 0},
        {"in no ceiling leaf", "/user.slice/session-1.scope", 0, 1, 0},
        {"in another process's leaf", "/norvo-ceiling-1-100", 0, 1, 0},
        {"in the leaf of an earlier process with its pid", "/norvo-ceiling-#-1", 0, 1, 0},
    };
    // Each case gets its own folder, queue, watcher and child, so counts and reports from one
    // cannot reach the next.
    for (const auto& [what, leafPattern, before, after, word] : cases) {
        SCOPED_TRACE(what);
        testing::TempFolder folder;
        SerialQueue queue("exits");
        Exits exits;
        ExitWatcher watcher(queue, exits.recorder(queue), ExitDetails(folder / "proc", folder / "cgroup"));
        Children child(1);
        const int32_t pid = child.pids[0];
        const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        ASSERT_TRUE(stat);
        // The leaf name has to carry the child's real start time, which is known only after the
        // fork. With pid 4321 and start 98765, "/norvo-ceiling-%" becomes
        // "/norvo-ceiling-4321-98765", while "/norvo-ceiling-#-1" becomes "/norvo-ceiling-4321-1"
        // and does not match the start.
        const auto startTicks = ProcFS::parseStat(pid, *stat)->startTicks;
        std::string leaf = leafPattern;
        if (const auto at = leaf.find('%'); at != std::string::npos)
            leaf.replace(at, 1, std::to_string(pid) + "-" + std::to_string(startTicks));
        if (const auto at = leaf.find('#'); at != std::string::npos) leaf.replace(at, 1, std::to_string(pid));
        folder.write("proc/" + std::to_string(pid) + "/cgroup", "0::" + leaf + "\n");
        // The fake tree gets the child's real stat line, so the start time found there agrees with
        // the one put into the leaf name.
        folder.write("proc/" + std::to_string(pid) + "/stat", *stat);
        const std::string eventsFile = "cgroup" + leaf + "/memory.events";
        // The earlier count must be in place before watch is called, and the later one before the
        // child is released. In the first case the count goes from 2 to 3 during the watch; with 2
        // and 2 the expected word stays 0.
        folder.write(eventsFile, counted(before));

        bool watched = false;
        queue.sync([&] { watched = watcher.watch(pid); });
        ASSERT_TRUE(watched);
        folder.write(eventsFile, counted(after));
        child.release();
        ASSERT_TRUE(exits.waitFor(1));
        EXPECT_EQ(exits.seen, (std::vector<std::pair<int32_t, int64_t>>{{pid, word}}));
    }
}

TEST(ExitWatcher, RefusesPidsThatCannotBeWatched) {
    SerialQueue queue("exits");
    Exits exits;
    ExitWatcher watcher(queue, exits.recorder(queue));
    Children zombie(1);
    zombie.release();
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child a zombie, so its pid still exists when watch
    // is asked about it. The second child is reaped for real, which covers a pid that is gone.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie.pids[0]), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
    Children reaped(1);
    reaped.release();
    Children::reap(reaped.pids[0]);
    queue.sync([&] {
        EXPECT_FALSE(watcher.watch(0));
        EXPECT_FALSE(watcher.watch(-5));
        EXPECT_FALSE(watcher.watch(zombie.pids[0]));
        EXPECT_FALSE(watcher.watch(reaped.pids[0]));
    });
    std::this_thread::sleep_for(50ms);
    queue.sync([] {});
    EXPECT_TRUE(exits.seen.empty());
}

TEST(ExitWatcher, TwentyExitsAtOnceAreAllReported) {
    SerialQueue queue("exits");
    Exits exits;
    ExitWatcher watcher(queue, exits.recorder(queue));
    Children children(20);
    queue.sync([&] {
        for (const pid_t pid : children.pids) EXPECT_TRUE(watcher.watch(pid));
    });
    // Closing the one shared write end wakes all twenty children together.
    children.release();
    ASSERT_TRUE(exits.waitFor(20));
    // Exits may be reported in any order, so pids are compared as sets. The set would hide a pid
    // reported twice, which is why the list's length is checked as well.
    std::set<int32_t> reported;
    for (const auto& [pid, data] : exits.seen) reported.insert(pid);
    EXPECT_EQ(reported, std::set<int32_t>(children.pids.begin(), children.pids.end()));
    EXPECT_EQ(exits.seen.size(), 20u);
}

TEST(ExitWatcher, ReplacedCallbackGetsTheExit) {
    SerialQueue queue("exits");
    Exits before, after;
    ExitWatcher watcher(queue, before.recorder(queue));
    Children child(1);
    // Both calls run in one block while the child is still held, so the callback is replaced
    // before the exit can happen.
    queue.sync([&] {
        watcher.watch(child.pids[0]);
        watcher.setOnExit(after.recorder(queue));
    });
    child.release();
    ASSERT_TRUE(after.waitFor(1));
    EXPECT_TRUE(before.seen.empty());
}

TEST(ExitWatcher, ReleasedWatcherReportsNothingAndClosesItsDescriptors) {
    SerialQueue queue("exits");
    Exits exits;
    Children child(1);
    // Counted after the child's pipe is open, so a difference later comes from the watcher alone.
    const std::size_t open = openDescriptors();
    {
        ExitWatcher watcher(queue, exits.recorder(queue));
        queue.sync([&] { EXPECT_TRUE(watcher.watch(child.pids[0])); });
        EXPECT_GT(openDescriptors(), open);
    }
    // The inner scope has destroyed the watcher by now, while the child is still running, so the
    // count must be back where it began.
    EXPECT_EQ(openDescriptors(), open);
    child.release();
    Children::reap(child.pids[0]);
    std::this_thread::sleep_for(50ms);
    queue.sync([] {});
    EXPECT_TRUE(exits.seen.empty());
}

// Signal actions and the thread that listens for them last for the life of the process:
// each case runs in a fresh process of its own.
TEST(CaughtSignal, InterruptBecomesAnEventOnTheQueue) {
    EXPECT_EQ(testing::inFreshProcess([] {
                  SerialQueue queue("signals");
                  std::promise<bool> handled;
                  auto source = CaughtSignal::watch(SIGINT, queue, [&] { handled.set_value(queue.isCurrent()); });
                  ::kill(::getpid(), SIGINT);
                  auto result = handled.get_future();
                  // Waiting with a limit first keeps get from blocking forever if the signal never
                  // arrives. The value tells whether the handler ran on the queue.
                  return result.wait_for(10s) == std::future_status::ready && result.get();
              }),
              0);
}

TEST(CaughtSignal, CancelledSourceIsNotCalledButTheSignalStaysCaught) {
    EXPECT_EQ(testing::inFreshProcess([] {
                  SerialQueue queue("signals");
                  std::atomic<int> calls{0};
                  // Uncaught, SIGTERM would end the process, so reaching the return below also
                  // shows that the signal is still caught after the cancel.
                  auto source = CaughtSignal::watch(SIGTERM, queue, [&] { ++calls; });
                  source->cancel();
                  // A signal raised on this thread is handled before raise returns, so the
                  // second one is noted after the first: once its call has run, a call for
                  // the first would have run before it.
                  std::promise<void> later;
                  auto marker = CaughtSignal::watch(SIGUSR1, queue, [&] { later.set_value(); });
                  ::raise(SIGTERM);
                  ::raise(SIGUSR1);
                  if (later.get_future().wait_for(60s) != std::future_status::ready) return false;
                  // Lets the queue finish what it already holds before the counter is read.
                  queue.sync([] {});
                  return calls == 0;  // and still alive
              }),
              0);
}

TEST(CaughtSignal, QuietlyCaughtBrokenPipeBecomesAnError) {
    EXPECT_EQ(testing::inFreshProcess([] {
                  // By default SIGPIPE ends the process at the write below, before any error could
                  // be returned.
                  CaughtSignal::catchQuietly(SIGPIPE);
                  int ends[2];
                  if (::pipe(ends) != 0) return false;
                  ::close(ends[0]);
                  // With the read end closed, the write fails with EPIPE. errno is looked at
                  // before the next close, which could change it.
                  const bool failed = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
                  ::close(ends[1]);
                  return failed;
              }),
              0);
}

}  // namespace
}  // namespace norvo
