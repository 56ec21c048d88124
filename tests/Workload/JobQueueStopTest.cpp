#include "NorvoCore/Workload/JobQueue.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Workload/JobProbe.hpp"
#include "tests/support/RecordingProcessActions.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/WaitingChild.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace norvo {
namespace {

using testing::RecordingProcessActions;
using testing::ScopedEnv;
using testing::ShellChild;
using testing::SleepingChild;
using testing::TempFolder;
using testing::writeTool;
using State = QueueTicket::State;
using Result = QueueRecord::Result;
using Calls = std::vector<std::string>;

const Date stopStart = Date::since1970(1'700'000'000);

std::string text(const std::optional<std::vector<uint8_t>>& data) {
    return data ? std::string(data->begin(), data->end()) : "<none>";
}

pid_t pidIn(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        if (const auto content = readFile(file); content && content->ends_with('\n')) return std::stoi(*content);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

TEST(JobQueuePS, AnOverrunIsKilledAndReaped) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    writeTool(folder / "tools", "/bin/ps",
              "echo $$ > '" + (folder / "shell").string() + "'\nsleep 60 &\necho $! > '" +
                  (folder / "sleep").string() + "'\nwait");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(JobQueue::ps({"-axo", "pid="}, 0.5));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 30);  // a run that waited for its sleep would take 60 s
    const pid_t shell = pidIn(folder / "shell");
    const pid_t sleeper = pidIn(folder / "sleep");
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // The shell was our child and has been collected: no zombie is left behind.
    errno = 0;
    EXPECT_EQ(::waitpid(shell, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(testing::processGone(shell, 60));
    EXPECT_TRUE(testing::processGone(sleeper, 60));
}

TEST(JobQueuePS, OutputIsWhatPSPrintedWhateverItsStatus) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    const std::pair<std::string, std::string> cases[] = {
        {"exit 0", ""},
        {"printf '1 0\\n'; echo noise >&2; exit 3", "1 0\n"},
        {"[ \"$1\" = -o ] && [ \"$2\" = 'pid=' ] && printf ok", "ok"},
    };
    for (const auto& [body, expected] : cases) {
        writeTool(folder / "tools", "/bin/ps", body);
        EXPECT_EQ(text(JobQueue::ps({"-o", "pid="}, 5)), expected) << body;
        EXPECT_EQ(text(JobQueue::runPS({"-o", "pid="}, 5)), expected) << body;
    }
    std::filesystem::remove(folder / "tools/bin/ps");
    EXPECT_FALSE(JobQueue::ps({}, 5));
    EXPECT_FALSE(JobQueue::runPS({}, 5));
}

TEST(JobQueuePS, ParentTableTakesLinesOfTwoNumbers) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    const std::pair<std::string, std::map<int32_t, int32_t>> cases[] = {
        {"  123   1\\n9 8 7\\nx 1\\n44\\n", {{123, 1}}},
        {"\\n\\n7 1\\n7 2\\n  8  7  \\n1.5 1\\n99999999999 1\\n", {{7, 2}, {8, 7}}},
        {"", {}},
    };
    for (const auto& [output, expected] : cases) {
        writeTool(folder / "tools", "/bin/ps", "[ \"$*\" = '-axo pid=,ppid=' ] || exit 1\nprintf '" + output + "'");
        EXPECT_EQ(JobQueue::parentTable(), expected) << output;
    }
    writeTool(folder / "tools", "/bin/ps", "exit 1");
    EXPECT_TRUE(JobQueue::parentTable().empty());
}

TEST(JobQueuePS, ProcessTreeIsBreadthFirstAndListsEachPidOnce) {
    const std::map<int32_t, int32_t> parents{{10, 1}, {11, 10}, {12, 11}, {13, 10}, {20, 21}, {21, 20}, {30, 31}};
    EXPECT_EQ(JobQueue::processTree(10, parents), (std::vector<int32_t>{10, 11, 13, 12}));
    EXPECT_EQ(JobQueue::processTree(20, parents), (std::vector<int32_t>{20, 21}));
    EXPECT_EQ(JobQueue::processTree(31, parents), (std::vector<int32_t>{31, 30}));  // the root need not be listed
    EXPECT_EQ(JobQueue::processTree(5, {}), (std::vector<int32_t>{5}));
}

TEST(JobQueuePS, TerminateEndsDescendantsFirstThenWakesEveryone) {
    RecordingProcessActions actions;
    JobQueue::terminate({10, 11, 12}, actions);
    EXPECT_EQ(actions.calls, (Calls{"SIGTERM 12", "SIGTERM 11", "SIGTERM 10", "SIGCONT 10", "SIGCONT 11",
                                    "SIGCONT 12"}));
    actions.calls.clear();
    actions.failures[12] = ESRCH;  // a failure does not stop the rest
    JobQueue::terminate({1, 12, 0, 13}, actions);
    EXPECT_EQ(actions.calls, (Calls{"SIGTERM 13", "SIGTERM 12", "SIGCONT 12", "SIGCONT 13"}));
}

// ---- Stopping a ticket ------------------------------------------------------------------

QueueTicket runningTicket(std::string id, int32_t holder, bool runsCommand, std::optional<int64_t> holderStart = {}) {
    QueueTicket ticket;
    ticket.id = std::move(id);
    ticket.holder = holder;
    ticket.label = "build";
    ticket.state = State::running;
    ticket.created = stopStart;
    ticket.started = stopStart;
    ticket.seen = stopStart;
    if (runsCommand) ticket.runsCommand = true;
    ticket.holderStart = holderStart;
    return ticket;
}

void saveTickets(const TempFolder& folder, const std::vector<QueueTicket>& tickets) {
    ASSERT_TRUE(JobQueue::update([&](std::vector<QueueTicket>& list) { list = tickets; }, folder.path()));
}

std::vector<Result> results(const TempFolder& folder) {
    std::vector<Result> found;
    for (const QueueRecord& record : JobQueue::history(stopStart.adding(60), folder.path())) found.push_back(record.result);
    return found;
}

TEST(JobQueueStop, RemovesARunningTicketWithARecordAndSignalsOnlyWhenItRunsTheCommand) {
    TempFolder folder;
    QueueTicket waiting = runningTicket("W", 4000, true);
    waiting.state = State::waiting;
    saveTickets(folder, {runningTicket("A", 4000, false), runningTicket("B", 0, true), runningTicket("C", 1, true), waiting});

    RecordingProcessActions actions;
    ManualClock clock(stopStart);  // the history keeps records of the last days before its clock
    for (const char* id : {"A", "B", "C"})
        EXPECT_TRUE(JobQueue::stop(id, 0, stopStart.adding(30), folder.path(), clock, actions)) << id;
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_EQ(results(folder), (std::vector<Result>{Result::removed, Result::removed, Result::removed}));

    // Gone now; a waiting ticket and an unknown id are not stopped.
    EXPECT_FALSE(JobQueue::stop("A", 0, stopStart, folder.path(), clock, actions));
    EXPECT_FALSE(JobQueue::stop("W", 0, stopStart, folder.path(), clock, actions));
    EXPECT_FALSE(JobQueue::stop("nope", 0, stopStart, folder.path(), clock, actions));
    ASSERT_EQ(JobQueue::load(folder.path()).size(), 1u);
    EXPECT_EQ(results(folder).size(), 3u);
    EXPECT_TRUE(actions.calls.empty());
}

TEST(JobQueueStop, AHolderPidThatNowNamesAnotherProcessIsNotSignalled) {
    TempFolder folder;
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    const auto start = ProcFS::startSeconds(child.pid());
    ASSERT_TRUE(start);
    saveTickets(folder, {runningTicket("A", child.pid(), true, static_cast<int64_t>(*start) - 100)});
    RecordingProcessActions actions;
    EXPECT_TRUE(JobQueue::stop("A", 0, stopStart, folder.path(), SystemClock::shared(), actions));
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_TRUE(JobQueue::load(folder.path()).empty());
}

TEST(JobQueueStop, NothingIsSignalledWhenTheRemovalWasNotStored) {
    TempFolder folder;
    const int failed = testing::inChildProcess([&] {
        SleepingChild child;
        const auto start = ProcFS::startSeconds(child.pid());
        QueueTicket big = runningTicket("BIG", 4000, false);
        big.label = std::string(20000, 'x');
        saveTickets(folder, {runningTicket("A", child.pid(), true, start ? std::optional<int64_t>(*start) : std::nullopt), big});
        // The history's record fits under the limit; the queue file does not.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        RecordingProcessActions actions;
        const bool stopped = JobQueue::stop("A", 0, stopStart, folder.path(), SystemClock::shared(), actions);
        return !stopped && actions.calls.empty() && JobQueue::load(folder.path()).size() == 2;
    });
    EXPECT_EQ(failed, 0);
}

// The ticket's holder start has whole seconds: a process that took the holder's pid within
// that second passes the ticket's check, and only the owner check keeps another user's out.
TEST(JobQueueStop, AHolderPidOfAnotherUserIsNeverSignalled) {
    using testing::WaitingChild;
    const bool root = testing::canMakeOtherUsersProcess();
    for (const auto user : {WaitingChild::User::own, WaitingChild::User::other}) {
        const bool ours = user == WaitingChild::User::own;
        if (!ours && !root) continue;  // said below
        TempFolder folder;
        const WaitingChild holder(user);
        ASSERT_GT(holder.pid(), 0);
        ASSERT_TRUE(holder.stop());
        saveTickets(folder, {runningTicket("A", holder.pid(), true, static_cast<int64_t>(holder.startSeconds()))});
        EXPECT_TRUE(JobQueue::stop("A", 0.1, stopStart, folder.path()));
        EXPECT_TRUE(JobQueue::load(folder.path()).empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the grace and its kill
        if (ours) {
            EXPECT_TRUE(testing::processGone(holder.pid(), 60));
        } else {
            EXPECT_EQ(holder.state(), 'T') << "still stopped: neither SIGTERM, SIGCONT nor SIGKILL reached it";
        }
    }
    if (!root) GTEST_SKIP() << "another user's process needs root to make; only this user's case ran";
}

// The shell and its sleep ignore SIGTERM (an ignored signal stays ignored across exec):
// only the kill after the grace ends them. The stop does not wait for the grace: when it
// returns, the tree still lives (with the grace of 3 s, a stop that waited it out would
// have taken 3 s and ended the tree first, however busy the machine).
TEST(JobQueueStop, EndsTheHoldersTreeAfterTheGrace) {
    constexpr double grace = 3;
    TempFolder folder;
    ShellChild holder("trap '' TERM; sleep 60 & echo $! > '" + (folder / "sleep").string() + "'; wait");
    ASSERT_GT(holder.pid(), 0);
    const pid_t sleeper = pidIn(folder / "sleep");
    ASSERT_GT(sleeper, 0);
    const auto start = ProcFS::startSeconds(holder.pid());
    ASSERT_TRUE(start);
    saveTickets(folder, {runningTicket("A", holder.pid(), true, static_cast<int64_t>(*start))});

    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(JobQueue::stop("A", grace, stopStart, folder.path()));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_FALSE(testing::processGone(sleeper, 0)) << "SIGTERM alone must not end it";
    EXPECT_LT(took, grace) << "the stop waited for the grace";
    EXPECT_EQ(results(folder), std::vector<Result>{Result::removed});
    // The kill comes after the grace, for the whole tree.
    EXPECT_TRUE(holder.reap(grace + 60));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), grace - 0.05);
    EXPECT_TRUE(testing::processGone(sleeper, 60));
}

// Records the signals, as RecordingProcessActions does, from any thread: the stop's kill
// after the grace comes from a thread of its own.
class SharedRecording final : public ProcessActions {
public:
    using ProcessActions::setPriority;
    using ProcessActions::signal;

    int signal(int32_t pid, Signal signal, const Seen&) override {
        std::lock_guard guard(lock_);
        calls_.push_back(std::string(name(signal)) + " " + std::to_string(pid));
        changed_.notify_all();
        return 0;
    }
    int setPriority(int32_t, Priority, const Seen&) override { return 0; }
    void clear() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }
    // The calls once there are `count` of them, or after a minute.
    Calls calls(std::size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::minutes(1), [&] { return calls_.size() >= count; });
        return calls_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Calls calls_;
};

// The stop reads the holder's tree, not every process of the machine: `ps` never runs
// (it took about a second with 20,000 other processes), and the tree is still found whole.
TEST(JobQueueStop, ReadsTheHoldersTreeWithoutListingTheMachine) {
    TempFolder folder;
    const ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    writeTool(folder / "tools", "/bin/ps", "echo \"$*\" >> '" + (folder / "ps-ran").string() + "'");
    ShellChild holder("sleep 60 & (sleep 60 & echo $! > '" + (folder / "sleep").string() + "'; wait) & wait");
    ASSERT_GT(holder.pid(), 0);
    const pid_t grandchild = pidIn(folder / "sleep");
    ASSERT_GT(grandchild, 0);
    const auto start = ProcFS::startSeconds(holder.pid());
    ASSERT_TRUE(start);
    saveTickets(folder, {runningTicket("A", holder.pid(), true, static_cast<int64_t>(*start))});
    // It outlives the test: the kill after the grace uses it on a thread of its own.
    static SharedRecording actions;
    actions.clear();
    EXPECT_TRUE(JobQueue::stop("A", 0, stopStart, folder.path(), SystemClock::shared(), actions));
    // SIGTERM to the four, descendants first, then SIGCONT from the holder down, then
    // (the grace is 0) SIGKILL to each.
    const auto calls = actions.calls(12);
    EXPECT_FALSE(std::filesystem::exists(folder / "ps-ran")) << readFile(folder / "ps-ran").value_or("");
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[3], "SIGTERM " + std::to_string(holder.pid()));
    EXPECT_EQ(calls[4], "SIGCONT " + std::to_string(holder.pid()));
    EXPECT_NE(std::find(calls.begin(), calls.begin() + 3, "SIGTERM " + std::to_string(grandchild)), calls.begin() + 3);
    for (std::size_t at = 8; at < 12; ++at) EXPECT_EQ(calls[at].rfind("SIGKILL ", 0), 0u) << calls[at];
}

}  // namespace
}  // namespace norvo
