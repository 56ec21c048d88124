/*
 * Exercises AIProcessControl::stop, checking which processes it agrees to signal, in what order,
 * what it reports and what it writes to the action log. One group of tests runs on FakeMachine, an
 * invented process tree whose signals are recorded as text, so refusals and exact call order can
 * be compared. The live group starts real shells and sleeps through LiveAgent and lets stop signal
 * them, which covers waiting, ignored signals and forced kills. In both, a temporary folder holds
 * the stored state, and tests that need lineage or guest jobs write them there before calling
 * stop.
 */
#include "NorvoCore/Workload/AIProcessControl.hpp"

#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/FakeProcessSource.hpp"
#include "tests/support/RecordingProcessActions.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::FakeProcessSource;
using testing::RecordingProcessActions;
using testing::ShellChild;
using testing::SleepingChild;
using testing::TempFolder;
using Calls = std::vector<std::string>;

// Pids above the kernel's largest (2^22) name no real process.
constexpr int32_t agent = 5'000'001;
constexpr int32_t otherAgent = 5'000'002;
constexpr int32_t taskPid = 5'000'010;
constexpr int32_t otherTask = 5'000'011;
constexpr int32_t middle = 5'000'012;  // a tool server under the task
constexpr int32_t leaf = 5'000'013;
constexpr int32_t sibling = 5'000'014;
// Its parent is pid 1, so the process tree alone ties it to no agent; a saved lineage entry has to
// do that.
constexpr int32_t orphan = 5'000'020;
constexpr int32_t app = 5'000'030;
constexpr int32_t foreign = 5'000'040;
constexpr int32_t mcp = 5'000'050;
constexpr int32_t shell = 5'000'060;

// The table is built from the source, its clock and the folder's path, so those three must stay
// declared above it: members are initialised in declaration order.
struct FakeMachine {
    TempFolder folder;
    std::shared_ptr<FakeProcessSource> source = std::make_shared<FakeProcessSource>();
    std::shared_ptr<ManualClock> tableClock = std::make_shared<ManualClock>();
    ProcessTable table{source, tableClock, folder.path()};
    ManualClock clock;
    RecordingProcessActions actions;

    // Both agents hang under the same shell, each with tasks of its own, so a task's owner is
    // decided by the nearest agent above it and not by a shared ancestor.
    FakeMachine() {
        source->addProgram(1, "systemd", "/sbin/init", 0);
        source->addProgram(shell, "zsh", "/bin/zsh", 1);
        source->addProgram(agent, "claude", "/opt/bin/claude", shell);
        source->addProgram(otherAgent, "codex", "/opt/bin/codex", shell);
        source->addProgram(taskPid, "make", "/usr/bin/make", agent);
        source->addProgram(middle, "mcp-proxy", "/opt/bin/mcp-proxy", taskPid);
        source->addProgram(leaf, "cc", "/usr/bin/cc", middle);
        source->addProgram(sibling, "ld", "/usr/bin/ld", taskPid);
        source->addProgram(otherTask, "cargo", "/usr/bin/cargo", otherAgent);
        source->addProgram(orphan, "bash", "/bin/bash", 1, 4000);
        source->addProgram(app, "editor", "/opt/editor/bin/editor", 1);
        source->addProgram(mcp, "github-mcp", "/opt/bin/github-mcp", agent);
        // The uid differs from the test's own, while the parent is still the agent: descent from
        // an agent must not be enough to make a process stoppable.
        source->add(foreign, agent, ::getuid() + 1, "other");
    }

    // An empty byAgent stands for the owner asking, a pid for that agent asking. The fixed reason
    // "too slow" ends up in the log's detail, which the tests compare.
    StopResult stop(int32_t pid, std::optional<int32_t> byAgent, bool includeChildren = false, bool force = false) {
        return AIProcessControl::stop(pid, force, includeChildren, "too slow", byAgent, NorvoConfig::defaults(), folder.path(),
                                      clock, table, actions);
    }
};

// Each request hits a different ground for refusal. Results are compared whole, so the wording the
// caller reads is fixed here along with the outcome.
TEST(AIProcessControl, RefusesEverythingButAnAgentsOwnTasks) {
    FakeMachine machine;
    // A refused pid is listed as still running, the fourth member, and the stopped list stays
    // empty.
    const auto refused = [](std::string name, int32_t pid, std::string why) {
        return StopResult{false, "Refused to stop " + name + " (pid " + std::to_string(pid) + "): " + why, {}, {pid}};
    };
    // An unknown pid is the exception to that pattern: there is no process to name, so both lists
    // are empty.
    EXPECT_EQ(machine.stop(999999, agent), (StopResult{false, "No process with pid 999999.", {}, {}}));
    EXPECT_EQ(machine.stop(agent, agent),
              refused("claude", agent, "it is an AI tool itself (agent CLI or AI app)."));
    // Being a direct child of the asking agent does not help an MCP server; stopping it would take
    // away a tool the agent is using.
    EXPECT_EQ(machine.stop(mcp, agent),
              refused("github-mcp", mcp, "it is an MCP server or part of the process chain running this tool."));
    EXPECT_EQ(machine.stop(app, std::nullopt),
              refused("editor", app,
                      "it is the owner's app/process, not started by an AI agent. Propose it with suggest_quit_apps "
                      "instead."));
    // Asked as the owner, to show that even the owner's request does not reach across users.
    EXPECT_EQ(machine.stop(foreign, std::nullopt),
              refused("other", foreign, "it is a system process or belongs to another user."));
    EXPECT_EQ(machine.stop(otherTask, agent),
              refused("cargo", otherTask,
                      "it belongs to another live AI session (agent pid " + std::to_string(otherAgent) +
                          "). Do not disturb it; wait_for_capacity or ask the owner."));
    // A refusal must leave no trace: no signal was sent and no action was logged.
    EXPECT_TRUE(machine.actions.calls.empty());
    EXPECT_TRUE(NorvoStore::allActions(10, machine.folder.path()).empty());
}

TEST(AIProcessControl, StopsOwnTasksTasksOfGoneAgentsAndAnyTaskForTheOwner) {
    FakeMachine machine;
    // Records agent 4242 for the orphan. The key joins pid and start time, so 4000 must match the
    // start given in FakeMachine. No process 4242 exists in the source, which is what makes the
    // agent count as gone.
    NorvoStore::saveLineage({{ProcFS::processKey(orphan, 4000), 4242}}, machine.folder.path());

    const auto ok = machine.stop(taskPid, agent);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.message, "Sent SIGTERM to 1 process(es); 1 exited.");
    EXPECT_EQ(ok.stopped, std::vector<int32_t>{taskPid});
    EXPECT_TRUE(machine.stop(otherTask, std::nullopt).ok);
    EXPECT_TRUE(machine.stop(orphan, otherAgent).ok);  // its agent is gone
    EXPECT_EQ(machine.actions.calls, (Calls{"SIGTERM " + std::to_string(taskPid), "SIGTERM " + std::to_string(otherTask),
                                            "SIGTERM " + std::to_string(orphan)}));

    // The fake source still lists the task after the first stop, so it can be stopped again, this
    // time with force, which picks SIGKILL.
    const auto force = machine.stop(taskPid, agent, false, true);
    EXPECT_EQ(force.message, "Sent SIGKILL to 1 process(es); 1 exited.");
    const auto log = NorvoStore::allActions(10, machine.folder.path());
    // Four successful stops give four entries, newest first: 0 is the forced stop, 1 the orphan, 2
    // the owner's stop of the other task, 3 the first stop.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].detail, "SIGKILL; too slow");
    EXPECT_EQ(log[0].actor, "ai");
    EXPECT_EQ(log[2].actor, "owner");
    EXPECT_EQ(log[3].kind, "stop_ai_process");
    EXPECT_EQ(log[3].name, "make");
    EXPECT_EQ(log[3].pid, taskPid);
}

// The task has two branches: middle with leaf below it, and sibling. Parents are signalled after
// their descendants, so the requested pid comes last.
TEST(AIProcessControl, ChildrenGoFirstPastProcessesThatMayNotBeTouched) {
    FakeMachine machine;
    const auto result = machine.stop(taskPid, agent, true);
    EXPECT_TRUE(result.ok);
    // The tool server in the middle is skipped; the task it serves below it is not.
    const auto signalled = machine.actions.calls;
    // Three of the four processes in the tree: leaf, sibling and the task. The order between leaf
    // and sibling is left open; only the task's place at the end is fixed.
    ASSERT_EQ(signalled.size(), 3u);
    EXPECT_EQ(signalled.back(), "SIGTERM " + std::to_string(taskPid));
    EXPECT_NE(std::find(signalled.begin(), signalled.end(), "SIGTERM " + std::to_string(leaf)), signalled.end());
    EXPECT_NE(std::find(signalled.begin(), signalled.end(), "SIGTERM " + std::to_string(sibling)), signalled.end());
    EXPECT_EQ(result.message, "Sent SIGTERM to 3 process(es); 3 exited.");
}

TEST(AIProcessControl, AProcessThatChangedSinceTheTableReadIsNotSignalled) {
    FakeMachine machine;
    machine.actions.failures[sibling] = ESRCH;  // a failed signal drops the pid from every list
    // The task takes another start time once the first signal went: its check reads the source again.
    struct Restarting final : ProcessActions {
        FakeMachine& machine;
        explicit Restarting(FakeMachine& machine) : machine(machine) {}
        int signal(int32_t pid, Signal signal, const Seen& seen) override {
            // Runs before the signal is passed on, so by the time the task's turn comes after its
            // children, its start time no longer matches the one read into the table. The same pid
            // with another start time is another process.
            machine.source->restart(taskPid, 9999);
            return machine.actions.signal(pid, signal, seen);
        }
        int setPriority(int32_t, Priority, const Seen&) override { return 0; }
    } restarting(machine);
    // Calls stop directly because FakeMachine::stop would pass the plain recording actions instead
    // of this wrapper.
    const auto result = AIProcessControl::stop(taskPid, false, true, "r", std::nullopt, NorvoConfig::defaults(),
                                               machine.folder.path(), machine.clock, machine.table, restarting);
    EXPECT_TRUE(result.ok);
    // Of the three candidates, sibling fell out through ESRCH and the task through its new start
    // time, so leaf alone counts. The result is still ok, and only the task is named as not
    // signalled.
    EXPECT_EQ(result.stopped, std::vector<int32_t>{leaf});
    EXPECT_EQ(result.message, "Sent SIGTERM to 1 process(es); 1 exited. Not signalled: " + std::to_string(taskPid) +
                                  " \u2014 ended while checking (the pid may now be another process).");
    EXPECT_EQ(NorvoStore::allActions(10, machine.folder.path()).size(), 1u);
}

TEST(AIProcessControl, AGuestJobsProcessHasNoAgentToName) {
    FakeMachine machine;
    SleepingChild guest;  // the registry keeps only live jobs
    ASSERT_GT(guest.pid(), 0);
    machine.source->addProgram(guest.pid(), "xcodebuild", "/usr/bin/xcodebuild", 1);
    // The job is registered under the real child's pid, while the fake source supplies the name
    // and parent that stop sees for it. With no agent pid known, the refusal prints "?" in its
    // place.
    GuestJobs::add(GuestJob(guest.pid(), "mac-2", "build", Date::since1970(1'700'000'000)), machine.folder.path());
    const auto refused = machine.stop(guest.pid(), agent);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Refused to stop xcodebuild (pid " + std::to_string(guest.pid()) +
                                   "): it belongs to another live AI session (agent pid ?). Do not disturb it; "
                                   "wait_for_capacity or ask the owner.");
    // The owner may stop a guest job's process that an agent may not.
    EXPECT_TRUE(machine.stop(guest.pid(), std::nullopt).ok);
}

TEST(AIProcessControl, ResultCodesAllFourKeys) {
    const StopResult result{true, "m", {1, 2}, {}};
    const auto text = NorvoStore::encoder().encode(result);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"message":"m","ok":true,"stillRunning":[],"stopped":[1,2]})");
    // The text must decode back to an equal value, and a text lacking stillRunning must fail to
    // decode instead of yielding an empty list.
    EXPECT_EQ(NorvoStore::decoder().decode<StopResult>(*text), result);
    EXPECT_FALSE(NorvoStore::decoder().decode<StopResult>(R"({"message":"m","ok":true,"stopped":[]})"));
}

// ---- Live: a copy of the shell named like an agent runs real tasks ------------------------

struct LiveAgent {
    // Declared first because the table needs its path, and so destroyed last, after the child that
    // runs the shell copied into it.
    TempFolder folder;
    ProcessTable table{ProcessSource::system(), std::make_shared<SystemClock>(), folder.path()};
    std::unique_ptr<ShellChild> agent;
    std::vector<int32_t> tree;

    // The agent runs `tasks` and waits; true once its tree has `count` processes, which a
    // busy machine may take a while to start.
    bool start(const std::string& tasks, std::size_t count) {
        const auto copy = folder / "claude";
        std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), copy);
        // With exec the copy replaces the launching shell and keeps its pid, so agent->pid() is
        // the process named claude. The tasks sit inside single quotes and therefore must not
        // contain any.
        agent = std::make_unique<ShellChild>("exec '" + copy.string() + "' -c '" + tasks + "'");
        return until([&] {
            tree = Processes::treeOf(agent->pid()).pids;
            // Polling ends at count or more, and the final comparison then rejects a tree that has
            // grown too large. The agent itself counts as one of the processes.
            return tree.size() >= count;
        }) && tree.size() == count;
    }

    // Looks every 10 ms until `done` holds, for a minute at most.
    static bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

TEST(AIProcessControl, LiveTasksThatExitOnTermination) {
    LiveAgent live;
    // The runner outlives its tasks (a shell waiting for them would end with them, before
    // its own turn to be signalled, and count as not signalled).
    ASSERT_TRUE(live.start("sh -c \"sleep 60 & sleep 60 & exec sleep 60\" & wait", 4));
    // Index 0 is the agent, index 1 its direct child. The four processes are the agent, the
    // runner, which has become a sleep through exec, and the runner's two background sleeps; the
    // stop signals the last three.
    const int32_t runner = live.tree[1];
    const auto result = AIProcessControl::stop(runner, false, true, "done", std::nullopt, NorvoConfig::defaults(),
                                               live.folder.path(), SystemClock::shared(), live.table);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Sent SIGTERM to 3 process(es); 3 exited.");
    ASSERT_EQ(result.stopped.size(), 3u);
    EXPECT_EQ(result.stopped.back(), runner);
    EXPECT_TRUE(result.stillRunning.empty());
}

TEST(AIProcessControl, LiveTaskThatIgnoresTermination) {
    LiveAgent live;
    // An empty trap makes the shell ignore SIGTERM, and an ignored signal stays ignored across
    // exec, so the sleep inherits it. The tree is two processes: the agent and this task.
    ASSERT_TRUE(live.start("sh -c \"trap \\\"\\\" TERM; exec sleep 60\" & wait", 2));
    const int32_t stubborn = live.tree[1];
    // Only once it runs sleep does it ignore the signal.
    ASSERT_TRUE(LiveAgent::until([&] { return readFile("/proc/" + std::to_string(stubborn) + "/comm") == "sleep\n"; }));
    // The stop reads the process table, then waits 3 s for the task: what a read of the
    // table takes here now, measured alongside, counts towards it. The bound fails only a
    // stop that waits for the task's end (its sleep of 60 s), however busy the machine.
    const auto seconds = [](auto since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    const auto reading = std::chrono::steady_clock::now();
    (void)live.table.read(AIProcessControl::tableDeadline);
    const double read = seconds(reading);
    const auto began = std::chrono::steady_clock::now();
    const auto result = AIProcessControl::stop(stubborn, false, false, "stuck", live.agent->pid(), NorvoConfig::defaults(),
                                               live.folder.path(), SystemClock::shared(), live.table);
    const double took = seconds(began);
    // The lower bound proves that stop really waited for the task, with 0.1 s of tolerance.
    EXPECT_GE(took, AIProcessControl::termWait - 0.1);
    // If a read takes 0.2 s, the limit is 3 * (0.2 + 3) = 9.6 s, well short of the 60 s sleep.
    EXPECT_LT(took, 3 * (read + AIProcessControl::termWait)) << "a read of the table took " << read << " s";
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.stillRunning, std::vector<int32_t>{stubborn});
    EXPECT_EQ(result.message, "Sent SIGTERM to 1 process(es); 0 exited. Still running: " + std::to_string(stubborn) +
                                  " \u2014 call again with force=true if needed.");
    const auto log = NorvoStore::allActions(10, live.folder.path());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "stop_ai_process");
    EXPECT_EQ(log[0].detail, "SIGTERM; stuck");
    EXPECT_EQ(log[0].actor, "ai");

    // SIGKILL cannot be ignored, so the same task that outlived SIGTERM now counts as exited.
    const auto forced = AIProcessControl::stop(stubborn, true, false, "stuck", live.agent->pid(), NorvoConfig::defaults(),
                                               live.folder.path(), SystemClock::shared(), live.table);
    EXPECT_EQ(forced.message, "Sent SIGKILL to 1 process(es); 1 exited.");
}

}  // namespace
}  // namespace norvo
