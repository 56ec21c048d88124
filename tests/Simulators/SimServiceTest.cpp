/*
 * Checks how the simulator service's users are listed, how its process is found and how it is
 * restarted, with process listings, simulator control and time replaced by test doubles. The
 * restart tests share a fixture whose store, clock and control are passed to each restart, and
 * then read back the saved health record, the action log and the recorded pauses. Signals are
 * real: some tests start child processes, put their pids into the canned listing and look at what
 * became of them. A child must therefore be ready, with its trap set, before the restart begins.
 */
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Simulators/SimService.hpp"

#include "tests/support/FakeSimulatorControl.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/WaitingChild.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace norvo {
namespace {

using testing::FakeSimulatorControl;
using testing::TempFolder;
using Args = std::vector<std::string>;
using State = SimHealth::State;

// Arguments of the health check's device query. The fake control's answers are registered under
// them, so they must match what the check sends word for word.
const Args listArgs{"list", "-j", "devices", "booted"};

// A listing that answers `text` for these arguments and records what it was asked.
struct CannedListing {
    // A missing key and a key holding nullopt both make the listing fail. An empty string is
    // different: the listing succeeds and has no lines.
    std::map<Args, std::optional<std::string>> answers;
    std::vector<std::pair<Args, double>> calls;

    // The returned function captures `this`, so the listing has to stay alive and in place for as
    // long as the function is used.
    SimService::ProcessListing function() {
        return [this](const Args& arguments, double timeout) -> std::optional<std::vector<uint8_t>> {
            // Recorded before the lookup, so a question without an answer is counted too.
            calls.emplace_back(arguments, timeout);
            const auto found = answers.find(arguments);
            if (found == answers.end() || !found->second) return std::nullopt;
            return std::vector<uint8_t>(found->second->begin(), found->second->end());
        };
    }
};

TEST(SimService, KillsServiceFindsCommandsThatStopTheService) {
    // The pairs differ in small ways. `killall` counts as a command after `&&`, `;`, `|`, a
    // newline or `(`, but not as an argument of `echo`. The service's name must belong to the
    // killing command itself, in its exact case, and `all` must be a whole word, so `allx` does
    // not match.
    const std::pair<const char*, bool> cases[] = {
        {"killall -9 com.apple.CoreSimulator.CoreSimulatorService", true},
        {"sudo pkill -f CoreSimulator", true},
        {"cd x && /usr/bin/killall CoreSimulator", true},
        {"launchctl kickstart -k gui/501/com.apple.CoreSimulator.CoreSimulatorService", true},
        {"kill $(pgrep -f CoreSimulator)", true},
        {"xcrun simctl shutdown all", true},
        {"make; simctl shutdown all", true},
        {"true | killall CoreSimulatorService", true},
        {"echo hi\n  pkill CoreSimulator", true},
        {"(killall CoreSimulator)", true},
        {"launchctl bootout gui/501/com.apple.CoreSimulator.CoreSimulatorService", true},
        {"echo killall CoreSimulator", false},
        {"xcrun simctl shutdown booted", false},
        {"pgrep CoreSimulator | xargs kill", false},
        {"killall coresimulator", false},
        {"killall Simulator; echo CoreSimulator", false},
        {"launchctl list | grep CoreSimulator", false},
        {"xcrun simctl shutdown allx", false},
        {"", false},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(SimService::killsService(command), expected) << command;
}

// Leaving out `runner` makes a local job. `needs` may be nullopt, which stands for a ticket that
// states no needs at all.
QueueTicket ticket(std::string label, std::string folder, QueueTicket::State state,
                   std::optional<std::vector<std::string>> needs, std::optional<std::string> runner = std::nullopt) {
    QueueTicket made;
    made.label = std::move(label);
    made.folder = std::move(folder);
    made.state = state;
    made.needs = std::move(needs);
    made.runner = std::move(runner);
    return made;
}

TEST(SimService, UsersAreTheRunningDevicesAppsAndLocalSimulatorJobs) {
    const std::string known = "AAAAAAAA-1111-4111-8111-000000000001";
    const std::string unknown = "bbbbbbbb-2222-4222-8222-000000000002";
    CannedListing listing;
    // Each line holds the command, then its arguments. The first two lines name the same device,
    // once in lower case, and must give one entry. A `launchd_sim` line without a device id adds
    // nothing, and neither does `bash`, which only mentions `launchd_sim` in its arguments.
    listing.answers[{"-axo", "comm=,args="}] =
        "launchd_sim launchd_sim /Users/me/Library/Developer/CoreSimulator/Devices/" + asciiLower(known) +
        "/data/var/run/launchd_bootstrap.plist\n"
        "/Library/Developer/launchd_sim /Library/Developer/launchd_sim " + known + "\n"
        "\n"
        "launchd_sim launchd_sim no device here\n"
        "/x/launchd_sim /x/launchd_sim " + unknown + " " + known + "\n"
        "/Applications/Xcode.app/Contents/MacOS/Xcode /Applications/Xcode.app/Contents/MacOS/Xcode\n"
        "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app/Contents/MacOS/Simulator x\n"
        "node node /opt/claude-ios-sim/server.js\n"
        "idb idb --FBSimulatorControl\n"
        "launchd_sim_helper /Applications/Xcode.app/Contents/MacOS/Xcode\n"
        "bash bash -c echo launchd_sim\n";
    // Three tickets survive: Tests, Loose and Trailing. The others fall out for waiting, for
    // having a runner, or for not needing `simulator`. The prefix is the folder's last part, so
    // `/p/T/` gives `T: Trailing`, while an empty folder leaves the bare label.
    const std::vector<QueueTicket> tickets = {
        ticket("Tests", "/Users/me/Projects/App", QueueTicket::State::running, Args{"simulator"}),
        ticket("Waiting", "/p/W", QueueTicket::State::waiting, Args{"simulator"}),
        ticket("Remote", "/p/R", QueueTicket::State::running, Args{"simulator"}, "runner-1"),
        ticket("No needs", "/p/N", QueueTicket::State::running, std::nullopt),
        ticket("Build", "/p/B", QueueTicket::State::running, Args{"cpu"}),
        ticket("Loose", "", QueueTicket::State::running, Args{"memory", "simulator"}),
        ticket("Trailing", "/p/T/", QueueTicket::State::running, Args{"simulator"}),
    };
    // Names are looked up by the upper-case id. The entry stored under a lower-case key is thus
    // not found, and that device appears as its id in upper case.
    const SimService::Users users =
        SimService::users(tickets, {{known, "iPhone 16"}, {asciiLower(unknown), "lower key"}}, listing.function());
    EXPECT_EQ(users.devices, (Args{"BBBBBBBB-2222-4222-8222-000000000002", "iPhone 16"}));
    EXPECT_EQ(users.apps, (Args{"Claude", "Simulator", "Xcode"}));
    EXPECT_EQ(users.jobs, (Args{"App: Tests", "Loose", "T: Trailing"}));
    EXPECT_FALSE(users.isEmpty());
    // One listing serves both devices and apps. The assertion ends the test on a mismatch, so
    // `calls[0]` is not read from an empty vector.
    ASSERT_EQ(listing.calls.size(), 1u);
    EXPECT_EQ(listing.calls[0].second, 10);

    // A listing that fails still lists the jobs.
    CannedListing failing;
    const SimService::Users jobsOnly = SimService::users(tickets, {}, failing.function());
    EXPECT_EQ(jobsOnly, (SimService::Users{.devices = {}, .jobs = {"App: Tests", "Loose", "T: Trailing"}, .apps = {}}));
}

TEST(SimService, UsersAreEmptyOnlyWhenAllThreeListsAre) {
    EXPECT_TRUE(SimService::Users{}.isEmpty());
    EXPECT_FALSE((SimService::Users{.devices = {"a"}}).isEmpty());
    EXPECT_FALSE((SimService::Users{.jobs = {"a"}}).isEmpty());
    EXPECT_FALSE((SimService::Users{.apps = {"a"}}).isEmpty());
}

TEST(SimService, TheServicePIDIsTheFirstNumberOnALineThatNamesIt) {
    // In the four-line case `abc` is no number and `12x` is not a whole one, so 77 is taken and 88
    // is never reached. The name must end the line, which rules out the `.xpc/helper` path.
    // 99999999999 does not fit in an int32_t and gives no pid. A -1 is passed on as it stands; the
    // restart is what refuses to signal it.
    const struct {
        std::optional<std::string> listing;
        std::optional<int32_t> pid;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  12 /usr/bin/other\n", std::nullopt},
        {"  501 /Library/Developer/PrivateFrameworks/CoreSimulator.framework/Versions/A/XPCServices/"
         "com.apple.CoreSimulator.CoreSimulatorService.xpc/Contents/MacOS/com.apple.CoreSimulator.CoreSimulatorService\n",
         501},
        {"abc com.apple.CoreSimulator.CoreSimulatorService\n"
         "12x com.apple.CoreSimulator.CoreSimulatorService\n"
         "\t 77   /x/com.apple.CoreSimulator.CoreSimulatorService\n"
         "88 /x/com.apple.CoreSimulator.CoreSimulatorService\n",
         77},
        {"99 com.apple.CoreSimulator.CoreSimulatorService.xpc/helper\n", std::nullopt},
        {"99999999999 com.apple.CoreSimulator.CoreSimulatorService\n", std::nullopt},
        {"com.apple.CoreSimulator.CoreSimulatorService", std::nullopt},
        {"+12 com.apple.CoreSimulator.CoreSimulatorService", 12},
        {"-1 com.apple.CoreSimulator.CoreSimulatorService", -1},
    };
    for (const auto& c : cases) {
        CannedListing listing;
        listing.answers[{"-xo", "pid=,comm="}] = c.listing;
        EXPECT_EQ(SimService::servicePID(listing.function()), c.pid) << c.listing.value_or("(none)");
        ASSERT_EQ(listing.calls.size(), 1u);
        EXPECT_EQ(listing.calls[0].second, 10);
    }
}

// A manual clock whose waits are recorded, and may run something of the test's meanwhile.
struct RecordingClock final : Clock {
    ManualClock inner;
    std::vector<double> sleeps;
    std::function<void()> meanwhile;

    Date now() const override { return inner.now(); }
    double uptime() const override { return inner.uptime(); }
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        // Runs before the inner clock moves on, so the callback still sees the time at which the
        // pause began.
        if (meanwhile) meanwhile();
        inner.sleep(seconds);
    }
};

struct Restart : ::testing::Test {
    TempFolder folder;
    // Built from `folder`, which must stay declared above it because members are initialised in
    // declaration order.
    std::filesystem::path store = folder / "store";
    RecordingClock clock;
    FakeSimulatorControl control;
    CannedListing listing;

    SimHealth restart() { return SimService::restart("agent 42", clock, store, control, listing.function()); }
    // Parses the action log one line at a time. No log file gives an empty list, which is how
    // tests see that nothing was logged.
    std::vector<Json> actionLines() const {
        std::vector<Json> lines;
        const auto text = readFile(store / "actions.jsonl");
        if (!text) return lines;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            lines.push_back(*parseJson(rest.substr(0, end)));
            // A last line without a newline ends here. Going on would compute npos + 1, which
            // wraps to 0, and the loop would remove nothing and never finish.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return lines;
    }
    // A shell running `script` under the service's name, which the restart checks: the
    // kernel names a process after the file it runs.
    std::string asService(const std::string& script) const {
        // The link can be made only once in a folder, since creating it again throws. A test can
        // therefore call this once.
        const auto shell = folder / std::string(SimService::serviceName);
        const auto file = folder / "service.sh";
        std::filesystem::create_symlink("/bin/sh", shell);
        writeFileAtomically(file, script);
        // `exec` replaces the calling shell and keeps its pid, so the child's pid is that of the
        // process bearing the service's name.
        return "exec '" + shell.string() + "' '" + file.string() + "'";
    }
    bool waitForFile(const std::filesystem::path& file) const {
        // Waits in real time, not on the test's clock: at most 500 pauses of 10 ms, about 5
        // seconds.
        for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) ::usleep(10'000);
        return std::filesystem::exists(file);
    }
};

TEST_F(Restart, TheRunningServiceGetsSIGTERMAndTheRestartIsLogged) {
    const auto ready = folder / "ready";
    const auto got = folder / "got";
    // The trap is set before the ready file is written, so a SIGTERM sent after the wait cannot
    // come too early. A shell runs its trap once the current command ends; the short sleeps keep
    // that delay near 0.05 seconds.
    testing::ShellChild service(asService("trap 'echo TERM > " + got.string() + "; exit 0' TERM; echo > " +
                                          ready.string() + "; while :; do sleep 0.05; done"));
    ASSERT_GT(service.pid(), 0);
    ASSERT_TRUE(waitForFile(ready));
    // Gives the real child time to exit during each recorded pause and collects it. An exited
    // child that is not collected remains a zombie, and its pid still exists.
    clock.meanwhile = [&] { service.reap(0.1); };
    listing.answers[{"-xo", "pid=,comm="}] =
        "  1 /sbin/launchd\n" + std::to_string(service.pid()) + " /x/com.apple.CoreSimulator.CoreSimulatorService\n";
    control.answer(listArgs, 0, R"({"devices":{}})");
    SimHealth before;
    // Every value here differs from the expected result, so a record that was not reset would
    // show.
    before.state = State::notResponding;
    before.misses = 4;
    before.devices["A"] = {.name = "A"};
    before.save(store);

    const SimHealth result = restart();
    EXPECT_EQ(readFile(got).value_or(""), "TERM\n");
    const auto lines = actionLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["actor"], "agent 42");
    EXPECT_EQ(lines[0]["kind"], "simulators_restarted");
    EXPECT_EQ(lines[0]["pid"], service.pid());
    EXPECT_EQ(lines[0]["name"], "com.apple.CoreSimulator.CoreSimulatorService");
    EXPECT_EQ(lines[0]["detail"], "simulator service restarted");

    // The first forced check answered: that is the result, with no pause.
    EXPECT_EQ(control.callCount(), 1u);
    EXPECT_EQ(result.state, State::ok);
    EXPECT_EQ(result.misses, 0);
    EXPECT_TRUE(result.devices.empty());  // the reset forgot them
    EXPECT_EQ(SimHealth::load(store), result);
    // How many pauses occur depends on how fast the child exits, so only their length and the
    // limit of 50 are checked.
    for (const double pause : clock.sleeps) EXPECT_EQ(pause, 0.1);
    EXPECT_LE(clock.sleeps.size(), 50u);
}

TEST_F(Restart, AServiceThatIgnoresSIGTERMGetsSIGKILLAfterFiveSeconds) {
    const auto ready = folder / "ready";
    testing::ShellChild service(asService("trap '' TERM; echo > " + ready.string() + "; while :; do sleep 0.05; done"));
    ASSERT_GT(service.pid(), 0);
    ASSERT_TRUE(waitForFile(ready));
    listing.answers[{"-xo", "pid=,comm="}] = std::to_string(service.pid()) + " com.apple.CoreSimulator.CoreSimulatorService\n";
    control.answer(listArgs, 0, R"({"devices":{}})");

    restart();
    // 50 pauses of 0.1 make the five seconds granted before SIGKILL.
    EXPECT_EQ(clock.sleeps, std::vector<double>(50, 0.1));
    // The script ignores SIGTERM and loops forever, so its end shows that SIGKILL arrived.
    EXPECT_TRUE(service.reap(5));
    EXPECT_EQ(actionLines().size(), 1u);
}

// The listing names real children of this test: only a process of this user under the
// service's name is stopped.
TEST_F(Restart, OnlyTheUsersProcessOfTheListedNameIsStopped) {
    using testing::WaitingChild;
    struct Case {
        std::string what;
        WaitingChild::User user;
        std::string name;
        bool stopped;
    };
    const std::string service(SimService::serviceName);
    const std::vector<Case> cases{
        {"the service", WaitingChild::User::own, service, true},
        {"a process of another name", WaitingChild::User::own, "sleep", false},
        {"another user's process of the service's name", WaitingChild::User::other, service, false},
    };
    const bool root = testing::canMakeOtherUsersProcess();
    control.answer(listArgs, 0, R"({"devices":{}})");
    for (const auto& c : cases) {
        if (c.user == WaitingChild::User::other && !root) continue;  // said below
        const WaitingChild child(c.user, c.name);
        ASSERT_GT(child.pid(), 0) << c.what;
        if (!c.stopped) {
            // A stopped process keeps a SIGTERM pending but still dies of SIGKILL. Finding it in
            // state `T` afterwards shows that the restart did not go through with killing it.
            ASSERT_TRUE(child.stop()) << c.what;  // and it must stay so
        }
        // The listing gives the service's name for each child, whatever the child is really
        // called, so the pid's own name and user have to decide.
        listing.answers[{"-xo", "pid=,comm="}] = std::to_string(child.pid()) + " /x/" + service + "\n";
        restart();
        if (c.stopped) {
            EXPECT_TRUE(testing::processGone(child.pid(), 60)) << c.what;
        } else {
            EXPECT_EQ(child.state(), 'T') << c.what;
        }
    }
    // Skipping comes after the loop, so the cases of this user have already been checked.
    if (!root) GTEST_SKIP() << "another user's process needs root to make; only this user's cases ran";
}

TEST_F(Restart, WithoutARunningServiceNothingIsSignalledOrLoggedButTheRecordIsResetAndProbed) {
    const std::optional<std::string> answers[] = {
        std::nullopt,
        "1 /sbin/init\n",
        // Below 1 a pid names a process group or every process: never signalled.
        "0 /x/com.apple.CoreSimulator.CoreSimulatorService\n",
        "-1 /x/com.apple.CoreSimulator.CoreSimulatorService\n",
    };
    for (const auto& answer : answers) {
        // A new control for each pass keeps the call count at one per restart.
        FakeSimulatorControl fresh;
        fresh.answer(listArgs, 0, R"({"devices":{}})");
        listing.answers[{"-xo", "pid=,comm="}] = answer;
        SimHealth before;
        before.state = State::unavailable;
        // The old record was checked just now, yet one call is still expected: the restart probes
        // however recent the record is.
        before.checked = clock.now();
        before.detail = "old";
        before.save(store);

        const SimHealth result = SimService::restart("me", clock, store, fresh, listing.function());
        EXPECT_EQ(fresh.callCount(), 1u);
        EXPECT_EQ(result.state, State::ok);
        EXPECT_FALSE(result.detail);
        EXPECT_TRUE(actionLines().empty());
        EXPECT_TRUE(clock.sleeps.empty());
    }
}

TEST_F(Restart, AnUnsettledFirstVerdictIsProbedAgainAfterThirtySeconds) {
    Bounded::Result hung;
    hung.timedOut = true;
    hung.pid = 555;
    // The reset starts misses at 0 and each silent probe adds one, giving 2. A tool that cannot
    // start adds none, and the 0 also shows that the 2 saved by the first case was dropped.
    const struct {
        const char* name;
        std::optional<Bounded::Result> first;  // none: the tool cannot start
        State state;
        int64_t misses;
    } cases[] = {
        {"no answer twice", hung, State::notResponding, 2},
        {"unavailable twice", std::nullopt, State::unavailable, 0},
    };
    for (const auto& c : cases) {
        FakeSimulatorControl fresh;
        if (c.first) fresh.answer(listArgs, *c.first);
        // With no service listed there is nothing to wait for, so the 30-second pause is the only
        // one recorded.
        listing.answers[{"-xo", "pid=,comm="}] = "";
        clock.sleeps.clear();
        const Date start = clock.now();

        const SimHealth result = SimService::restart("me", clock, store, fresh, listing.function());
        EXPECT_EQ(clock.sleeps, std::vector<double>{30}) << c.name;
        EXPECT_EQ(fresh.callCount(), 2u) << c.name;
        EXPECT_EQ(result.state, c.state) << c.name;
        EXPECT_EQ(result.misses, c.misses) << c.name;
        // The time kept is that of the second probe, not of the first.
        EXPECT_EQ(result.checked, start.adding(30)) << c.name;
    }

    // An answer settles at once.
    FakeSimulatorControl answering;
    // An object without a `devices` key still counts as an answer.
    answering.answer(listArgs, 0, "{}");
    clock.sleeps.clear();
    EXPECT_EQ(SimService::restart("me", clock, store, answering, listing.function()).misses, 0);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(answering.callCount(), 1u);
}

}  // namespace
}  // namespace norvo
