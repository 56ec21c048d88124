/*
 * Drives the fan and memory-ceiling service against a scripted kernel, a recording fan driver and
 * a clock moved by hand, so that timeouts come out to the second. The fixture's parts() hands
 * these fakes to a Delegate, whose service does its work on a queue. A request therefore has to be
 * flushed before its answer, its log line or the state is looked at. The tests go from the
 * watchdog and the idle exit through client departures to ceiling requests, fan requests and the
 * status text. Several write fan keys straight into the driver to make a state that no request
 * asked for.
 */
#include "KestuNorvoFanHelper/Delegate.hpp"
#include "KestuNorvoFanHelper/Service.hpp"
#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Fans/MemoryCeiling.hpp"
#include "tests/support/RecordingSMCDriver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>

namespace norvo {
namespace {

using testing::RecordingSMCDriver;
using Lines = std::vector<std::string>;

// A kernel whose set, lift and read-back can each fail or answer on their own.
class ScriptedKernel final : public MemoryStatusKernel {
public:
    // One control call as it arrived. It is logged before the outcome is decided, so refused calls
    // are in the list too.
    struct Call {
        uint32_t command = 0;
        int32_t pid = 0;
        int32_t limit = 0;  // as sent with a set
    };

    // Any command other than a set is answered as a read. A read gives getError first, then
    // readBack, then the record last set for the pid, then default properties.
    int control(uint32_t command, int32_t pid, uint32_t, std::array<uint8_t, 16>& record) override {
        // Decoded up front because a read overwrites the record further down.
        const auto sent = MemoryCeiling::Properties::decoded(record);
        calls.push_back({command, pid, sent.activeLimit});
        if (command == setMemoryLimitProperties) {
            // Runs before the set succeeds or fails and before held changes, so a test can alter
            // the process in the middle of a request.
            if (duringSet) duringSet(pid, sent.activeLimit);
            // A negative limit is a lift and has its own error, so a set can succeed while taking
            // it back fails.
            if (const int error = sent.activeLimit < 0 ? liftError : setError) return error;
            // A lift is stored like a set, as a record with -1. The pid thus stays in held until
            // liftAll clears the map.
            held[pid] = record;
            return 0;
        }
        if (getError) return getError;
        // A scripted answer wins over what was really set, which is how a kernel that holds
        // something other than the request is played.
        if (readBack) record = MemoryCeiling::Properties{readBack->megabytes, readBack->fatal ? 1u : 0u, -1, 0}.encoded();
        else if (const auto found = held.find(pid); found != held.end()) record = found->second;
        else record = MemoryCeiling::Properties{}.encoded();
        return 0;
    }

    // The pids and limits of the sets, in order (-1: lifted).
    std::vector<std::pair<int32_t, int32_t>> sets() const {
        std::vector<std::pair<int32_t, int32_t>> list;
        for (const auto& call : calls)
            if (call.command == setMemoryLimitProperties) list.emplace_back(call.pid, call.limit);
        return list;
    }
    std::size_t reads() const {
        return std::count_if(calls.begin(), calls.end(),
                             [](const Call& call) { return call.command == getMemoryLimitProperties; });
    }

    void tidy() override { ++tidied; }
    std::vector<Holder> holders() override { return found; }
    // Clears everything at once without going through control, so it leaves no entry in calls.
    // Tests tell it from single lifts by that.
    std::size_t liftAll() override {
        ++liftedAll;
        const auto count = held.size();
        held.clear();
        return count;
    }
    void follow() override { ++followed; }

    // Error numbers to answer with; 0 means success.
    int setError = 0, liftError = 0, getError = 0;
    int tidied = 0, liftedAll = 0, followed = 0;
    // The service takes these over when it is made, so a test fills the list first and then builds
    // a new Delegate.
    std::vector<Holder> found;  // ceilings an earlier run left
    std::function<void(int32_t pid, int32_t limit)> duringSet;  // what happens while a set goes on
    std::optional<MemoryCeiling::Limit> readBack;
    // The last record accepted for each pid, in its encoded form.
    std::map<int32_t, std::array<uint8_t, 16>> held;
    std::vector<Call> calls;
};

// What the fixture's identify tells about a pid. A pid missing from the processes map counts as
// gone.
struct Process {
    // The defaults let processes[pid] create an entry and let a test write just {501, 1000} for
    // owner and start.
    Process(uint32_t owner = 0, uint64_t start = 0, std::optional<int32_t> threadOf = std::nullopt,
            std::vector<std::array<uint32_t, 4>> threads = {})
        : owner(owner), start(start), threadOf(threadOf), threads(std::move(threads)) {}

    uint32_t owner;
    // Tells a process from a later one that got the same pid: same number, different start.
    uint64_t start;
    std::optional<int32_t> threadOf;  // the process whose thread this id names
    // Every user id of every thread, when they are not all `owner`.
    std::vector<std::array<uint32_t, 4>> threads;
};

using Reply = std::pair<bool, std::string>;

// Holds the fakes and one Delegate. The helpers send a request, flush, and return the answer, so a
// test can read as if the service were synchronous.
class ServiceTest : public ::testing::Test {
protected:
    // Two automatic fans at 1850 rpm, with ranges 1200 to 6000 and 1200 to 6500. The keys are in
    // place before the Delegate is made.
    ServiceTest() {
        driver->set("FNum", "ui8 ", 2);
        driver->set("Ftst", "ui8 ", 0);
        addFan(0, 1200, 6000);
        addFan(1, 1200, 6500);
        delegate = std::make_unique<Delegate>(parts());
    }

    // What a helper starting now works with.
    Service::Parts parts() {
        // A new engine over the same driver, clock and kernel: a second Delegate behaves like a
        // restarted helper on a machine that kept its state.
        auto engine = std::make_shared<FanEngine>(std::make_shared<SMC>(driver));
        // The engine's waits take no real time.
        engine->sleep = [](double) {};
        // Kept apart from the service's lines, since many tests compare those as a whole list.
        engine->log = [this](const std::string& line) { engineLines.push_back(line); };
        Service::Parts parts;
        parts.engine = engine;
        parts.clock = &clock;
        // Read afresh at each call, so changing the member takes effect at the next tick.
        parts.thermalState = [this] { return thermal; };
        // The service gets plain pointers to the clock and the kernel, so both must outlive the
        // Delegate.
        parts.kernel = &kernel;
        parts.identify = [this](int32_t pid) -> std::optional<ProcFS::Identity> {
            const auto found = processes.find(pid);
            if (found == processes.end()) return std::nullopt;
            const auto& process = found->second;
            const uint32_t owner = process.owner;
            // A copy, so that filling in the default thread leaves the test's entry as it was.
            auto threads = process.threads;
            // Without explicit threads, the process has one thread whose four ids are all the
            // owner's.
            if (threads.empty()) threads.push_back({owner, owner, owner, owner});
            // The middle value is the process the id belongs to: the pid itself for a process,
            // another number for a thread.
            return ProcFS::Identity{process.start, process.threadOf.value_or(pid), threads};
        };
        parts.log = [this](const std::string& line) { lines.push_back(line); };
        // Records the exit and returns, so a test can go on ticking and see what the service does
        // afterwards.
        parts.exit = [this](int status) { exits.push_back({clock.uptime() - started, status}); };
        return parts;
    }

    // The mode key starts at 0, automatic; tests write 1 there to make a fan manual behind the
    // service's back.
    void addFan(int fan, double min, double max) {
        const std::string prefix = "F" + std::to_string(fan);
        driver->set(prefix + "Ac", "flt ", 1850, false);
        driver->set(prefix + "Mn", "flt ", min, false);
        driver->set(prefix + "Mx", "flt ", max, false);
        driver->set(prefix + "Tg", "flt ", 1850);
        driver->set(prefix + "Md", "ui8 ", 0);
    }

    Service& service() { return delegate->service(); }
    // An empty task run synchronously: when it returns, the work queued before it has finished.
    void flush() { service().queue().sync([] {}); }
    // Seconds since the service was made.
    double elapsed() const { return clock.uptime() - started; }

    // Moves the clock on by one watchdog period and ticks.
    void tickAfter(double seconds = 5) {
        // The clock moves before the tick, so the first call ticks at 5 s, not at 0.
        clock.advance(seconds);
        service().watchdogTick();
        flush();
    }
    // Ticks every 5 seconds until the service exits or `limit` seconds have passed since
    // it was made; the elapsed time of the exit, if any.
    std::optional<double> ticksUntilExit(double limit = 300) {
        while (elapsed() < limit && exits.empty()) tickAfter();
        // The first exit counts, even one recorded before this call; a test that starts over
        // clears the list.
        if (exits.empty()) return std::nullopt;
        return exits.front().first;
    }

    // Ticks to 60 s, makes the request, ticks on; when the idle exit came.
    std::optional<double> exitAfterRequestAt60(const std::function<void()>& request) {
        // 12 ticks of 5 s each. The limit of 400 s below leaves ample room for a postponed exit at
        // 185 s.
        for (int tick = 0; tick < 12; ++tick) tickAfter();
        request();
        return ticksUntilExit(400);
    }

    Reply setFan(int64_t fan, const std::string& mode, double rpm) {
        // The starting value makes a reply that never came fail a comparison instead of looking
        // like a refusal. The callback writes to this local, which is fine because the flush comes
        // before the return.
        Reply answer{false, "no reply"};
        service().setFan(fan, mode, rpm, [&](bool flag, std::string text) { answer = {flag, std::move(text)}; });
        flush();
        return answer;
    }
    std::string status() {
        std::string text;
        service().statusWithReply([&](std::string reply) { text = std::move(reply); });
        flush();
        return text;
    }
    Reply limit(int32_t pid, int64_t megabytes, std::optional<uint32_t> uid) {
        Reply answer{false, "no reply"};
        auto reply = [&](bool flag, std::string text) { answer = {flag, std::move(text)}; };
        // Without a uid no scope is opened, which is how a request from an unknown caller is made.
        if (uid) {
            // The scope closes before the flush, so the service has to note the caller when the
            // request is delivered.
            CurrentConnection::Scope caller(*uid);
            service().setMemoryLimit(pid, megabytes, reply);
        } else {
            service().setMemoryLimit(pid, megabytes, reply);
        }
        flush();
        return answer;
    }
    // Reads the keys through a new SMC, so it tells what the driver holds and not what the service
    // believes. The fan must exist, as the index is not checked.
    bool manual(int64_t fan) { return FanInfo::read(SMC(driver))[static_cast<std::size_t>(fan)].manual; }

    std::shared_ptr<RecordingSMCDriver> driver = std::make_shared<RecordingSMCDriver>();
    ManualClock clock;
    // Initialised from the clock, so it has to stay declared after it.
    const double started = clock.uptime();
    ScriptedKernel kernel;
    int64_t thermal = 0;
    std::map<int32_t, Process> processes;
    Lines lines, engineLines;
    // Seconds since the start and the exit status.
    std::vector<std::pair<double, int>> exits;
    // Declared last and so destroyed first, while the clock, the kernel and the lists its
    // callbacks use still exist.
    std::unique_ptr<Delegate> delegate;
};

// ---- Watchdog ----------------------------------------------------------------------------

TEST_F(ServiceTest, ManualFanWithoutHeartbeatsGoesBackAtTheFirstTickPast30Seconds) {
    // The returned connection is dropped, yet the log below still counts one client: a departure
    // is a call of invalidated(), not the end of the object.
    delegate->shouldAcceptNewConnection();
    ASSERT_EQ(setFan(0, "manual", 3000), (Reply{true, "fan 0: 3000 rpm"}));
    for (int tick = 1; tick <= 6; ++tick) {  // 5 … 30 s: the heartbeat is not more than 30 s old
        tickAfter();
        ASSERT_TRUE(manual(0)) << elapsed();
    }
    EXPECT_TRUE(lines.empty());
    tickAfter();  // 35 s
    EXPECT_FALSE(manual(0));
    EXPECT_EQ(lines, Lines{"watchdog: back to automatic (clients 1, thermal 0)"});
}

TEST_F(ServiceTest, HeartbeatsKeepAManualFanButStatusAndResetRequestsDoNot) {
    delegate->shouldAcceptNewConnection();
    ASSERT_TRUE(setFan(0, "manual", 3000).first);
    // The heartbeat comes before the clock moves, so the last one, in round 24, is at 115 s.
    for (int tick = 1; tick <= 24; ++tick) {  // two minutes with a heartbeat every 10 s
        if (tick % 2 == 0) service().heartbeat();
        tickAfter();
    }
    EXPECT_TRUE(manual(0));
    EXPECT_TRUE(lines.empty());

    // These ticks run from 125 to 155 s. At 145 s the heartbeat is exactly 30 s old and the fan
    // stays; at 150 s it is 35 s old and the fan goes back. The tick at 155 s finds nothing
    // manual, so there is one line.
    for (int tick = 1; tick <= 7; ++tick) {
        status();
        tickAfter();
    }
    EXPECT_FALSE(manual(0));
    EXPECT_EQ(lines, Lines{"watchdog: back to automatic (clients 1, thermal 0)"});
}

TEST_F(ServiceTest, HotMachineKeepsOnlyFansNearFullSpeed) {
    struct Case {
        int64_t thermal;
        std::vector<double> targets;  // for fans 0 (max 6000) and 1 (max 6500), set manual
        bool kept;
    };
    // From state 2 on, each manual fan needs a target of at least 80 % of its own maximum: 4800 of
    // 6000 for fan 0 and 5200 of 6500 for fan 1. At states 0 and 1 a low target is kept.
    const Case cases[] = {
        {0, {2000}, true},        {1, {2000}, true},         {2, {4800}, true},  // exactly 80 % of 6000
        {2, {4799}, false},       {3, {6000}, true},         {3, {4799}, false},
        {2, {4800, 5200}, true},  {2, {4800, 5199}, false},  // every manual fan must be high
    };
    delegate->shouldAcceptNewConnection();
    // The ticks add up to 40 s, but each case's setFan is also a heartbeat, so the 30 s rule stays
    // out of the results.
    for (const auto& c : cases) {
        lines.clear();
        thermal = c.thermal;
        for (std::size_t fan = 0; fan < c.targets.size(); ++fan)
            ASSERT_TRUE(setFan(static_cast<int64_t>(fan), "manual", c.targets[fan]).first);
        tickAfter();
        EXPECT_EQ(manual(0), c.kept) << c.thermal << " " << c.targets.back();
        if (!c.kept)
            EXPECT_EQ(lines, Lines{"watchdog: back to automatic (clients 1, thermal " + std::to_string(c.thermal) + ")"});
        else
            EXPECT_TRUE(lines.empty());
        // Queued ahead of the next case's requests, so that no fan left manual here counts in that
        // case.
        service().resetAllWithReply([](bool) {});
    }
}

TEST_F(ServiceTest, ManualFanWithoutATargetCountsAsTargetZero) {
    delegate->shouldAcceptNewConnection();
    ASSERT_TRUE(setFan(0, "manual", 6000).first);
    // Without the key the target reads as 0. That is under 4800, so state 2 resets the fan
    // although 6000 was asked for and granted.
    driver->controller().removeKey("F0Tg");
    thermal = 2;
    tickAfter();
    EXPECT_FALSE(manual(0));
    EXPECT_EQ(lines, Lines{"watchdog: back to automatic (clients 1, thermal 2)"});
}

TEST_F(ServiceTest, ThermalStatesOutsideTheScaleCountAsNominal) {
    // The scale runs from 0 to 3; -1 and 4 lie just outside it and give 0 rather than the nearest
    // end.
    for (const auto& [host, level] : std::vector<std::pair<int64_t, int64_t>>{{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}})
        EXPECT_EQ(Service::thermalLevel(host), level) << host;
}

TEST_F(ServiceTest, ManualFanWithoutClientGoesBackAtOnce) {
    auto connection = delegate->shouldAcceptNewConnection();
    ASSERT_TRUE(setFan(1, "manual", 3000).first);
    // Set by hand while nobody is connected (the departure already reset the others).
    connection.invalidated();
    flush();
    ASSERT_FALSE(manual(1));
    driver->set("F1Md", "ui8 ", 1);
    lines.clear();
    // The last heartbeat is only 5 s old here, so it is the lack of clients that resets the fan.
    tickAfter();
    EXPECT_FALSE(manual(1));
    EXPECT_EQ(lines, Lines{"watchdog: back to automatic (clients 0, thermal 0)"});
}

// Holds the service's queue until released, as a slow request would.
class QueueHold {
public:
    // The task takes its own share of the state and does not touch this object.
    explicit QueueHold(Service& service) {
        service.queue().async([state = state_] {
            std::unique_lock guard(state->lock);
            // The condition is tested before the first wait, so a release that comes before the
            // task starts is not missed, and a spurious wake-up goes back to waiting.
            state->wake.wait(guard, [&] { return state->released; });
        });
    }
    // Also frees the queue when a test leaves early on a failed assertion. Releasing twice does no
    // harm.
    ~QueueHold() { release(); }
    void release() {
        {
            // Set under the lock, so the change cannot fall between the task's test of the flag
            // and its going to sleep.
            std::lock_guard guard(state_->lock);
            state_->released = true;
        }
        state_->wake.notify_all();
    }

private:
    struct State {  // shared with the held task, which may wake after the hold is gone
        std::mutex lock;
        std::condition_variable wake;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(ServiceTest, TickRunsBeforeTheRequestsWaitingBehindSlowWork) {
    delegate->shouldAcceptNewConnection();
    ASSERT_TRUE(setFan(0, "manual", 3000).first);
    // Past the 30 s limit, so whichever tick runs next resets the fan.
    clock.advance(35);
    std::vector<bool> manualSeen;
    QueueHold hold(service());
    for (int request = 0; request < 3; ++request)
        service().statusWithReply([&](std::string text) {
            manualSeen.push_back((*parseJson(text))["fans"][0]["manual"].get<bool>());
        });
    service().watchdogTick();
    service().watchdogTick();  // a second tick while one waits adds nothing
    hold.release();
    flush();
    // The status requests were queued before the tick, yet all three see the fan automatic: the
    // tick went ahead of them.
    EXPECT_EQ(manualSeen, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(lines, Lines{"watchdog: back to automatic (clients 1, thermal 0)"});
}

TEST_F(ServiceTest, HeartbeatsAndArrivalsCountWhileTheQueueIsBusy) {
    delegate->shouldAcceptNewConnection();
    ASSERT_TRUE(setFan(0, "manual", 3000).first);
    QueueHold hold(service());
    clock.advance(25);
    service().heartbeat();  // counts from its delivery, not from when the queue gets to it
    delegate->shouldAcceptNewConnection();
    clock.advance(10);
    // At 35 s the fan request is too old to keep the fan, but the heartbeat delivered at 25 s is
    // only 10 s old.
    service().watchdogTick();
    hold.release();
    flush();
    EXPECT_TRUE(manual(0));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(service().state().clients, 2);
    // If the beat were stamped when the queue ran it, this would be 35.
    EXPECT_EQ(service().state().lastHeartbeat - started, 25);
}

// ---- Idle exit ---------------------------------------------------------------------------

TEST_F(ServiceTest, NobodyConnectsExitsBetween120And125Seconds) {
    // At 120 s the idle time is not yet more than 120 s, so the tick at 125 s is the first to
    // exit.
    EXPECT_EQ(ticksUntilExit(), 125);
    EXPECT_EQ(exits.front().second, 0);
    EXPECT_EQ(lines, Lines{"idle, exiting"});
}

// Serving ends a while after the exit: the ticks still on their way then find the helper
// idle again, and must neither log nor exit a second time; they still watch the fans.
TEST_F(ServiceTest, TheIdleExitComesOnceWhateverTicksFollow) {
    ASSERT_EQ(ticksUntilExit(), 125);
    const int tidied = kernel.tidied;
    for (int tick = 0; tick < 30; ++tick) tickAfter();  // past another 120 s
    driver->set("F1Md", "ui8 ", 1);
    tickAfter();
    EXPECT_FALSE(manual(1));
    // The manual fan counted as activity, so these 150 s carry the helper past the idle limit a
    // second time. There is still one exit and no further tidying.
    for (int tick = 0; tick < 30; ++tick) tickAfter();
    EXPECT_EQ(exits.size(), 1u);
    EXPECT_EQ(lines, (Lines{"idle, exiting", "watchdog: back to automatic (clients 0, thermal 0)"}));
    EXPECT_EQ(kernel.tidied, tidied);
}

TEST_F(ServiceTest, StatusResetAndHeartbeatDoNotPostponeTheIdleExit) {
    // All three requests come at 60 s, and the exit stays where it was without them.
    EXPECT_EQ(exitAfterRequestAt60([this] {
                  status();
                  service().resetAllWithReply([](bool) {});
                  service().heartbeat();
              }),
              125);
}

TEST_F(ServiceTest, FanRequestsPostponeTheIdleExit) {
    // Activity at 60 s moves the limit to 180 s, and the first tick past it is at 185 s.
    EXPECT_EQ(exitAfterRequestAt60([this] { setFan(0, "auto", 0); }), 60 + 125);
}

TEST_F(ServiceTest, CeilingRequestsPostponeTheIdleExitEvenWhenRefused) {
    // No process 4242 exists in this test, so the request is refused, and it counts as activity
    // all the same.
    EXPECT_EQ(exitAfterRequestAt60([this] { limit(4242, 512, 501); }), 60 + 125);
}

TEST_F(ServiceTest, AConnectedClientKeepsTheHelperAlive) {
    auto connection = delegate->shouldAcceptNewConnection();
    EXPECT_EQ(ticksUntilExit(400), std::nullopt);
    connection.invalidated();
    // Idle since start-up: the first tick after the departure ends it.
    tickAfter();
    ASSERT_EQ(exits.size(), 1u);
    // The departure does not start a new idle period, which would have put the exit at about 525
    // s.
    EXPECT_EQ(exits.front().first, 405);
}

TEST_F(ServiceTest, ATickFindingAManualFanIsActivity) {
    for (int tick = 0; tick < 20; ++tick) tickAfter();  // 100 s
    driver->set("F1Md", "ui8 ", 1);  // manual without any client: reset at once
    tickAfter();
    EXPECT_FALSE(manual(1));
    EXPECT_EQ(lines, Lines{"watchdog: back to automatic (clients 0, thermal 0)"});
    // The tick at 105 s that found the fan counts as the last activity, so the exit comes at 230 s
    // and not at 125 s.
    EXPECT_EQ(ticksUntilExit(), 105 + 125);
}

// ---- Departure ---------------------------------------------------------------------------

TEST_F(ServiceTest, TheLastOfTwoClientsLeavingResetsFansAndLiftsBothCeilings) {
    processes[100] = {501, 1000};
    processes[101] = {501, 1001};
    auto first = delegate->shouldAcceptNewConnection();
    auto second = delegate->shouldAcceptNewConnection();
    ASSERT_TRUE(setFan(0, "manual", 3000).first);
    ASSERT_EQ(limit(100, 4096, 501), (Reply{true, ""}));
    ASSERT_EQ(limit(101, 2048, 501), (Reply{true, ""}));
    // Held ceilings are listed by pid, one entry per process.
    EXPECT_EQ(service().state().limited.size(), 2u);
    lines.clear();
    kernel.calls.clear();

    // One client is still left, so neither the fans nor the ceilings are touched.
    first.invalidated();
    flush();
    EXPECT_TRUE(manual(0));
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(service().state().clients, 1);

    second.invalidated();
    flush();
    EXPECT_FALSE(manual(0));
    // One call for both ceilings, not one per process.
    EXPECT_EQ(kernel.liftedAll, 1);
    EXPECT_TRUE(kernel.held.empty());
    // The fans are reported before the ceilings.
    EXPECT_EQ(lines, (Lines{"app disconnected: back to automatic", "app gone: 2 memory ceiling(s) lifted"}));
    EXPECT_TRUE(service().state().limited.empty());
    EXPECT_EQ(service().state().clients, 0);
}

// A lift is always safe, and the kernel lifts by the ceiling's own place: whatever became
// of the processes (gone, their pids taken, now another user's), none of their ceilings stays.
TEST_F(ServiceTest, DepartureLiftsEveryCeilingWhateverBecameOfItsProcess) {
    processes[100] = {501, 1000};
    processes[101] = {501, 1001};
    processes[102] = {501, 1002};
    processes[103] = {501, 1003};
    auto connection = delegate->shouldAcceptNewConnection();
    // All four ceilings are granted while the processes are still as the caller knows them; the
    // changes come after.
    for (const int32_t pid : {100, 101, 102, 103}) ASSERT_TRUE(limit(pid, 4096, 501).first);
    processes.erase(100);         // gone, its children under its ceiling
    processes[101].start = 5000;  // pid taken by a later process
    processes[102].owner = 0;     // it ran a set-user-id program of root's
    kernel.calls.clear();
    lines.clear();
    connection.invalidated();
    flush();
    // Lifting pid by pid would show here as set calls with -1.
    EXPECT_TRUE(kernel.calls.empty());  // no lift one by one
    EXPECT_EQ(kernel.liftedAll, 1);
    EXPECT_TRUE(kernel.held.empty());
    EXPECT_EQ(lines.back(), "app gone: 4 memory ceiling(s) lifted");
    EXPECT_TRUE(service().state().limited.empty());
}

// Ceilings an earlier run left (it crashed, or was killed) are this one's: they keep it
// alive, the first client's departure lifts them, and then it may go idle.
TEST_F(ServiceTest, CeilingsOfAnEarlierRunAreLiftedAtTheLastDeparture) {
    kernel.found = {{700, 5}, {701, 6}};
    // The Delegate made by the fixture saw an empty list; this one finds the two ceilings as it
    // starts.
    delegate = std::make_unique<Delegate>(parts());
    // The entries carry neither a start nor a uid, unlike those made by a request.
    EXPECT_EQ(service().state().limited, (std::map<int32_t, Service::Held>{{700, {}}, {701, {}}}));
    // No client has connected and 300 s go by, where a helper without ceilings would have left at
    // 125 s.
    EXPECT_EQ(ticksUntilExit(300), std::nullopt);
    kernel.found.clear();
    auto connection = delegate->shouldAcceptNewConnection();
    connection.invalidated();
    flush();
    EXPECT_EQ(kernel.liftedAll, 1);
    // The fake's held map is empty here and liftAll returns 0, so the 2 comes from the service's
    // own list.
    EXPECT_EQ(lines.back(), "app gone: 2 memory ceiling(s) lifted");
    EXPECT_TRUE(ticksUntilExit(600));

    // Its owner may lift one before that.
    kernel.found = {{4242, 5}};
    processes[4242] = {501, 1000};
    exits.clear();
    delegate = std::make_unique<Delegate>(parts());
    // The entry holds no uid, yet the lift is granted, because the living process belongs to the
    // caller.
    ASSERT_EQ(limit(4242, 0, 501), (Reply{true, ""}));
    EXPECT_TRUE(service().state().limited.empty());
}

// While a ceiling is held, every tick follows what its process holds outside it.
TEST_F(ServiceTest, TicksFollowTheCeilingsWhileAnyIsHeld) {
    tickAfter();
    EXPECT_EQ(kernel.followed, 0);
    processes[4242] = {501, 1000};
    auto connection = delegate->shouldAcceptNewConnection();
    ASSERT_TRUE(limit(4242, 4096, 501).first);
    for (int tick = 1; tick <= 3; ++tick) {
        tickAfter();
        // One call per tick, however many ceilings are held.
        EXPECT_EQ(kernel.followed, tick);
    }
    ASSERT_TRUE(limit(4242, 0, 501).first);
    // With the last ceiling lifted, the tick no longer follows.
    tickAfter();
    EXPECT_EQ(kernel.followed, 3);
}

// The last client leaves and a new one comes before the queue catches up: the count goes
// 1, 0, 1, never 2, so the fans go back and the ceilings are lifted at once.
TEST_F(ServiceTest, ALastDepartureIsSeenWhateverArrivesBehindIt) {
    struct Case {
        std::string what;
        // Each of them raises the count to 2 and brings it back to 1, since the first client is
        // still there.
        int storm;  // clients that come and go while the queue is held
        bool newcomerFirst;
        bool lifted;
    };
    const Case cases[] = {
        {"a departure, then an arrival", 0, false, true},
        {"a storm of clients, then the departure and an arrival", 20000, false, true},
        {"an arrival, then the departure", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        processes[100] = {501, 1000};
        kernel.liftedAll = 0;
        auto last = delegate->shouldAcceptNewConnection();
        ASSERT_TRUE(setFan(0, "manual", 3000).first);
        ASSERT_TRUE(limit(100, 4096, 501).first);
        lines.clear();
        kernel.calls.clear();
        // Empty at first because the newcomer arrives either before or after the departure,
        // depending on the case.
        std::optional<AcceptedConnection> newcomer;
        {
            // Everything in this block reaches the service while its queue is stuck; leaving the
            // block lets it catch up.
            QueueHold hold(service());
            for (int client = 0; client < c.storm; ++client) delegate->shouldAcceptNewConnection().invalidated();
            if (c.newcomerFirst) newcomer = delegate->shouldAcceptNewConnection();
            last.invalidated();
            if (!c.newcomerFirst) newcomer = delegate->shouldAcceptNewConnection();
        }
        flush();
        // The same in each case. What differs is whether the count passed through 0 on the way: 1,
        // 0, 1 lifts, while 1, 2, 1 does not.
        EXPECT_EQ(service().state().clients, 1);
        EXPECT_EQ(manual(0), !c.lifted);
        if (c.lifted) {
            EXPECT_EQ(lines, (Lines{"app disconnected: back to automatic", "app gone: 1 memory ceiling(s) lifted"}));
            EXPECT_EQ(kernel.liftedAll, 1);
            EXPECT_TRUE(service().state().limited.empty());
        } else {
            EXPECT_TRUE(lines.empty());
            EXPECT_TRUE(kernel.calls.empty());
            EXPECT_EQ(kernel.liftedAll, 0);
        }
        // This is a last departure in each case, so the next one starts with automatic fans and no
        // ceilings.
        newcomer->invalidated();
        flush();
        EXPECT_EQ(service().state().clients, 0);
        EXPECT_FALSE(manual(0));
    }
}

// Leaves of processes that have ended go when the ceilings are lifted and at the idle exit.
TEST_F(ServiceTest, TheKernelIsTidiedAtALastDepartureAndAtTheIdleExit) {
    auto connection = delegate->shouldAcceptNewConnection();
    connection.invalidated();
    flush();
    // Tidied even though no ceiling was held. Start-up is not counted, or this would be 2.
    EXPECT_EQ(kernel.tidied, 1);
    ASSERT_TRUE(ticksUntilExit());
    EXPECT_EQ(kernel.tidied, 2);
}

TEST_F(ServiceTest, DepartureWithoutManualFansOrCeilingsLogsNothing) {
    auto connection = delegate->shouldAcceptNewConnection();
    connection.invalidated();
    flush();
    EXPECT_EQ(lines, Lines{});
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_EQ(service().state().clients, 0);
}

TEST_F(ServiceTest, DepartureTellsOfTheFansOnlyWhenOneWasManual) {
    auto connection = delegate->shouldAcceptNewConnection();
    driver->set("F1Md", "ui8 ", 1);  // manual, though no request of this client made it so
    connection.invalidated();
    flush();
    EXPECT_FALSE(manual(1));
    EXPECT_EQ(lines, Lines{"app disconnected: back to automatic"});
}

// ---- Memory-ceiling requests -------------------------------------------------------------

TEST_F(ServiceTest, RefusalsComeInTheirOrder) {
    processes[4242] = {501, 1000};
    processes[1] = {0, 10};
    processes[6] = {0, 10};
    processes[7] = {501, 10, 6, {{501, 501, 501, 501}}};  // a thread of root's process that took uid 501
    // A process of uid 501 but for one id of one thread: real, effective, saved, file system.
    for (std::size_t id = 0; id < 4; ++id) {
        std::array<uint32_t, 4> ids{501, 501, 501, 501};
        ids[id] = 0;
        processes[static_cast<int32_t>(4300 + id)] = {501, 1100, std::nullopt, {{501, 501, 501, 501}, ids}};
    }
    struct Case {
        std::optional<uint32_t> uid;
        int32_t pid;
        // Kept at 64 bits: the smallest value has 32 zero low bits, so narrowed it would become 0,
        // which is a lift.
        int64_t megabytes;
        std::string reason;
    };
    // The checks run in this order: caller, process exists, id is not a thread, owner, size. Rows
    // that break two rules at once show that the earlier one gives the reason.
    const Case cases[] = {
        {std::nullopt, 4242, 4096, "caller unknown or root (uid nil)"},
        {0, 4242, 4096, "caller unknown or root (uid 0)"},
        {0, 999, 512, "caller unknown or root (uid 0)"},  // before the process is looked at
        {501, 999, 512, "process gone"},                  // before the owner and the size
        {501, 0, 4096, "process gone"},
        {501, -4, 4096, "process gone"},
        {502, 4242, 512, "process of uid 501, caller uid 502"},  // before the size
        {501, 1, 4096, "process of uid 0, caller uid 501"},
        {502, 7, 512, "pid is a thread of process 6"},  // before the owner and the size
        {501, 7, 4096, "pid is a thread of process 6"},
        {501, 4300, 4096, "process of uid 0, caller uid 501"},
        {501, 4301, 4096, "process of uid 0, caller uid 501"},
        {501, 4302, 4096, "process of uid 0, caller uid 501"},
        {501, 4303, 512, "process of uid 0, caller uid 501"},
        {501, 4242, 512, "ceiling under 1 GB"},
        {501, 4242, 1, "ceiling under 1 GB"},
        {501, 4242, 1023, "ceiling under 1 GB"},
        {501, 4242, -1, "ceiling under 1 GB"},
        {501, 4242, std::numeric_limits<int64_t>::min(), "ceiling under 1 GB"},
    };
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_EQ(limit(c.pid, c.megabytes, c.uid), (Reply{false, c.reason}));
        // Every refusal is logged with the size and pid as they were asked for, also those from an
        // unknown caller.
        EXPECT_EQ(lines, Lines{"memory ceiling " + std::to_string(c.megabytes) + " MB for pid " + std::to_string(c.pid) +
                               ": refused, " + c.reason});
    }
    // All refusals above are decided before the kernel is asked for anything.
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_TRUE(service().state().limited.empty());
}

TEST_F(ServiceTest, KernelRefusalsAndWrongReadBacksLeaveNoCeilingBehind) {
    processes[4242] = {501, 1000};
    struct Case {
        int setError, getError;
        // When empty, the kernel answers with what was set.
        std::optional<MemoryCeiling::Limit> readBack;
        int64_t megabytes;
        std::string reason;
        // The sets the kernel should see. A refused set stands alone; an accepted one that fails
        // the read-back is followed by a lift, -1.
        std::vector<std::pair<int32_t, int32_t>> sets;
    };
    const Case cases[] = {
        {EPERM, 0, std::nullopt, 4096, "kernel: SET_MEMLIMIT_PROPERTIES: Operation not permitted", {{4242, 4096}}},
        {0, ESRCH, std::nullopt, 4096, "kernel accepted, but the limit cannot be read back", {{4242, 4096}, {4242, -1}}},
        {0, 0, MemoryCeiling::Limit{2048, true}, 4096, "kernel holds 2048 MB, fatal true, not 4096 MB",
         {{4242, 4096}, {4242, -1}}},
        {0, 0, MemoryCeiling::Limit{4096, false}, 4096, "kernel holds 4096 MB, fatal false, not 4096 MB",
         {{4242, 4096}, {4242, -1}}},
        // Asked above the kernel's largest ceiling: set at the largest, which never equals the request.
        {0, 0, std::nullopt, 3000000000, "kernel holds 2147483647 MB, fatal true, not 3000000000 MB",
         {{4242, 2147483647}, {4242, -1}}},
    };
    for (const auto& c : cases) {
        // Assigned in place, so the pointer the service holds stays good while calls, errors and
        // held records start afresh.
        kernel = {};
        kernel.setError = c.setError;
        kernel.getError = c.getError;
        kernel.readBack = c.readBack;
        lines.clear();
        EXPECT_EQ(limit(4242, c.megabytes, 501), (Reply{false, c.reason}));
        EXPECT_EQ(kernel.sets(), c.sets) << c.reason;
        EXPECT_EQ(lines, Lines{"memory ceiling " + std::to_string(c.megabytes) + " MB for pid 4242: refused, " + c.reason});
        EXPECT_TRUE(service().state().limited.empty());
    }
}

// The pid passes to another process, or the process to another user, while the kernel
// acts: what it set is taken back, and the request refused.
TEST_F(ServiceTest, AProcessThatChangesDuringTheRequestKeepsNoCeiling) {
    struct Case {
        std::string what;
        int64_t megabytes;
        // Applied to the process while the kernel call is under way.
        std::function<void(Process&)> change;
        std::vector<std::pair<int32_t, int32_t>> sets;
    };
    // A new start alone is enough to refuse, even under the same user, and so are changed thread
    // ids under the same start. The last row sees one set: a lift has nothing to take back.
    const Case cases[] = {
        {"pid taken by root's new process", 4096, [](Process& p) { p = {0, 2000}; }, {{4242, 4096}, {4242, -1}}},
        {"pid taken by the caller's new process", 4096, [](Process& p) { p.start = 1001; }, {{4242, 4096}, {4242, -1}}},
        {"became root", 4096, [](Process& p) { p.threads = {{501, 0, 0, 0}}; }, {{4242, 4096}, {4242, -1}}},
        {"a lift of a pid taken by another", 0, [](Process& p) { p = {0, 2000}; }, {{4242, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        processes[4242] = {501, 1000};
        kernel = {};
        lines.clear();
        kernel.duringSet = [&](int32_t pid, int32_t limit) {
            // In the cases that set a ceiling the change comes with the set and is not repeated by
            // the lift that takes it back. In the lift case the lift itself is the moment of
            // change.
            if (limit >= 0 || c.megabytes == 0) c.change(processes.at(pid));
        };
        EXPECT_EQ(limit(4242, c.megabytes, 501), (Reply{false, "process changed during the request"}));
        EXPECT_EQ(kernel.sets(), c.sets);
        // The process is looked at again before the read-back, so the kernel is not asked about a
        // pid that changed hands.
        EXPECT_EQ(kernel.reads(), 0u);
        EXPECT_EQ(lines, Lines{"memory ceiling " + std::to_string(c.megabytes) +
                               " MB for pid 4242: refused, process changed during the request"});
        EXPECT_TRUE(service().state().limited.empty());
    }
}

TEST_F(ServiceTest, CeilingThatCannotBeWithdrawnIsLiftedWhenTheLastClientLeaves) {
    processes[4242] = {501, 1000};
    auto connection = delegate->shouldAcceptNewConnection();
    kernel.readBack = MemoryCeiling::Limit{2048, true};
    // The wrong read-back makes the service withdraw the ceiling, and this makes the withdrawal
    // fail.
    kernel.liftError = EBUSY;
    EXPECT_EQ(limit(4242, 4096, 501), (Reply{false, "kernel holds 2048 MB, fatal true, not 4096 MB"}));
    // The request is refused, but the ceiling may still be in force. It stays listed, with the
    // start and the uid, so that the last departure lifts it.
    EXPECT_EQ(service().state().limited.at(4242), (Service::Held{1000, 501}));
    kernel.liftError = 0;
    connection.invalidated();
    flush();
    EXPECT_EQ(kernel.liftedAll, 1);
    EXPECT_EQ(lines.back(), "app gone: 1 memory ceiling(s) lifted");
}

TEST_F(ServiceTest, SetAndLift) {
    processes[4242] = {501, 1000};
    // The smallest size granted; 1023 is refused elsewhere.
    EXPECT_EQ(limit(4242, 1024, 501), (Reply{true, ""}));
    EXPECT_EQ(lines.back(), "memory ceiling 1024 MB for pid 4242: set");
    EXPECT_EQ(service().state().limited, (std::map<int32_t, Service::Held>{{4242, {1000, 501}}}));
    EXPECT_EQ(kernel.reads(), 1u);

    kernel.calls.clear();
    // A request for 0 MB is a lift and goes to the kernel as -1. The log line says "set" for it as
    // well.
    EXPECT_EQ(limit(4242, 0, 501), (Reply{true, ""}));
    EXPECT_EQ(lines.back(), "memory ceiling 0 MB for pid 4242: set");
    EXPECT_EQ(kernel.sets(), (std::vector<std::pair<int32_t, int32_t>>{{4242, -1}}));
    EXPECT_EQ(kernel.reads(), 0u);  // a lift is not read back
    EXPECT_TRUE(service().state().limited.empty());
}

TEST_F(ServiceTest, CallerIsTakenDuringDelivery) {
    processes[4242] = {501, 1000};
    Reply answer;
    {
        // The scope covers the call and not the flush. A service that looked up the caller when
        // the work ran could find none and refuse.
        CurrentConnection::Scope caller(501);
        service().setMemoryLimit(4242, 2048, [&](bool flag, std::string text) { answer = {flag, std::move(text)}; });
    }
    flush();  // runs after the delivery ended
    EXPECT_EQ(answer, (Reply{true, ""}));
}

// ---- Fan requests and status -------------------------------------------------------------

TEST_F(ServiceTest, OnlyTheExactModeManualSetsASpeed) {
    // The speed is brought down to the fan's maximum, and the reply names the speed set, not the
    // one asked for.
    ASSERT_EQ(setFan(1, "manual", 9000), (Reply{true, "fan 1: 6500 rpm"}));
    EXPECT_TRUE(manual(1));
    for (const std::string mode : {"Manual", "auto", ""}) {
        // Made manual again for each mode, so that going back to automatic is a real change. The
        // 4000 rpm sent with the mode plays no part.
        ASSERT_TRUE(setFan(1, "manual", 3000).first);
        EXPECT_EQ(setFan(1, mode, 4000), (Reply{true, "fan 1: auto"})) << mode;
        EXPECT_FALSE(manual(1));
    }
    EXPECT_EQ(setFan(7, "manual", 3000), (Reply{false, "no fan 7"}));
}

TEST_F(ServiceTest, UnknownFanIsRefusedBeforeAnyWriteWaitOrHeartbeat) {
    // Drops what was recorded so far, so the check below sees the writes of these requests alone.
    driver->clear();
    for (const std::string mode : {"manual", "auto"}) {
        // Moves time away from the start; a request wrongly counted as a heartbeat or as activity
        // would show as 10 or 20 s.
        clock.advance(10);
        EXPECT_EQ(setFan(7, mode, 3000), (Reply{false, "no fan 7"}));
    }
    EXPECT_TRUE(driver->writes().empty());
    EXPECT_TRUE(engineLines.empty());
    const auto state = service().state();
    EXPECT_EQ(state.lastHeartbeat, started);
    EXPECT_EQ(state.lastActivity, started);
}

TEST_F(ServiceTest, RequestsOfAConnectionThatEndedBeforeTheyRanAreDropped) {
    auto connection = delegate->shouldAcceptNewConnection();
    // Shared with the caller's scope, so setting it later reaches requests that are already
    // queued.
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    int replies = 0;
    {
        // Declared before the scope and so released after it: the requests run once the flag is
        // set and the departure is delivered.
        QueueHold hold(service());
        CurrentConnection::Scope caller(501, ended);
        service().setFan(0, "manual", 3000, [&](bool, std::string) { ++replies; });
        service().statusWithReply([&](std::string) { ++replies; });
        service().resetAllWithReply([&](bool) { ++replies; });
        service().setMemoryLimit(100, 4096, [&](bool, std::string) { ++replies; });
        *ended = true;
        connection.invalidated();
    }
    flush();
    // A dropped request gets no reply at all, not even a refusal.
    EXPECT_EQ(replies, 0);
    EXPECT_FALSE(manual(0));
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_TRUE(lines.empty());  // no fan went manual, so its departure, which ran, told nothing
    // The departure itself is not a request of the ended connection and still counts.
    EXPECT_EQ(service().state().clients, 0);
}

TEST_F(ServiceTest, FanRequestsAreHeartbeatsAndActivity) {
    clock.advance(50);
    setFan(0, "auto", 0);
    const auto state = service().state();
    EXPECT_EQ(state.lastHeartbeat - started, 50);
    EXPECT_EQ(state.lastActivity - started, 50);
    // The heartbeat at 60 s moves the heartbeat time alone; activity stays at the fan request's 50
    // s.
    clock.advance(10);
    service().heartbeat();
    status();
    EXPECT_EQ(service().state().lastHeartbeat - started, 60);
    EXPECT_EQ(service().state().lastActivity - started, 50);
}

TEST_F(ServiceTest, StatusReportsEveryFanAndFtst) {
    // Compared as text, so the order of the keys, the spacing and whole numbers without a decimal
    // point are fixed too.
    EXPECT_EQ(status(), R"({"fans":[{"id":0,"manual":false,"max":6000,"min":1200,"rpm":1850,"target":1850},)"
                        R"({"id":1,"manual":false,"max":6500,"min":1200,"rpm":1850,"target":1850}],"ftst":0,"version":"1.4"})");
    ASSERT_TRUE(setFan(0, "manual", 2500.5).first);
    driver->controller().removeKey("Ftst");
    driver->controller().removeKey("F1Tg");
    driver->set("F1Ac", "flt ", std::vector<uint8_t>{0x00, 0x00, 0xC0, 0x7F}, false);  // not a number
    const auto parsed = parseJson(status());
    // Stops here if the text does not parse, as the lines below use the result unchecked.
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["fans"][0]["target"], 2500.5);
    EXPECT_EQ((*parsed)["fans"][0]["manual"], true);
    // A missing target and a speed that is not a number are both reported as 0, so the fan stays
    // in the list.
    EXPECT_EQ((*parsed)["fans"][1]["target"], 0);
    EXPECT_EQ((*parsed)["fans"][1]["rpm"], 0);
    // A missing value here becomes null, which keeps it apart from a real 0.
    EXPECT_TRUE((*parsed)["ftst"].is_null());
    EXPECT_EQ((*parsed)["version"], "1.4");
}

TEST_F(ServiceTest, StatusWithoutFansIsAnEmptyList) {
    // Without the fan count the list is empty, while the other fields are reported as usual.
    driver->controller().removeKey("FNum");
    EXPECT_EQ(status(), R"({"fans":[],"ftst":0,"version":"1.4"})");
}

}  // namespace
}  // namespace norvo
