// Guard steps over timelines with a manual clock, no guest jobs and simulators off.
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Guard = OverloadGuard;
using Event = OverloadGuard::Event;
using Pids = std::vector<int32_t>;

// Steps take their time only as an argument, so each expected Date reads as seconds after this
// start and no test has to wait.
constexpr double T0 = 1000;
using testing::MiB;
using testing::GiB;

Date at(double seconds) { return Date::since1970(seconds); }

// With the default of 0 bytes a process carries no weight, so memory matters only in tests that
// pass a size.
ProcessSample sample(int32_t pid, int32_t ppid, ProcessCategory category, std::string name = "task",
                     uint64_t bytes = 0) {
    ProcessSample s;
    s.pid = pid;
    s.ppid = ppid;
    s.name = std::move(name);
    s.memoryBytes = bytes;
    s.category = category;
    return s;
}

ProcessSample ai(int32_t pid, int32_t ppid, std::string name = "task", uint64_t bytes = 0) {
    return sample(pid, ppid, ProcessCategory::aiTask, std::move(name), bytes);
}

// What a step gets besides the samples and the time.
struct Inputs {
    // The defaults describe a quiet machine. A test sets only what it wants to disturb, and a step
    // with plain Inputs counts as calm.
    LoadLevel level = LoadLevel::ok;
    std::string pressure = "normal";
    double swapOuts = 0;
    bool enabled = true;
    int64_t ceilingMB = 0;
    // At 0 the guests have no ceiling of their own and fall under ceilingMB, as the ceiling tests
    // show.
    int64_t guestCeilingMB = 0;
    std::set<int32_t> running = {};
    std::set<int32_t> guests = {};
    // While this is empty the guard uses the readyThreads count stored in each sample.
    std::function<int64_t(int32_t)> readyThreads = {};
};

// The guard carries its record from one call to the next, so a test must call this with rising
// times. What a step returns depends on the spells begun in earlier steps as much as on the
// inputs.
Guard::Step stepAt(Guard& guard, double seconds, const std::vector<ProcessSample>& tasks, const Inputs& in = {}) {
    return guard.step(in.level, in.pressure, in.swapOuts, tasks, in.enabled, in.ceilingMB, in.guestCeilingMB, false,
                      {}, in.running, in.guests, at(seconds), in.readyThreads);
}

Inputs overloaded() { return {.level = LoadLevel::overloaded}; }

// A step with no orders and no events.
Guard::Step nothing() { return {}; }

// Tests compare whole steps, so an order or event that the test did not name makes the comparison
// fail.
Guard::Step restoring(Pids pids, std::vector<Event> events = {}) {
    Guard::Step step;
    step.restore = std::move(pids);
    step.events = std::move(events);
    return step;
}

Guard::Step demoting(Pids pids, std::vector<Event> events = {}) {
    Guard::Step step;
    step.demote = std::move(pids);
    step.events = std::move(events);
    return step;
}

// Covers one full cycle: heat has to last 6 s before the slowing starts, calm has to last 60 s
// before the release starts, and the groups then follow 30 s apart. A group is one process tree.
// The tree demoted last is let go first.
TEST(OverloadGuardStep, HeatSlowsEveryCandidateAndCalmGivesThemBackGroupByGroupNewestFirst) {
    // Only 100, 101 and 200 are candidates. The agent, the user app and the infrastructure process
    // belong to other categories, and kstnorvo is left out by its name although its category is
    // aiTask.
    std::vector<ProcessSample> tasks{
        ai(100, 1, "node"), ai(101, 100, "clang"), ai(200, 1, "python"),
        sample(50, 1, ProcessCategory::aiAgent, "claude"), sample(60, 1, ProcessCategory::userApp, "Mail"),
        ai(70, 1, "kstnorvo"), sample(80, 1, ProcessCategory::aiInfra, "ollama"),
    };
    Guard guard;
    EXPECT_EQ(stepAt(guard, T0, tasks, overloaded()), nothing());
    // The hot spell began at T0, so only 5 of the 6 s have passed.
    EXPECT_EQ(stepAt(guard, T0 + 5, tasks, overloaded()), nothing());
    EXPECT_FALSE(guard.slowing);
    EXPECT_EQ(stepAt(guard, T0 + 7, tasks, overloaded()), demoting({100, 101, 200}, {Event::slowed(3)}));
    EXPECT_TRUE(guard.slowing);
    EXPECT_EQ(guard.slowingSince, at(T0 + 7));

    tasks.push_back(ai(300, 1, "cargo"));  // a newer tree, demoted on its own
    // While a slowing runs, a new candidate is demoted in the first step that sees it, without
    // another 6 s of heat and without a second slowed event.
    EXPECT_EQ(stepAt(guard, T0 + 8, tasks, overloaded()), demoting({300}));

    // Calm begins with the first step that is not hot, at T0 + 10. The six steps up to T0 + 60 are
    // at most 50 s into it, and the full 60 s are reached at T0 + 70.
    for (double t = T0 + 10; t < T0 + 70; t += 10) EXPECT_EQ(stepAt(guard, t, tasks), nothing()) << t;
    EXPECT_EQ(guard.calmSince, at(T0 + 10));
    EXPECT_EQ(stepAt(guard, T0 + 70, tasks), restoring({300}));
    EXPECT_EQ(guard.releasingSince, at(T0 + 70));
    // A release caused by calm sets no hold-off, unlike one forced by a long slowing. New heat may
    // therefore slow the machine again.
    EXPECT_FALSE(guard.holdOffUntil);
    for (double t = T0 + 72; t < T0 + 100; t += 2) EXPECT_EQ(stepAt(guard, t, tasks), nothing()) << t;
    EXPECT_EQ(stepAt(guard, T0 + 100, tasks), restoring({200}));  // equal instants: the larger root first
    // 29 s after the group released at T0 + 100, one second too early for the next.
    EXPECT_EQ(stepAt(guard, T0 + 129, tasks), nothing());
    // A root and its child come back in one order. The event appears only with the last group and
    // counts the whole release: 300, 200, 100 and 101 make 4.
    EXPECT_EQ(stepAt(guard, T0 + 130, tasks), restoring({100, 101}, {Event::restored(4)}));
    EXPECT_FALSE(guard.slowing);
    EXPECT_TRUE(guard.demoted.empty());
    // The end of a release has to clear these fields, or the next slowing would inherit old
    // instants and an old count.
    EXPECT_FALSE(guard.slowingSince || guard.releasingSince || guard.lastRelease || guard.releasedCount);
    EXPECT_EQ(stepAt(guard, T0 + 160, tasks), nothing());
}

// A slowing that reaches 900 s is released even though the machine is still hot. For 600 s from
// the start of that release no heat may slow it again, so the processes get a stretch at normal
// priority.
TEST(OverloadGuardStep, AfterLongSlowingTheReleaseCarriesAHoldOffThatHeatCannotBreak) {
    const std::vector<ProcessSample> tasks{ai(100, 1), ai(101, 100), ai(200, 1)};
    Guard guard;
    stepAt(guard, T0, tasks, overloaded());
    EXPECT_EQ(stepAt(guard, T0 + 7, tasks, overloaded()).demote, (Pids{100, 101, 200}));
    // The last step here is at T0 + 897, 890 s after the slowing began at T0 + 7.
    for (double t = T0 + 17; t < T0 + 907; t += 10) EXPECT_EQ(stepAt(guard, t, tasks, overloaded()), nothing()) << t;

    EXPECT_EQ(stepAt(guard, T0 + 907, tasks, overloaded()), restoring({200}));
    // 600 s from the start of the release: 907 + 600 = 1507. The later groups do not move this
    // instant.
    EXPECT_EQ(guard.holdOffUntil, at(T0 + 1507));
    EXPECT_EQ(stepAt(guard, T0 + 920, tasks, overloaded()), nothing());
    // A hot step leaves this release running, whereas six hot seconds end a calm release.
    EXPECT_TRUE(guard.releasingSince);
    EXPECT_EQ(stepAt(guard, T0 + 937, tasks, overloaded()), restoring({100, 101}, {Event::restored(3)}));
    for (double t = T0 + 940; t < T0 + 1507; t += 60) EXPECT_EQ(stepAt(guard, t, tasks, overloaded()), nothing()) << t;
    EXPECT_FALSE(guard.slowing);
    // The hold-off ends at its own instant, not a step later. The heat has lasted all along, so no
    // new 6 s are needed and all three processes are demoted in this step.
    EXPECT_EQ(stepAt(guard, T0 + 1507, tasks, overloaded()), demoting({100, 101, 200}, {Event::slowed(3)}));
    EXPECT_FALSE(guard.holdOffUntil);
}

// A release that calm started lasts only as long as the machine stays out of trouble. Six hot
// seconds turn it back into a slowing.
TEST(OverloadGuardStep, ARenewedOverloadBreaksOffACalmRelease) {
    const std::vector<ProcessSample> tasks{ai(100, 1), ai(200, 1)};
    Guard guard;
    stepAt(guard, T0, tasks, overloaded());
    stepAt(guard, T0 + 7, tasks, overloaded());
    stepAt(guard, T0 + 10, tasks);
    EXPECT_EQ(stepAt(guard, T0 + 70, tasks), restoring({200}));
    // The new hot spell starts here, 10 s after the first group went and before 100 would be due
    // at T0 + 100.
    stepAt(guard, T0 + 80, tasks, overloaded());
    // Process 100 had not been let go yet, so only 200 needs an order. The slowing did not end in
    // between, and so no slowed event is sent.
    EXPECT_EQ(stepAt(guard, T0 + 86, tasks, overloaded()), demoting({200}));  // demoting again
    EXPECT_FALSE(guard.releasingSince);
    // The count has to go with the broken release, or the next restored event would include
    // processes that were demoted again.
    EXPECT_FALSE(guard.releasedCount);
    EXPECT_TRUE(guard.slowing);
    const std::vector<ProcessSample> more{ai(100, 1), ai(200, 1), ai(300, 1)};
    // With the release gone, newcomers are demoted at sight again.
    EXPECT_EQ(stepAt(guard, T0 + 88, more, overloaded()), demoting({300}));
}

// The record can run empty while a slowing is on, because processes exit. The slowing must still
// come to its end and report it.
TEST(OverloadGuardStep, AReleaseThatFindsNothingDemotedEndsAtOnce) {
    Guard guard;
    stepAt(guard, T0, {ai(100, 1)}, overloaded());
    // The 6 s limit is inclusive: heat from T0 to T0 + 6 is enough.
    EXPECT_EQ(stepAt(guard, T0 + 6, {ai(100, 1)}, overloaded()), demoting({100}, {Event::slowed(1)}));  // 6 s exactly
    EXPECT_EQ(stepAt(guard, T0 + 10, {}), nothing());  // gone, and forgotten
    EXPECT_TRUE(guard.demoted.empty());
    // There is no group to wait for, so the release starts and ends in the same step. The restored
    // event is sent with a count of 0.
    EXPECT_EQ(stepAt(guard, T0 + 70, {}), restoring({}, {Event::restored(0)}));
    EXPECT_FALSE(guard.slowing);
}

// At level busy the guard looks at the demoted processes themselves. If they have threads waiting
// to run, the machine is quiet only because they were slowed, and letting them go would bring the
// load back.
TEST(OverloadGuardStep, ReadyThreadsOfTheDemotedKeepABusyMachineFromCalm) {
    const std::vector<ProcessSample> tasks{ai(100, 1), ai(200, 1)};
    for (const int64_t perProcess : {1, 0}) {
        SCOPED_TRACE(perProcess);
        Guard guard;
        stepAt(guard, T0, tasks, overloaded());
        stepAt(guard, T0 + 7, tasks, overloaded());
        // Process 100 has one ready thread in both rounds and 200 has perProcess of them, so the
        // totals are 2 and 1.
        Inputs busy{.level = LoadLevel::busy, .readyThreads = [&](int32_t pid) { return pid == 100 ? 1 : perProcess; }};
        for (double t = T0 + 10; t < T0 + 70; t += 10) EXPECT_EQ(stepAt(guard, t, tasks, busy), nothing());
        const auto released = stepAt(guard, T0 + 70, tasks, busy);
        if (perProcess == 1) {  // 2 ready threads in all
            // With 2 ready threads no calm spell begins, so there are no 60 s to complete however
            // long the level stays busy.
            EXPECT_FALSE(guard.calmSince);
            EXPECT_EQ(released, nothing());
            EXPECT_FALSE(guard.releasingSince);
        } else {
            // One ready thread in all still counts as calm, and the release runs as it does at
            // level ok.
            EXPECT_EQ(guard.calmSince, at(T0 + 10));
            EXPECT_EQ(released, restoring({200}));
        }
    }
    // Without the function each sample's own count counts.
    std::vector<ProcessSample> ready = tasks;
    // One thread in each sample gives the total of 2 that prevented calm in the first round.
    ready[0].readyThreads = 1;
    ready[1].readyThreads = 1;
    Guard guard;
    stepAt(guard, T0, ready, overloaded());
    stepAt(guard, T0 + 7, ready, overloaded());
    stepAt(guard, T0 + 10, ready, {.level = LoadLevel::busy});
    EXPECT_FALSE(guard.calmSince);
}

// Two trees of at least 1 GiB and a small one.
std::vector<ProcessSample> heavyTasks() {
    // The sum over a tree decides. Neither 100 nor 101 reaches 1 GiB alone, but together they hold
    // 600 + 700 = 1300 MiB and come before 200 with 1100 MiB. Process 300 with 100 MiB is too
    // small to be paused.
    return {ai(100, 1, "node", 600 * MiB), ai(101, 100, "clang", 700 * MiB), ai(200, 1, "python", 1100 * MiB),
            ai(300, 1, "small", 100 * MiB)};
}

// The tree is keyed by its root 100 but carries the name of its largest member: clang with 700
// MiB, not the root node with 600 MiB.
Guard::Paused treeA(double since) { return {100, "clang", {100, 101}, 1300 * MiB, at(since)}; }
Guard::Paused treeB(double since) { return {200, "python", {200}, 1100 * MiB, at(since)}; }

// Danger has to last 15 s before the first pause, and each step pauses one tree at most. The 30 s
// up to the next pause leave time to see whether the first one helped.
TEST(OverloadGuardStep, MemoryDangerPausesTheLargestTreeThenTheNextNoSoonerThan30SecondsLater) {
    struct Case {
        std::string pressure;
        double swapOuts;
        bool danger;
    };
    // Critical pressure is danger without any swap-outs, and 1500 swap-outs are danger at normal
    // pressure. Warning pressure with 1000 swap-outs is not.
    for (const auto& [pressure, swapOuts, danger] :
         {Case{"critical", 0, true}, Case{"normal", 1500, true}, Case{"warning", 1000, false}}) {
        SCOPED_TRACE(pressure + " " + std::to_string(swapOuts));
        const Inputs in{.pressure = pressure, .swapOuts = swapOuts};
        const auto tasks = heavyTasks();
        Guard guard;
        EXPECT_EQ(stepAt(guard, T0, tasks, in), nothing());
        // One second short of the 15 s of danger that a pause needs.
        EXPECT_EQ(stepAt(guard, T0 + 14, tasks, in), nothing());
        const auto first = stepAt(guard, T0 + 15, tasks, in);
        if (!danger) {
            EXPECT_EQ(first, nothing());
            // Without danger no spell is recorded, so nothing builds up towards a later pause.
            EXPECT_FALSE(guard.deadlySince);
            continue;
        }
        Guard::Step expected;
        expected.pause = {100, 101};
        // The load level is ok here, so heat plays no part. The demote list holds all candidates,
        // including the members of the paused tree and the small process 300.
        expected.demote = {100, 101, 200, 300};  // a pause starts a slowing
        // The slowed event comes before the paused event, and the comparison of the lists depends
        // on that order.
        expected.events = {Event::slowed(4), Event::paused(treeA(T0 + 15))};
        EXPECT_EQ(first, expected);
        EXPECT_EQ(guard.paused, std::vector{treeA(T0 + 15)});
        EXPECT_TRUE(guard.slowing);
        EXPECT_EQ(guard.slowingSince, at(T0 + 15));
        // 29 s after the first pause, so the second tree still runs although the danger goes on.
        EXPECT_EQ(stepAt(guard, T0 + 44, tasks, in), nothing());
        // No demote list this time, because 200 was already demoted when the first tree was
        // paused.
        Guard::Step second;
        second.pause = {200};
        second.events = {Event::paused(treeB(T0 + 45))};
        EXPECT_EQ(stepAt(guard, T0 + 45, tasks, in), second);
        EXPECT_EQ(stepAt(guard, T0 + 75, tasks, in), nothing());  // nothing of 1 GiB is left
        // A step that finds no tree to pause leaves the instant of the last pause alone.
        EXPECT_EQ(guard.lastPause, at(T0 + 45));
        EXPECT_FALSE(guard.releasingSince);  // no release while a tree is paused
    }
}

// A paused tree gets its resume in one of two ways: swapping stays safe for 30 s, or 600 s have
// passed since the pause. Only the second leaves a cooldown here, because the danger may still be
// there.
TEST(OverloadGuardStep, APausedTreeRunsAgainAfterSafeSwappingOrByTime) {
    const std::vector<ProcessSample> tasks{ai(100, 1, "node", 600 * MiB), ai(101, 100, "clang", 700 * MiB)};
    // Each block gets its own guard whose tree was stopped at T0 + 15. The inputs are passed in
    // because the last block also needs heat.
    const auto pausedGuard = [&](const Inputs& critical) {
        Guard guard;
        stepAt(guard, T0, tasks, critical);
        EXPECT_EQ(stepAt(guard, T0 + 15, tasks, critical).pause, (Pids{100, 101}));
        return guard;
    };
    {  // below 200 swap-outs for 30 s: no cooldown
        Guard guard = pausedGuard({.pressure = "critical"});
        const Inputs safe{.swapOuts = 199};
        EXPECT_EQ(stepAt(guard, T0 + 20, tasks, safe), nothing());
        // 29 s of safe swapping, counted from T0 + 20, the first step below 200.
        EXPECT_EQ(stepAt(guard, T0 + 49, tasks, safe), nothing());
        Guard::Step resumed;
        resumed.resume = {100, 101};
        // The second argument tells whether the time limit ended the pause. Here it did not.
        resumed.events = {Event::resumed(treeA(T0 + 15), false)};
        EXPECT_EQ(stepAt(guard, T0 + 50, tasks, safe), resumed);
        EXPECT_TRUE(guard.paused.empty());
        EXPECT_TRUE(guard.cooldowns.empty());
    }
    {  // exactly 200 is not safe
        Guard guard = pausedGuard({.pressure = "critical"});
        const Inputs notSafe{.swapOuts = 200};
        // Load is ok for these 80 s and yet no process is restored, because a paused tree holds
        // back the release too. The time limit at T0 + 615 is still far away.
        for (double t = T0 + 20; t <= T0 + 100; t += 10) EXPECT_EQ(stepAt(guard, t, tasks, notSafe), nothing()) << t;
        EXPECT_FALSE(guard.safeSince);
        EXPECT_EQ(guard.paused.size(), 1u);
    }
    {  // 600 s: by time, with a cooldown on the root (hot all along, so no calm release meanwhile)
        const Inputs critical{.level = LoadLevel::overloaded, .pressure = "critical"};
        Guard guard = pausedGuard(critical);
        // 599 s after the pause at T0 + 15.
        EXPECT_EQ(stepAt(guard, T0 + 614, tasks, critical), nothing());
        Guard::Step resumed;
        resumed.resume = {100, 101};
        resumed.events = {Event::resumed(treeA(T0 + 15), true)};
        EXPECT_EQ(stepAt(guard, T0 + 615, tasks, critical), resumed);
        // The cooldown belongs to the root pid and runs 600 s from the resume: 615 + 600 = 1215.
        EXPECT_EQ(guard.cooldowns, (std::map<int32_t, Date>{{100, at(T0 + 1215)}}));
        // The danger has lasted and more than 30 s have passed since the last pause, so the
        // cooldown alone keeps the tree running.
        EXPECT_EQ(stepAt(guard, T0 + 700, tasks, critical), nothing());  // not stopped again meanwhile
        // Only the pause list is compared. By now the slowing begun at T0 + 15 has also run past
        // 900 s, so the step may hold orders that are not the subject here.
        EXPECT_EQ(stepAt(guard, T0 + 1216, tasks, critical).pause, (Pids{100, 101}));
        EXPECT_TRUE(guard.cooldowns.empty());
    }
}

// Switching off undoes both stages in a single step, with no calm spell and no 30 s between
// groups. Ceilings are a separate matter, since the guest ceiling stays in force while the guard
// is off.
TEST(OverloadGuardStep, SwitchedOffItLetsGoOfEverythingAndKeepsOnlyItsCeilings) {
    auto tasks = heavyTasks();
    Guard guard;
    const Inputs critical{.pressure = "critical", .guestCeilingMB = 4096};
    stepAt(guard, T0, tasks, critical);
    stepAt(guard, T0 + 15, tasks, critical);
    ASSERT_EQ(guard.demoted, (std::set<int32_t>{100, 101, 200, 300}));
    ASSERT_EQ(guard.paused.size(), 1u);
    tasks.push_back(sample(999, 1, ProcessCategory::userApp));  // a process that is no candidate any more
    // Entry 999 belongs to a process that still runs but is now a user app. A guest ceiling is
    // still set, so the step walks the candidates and leaves this entry as it is.
    guard.limited[999] = Guard::Limited("was ai", 5);

    const auto off = stepAt(guard, T0 + 20, tasks, {.enabled = false, .guestCeilingMB = 4096});
    Guard::Step expected;
    expected.restore = {100, 101, 200, 300};
    // The paused tree is in both lists: it was demoted as well as stopped, and needs both undone.
    expected.resume = {100, 101};
    expected.events = {Event::restored(4), Event::resumed(treeA(T0 + 15), false)};
    expected.guestCeilingMB = 4096;
    EXPECT_EQ(off, expected);

    // Comparing with a fresh guard shows that the rest went back to its default, including the
    // spells, the last pause and the cooldowns.
    Guard fresh;
    fresh.guestCeilingMB = 4096;
    fresh.limited = guard.limited;
    EXPECT_EQ(guard, fresh);
    EXPECT_EQ(guard.limited.size(), 1u);
    EXPECT_EQ(guard.limited.at(999).name, "was ai");
}

// A running job is named by its root pid, and the protection covers the whole tree below it. Each
// of its processes gets one order to normal priority during a slowing, and boosted remembers which
// have had it.
TEST(OverloadGuardStep, RunningJobsAreNeverDemotedAndTheirProcessesAreGivenBackOnce) {
    std::vector<ProcessSample> tasks{ai(100, 1), ai(500, 1, "make"), ai(501, 500, "cc"),
                                     sample(502, 501, ProcessCategory::userApp, "ld")};
    {  // demoted before the job ran: restored in the first step that sees it
        Guard guard;
        stepAt(guard, T0, tasks, overloaded());
        EXPECT_EQ(stepAt(guard, T0 + 7, tasks, overloaded()).demote, (Pids{100, 500, 501}));
        Inputs job = overloaded();
        job.running = {500};
        // Process 502 is a user app and was not demoted, yet it is restored with the others
        // because it descends from 500.
        EXPECT_EQ(stepAt(guard, T0 + 8, tasks, job), restoring({500, 501, 502}));
        EXPECT_EQ(guard.demoted, (std::set<int32_t>{100}));
        EXPECT_EQ(guard.boosted, (std::set<int32_t>{500, 501, 502}));
        EXPECT_EQ(stepAt(guard, T0 + 9, tasks, job), nothing());
        tasks.push_back(ai(503, 500, "cc"));
        // A process that joins the job later gets its own single order. Those already in boosted
        // are not repeated.
        EXPECT_EQ(stepAt(guard, T0 + 10, tasks, job), restoring({503}));
        // A guest job's pid among the running ones is no host job.
        tasks.push_back(ai(600, 1, "guest"));
        job.running = {500, 600};
        job.guests = {600};
        // The guest's root is left out of the host jobs, so it is an ordinary candidate and is
        // demoted.
        EXPECT_EQ(stepAt(guard, T0 + 11, tasks, job), demoting({600}));
        // Removes 600 and 503 again, so that the next block starts from the original four
        // processes.
        tasks.pop_back();
        tasks.pop_back();
    }
    {  // running from the start: protected pids boosted once
        Guard guard;
        Inputs job = overloaded();
        job.running = {500};
        stepAt(guard, T0, tasks, job);
        Guard::Step boosting = demoting({100}, {Event::slowed(1)});
        // The start of a slowing can demote and restore in one step: 100 is slowed while the job's
        // tree is raised.
        boosting.restore = {500, 501, 502};
        EXPECT_EQ(stepAt(guard, T0 + 7, tasks, job), boosting);
        EXPECT_EQ(stepAt(guard, T0 + 8, tasks, job), nothing());
        // The slowing ends: `boosted` goes with it.
        for (double t = T0 + 10; t < T0 + 70; t += 10) stepAt(guard, t, tasks, {.running = {500}});
        EXPECT_EQ(stepAt(guard, T0 + 70, tasks, {.running = {500}}), restoring({100}, {Event::restored(1)}));
        // The set has to end with the slowing. If it stayed, the same pids would get no order in
        // the next one.
        EXPECT_FALSE(guard.boosted);
    }
}

// A child of a demoted process joins its parent's group, even one that starts in the middle of a
// release. Otherwise the last restore would leave it out.
TEST(OverloadGuardStep, ChildrenOfDemotedProcessesAreTakenOverDuringARelease) {
    std::vector<ProcessSample> tasks{ai(100, 1), ai(200, 1)};
    Guard guard;
    stepAt(guard, T0, tasks, overloaded());
    stepAt(guard, T0 + 7, tasks, overloaded());
    stepAt(guard, T0 + 10, tasks);
    EXPECT_EQ(stepAt(guard, T0 + 70, tasks), restoring({200}));
    tasks.push_back(ai(102, 101));  // listed before its parent: found by a second pass
    tasks.push_back(ai(101, 100));
    // The record grows without any order being sent.
    EXPECT_EQ(stepAt(guard, T0 + 80, tasks), nothing());
    EXPECT_EQ(guard.demoted, (std::set<int32_t>{100, 101, 102}));
    // The parent's instant passes down two levels, from 100 through 101 to 102. All three
    // therefore form one group and are released together.
    EXPECT_EQ(guard.demotedAt->at(102), at(T0 + 7));
    // They started after their parents' instant: the record keeps when it took them over,
    // and the restore may act only on processes that started by those times.
    EXPECT_EQ(guard.takenOverAt, (std::map<int32_t, Date>{{101, at(T0 + 80)}, {102, at(T0 + 80)}}));
    const auto last = stepAt(guard, T0 + 100, tasks);
    // The count of 4 is 200 from the first group and 100, 101 and 102 from this one. The expected
    // step has no startedBy while the next line finds it filled, so equality of steps does not
    // cover that field and it needs its own check.
    EXPECT_EQ(last, restoring({100, 101, 102}, {Event::restored(4)}));
    EXPECT_EQ(last.startedBy, (std::map<int32_t, Date>{{100, at(T0 + 7)}, {101, at(T0 + 80)}, {102, at(T0 + 80)}}));
}

// The record is set by hand and one step cleans it. Pids leave the demoted set when no sample has
// them, and a paused tree goes when none of its processes is left.
TEST(OverloadGuardStep, GoneProcessesAreForgotten) {
    Guard guard;
    guard.slowing = true;
    guard.demoted = {100, 101, 7};
    guard.paused = {treeA(T0 - 5), Guard::Paused(300, "gone", {300, 301}, GiB, at(T0 - 5))};
    guard.cooldowns = {{400, at(T0)}, {401, at(T0 + 1)}};
    // Critical pressure prevents a safe spell, so treeA stays paused and only the missing
    // processes make a difference.
    stepAt(guard, T0, {ai(100, 1), ai(101, 100)}, {.pressure = "critical"});
    EXPECT_EQ(guard.demoted, (std::set<int32_t>{100, 101}));
    EXPECT_EQ(guard.paused, std::vector{treeA(T0 - 5)});
    // Cooldowns go by time and not by presence. Process 401 is in no sample and keeps its entry,
    // while 400 is dropped because its cooldown ends at T0 exactly.
    EXPECT_EQ(guard.cooldowns, (std::map<int32_t, Date>{{401, at(T0 + 1)}}));
}

// ---- The ceiling stage --------------------------------------------------------------------

Guard::Limited entry(std::string name, uint64_t bytes, std::optional<bool> confirmed, std::optional<bool> kill,
                     std::optional<int64_t> megabytes, std::optional<int32_t> guest = std::nullopt) {
    // The absent values carry meaning. Without confirmed the helper has not answered, without
    // ceilingKill no exit word is known, and without megabytes the guard's own ceilingMB stands in
    // for the entry's.
    Guard::Limited limited(std::move(name), bytes);
    limited.confirmed = confirmed;
    limited.ceilingKill = kill;
    limited.megabytes = megabytes;
    limited.guest = guest;
    return limited;
}

// A process that has gone counts as ended by its ceiling if that ceiling was confirmed and either
// its exit says so or, with no exit known, its last size was at least 90 % of it. A known exit
// that was no ceiling kill outweighs any size.
TEST(OverloadGuardCeilings, ProcessesThatEndedAtTheirCeilingAreReported) {
    constexpr uint64_t eightGiB = 8 * GiB;
    // 8 GiB are 8589934592 bytes and nine tenths of that are 7730941132.8, hence the rounding up.
    constexpr uint64_t ninetyPercent = 7730941133;  // the first whole byte count at or above 0.9 × 8 GiB
    struct Case {
        std::string what;
        Guard::Limited gone;
        std::vector<Event> events;
    };
    // A kill reports the larger of the last size and the ceiling: 1 GiB seen under 8 GiB gives 8
    // GiB, while 9 GiB seen stays 9 GiB. In the last two cases, 2^44 MB would be 2^64 bytes and no
    // longer fit, so no event is sent, while one megabyte less still fits.
    const std::vector<Case> cases{
        {"at 90 %", entry("node", ninetyPercent, true, {}, 8192), {Event::ceilingHit("node", ninetyPercent)}},
        {"a byte below", entry("node", ninetyPercent - 1, true, {}, 8192), {}},
        {"killed", entry("node", GiB, true, true, 8192), {Event::ceilingHit("node", eightGiB)}},
        {"killed above it", entry("node", 9 * GiB, true, true, 8192), {Event::ceilingHit("node", 9 * GiB)}},
        {"not killed", entry("node", 9 * GiB, true, false, 8192), {}},
        {"guest", entry("cc", 9 * GiB, true, {}, 8192, 77), {Event::guestCeilingHit("cc", 9 * GiB, 77)}},
        {"refused", entry("node", 9 * GiB, false, true, 8192), {}},
        {"unanswered", entry("node", 9 * GiB, {}, true, 8192), {}},
        {"previous ceiling", entry("node", ninetyPercent, true, {}, {}), {Event::ceilingHit("node", ninetyPercent)}},
        {"negative ceiling", entry("node", 0, true, {}, -5), {Event::ceilingHit("node", 0)}},
        {"beyond 64 bits", entry("node", 9 * GiB, true, true, int64_t{1} << 44), {}},
        {"just within", entry("node", 0, true, true, (int64_t{1} << 44) - 1),
         {Event::ceilingHit("node", ((uint64_t{1} << 44) - 1) * MiB)}},
    };
    for (const auto& [what, gone, events] : cases) {
        SCOPED_TRACE(what);
        Guard guard;
        // Stands in for the missing megabytes in the case with the previous ceiling, where 90 % is
        // taken from these 8192 MB.
        guard.ceilingMB = 8192;
        guard.limited[900] = gone;
        const auto step = stepAt(guard, T0, {ai(10, 1)}, {.ceilingMB = 8192});
        EXPECT_EQ(step.events, events);
        // The entry goes whether or not it led to an event, so an end is reported once at most.
        EXPECT_FALSE(guard.limited.contains(900));
        // The living candidate gets its ceiling in the step that also reports the process that
        // ended.
        EXPECT_EQ(step.limit, Pids{10});
    }
}

// Only AI tasks get a ceiling. The user app 22 below the guest, kstnorvo and the agent get none.
// Which list a guest process lands in depends on whether the guests have a ceiling of their own.
TEST(OverloadGuardCeilings, AIAndGuestProcessesGetTheirCeilings) {
    const std::vector<ProcessSample> tasks{ai(10, 1, "node", 5 * MiB), ai(20, 1, "runner"), ai(21, 20, "cc"),
                                           sample(22, 20, ProcessCategory::userApp, "ld"), ai(30, 1, "kstnorvo"),
                                           sample(40, 1, ProcessCategory::aiAgent, "claude")};
    const Inputs base{.ceilingMB = 12288, .guests = {20}};
    {
        Guard guard;
        const auto step = stepAt(guard, T0, tasks, base);
        // Without a separate guest ceiling, the guest's processes go into the ordinary list.
        EXPECT_EQ(step.limit, (Pids{10, 20, 21}));
        EXPECT_TRUE(step.guestLimit.empty());
        EXPECT_EQ(step.ceilingMB, 12288);
        EXPECT_EQ(step.guestCeilingMB, 0);
        EXPECT_EQ(guard.limited.at(10), entry("node", 5 * MiB, {}, {}, 12288));
        // The entry names the guest's root pid, so a later ceiling event can be traced to the
        // guest that the process belonged to.
        EXPECT_EQ(guard.limited.at(21), entry("cc", 0, {}, {}, 12288, 20));
        EXPECT_EQ(guard.limited.size(), 3u);
        EXPECT_EQ(guard.ceilingMB, 12288);
        // The record holds the ceiling that really applies to guests, here the general one. The
        // step above still says 0, since it orders no separate guest ceiling.
        EXPECT_EQ(guard.guestCeilingMB, 12288);
    }
    {
        Guard guard;
        Inputs in = base;
        in.guestCeilingMB = 8192;
        const auto step = stepAt(guard, T0, tasks, in);
        EXPECT_EQ(step.limit, Pids{10});
        EXPECT_EQ(step.guestLimit, (Pids{20, 21}));
        EXPECT_EQ(step.guestCeilingMB, 8192);
        // The root of a guest is recorded as belonging to itself.
        EXPECT_EQ(guard.limited.at(20), entry("runner", 0, {}, {}, 8192, 20));
        EXPECT_EQ(guard.guestCeilingMB, 8192);
    }
}

// With the guard off, the general ceiling counts as 0 and is lifted from 10. The guest ceiling
// goes on and also reaches guest processes that are new.
TEST(OverloadGuardCeilings, SwitchedOffTheGuestCeilingStays) {
    const std::vector<ProcessSample> tasks{ai(10, 1, "node"), ai(20, 1, "runner"), ai(21, 20, "cc")};
    Guard guard;
    guard.ceilingMB = 12288;
    guard.limited[10] = entry("node", 0, true, {}, 12288);
    guard.limited[21] = entry("cc", 0, true, {}, 4096, 20);
    const auto step = stepAt(guard, T0, tasks, {.enabled = false, .guestCeilingMB = 4096, .guests = {20}});
    EXPECT_EQ(step.unlimit, Pids{10});
    // Process 21 already has 4096 MB on record, so only the new 20 needs an order.
    EXPECT_EQ(step.guestLimit, Pids{20});
    EXPECT_TRUE(step.limit.empty());
    EXPECT_EQ(step.ceilingMB, 0);
    EXPECT_EQ(step.guestCeilingMB, 4096);
    EXPECT_EQ(guard.limited.at(21), entry("cc", 0, true, {}, 4096, 20));  // unchanged ceiling: still confirmed
    EXPECT_EQ(guard.limited.at(20), entry("runner", 0, {}, {}, 4096, 20));
    EXPECT_FALSE(guard.limited.contains(10));
    EXPECT_EQ(guard.ceilingMB, 0);
    EXPECT_EQ(guard.guestCeilingMB, 4096);
}

// With neither ceiling in force nothing may stay limited, so entries are lifted even for a process
// that is no candidate any more and for one whose order was not answered.
TEST(OverloadGuardCeilings, WithoutAnyCeilingEveryEntryIsLiftedOnce) {
    const std::vector<ProcessSample> tasks{ai(10, 1), ai(5, 1), sample(30, 1, ProcessCategory::userApp)};
    for (const bool enabled : {false, true}) {
        Guard guard;
        guard.ceilingMB = 8192;
        guard.limited[30] = entry("was ai", 0, true, {}, 8192);
        guard.limited[10] = entry("node", 0, true, {}, 8192);
        guard.limited[5] = entry("node", 0, {}, {}, {});
        const auto step = stepAt(guard, T0, tasks, {.enabled = enabled});
        // The pids come in ascending order, and the record is emptied in the same step, so a later
        // step has nothing left to lift.
        EXPECT_EQ(step.unlimit, (Pids{5, 10, 30}));
        EXPECT_TRUE(guard.limited.empty());
        EXPECT_EQ(guard.ceilingMB, 0);
        EXPECT_FALSE(guard.guestCeilingMB);
    }
    // A negative guest ceiling lifts only the candidates' ceilings.
    Guard guard;
    guard.limited[30] = entry("was ai", 0, true, {}, 8192);
    guard.limited[10] = entry("node", 0, true, {}, 8192);
    // The user app 30 keeps its entry because -1 is not 0: the step goes by the candidates here
    // instead of clearing the whole record.
    EXPECT_EQ(stepAt(guard, T0, tasks, {.enabled = false, .guestCeilingMB = -1}).unlimit, Pids{10});
    EXPECT_EQ(guard.limited.size(), 1u);
}

// An order is sent when the ceiling on record differs from the wanted one. The entry's own
// megabytes are used for that, or the guard's ceilingMB if the entry has none.
TEST(OverloadGuardCeilings, AChangedCeilingIsSentAgainAndAnEntryWithoutOneComparesWithThePrevious) {
    const std::vector<ProcessSample> tasks{ai(10, 1, "node", 7 * MiB), ai(11, 1, "cc")};
    Guard guard;
    guard.ceilingMB = 12288;
    guard.limited[10] = entry("node", 0, true, {}, 12288);
    guard.limited[11] = entry("cc", 0, true, {}, {});
    auto step = stepAt(guard, T0, tasks, {.ceilingMB = 8192});
    // Entry 10 has 12288 of its own and 11 borrows the guard's 12288. Both differ from 8192.
    EXPECT_EQ(step.limit, (Pids{10, 11}));
    EXPECT_EQ(step.ceilingMB, 8192);
    // A new order resets confirmed, since the old answer was about the old ceiling. The size is
    // refreshed from the sample.
    EXPECT_EQ(guard.limited.at(10), entry("node", 7 * MiB, {}, {}, 8192));

    guard.ceilingMB = 8192;
    guard.limited[11] = entry("cc", 0, true, {}, {});  // compared with the record's 8192
    step = stepAt(guard, T0 + 1, tasks, {.ceilingMB = 8192});
    EXPECT_TRUE(step.limit.empty());  // an unanswered order is not sent again
    EXPECT_EQ(guard.limited.at(10), entry("node", 7 * MiB, {}, {}, 8192));
    // The borrowed 8192 matches, so no order is sent and the confirmation stays. The entry now
    // holds the value itself.
    EXPECT_EQ(guard.limited.at(11), entry("cc", 0, true, {}, 8192));
}

// Process 900 has gone and no ceiling is set in these steps. Its own entry still leads to a report
// instead of being dropped silently.
TEST(OverloadGuardCeilings, CeilingEventsComeAfterTheSlowedEvent) {
    const std::vector<ProcessSample> tasks{ai(10, 1)};
    Guard guard;
    stepAt(guard, T0, tasks, overloaded());
    guard.limited[900] = entry("node", 0, true, true, 8192);
    guard.ceilingMB = 8192;
    EXPECT_EQ(stepAt(guard, T0 + 7, tasks, overloaded()).events,
              (std::vector{Event::slowed(1), Event::ceilingHit("node", 8 * GiB)}));
}

}  // namespace
}  // namespace norvo
