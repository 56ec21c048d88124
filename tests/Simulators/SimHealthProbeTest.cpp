/*
 * Checks the health probe for the simulator service and its booted devices, which asks simctl for
 * the booted list and then queries the requested devices that are on it. SimHealth::check reads
 * the stored verdict, returns it if it is young enough, and otherwise takes a lock file, probes
 * and saves the new verdict. The tests set up that stored record, script the tool's answers in a
 * fake, move a manual clock and then look at the verdict, the calls made and the file left behind.
 * Some use real child processes, because a stuck probe is recognised by process id and start time.
 * The last tests run a script in place of the tool.
 */
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Simulators/SimHealth.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include "tests/support/FakeSimulatorControl.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::FakeSimulatorControl;
using testing::TempFolder;
using Args = std::vector<std::string>;
using State = SimHealth::State;

// The fake looks answers up by the full argument list, so these must equal what the probe passes,
// in content and order.
const Args bootedListArgs{"list", "-j", "devices", "booted"};
Args getenvArgs(const std::string& udid) { return {"getenv", udid, "HOME"}; }

// A sorts before B, and requested devices are walked in map order. The test of the stuck device
// probe relies on A coming first.
const std::string deviceA = "11111111-AAAA-4AAA-8AAA-000000000001";
const std::string deviceB = "22222222-BBBB-4BBB-8BBB-000000000002";
const std::string udidC = "33333333-CCCC-4CCC-8CCC-000000000003";

// A "simctl list -j devices booted" answer with these devices, in two runtimes.
std::string bootedList(const std::vector<std::string>& udids) {
    // Starts as an object so that an empty list of devices gives {"devices":{}}, a valid answer
    // with nothing booted, and not null. Runtimes alternate, so two devices end up under different
    // keys and both groups must be read.
    Json devices = Json::object();
    for (std::size_t i = 0; i < udids.size(); ++i) {
        const std::string runtime = i % 2 == 0 ? "com.apple.CoreSimulator.SimRuntime.iOS-18-0"
                                               : "com.apple.CoreSimulator.SimRuntime.watchOS-11-0";
        devices[runtime].push_back({{"udid", udids[i]}, {"state", "Booted"}, {"name", "Device"}});
    }
    return *writeJson(Json{{"devices", devices}});
}

// With a pid the child counts as stuck: it outlived its kill. With nullopt the result still
// carries the pid 4343 but is not stuck, which lets tests show that the pid of an ended child is
// not recorded.
Bounded::Result timedOut(std::optional<int32_t> stuck) {
    Bounded::Result result;
    result.timedOut = true;
    result.stuck = stuck.has_value();
    result.pid = stuck.value_or(4343);
    return result;
}

// Gives each test its own folder, clock and fake. The store path is built from the folder, so the
// folder must be declared before it. Time stands still unless a test moves it, which makes exact
// comparisons of times possible.
struct Probe : ::testing::Test {
    TempFolder folder;
    std::filesystem::path store = folder / "store";
    ManualClock clock{Date::since1970(1'800'000'000)};
    FakeSimulatorControl control;

    SimHealth check(const std::map<std::string, std::string>& devices, bool force) {
        return SimHealth::check(devices, force, clock, store, control);
    }
    std::optional<SimHealth> stored() const { return SimHealth::load(store); }
    bool lockFileExists() const { return std::filesystem::exists(SimHealth::lockURL(store)); }
};

TEST_F(Probe, AYoungVerdictIsReturnedWithoutACallOrALockFile) {
    SimHealth health;
    health.checked = clock.now().adding(-10);
    // At 19.9 s the device is just inside the limit of 20 s, and the service record is 10 s old.
    // Both must be young for the stored verdict to do.
    health.devices[deviceA] = {.name = "A", .checked = clock.now().adding(-19.9)};
    health.save(store);

    EXPECT_EQ(check({{deviceA, "A"}}, false), health);
    EXPECT_EQ(check({}, false), health);
    // The early return comes before the lock is taken, so a young verdict costs neither a tool run
    // nor a file.
    EXPECT_EQ(control.callCount(), 0u);
    EXPECT_FALSE(lockFileExists());
    EXPECT_EQ(stored(), health);
}

TEST_F(Probe, ARequestedDeviceThatIsMissingOrOldMakesItProbe) {
    control.answer(bootedListArgs, 0, bootedList({deviceA, deviceB}));
    control.answer(getenvArgs(deviceA), 0, "/home\n");
    control.answer(getenvArgs(deviceB), 0, "/home\n");
    SimHealth health;
    health.checked = clock.now().adding(-10);
    health.devices[deviceA] = {.name = "A", .checked = clock.now().adding(-10)};
    health.save(store);

    // B has no entry, so the young records of the service and of A are not enough, and the whole
    // probe runs, beginning with the list.
    const SimHealth missing = check({{deviceA, "A"}, {deviceB, "B"}}, false);
    EXPECT_EQ(control.callCount(bootedListArgs), 1u);
    EXPECT_EQ(missing.checked, clock.now());
    EXPECT_EQ(missing.devices.size(), 2u);

    // Exactly 20 s old no longer counts as young.
    clock.advance(5);
    // The service record is only 1 s old here, so it is the age of the device alone that causes
    // the probe.
    health.devices[deviceA].checked = clock.now().adding(-20);
    health.checked = clock.now().adding(-1);
    health.save(store);
    check({{deviceA, "A"}}, false);
    EXPECT_EQ(control.callCount(bootedListArgs), 2u);
    EXPECT_TRUE(lockFileExists());
    struct stat info {};
    ASSERT_EQ(::stat(SimHealth::lockURL(store).c_str(), &info), 0);
    // The mask 0022 picks the write bits of group and others.
    EXPECT_EQ(info.st_mode & 0022, 0u);  // no one else may write it
}

TEST_F(Probe, ForceWithoutDevicesProbesOnlyTheService) {
    control.answer(bootedListArgs, 0, bootedList({deviceA}));
    SimHealth health;
    // A record 1 s old would be returned as it is without force. The earlier miss and its detail
    // are there to show that one good answer wipes both.
    health.checked = clock.now().adding(-1);
    health.misses = 1;
    health.detail = "simctl list gave no answer in 15 s";
    health.save(store);

    const SimHealth result = check({}, true);
    // A is booted but was not asked for, so the list is the only call.
    ASSERT_EQ(control.calls().size(), 1u);
    EXPECT_EQ(control.calls()[0].arguments, bootedListArgs);
    EXPECT_EQ(control.calls()[0].timeout, 15);
    EXPECT_EQ(result.misses, 0);
    EXPECT_FALSE(result.detail);
    EXPECT_EQ(stored(), result);
}

TEST_F(Probe, EachRequestedBootedDeviceIsProbedOnceAndUnbootedEntriesAreDropped) {
    control.answer(bootedListArgs, 0, bootedList({deviceA, deviceB, "lowercase-unrequested"}));
    control.answer(getenvArgs(deviceA), 0, "/home\n");
    control.answer(getenvArgs(deviceB), 1, "", "Invalid device state");
    SimHealth health;
    // Three old entries with three fates: C is asked for but not booted, so it goes; the
    // unrequested one is booted, so it stays unprobed; B was down with three misses and is probed
    // again.
    health.devices[udidC] = {.name = "C gone", .checked = clock.now().adding(-100)};
    health.devices["lowercase-unrequested"] = {.name = "kept", .checked = clock.now().adding(-100)};
    health.devices[deviceB] = {.name = "B old", .misses = 3, .down = true, .since = clock.now().adding(-100),
                             .checked = clock.now().adding(-100)};
    health.save(store);

    const SimHealth result = check({{deviceA, "A"}, {deviceB, "B"}, {udidC, "C"}}, false);
    // One list call and two device calls. C is not on the booted list and costs no call.
    EXPECT_EQ(control.callCount(), 3u);
    EXPECT_EQ(control.callCount(getenvArgs(deviceA)), 1u);
    EXPECT_EQ(control.callCount(getenvArgs(deviceB)), 1u);
    EXPECT_EQ(control.callCount(getenvArgs(udidC)), 0u);
    for (const auto& call : control.calls()) EXPECT_EQ(call.timeout, 15);

    EXPECT_EQ(result.state, State::ok);
    ASSERT_EQ(result.devices.size(), 3u);
    EXPECT_FALSE(result.devices.contains(udidC));
    // Whole entries are compared, so B must have lost its misses, its down mark and its since
    // time, and taken the newly given name. Exit status 1 is enough for that: the probe asks
    // whether an answer comes in time, not whether it is a good one.
    EXPECT_EQ(result.devices.at(deviceA), (SimHealth::Device{.name = "A", .checked = clock.now()}));
    // A device whose probe fails still answers.
    EXPECT_EQ(result.devices.at(deviceB), (SimHealth::Device{.name = "B", .checked = clock.now()}));
    EXPECT_EQ(result.devices.at("lowercase-unrequested").name, "kept");
    EXPECT_EQ(stored(), result);
}

// One wrong part spoils the whole answer: a 5 among the devices or a text in place of a runtime's
// list gives no UDIDs at all, even with a proper entry beside it. The tool did exit with 0, so the
// service still counts as ok.
TEST_F(Probe, AnAnswerThatIsNotAListDropsEveryDeviceWithoutProbingOne) {
    const std::string answers[] = {
        "not json",
        "[]",
        R"({"devices":[]})",
        R"({"devices":{"runtime":{"udid":"X"}}})",
        R"({"devices":{"runtime":[{"udid":"X"}, 5]}})",
        R"({"devices":{"runtime":[{"udid":"X"}], "other":"text"}})",
        R"({"nothing":{}})",
    };
    for (const std::string& answer : answers) {
        EXPECT_TRUE(SimHealth::bootedUDIDs(answer).empty()) << answer;
        FakeSimulatorControl fresh;
        fresh.answer(bootedListArgs, 0, answer);
        // Saved anew in each round, because the round before has dropped the device and there
        // would be nothing left to drop.
        SimHealth health;
        health.devices[deviceA] = {.name = "A", .checked = clock.now().adding(-100)};
        health.save(store);
        const SimHealth result = SimHealth::check({{deviceA, "A"}}, false, clock, store, fresh);
        EXPECT_EQ(result.state, State::ok) << answer;
        EXPECT_TRUE(result.devices.empty()) << answer;
        EXPECT_EQ(fresh.callCount(), 1u) << answer;
    }
    // Only texts count as UDIDs, kept as written.
    EXPECT_EQ(SimHealth::bootedUDIDs(R"({"devices":{"a":[{"udid":"abc-Def"},{"udid":5},{}],"b":[]}})"),
              (std::set<std::string>{"abc-Def"}));
}

TEST_F(Probe, AFailureTellsTheFirst300BytesOfItsErrorOutputTrimmed) {
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string replacement = "\xEF\xBF\xBD";
    // Error output that is empty or blank falls back to the exit status. The order is cut, decode,
    // trim: 299 letters and the first byte of a two-byte character make 300, so a replacement ends
    // the text. A tool that can't be started reports -1 with its own message.
    const struct {
        int32_t status;
        std::string errors;
        std::string detail;
    } cases[] = {
        {1, "", "simctl exit 1"},
        {3, " \n\t\r\n", "simctl exit 3"},
        {1, "  An error was encountered\r\n", "An error was encountered"},
        // The cut falls inside a two-byte character: that half decodes as a replacement.
        {1, std::string(299, 'a') + "\xC3\xA9" + "tail", std::string(299, 'a') + replacement},
        // What lies after the cut does not count, and the blanks before it are trimmed.
        {1, "x" + std::string(299, ' ') + "more", "x"},
        // Unicode blanks and line ends are trimmed too.
        {1, "\xC2\xA0\xE3\x80\x80" "x y\xC2\x85\xE2\x80\xA8", "x y"},
        {-1, "cannot start /usr/bin/xcrun", "cannot start /usr/bin/xcrun"},
        {128 + 9, "", "simctl exit 137"},
    };
    for (const auto& c : cases) {
        control.answer(bootedListArgs, c.status, "partial output", c.errors);
        const SimHealth result = check({{deviceA, "A"}}, true);
        EXPECT_EQ(result.state, State::unavailable);
        EXPECT_EQ(result.detail, c.detail) << c.errors;
        // The lower-level call gives the same detail and also hands over the standard output of a
        // failed run, which never takes part in the detail.
        const auto run = SimHealth::simctl(control, bootedListArgs, 15);
        EXPECT_EQ(run.outcome, SimHealth::Outcome::failed(c.detail));
        EXPECT_EQ(std::string(run.output.begin(), run.output.end()), "partial output");
        EXPECT_FALSE(run.stuckPID);
    }
    EXPECT_EQ(control.callCount(getenvArgs(deviceA)), 0u);  // no device probe after a failed list
}

TEST_F(Probe, AMissingToolMakesTheServiceUnavailable) {
    SimHealth health;
    health.devices[deviceA] = {.name = "A", .checked = clock.now().adding(-100)};
    health.save(store);
    const SimHealth result = check({{deviceA, "A"}}, false);  // the fake answers nothing it was not told
    EXPECT_EQ(result.state, State::unavailable);
    // The state changes in this check, so since is the present time.
    EXPECT_EQ(result.since, clock.now());
    EXPECT_EQ(result.detail, "cannot start /usr/bin/xcrun");
    EXPECT_EQ(result.devices, health.devices);  // kept: nothing was learned about them
    EXPECT_EQ(control.callCount(), 1u);
}

TEST_F(Probe, ResultsCarryTheTimeTheirProbeEnded) {
    // A clock that moves a second at every reading, as a probe's real time would.
    struct Ticking final : Clock {
        // Mutable because now() is const yet moves the time on.
        mutable Date at = Date::since1970(1'800'000'000);
        Date now() const override { return at = at.adding(1); }
        double uptime() const override { return 0; }
        void sleep(double) override {}
    } ticking;
    control.answer(bootedListArgs, 0, bootedList({deviceA}));
    control.answer(getenvArgs(deviceA), 0, "");
    const SimHealth result = SimHealth::check({{deviceA, "A"}}, true, ticking, store, control);
    EXPECT_LT(result.checked.secondsSince1970, result.devices.at(deviceA).checked.secondsSince1970);
    // The last value the clock handed out is the device's time, so the clock was not read again
    // after the device's probe. One time taken at the start for both records would fail here and
    // above.
    EXPECT_EQ(result.devices.at(deviceA).checked, ticking.at);
}

TEST_F(Probe, ATimedOutServiceProbeCountsAMissAndTwoMakeItNotResponding) {
    control.answer(bootedListArgs, timedOut(std::nullopt));
    const SimHealth first = check({{deviceA, "A"}}, false);
    // A single miss is recorded with its detail but doesn't change the state, so one slow answer
    // raises no alarm.
    EXPECT_EQ(first.state, State::ok);
    EXPECT_EQ(first.misses, 1);
    EXPECT_EQ(first.detail, "simctl list gave no answer in 15 s");
    EXPECT_FALSE(first.probePID);
    // Exactly 20 s makes the record old enough for an unforced check to probe again. With less,
    // the second call would return the first verdict and count no second miss.
    clock.advance(20);
    const SimHealth second = check({{deviceA, "A"}}, false);
    EXPECT_EQ(second.state, State::notResponding);
    EXPECT_EQ(second.since, clock.now());
    EXPECT_EQ(control.callCount(), 2u);
}

TEST_F(Probe, ADeviceWhoseProbeTimesOutTwiceIsDown) {
    control.answer(bootedListArgs, 0, bootedList({deviceA}));
    control.answer(getenvArgs(deviceA), timedOut(std::nullopt));
    // Devices keep their own count of misses, apart from the service's. The list call answers in
    // both rounds, so the service stays ok while its device goes down.
    EXPECT_FALSE(check({{deviceA, "A"}}, false).deviceDown(deviceA));
    clock.advance(20);
    const SimHealth second = check({{deviceA, "A"}}, false);
    ASSERT_TRUE(second.deviceDown(deviceA));
    // Down begins with the second miss, not with the first timeout 20 s earlier.
    EXPECT_EQ(second.devices.at(deviceA).since, clock.now());
    EXPECT_FALSE(second.devices.at(deviceA).probePID);
    EXPECT_EQ(second.state, State::ok);
}

// The child of an earlier probe that outlived its kill stands for the service while it
// lives: no new child is started beside it.
TEST_F(Probe, AStuckServiceProbeIsCountedAsAMissWhileItsChildLives) {
    // A real process is needed, since the check looks up the start time of the pid in the system.
    testing::SleepingChild stuck;
    ASSERT_GT(stuck.pid(), 0);
    // The child's start time is real, so the manual clock must be near real time too; otherwise
    // the child's age would come out wrong.
    clock.setNow(Date::now());
    control.answer(bootedListArgs, timedOut(stuck.pid()));

    const SimHealth first = check({}, true);
    EXPECT_EQ(first.misses, 1);
    EXPECT_EQ(first.probePID, stuck.pid());
    // Pid and start time are stored together, because the system may give a pid to another process
    // once the first has ended.
    const uint64_t start = Processes::startTime(stuck.pid());
    ASSERT_NE(start, 0u);
    EXPECT_EQ(first.probeStart, start);
    EXPECT_TRUE(SimHealth::probeAlive(stuck.pid(), start, clock.now()));

    clock.advance(20);
    const SimHealth second = check({}, false);
    // The call count has not moved, yet misses went from 1 to 2: the living child stands in for a
    // timeout, and the second miss turns the state as usual.
    EXPECT_EQ(control.callCount(), 1u);
    EXPECT_EQ(second.state, State::notResponding);
    EXPECT_EQ(second.misses, 2);
    EXPECT_EQ(second.probePID, stuck.pid());
    EXPECT_EQ(second.probeStart, start);
    EXPECT_EQ(stored(), second);

    // Another start time is another process: the service is probed again.
    SimHealth other = second;
    // The pid still lives, but a start time off by one no longer matches, as with a pid that was
    // given out again.
    other.probeStart = start + 1;
    other.save(store);
    clock.advance(20);
    control.answer(bootedListArgs, 0, bootedList({}));
    const SimHealth third = check({}, false);
    EXPECT_EQ(control.callCount(), 2u);
    EXPECT_EQ(third.state, State::ok);
    EXPECT_FALSE(third.probePID);
    EXPECT_FALSE(third.probeStart);
}

TEST_F(Probe, AStuckChildStopsCountingAfterTenMinutesAndAForcedCheckProbesAnyway) {
    testing::SleepingChild stuck;
    ASSERT_GT(stuck.pid(), 0);
    const uint64_t start = Processes::startTime(stuck.pid());
    ASSERT_NE(start, 0u);
    // Start times are in microseconds, so dividing by 1,000,000 gives the seconds that Date takes.
    const Date started = Date::since1970(static_cast<double>(start) / 1'000'000);
    // The limit of ten minutes is open at its end: 599.9 s is alive, 600 s is not. A zero or unset
    // start time, or an unset pid, never counts as alive, even for a living process.
    EXPECT_TRUE(SimHealth::probeAlive(stuck.pid(), start, started.adding(599.9)));
    EXPECT_FALSE(SimHealth::probeAlive(stuck.pid(), start, started.adding(600)));
    EXPECT_FALSE(SimHealth::probeAlive(stuck.pid(), 0, started));
    EXPECT_FALSE(SimHealth::probeAlive(std::nullopt, start, started));
    EXPECT_FALSE(SimHealth::probeAlive(stuck.pid(), std::nullopt, started));

    SimHealth health;
    health.probePID = stuck.pid();
    health.probeStart = start;
    health.save(store);
    control.answer(bootedListArgs, 0, bootedList({}));
    // At 100 s the child still counts as alive, so an unforced check would add a miss without a
    // call. Force goes past it and clears the pid.
    clock.setNow(started.adding(100));
    EXPECT_EQ(check({}, true).probePID, std::nullopt);
    EXPECT_EQ(control.callCount(), 1u);

    // Puts the record of the stuck child back after the forced check cleared it. At 600 s the
    // child is too old to stand for the service, so the same record now leads to a real probe.
    health.save(store);
    clock.setNow(started.adding(600));
    EXPECT_EQ(check({}, false).misses, 0);
    EXPECT_EQ(control.callCount(), 2u);
}

TEST_F(Probe, AStuckDeviceProbeEndsTheWalkAndLaterCountsMissesWithoutAProbe) {
    testing::SleepingChild stuck;
    ASSERT_GT(stuck.pid(), 0);
    clock.setNow(Date::now());
    control.answer(bootedListArgs, 0, bootedList({deviceA, deviceB}));
    control.answer(getenvArgs(deviceA), timedOut(stuck.pid()));
    control.answer(getenvArgs(deviceB), 0, "");

    // The map's order puts A first: B is not probed after A's child stuck.
    const SimHealth first = check({{deviceA, "A"}, {deviceB, "B"}}, false);
    EXPECT_EQ(control.callCount(getenvArgs(deviceB)), 0u);
    EXPECT_EQ(first.devices.at(deviceA).probePID, stuck.pid());
    EXPECT_EQ(first.devices.at(deviceA).probeStart, Processes::startTime(stuck.pid()));
    EXPECT_EQ(first.devices.at(deviceA).misses, 1);
    // The stuck child belongs to the device's entry. The service answered, so its own probe record
    // stays empty.
    EXPECT_FALSE(first.probePID);

    clock.advance(20);
    const SimHealth second = check({{deviceA, "A"}, {deviceB, "B"}}, false);
    // A is not called again, as its living child counts as the second miss. That doesn't end the
    // walk the way a new stuck child does, so B now gets its first probe.
    EXPECT_EQ(control.callCount(getenvArgs(deviceA)), 1u);
    EXPECT_EQ(control.callCount(getenvArgs(deviceB)), 1u);
    EXPECT_TRUE(second.devices.at(deviceA).down);
    EXPECT_EQ(second.devices.at(deviceA).probePID, stuck.pid());
    EXPECT_EQ(second.devices.at(deviceB).misses, 0);

    // A forced check probes the device again and clears the record of the stuck child.
    clock.advance(20);
    control.answer(getenvArgs(deviceA), 0, "");
    const SimHealth forced = check({{deviceA, "A"}}, true);
    EXPECT_EQ(control.callCount(getenvArgs(deviceA)), 2u);
    EXPECT_FALSE(forced.devices.at(deviceA).probePID);
    EXPECT_FALSE(forced.devices.at(deviceA).probeStart);
    EXPECT_FALSE(forced.devices.at(deviceA).down);
}

// Another process holds the probe lock for a while and leaves its own verdict behind.
TEST_F(Probe, ABusyLockReturnsTheStoredRecordOrWaitsWhenForced) {
    SimHealth before;
    before.checked = clock.now().adding(-100);
    before.save(store);

    SimHealth theirs;
    theirs.state = State::unavailable;
    theirs.since = clock.now().adding(-50);
    theirs.checked = clock.now().adding(-1);
    theirs.detail = "theirs";
    // The bytes and paths are made before the fork, so the child has them ready and doesn't use
    // the encoder.
    const std::string theirBytes = *NorvoStore::epochEncoder().encode(theirs);
    const std::string dataPath = SimHealth::fileURL(store).string();
    const std::string lockPath = SimHealth::lockURL(store).string();

    // The pipe tells the parent when the lock is really held. Without it the parent might check
    // before the child has the lock, and would then probe.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::usleep(400'000);
        // Written beside the record and then renamed over it, so a reader finds either the old
        // record or the complete new one, never half of it.
        const std::string temporary = dataPath + ".theirs";
        const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(out, theirBytes.data(), theirBytes.size());
        ::close(out);
        ::rename(temporary.c_str(), dataPath.c_str());
        ::_exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has the lock. The parent has closed its own write end, so if the
    // child ends early the read returns 0 and the test fails without hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    // Had it waited, it would have probed on top of the other process's verdict.
    EXPECT_EQ(check({}, false), before);
    EXPECT_EQ(control.callCount(), 0u);

    // A failure again, to keep the state at unavailable: only then must since be carried over from
    // the other process's record. Had the forced check used the record it read before waiting,
    // since would be the present time.
    control.answer(bootedListArgs, 1, "", "still broken");
    const SimHealth forced = check({}, true);
    // Built on the other process's verdict, read again under the lock.
    EXPECT_EQ(forced.since, theirs.since);
    EXPECT_EQ(forced.detail, "still broken");
    EXPECT_EQ(control.callCount(), 1u);
    int status = 0;
    // Collects the child so that no zombie stays behind. Exit status 0 shows that it did get the
    // lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Probe, ALockFileThatCannotBeOpenedReturnsTheStoredRecord) {
    SimHealth health;
    health.checked = clock.now().adding(-100);
    health.save(store);
    std::filesystem::create_directories(SimHealth::lockURL(store));  // a folder cannot be opened read-write
    control.answer(bootedListArgs, 0, bootedList({}));
    // Even force doesn't probe without the lock, so the old record comes back unchanged and the
    // tool is not called.
    EXPECT_EQ(check({}, true), health);
    EXPECT_EQ(control.callCount(), 0u);
}

// The whole way through the machine's own tool: a script stands for xcrun.
TEST(SimHealthEndToEnd, TheProbeRunsTheToolWithTheExactArguments) {
    TempFolder folder;
    const auto log = folder / "calls.log";
    // The script stands at usr/bin/xcrun below the tools folder. It logs each argument in
    // brackets, which shows where one ends and the next begins. $1 is simctl, so $2 tells the list
    // from getenv; getenv ends with status 1, which still counts as an answer.
    testing::writeTool(folder / "tools", "/usr/bin/xcrun",
                       "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log.string() + "'\n"
                       "echo >> '" + log.string() + "'\n"
                       "if [ \"$2\" = list ]; then printf '%s' '" + bootedList({deviceA}) + "'; exit 0; fi\n"
                       "exit 1");
    testing::ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    ManualClock clock;
    // No control is passed, so the check uses its default one, which really starts the tool.
    const SimHealth result = SimHealth::check({{deviceA, "A"}, {deviceB, "B"}}, false, clock, folder / "store");
    // Exactly two lines: B is requested but not in the list, so it is never asked.
    EXPECT_EQ(readFile(log).value_or(""), "[simctl][list][-j][devices][booted]\n[simctl][getenv][" + deviceA + "][HOME]\n");
    EXPECT_EQ(result.state, State::ok);
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices.at(deviceA), (SimHealth::Device{.name = "A", .checked = clock.now()}));
}

TEST(SimHealthEndToEnd, AToolThatExitsWithOneAndSaysNothingIsUnavailable) {
    TempFolder folder;
    testing::writeTool(folder / "tools", "/usr/bin/xcrun", "echo some output\nexit 1");
    testing::ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
    ManualClock clock;
    const SimHealth result = SimHealth::check({}, false, clock, folder / "store");
    EXPECT_EQ(result.state, State::unavailable);
    // The text on standard output is not used for the detail; with no error output the exit status
    // is told.
    EXPECT_EQ(result.detail, "simctl exit 1");

    // Without the tool every run fails to start.
    testing::ScopedEnv empty("KSTNORVO_TOOL_ROOT", (folder / "nothing").c_str());
    // Force is needed: the clock has not moved and no device is asked for, so the verdict just
    // stored would be returned as young.
    const SimHealth missing = SimHealth::check({}, true, clock, folder / "store");
    EXPECT_EQ(missing.detail, "cannot start " + (folder / "nothing/usr/bin/xcrun").string());
    EXPECT_EQ(missing.since, result.since);
}

}  // namespace
}  // namespace norvo
