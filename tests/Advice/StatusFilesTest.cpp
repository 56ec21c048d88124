/*
 * Exercises the store's status and history files in temporary folders, and monitorAlive, which
 * consults the status file and then the process list. Time comes from a ManualClock set at or near
 * one fixed stamp and processes come from fakeProcesses, so ages and names are exact; the last
 * test alone uses the system clock and the real process list. The file tests save data or write
 * raw text, then check what the matching load call returns. Broken or incomplete files must load
 * as an absent status or an empty history, not as partial data.
 */
#include "NorvoCore/Advice/MetricHistory.hpp"
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvo {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

const Date stamp = *Date::fromISO8601("2026-03-01T14:05:09Z");

// Both callbacks share one vector through a shared_ptr, so the readings live as long as either
// callback does, well past this call.
NorvoStore::ProcessList fakeProcesses(std::vector<ProcessReading> readings) {
    auto shared = std::make_shared<std::vector<ProcessReading>>(std::move(readings));
    return {.allPids =
                [shared] {
                    std::vector<int32_t> pids;
                    for (const auto& reading : *shared) pids.push_back(reading.pid);
                    pids.push_back(99999);  // gone before its record is read
                    return pids;
                },
            .basic = [shared](int32_t pid) -> std::optional<ProcessReading> {
                for (const auto& reading : *shared)
                    if (reading.pid == pid) return reading;
                // The extra pid 99999 ends up here when no reading has that number, so the code
                // under test must cope with a listed pid that has no record.
                return std::nullopt;
            }};
}

ProcessReading process(int32_t pid, std::string name, uint32_t uid) {
    ProcessReading reading;
    reading.pid = pid;
    reading.name = std::move(name);
    reading.uid = uid;
    return reading;
}

// zombies and longCPU are set although they hold nothing, while sensors, health and extras stay
// unset, so a round trip meets both kinds of optional.
NorvoSnapshot snapshotAt(Date timestamp) {
    NorvoSnapshot snapshot;
    snapshot.metrics.timestamp = timestamp;
    snapshot.metrics.cpu.usage = 0.42;
    snapshot.assessment.reasons = {"CPU busy"};
    snapshot.zombies = ZombieReport{.count = 0};
    snapshot.longCPU = std::vector<LongCPUProcess>{};
    return snapshot;
}

// The parse result is dereferenced unchecked, so the text must be a valid ISO 8601 time.
void writeStatus(const TempFolder& temp, const std::string& timestamp) {
    NorvoStore::saveStatus(snapshotAt(*Date::fromISO8601(timestamp)), temp.path());
}

TEST(StoreFiles, StatusRoundTripsThroughTheStoreCoders) {
    TempFolder temp;
    // Nothing in the test creates this folder, so saveStatus has to.
    const auto store = temp / "store";
    auto snapshot = snapshotAt(stamp);
    snapshot.health = Health{.score = 97, .deductions = {{.points = 3, .reason = "up 15 days, a restart helps",
                                                         .reasonRu = "без перезагрузки 15 дн.",
                                                         .reasonHe = "ללא הפעלה מחדש 15 ימים"}}};
    NorvoStore::saveStatus(snapshot, store);
    const auto text = readFile(store / "status.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *NorvoStore::encoder().encode(snapshot));
    EXPECT_NE(text->find(R"("timestamp":"2026-03-01T14:05:09Z")"), std::string::npos);

    // The clock stands 5 seconds after the snapshot, within the limit of 10 given to loadStatus.
    ManualClock clock(stamp.adding(5));
    const auto back = NorvoStore::loadStatus(10, clock, store);
    ASSERT_TRUE(back);
    EXPECT_EQ(NorvoStore::encoder().encode(*back), text);
    EXPECT_EQ(back->health, snapshot.health);
    ASSERT_TRUE(back->longCPU);
    EXPECT_TRUE(back->longCPU->empty());
    EXPECT_FALSE(back->extras);
}

TEST(StoreFiles, LoadStatusKeepsToItsAgeLimit) {
    TempFolder temp;
    ManualClock clock(stamp);
    // No file has been written yet, so even a limit of a billion seconds finds nothing.
    EXPECT_FALSE(NorvoStore::loadStatus(1e9, clock, temp.path()));
    struct Case {
        double age;
        double maxAge;
        bool found;
    };
    // The limit is inclusive: age 10 passes a limit of 10 and age 11 does not. Age -3600 is a
    // stamp one hour ahead of the clock, which passes even a limit of 0.
    for (const auto& c : {Case{1, 0, false}, Case{0, 0, true}, Case{10, 10, true}, Case{11, 10, false},
                          Case{-3600, 0, true}}) {
        NorvoStore::saveStatus(snapshotAt(stamp.adding(-c.age)), temp.path());
        EXPECT_EQ(NorvoStore::loadStatus(c.maxAge, clock, temp.path()).has_value(), c.found) << c.age;
    }
}

TEST(StoreFiles, AStatusFileLackingARequiredKeyIsAbsent) {
    TempFolder temp;
    ManualClock clock(stamp);
    // Starts from a complete snapshot of age zero, so the erased key is the only reason left for
    // the load to fail.
    auto json = NorvoStore::encoder().toJson(snapshotAt(stamp));
    json.erase("aiTasks");
    temp.write("status.json", *writeJson(json));
    EXPECT_FALSE(NorvoStore::loadStatus(60, clock, temp.path()));
    temp.write("status.json", "{not json");
    EXPECT_FALSE(NorvoStore::loadStatus(60, clock, temp.path()));
}

TEST(StoreFiles, HistoryIsSavedInOrderAndRebuiltOnLoad) {
    TempFolder temp;
    const auto store = temp / "store";
    EXPECT_TRUE(NorvoStore::loadHistory(store).points().empty());
    // The third point, at +5 s, is earlier than the second, at +10 s. The saved file keeps all
    // four, but the history rebuilt from it drops that one.
    const std::vector<MetricHistory::Point> points{
        {.date = stamp, .cpu = 0.5, .memory = 0.25, .netIn = 100, .netOut = 10},
        {.date = stamp.adding(10), .cpu = 0.6, .memory = 0.25, .netIn = 100, .netOut = 10, .gpu = 0.3},
        {.date = stamp.adding(5), .cpu = 0.7, .memory = 0.25, .netIn = 100, .netOut = 10},
        {.date = stamp.adding(20), .cpu = 0.8, .memory = 0.25, .cpuCelsius = 60, .netIn = 50, .netOut = 10},
    };
    NorvoStore::saveHistory(points, store);
    EXPECT_EQ(*readFile(store / "history.json"), *NorvoStore::encoder().encode(points));
    const auto history = NorvoStore::loadHistory(store);
    EXPECT_EQ(history.points(), (std::vector<MetricHistory::Point>{points[0], points[1], points[3]}));
    // The totals fit each kept point's rate times the gap before it: 100 × 10 s and then 50 × 10 s
    // coming in, and 10 × 10 s twice going out. The first point has no gap before it and adds
    // nothing.
    EXPECT_EQ(history.totalIn(), 1000 + 500);
    EXPECT_EQ(history.totalOut(), 200);

    temp.write("store/history.json", "[{\"date\":");
    EXPECT_TRUE(NorvoStore::loadHistory(store).points().empty());
    auto json = NorvoStore::encoder().toJson(points);
    // One incomplete point empties the whole history, even though index 2 is the very point that
    // the rebuild would have dropped for its time.
    json[2].erase("diskRead");
    temp.write("store/history.json", *writeJson(json));
    EXPECT_TRUE(NorvoStore::loadHistory(store).points().empty());
}

TEST(StoreFiles, MonitorAliveTrustsAFreshStatusFileFirst) {
    TempFolder temp;
    const auto none = fakeProcesses({});
    ManualClock clock(stamp);
    EXPECT_FALSE(NorvoStore::monitorAlive(clock, temp.path(), none));
    struct Case {
        double age;
        bool alive;
    };
    // With no readable process the file alone decides: 20 seconds old still counts as alive, 21
    // does not, and a stamp from the future does.
    for (const auto& c : {Case{0, true}, Case{20, true}, Case{21, false}, Case{-3600, true}}) {
        writeStatus(temp, Date::since1970(stamp.secondsSince1970 - c.age).iso8601());
        EXPECT_EQ(NorvoStore::monitorAlive(clock, temp.path(), none), c.alive) << c.age;
    }
    temp.write("status.json", R"({"metrics":{}})");
    EXPECT_FALSE(NorvoStore::monitorAlive(clock, temp.path(), none));
    // A fresh stamp alone is no snapshot.
    temp.write("status.json", R"({"metrics":{"timestamp":")" + stamp.iso8601() + R"("}})");
    EXPECT_FALSE(NorvoStore::monitorAlive(clock, temp.path(), none));
}

TEST(StoreFiles, MonitorAliveFallsBackToTheCurrentUsersProcesses) {
    TempFolder temp;
    // At 21 seconds the file is just past the limit, so a true answer can only come from the
    // process list.
    writeStatus(temp, stamp.adding(-21).iso8601());
    ManualClock clock(stamp);
    const uint32_t me = ::getuid();
    struct Case {
        std::vector<ProcessReading> processes;
        bool alive;
    };
    // Either of the two full names is enough, but it must match exactly, case included, and belong
    // to the current user. The same names under uid me + 1 do not count, nor do a helper's name or
    // a shortened one.
    const Case cases[] = {
        {{process(10, "Kestu Norvo", me)}, true},
        {{process(10, "launchd", me), process(11, "Kestu Velsar", me)}, true},
        {{process(10, "Kestu Norvo", me + 1), process(11, "Kestu Velsar", me + 1)}, false},
        {{process(10, "kestu norvo", me), process(11, "Kestu Norvo Helper", me), process(12, "Kestu", me)}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NorvoStore::monitorAlive(clock, temp.path(), fakeProcesses(c.processes)), c.alive);
}

TEST(StoreFiles, MonitorAliveFindsARunningMonitorInTheKernelsProcessList) {
    TempFolder temp;
    const auto self = NorvoStore::ProcessList::system().basic(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, ::geteuid());

    // A child whose executable is named like the monitor carries that name.
    const auto monitor = temp / "Kestu Norvo";
    fs::copy_file("/bin/sleep", monitor);
    fs::permissions(monitor, fs::perms::owner_all);
    // argv takes char* without const, so the texts are kept in local strings, whose data() is
    // writable and stays valid through the spawn.
    std::string path = monitor.string();
    // Thirty seconds outlasts the polling below, whose sleeps add up to at most 200 × 10 ms = 2 s.
    std::string seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);
    bool alive = false;
    for (int attempt = 0; attempt < 200 && !alive; ++attempt) {  // until the exec has happened
        // This test writes no status file to the folder, so a true answer has to come from the
        // process list.
        alive = NorvoStore::monitorAlive(SystemClock::shared(), temp.path(), NorvoStore::ProcessList::system());
        if (!alive) ::usleep(10'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only once the child has been killed and reaped, so a failure leaves no process
    // behind.
    EXPECT_TRUE(alive);
}

}  // namespace
}  // namespace norvo
