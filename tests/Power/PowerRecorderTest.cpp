/*
 * Checks who records power use, how sensor reports become buckets in the history, when these reach
 * the disk and how recorders share one folder. A recorder gets its outside sources from a Fakes
 * object, so the charger, the UPS meter and the clock answer as the test sets them. The calls to
 * record pass a date and a count of seconds that advance together, with 1000 standing for noon.
 * What came of them is read from history(), often through noonBucket, or from the files in a
 * temporary folder.
 */
#include "NorvoCore/Power/PowerRecorder.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/Power/PowerFixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::at;

namespace fs = std::filesystem;
using testing::TempFolder;

// A recorder whose every outside source is a fake.
struct Fakes {
    // save takes no date and goes by this clock, while record is given its time as an argument. A
    // test that depends on the pace of save has to move the clock itself.
    ManualClock clock{at("2024-05-10T12:00:00Z")};
    std::atomic<int> chargerReads = 0;
    // Atomic because upsRead runs in the background while the test thread polls this count.
    std::atomic<int> upsReads = 0;
    // While this is empty, upsRead gives no value. It is read from another thread, so a test sets
    // it before it builds the recorder.
    std::optional<UPSMeter::Reading> meter;

    // The lambdas and the clock pointer refer to this object, so a Fakes must outlive the
    // recorders made from its seams; the tests declare it first, as locals are destroyed in
    // reverse order. With the /opt path and no variable set, recording depends on the flag passed
    // to the constructor.
    PowerRecorder::Seams seams() {
        PowerRecorder::Seams result;
        result.bundlePath = [] { return std::string("/opt/build/KestuNorvo.app"); };
        result.home = [] { return std::string("/home/owner"); };
        result.environment = [](const char*) { return std::optional<std::string>(); };
        result.chargerWatts = [this] {
            ++chargerReads;
            return std::optional<double>(0);  // the adapter is disconnected
        };
        result.upsRead = [this] {
            ++upsReads;
            return meter;
        };
        result.clock = &clock;
        return result;
    }
};

// An empty upsOnBattery means that there is no UPS at all. Otherwise the UPS is either on battery
// or charging, since the two flags get opposite values.
SensorReport report(std::optional<double> systemWatts, bool battery, std::optional<bool> upsOnBattery) {
    SensorReport result;
    result.systemWatts = systemWatts;
    if (battery) result.battery = SensorReport::Battery{};
    if (upsOnBattery)
        result.ups = PowerReading{PowerReading::Kind::ups, "Eaton 5E", 90, *upsOnBattery, !*upsOnBattery, std::nullopt,
                                  std::nullopt};
    return result;
}

const Date noon = at("2024-05-10T12:00:00Z");

// The one bucket of 12:00 as the history holds it.
std::optional<PowerBucket> noonBucket(const PowerRecorder& recorder) {
    // No history gives no bucket, and neither does any number of buckets other than one, so a
    // missing or extra bucket fails the caller's check.
    if (!recorder.history()) return std::nullopt;
    const auto found = recorder.history()->buckets(noon, noon.adding(300));
    if (found.size() != 1) return std::nullopt;
    return found[0];
}

// The flag given to the constructor wins over everything, as the last row shows. Without it, the
// variable must be exactly "1", or the bundle must lie inside /Applications or the home folder's
// Applications. ApplicationsX shows that a common prefix is not enough, and /Applications itself
// is not inside the folder.
TEST(PowerRecorder, WhoRecords) {
    struct Case {
        const char* bundle;
        std::optional<std::string> variable;
        std::optional<bool> given;
        bool wanted;
    };
    const Case cases[] = {
        {"/Applications/KestuNorvo.app", std::nullopt, std::nullopt, true},
        {"/home/owner/Applications/KestuNorvo.app", std::nullopt, std::nullopt, true},
        {"/home/owner/ApplicationsX/KestuNorvo.app", std::nullopt, std::nullopt, false},
        {"/Applications", std::nullopt, std::nullopt, false},
        {"/opt/KestuNorvo.app", "1", std::nullopt, true},
        {"/opt/KestuNorvo.app", "true", std::nullopt, false},
        {"/opt/KestuNorvo.app", "", std::nullopt, false},
        {"/opt/KestuNorvo.app", std::nullopt, std::nullopt, false},
        {"/opt/KestuNorvo.app", std::nullopt, true, true},
        {"/Applications/KestuNorvo.app", "1", false, false},
    };
    for (const auto& c : cases) {
        Fakes fakes;
        auto seams = fakes.seams();
        std::string asked;
        seams.bundlePath = [&] { return std::string(c.bundle); };
        seams.environment = [&](const char* name) {
            asked = name;
            return c.variable;
        };
        const PowerRecorder recorder("/nonexistent/power", c.given, seams);
        EXPECT_EQ(recorder.wanted(), c.wanted) << c.bundle << " " << c.variable.value_or("unset");
        // Only a refusal without a given flag proves that the variable was looked up; in the other
        // cases this check leaves open whether the recorder asked for it.
        if (!c.given && !c.wanted) {
            EXPECT_EQ(asked, "KESTU_POWER_RECORD");
        }
    }
}

// These reports have a battery and a UPS on battery, which would make a wanted recorder read the
// charger and write an outage. The forced save must not create the folder either.
TEST(PowerRecorder, NotWantedLeavesNoTrace) {
    TempFolder folder;
    Fakes fakes;
    PowerRecorder recorder(folder / "power", false, fakes.seams());
    recorder.record(report(20.0, true, true), noon, 1000);
    recorder.record(report(20.0, true, true), noon.adding(10), 1010);
    recorder.save(true);
    EXPECT_FALSE(fs::exists(folder / "power"));
    EXPECT_EQ(recorder.history(), nullptr);
    EXPECT_EQ(fakes.chargerReads, 0);
}

// The folder is created by the first record, not by the constructor or by a forced save.
TEST(PowerRecorder, SaveBeforeAnyHistoryDoesNothing) {
    TempFolder folder;
    Fakes fakes;
    PowerRecorder recorder(folder / "power", true, fakes.seams());
    recorder.save(true);
    EXPECT_FALSE(fs::exists(folder / "power"));
}

// A value counts for the time since the sample before it, so the first sample adds no seconds. The
// checks follow one bucket through five samples, 5 s apart.
TEST(PowerRecorder, ReportsBecomeSamples) {
    TempFolder folder;
    Fakes fakes;
    PowerRecorder recorder(folder / "power", true, fakes.seams());

    // No battery: the adapter is not read. A UPS on battery without a meter reading yet.
    recorder.record(report(20.0, false, true), noon, 1000);
    ASSERT_NE(recorder.history(), nullptr);
    EXPECT_TRUE(fs::exists(folder / "power/writer.lock"));
    // The lock file may be read and written by its owner alone.
    EXPECT_EQ(fs::status(folder / "power/writer.lock").permissions() & fs::perms::all, fs::perms(0600));
    recorder.record(report(20.0, false, true), noon.adding(5), 1005);
    EXPECT_EQ(fakes.chargerReads, 0);
    auto bucket = noonBucket(recorder);
    ASSERT_TRUE(bucket);
    // The meter holds watt-hours, seconds and the highest watts: 20 W for 5 s is about 0.028 Wh.
    EXPECT_EQ(bucket->mac, (PowerBucket::Meter{20.0 * 5 / 3600, 5, 20}));
    EXPECT_FALSE(bucket->ups || bucket->charger || bucket->upsEstimated);
    EXPECT_EQ(bucket->onBattery, 5);
    ASSERT_EQ(recorder.history()->outages().size(), 1u);  // the reading went to the history
    EXPECT_TRUE(fs::exists(folder / "power/outages.json"));  // an outage's start is written at once

    // With a battery the adapter is read: disconnected, it gives 0 W.
    recorder.record(report(std::nullopt, true, std::nullopt), noon.adding(10), 1010);
    EXPECT_EQ(fakes.chargerReads, 1);
    bucket = noonBucket(recorder);
    // 0 W is a measured value, so its 5 s count; a missing value would leave the meter empty.
    EXPECT_EQ(bucket->charger, (PowerBucket::Meter{0, 5, 0}));

    // No report at all: an empty sample still moves the history along.
    recorder.record(std::nullopt, noon.adding(15), 1015);
    recorder.record(report(30.0, false, std::nullopt), noon.adding(20), 1020);
    EXPECT_EQ(noonBucket(recorder)->mac->seconds, 10);  // 15→20 counted, 10→15 had no values
}

TEST(PowerRecorder, TheUPSMeterAndItsEstimates) {
    TempFolder folder;
    Fakes fakes;
    fakes.meter = UPSMeter::Reading{.watts = 120, .measured = false, .percentLoad = 40, .ratedWatts = 300};
    PowerRecorder recorder(folder / "power", true, fakes.seams());
    // The meter is first read once a UPS has been there for ten seconds, in the background.
    recorder.record(report(20.0, false, false), noon, 1000);
    recorder.record(report(20.0, false, false), noon.adding(10), 1010);
    // Waits up to about two seconds. The fake raises the count before it returns its reading, so
    // the end of this loop shows that the read has begun, not that its value has arrived.
    for (int wait = 0; wait < 2000 && fakes.upsReads == 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fakes.upsReads, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the poller keeps the value
    recorder.record(report(20.0, false, false), noon.adding(20), 1020);
    auto bucket = noonBucket(recorder);
    ASSERT_TRUE(bucket);
    // The sample at 10 s started the read and had no value yet. Only 10→20 counts: 120 W for 10 s
    // is a third of a watt-hour.
    EXPECT_EQ(bucket->ups, (PowerBucket::Meter{120.0 * 10 / 3600, 10, 120}));
    EXPECT_EQ(bucket->upsEstimated, true);
    EXPECT_FALSE(bucket->onBattery);

    // A sample without the UPS makes the poller forget its reading: when the UPS is back,
    // it has no value until it has been there for ten seconds again.
    recorder.record(std::nullopt, noon.adding(25), 1025);
    recorder.record(report(20.0, false, false), noon.adding(30), 1030);
    bucket = noonBucket(recorder);
    // The UPS gained nothing at 30 s. The mac meter has 20 s up to the gap and 5 s after it.
    EXPECT_EQ(bucket->ups->seconds, 10);
    EXPECT_EQ(bucket->mac->seconds, 25);
}

TEST(PowerRecorder, DayFilesAreWrittenAtTheirPace) {
    TempFolder folder;
    Fakes fakes;
    PowerRecorder recorder(folder / "power", true, fakes.seams());
    // Reads the file anew at each call, so it shows what is on disk and not what the recorder
    // holds in memory.
    auto covered = [&]() -> std::optional<double> {
        const auto day = NorvoStore::readJSON<std::vector<PowerBucket>>(folder / "power/days/2024-05-10.json");
        if (!day || day->size() != 1) return std::nullopt;
        return (*day)[0].covered;
    };
    // The first sample's save found nothing to write; the next ones come within 60 s of it.
    for (const double second : {0.0, 10.0, 20.0})
        recorder.record(report(20.0, false, std::nullopt), noon.adding(second), 1000 + second);
    EXPECT_EQ(covered(), std::nullopt);
    fakes.clock.setNow(noon.adding(30));
    recorder.save(false);  // 300 s pace, from the clock's now
    EXPECT_EQ(covered(), std::nullopt);
    // Forcing skips the pace and writes the 20 s recorded so far. It also restarts the pace at
    // 12:00:30.
    recorder.save(true);
    EXPECT_EQ(covered(), 20);
    recorder.record(report(20.0, false, std::nullopt), noon.adding(40), 1040);
    EXPECT_EQ(covered(), 20);
    recorder.record(report(20.0, false, std::nullopt), noon.adding(60), 1060);
    recorder.record(report(20.0, false, std::nullopt), noon.adding(90), 1090);  // 60 s after the forced save
    // Had the sample at 60 s been written, the next write would have been due at 120 s and the
    // file would still say 60.
    EXPECT_EQ(covered(), 90);
}

// The folder is claimed at the first record, so the order of the record calls decides who gets it.
// The refused recorder tries again at a later record, once the first is destroyed.
TEST(PowerRecorder, OneWriterPerFolder) {
    TempFolder folder;
    Fakes fakes;
    auto first = std::make_unique<PowerRecorder>(folder / "power", true, fakes.seams());
    PowerRecorder second(folder / "power", true, fakes.seams());
    first->record(std::nullopt, noon, 1000);
    second.record(std::nullopt, noon, 1000);
    EXPECT_NE(first->history(), nullptr);
    EXPECT_EQ(second.history(), nullptr);
    first.reset();
    second.record(std::nullopt, noon.adding(10), 1010);
    EXPECT_NE(second.history(), nullptr);
}

TEST(PowerRecorder, TheSecondProcessTakesOverWhenTheFirstEnds) {
    TempFolder folder;
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // Forking before a recorder exists means that the child alone claims the folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);  // so that the parent's close ends the wait below
        ::close(ready[0]);
        // The child leaves through _exit, which runs no destructors, so it is the end of the
        // process that frees the folder. It also keeps the child from going on with the test run.
        Fakes fakes;
        PowerRecorder recorder(folder / "power", true, fakes.seams());
        recorder.record(std::nullopt, noon, 1000);
        const char held = recorder.history() ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1) ::_exit(2);
        char byte = 0;
        // Blocks until the parent closes its end, which gives 0 bytes; a negative result is the
        // failure.
        if (::read(go[0], &byte, 1) < 0) ::_exit(3);
        ::_exit(0);
    }
    char held = 0;
    // Waits until the child has recorded; otherwise the parent could claim the folder first.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    Fakes fakes;
    PowerRecorder recorder(folder / "power", true, fakes.seams());
    recorder.record(std::nullopt, noon.adding(1), 1001);
    EXPECT_EQ(recorder.history(), nullptr);
    ::close(go[1]);  // the first process ends
    int status = 0;
    // The child must be gone before the next record, because it holds the folder until it ends.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    recorder.record(std::nullopt, noon.adding(2), 1002);
    EXPECT_NE(recorder.history(), nullptr);
    for (const int descriptor : {ready[0], ready[1], go[0]}) ::close(descriptor);
}

}  // namespace
}  // namespace norvo
