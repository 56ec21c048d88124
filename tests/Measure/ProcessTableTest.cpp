/*
 * Runs ProcessTable against a fake process source and a clock moved by hand. A read takes a cheap
 * record of the processes, hands the slower details (path, command line, counters) to workers in
 * batches, and merges what is back by its deadline. A process whose details are stuck is skipped
 * while in flight and after some seconds marked as hung under its pid and start time; the marks
 * live in a file that others may write too. Tests hold a process in the source to get a stuck
 * worker and release it to let the worker finish. The last tests cover the path, bundle and
 * argument helpers.
 */
#include "NorvoCore/Measure/ProcessTable.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeProcessSource.hpp"
#include "tests/support/FreshProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::FakeProcessSource;
using testing::TempFolder;
using HungMarks = std::map<std::string, NorvoStore::HungMark>;

// Gives each test a table with its own source, clock and folder. The destructor body runs before
// any member is destroyed, so held workers are released while the table and the source still
// exist.
class ProcessTableTest : public ::testing::Test {
protected:
    ~ProcessTableTest() override {
        // Let held workers go, so that nothing outlives the test but idle threads.
        source->releaseAll();
    }

    // Reads the file and not the table's memory, so a test can tell a mark that is only remembered
    // from one that was written. Empty when there is no file.
    std::optional<HungMarks> marksOnDisk() const { return NorvoStore::readJSON<HungMarks>(table.hungFile()); }

    // Puts marks in place behind the table's back, as another process sharing the folder would.
    void writeMarks(const HungMarks& marks) const { NorvoStore::writeJSON(marks, table.hungFile()); }

    // Waits until no worker is reading details.
    bool settle() const {
        // Up to 1000 waits of 5 milliseconds, about 5 seconds, before it gives up and returns
        // false.
        for (int i = 0; i < 1000; ++i) {
            if (table.inFlight().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    const uint32_t me = ::getuid();
    TempFolder folder;
    std::shared_ptr<FakeProcessSource> source = std::make_shared<FakeProcessSource>();
    // Time stands still unless a test advances it, so the ages of marks and of reads in flight are
    // exact.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared last because it is built from the three members above, and members are initialized
    // in the order of declaration.
    ProcessTable table{source, clock, folder.path()};
};

// Pids run from 1 to count, so a job's place in the list can be told from its pid.
std::vector<ProcessTable::Job> jobs(int32_t count) {
    std::vector<ProcessTable::Job> list;
    for (int32_t pid = 1; pid <= count; ++pid) list.push_back({pid, 0, 0, "p"});
    return list;
}

TEST(ProcessTableBatches, CutsJobsIntoBatchesOf48InOrder) {
    // The edges around one full batch: 48 fill one exactly, 49 leave one over, and 97 give two
    // full batches and one job. No jobs give no batch, not an empty one.
    const std::vector<std::pair<int32_t, std::vector<std::size_t>>> cases{
        {0, {}}, {1, {1}}, {48, {48}}, {49, {48, 1}}, {97, {48, 48, 1}}};
    for (const auto& [count, sizes] : cases) {
        const auto batches = ProcessTable::batches(jobs(count));
        std::vector<std::size_t> got;
        for (const auto& batch : batches) got.push_back(batch.size());
        EXPECT_EQ(got, sizes) << count << " jobs";
        // Counts on across the batches, so a job that is lost, doubled or out of order shows up.
        int32_t expected = 1;
        for (const auto& batch : batches)
            for (const auto& job : batch) EXPECT_EQ(job.pid, expected++);
    }
}

TEST_F(ProcessTableTest, ReadsEveryReadableProcessWithItsDetails) {
    // The length is given because the text holds NULs, at which a plain C string would end: four
    // letters, a NUL, three characters and the closing NUL make 9.
    source->add(10, 1, me, "short", 1000, "/opt/tools/bin/a-very-long-tool-name", std::string("tool\0--x\0", 9));
    source->add(11, 10, me + 1, "theirs", 1001, "/usr/bin/theirs", std::string("theirs\0secret\0", 14));
    source->setAllPids({10, 11, 12});  // 12 has no readable record

    const auto readings = table.read(10);

    ASSERT_EQ(readings.size(), 2u);
    const auto& mine = readings.at(10);
    // The last part of the path replaces the kernel's name "short".
    EXPECT_EQ(mine.name, "a-very-long-tool-name");
    EXPECT_EQ(mine.path, "/opt/tools/bin/a-very-long-tool-name");
    EXPECT_EQ(mine.arguments, "tool --x");
    EXPECT_EQ(mine.ppid, 1);
    EXPECT_EQ(mine.startTime, 1000u);
    // The fake source's usual counters are 7 to 11, a different number for each, so that swapped
    // fields would show.
    EXPECT_EQ(mine.cpuNanos, 7u);
    EXPECT_EQ(mine.footprintBytes, 8u);
    EXPECT_EQ(mine.residentBytes, 9u);
    EXPECT_EQ(mine.diskReadBytes, 10u);
    EXPECT_EQ(mine.diskWriteBytes, 11u);
    EXPECT_EQ(mine.readyThreads, 1);
    EXPECT_EQ(mine.responsiblePid, 10);  // none on this system: its own

    // Another user's command line is never read; the counters are.
    const auto& theirs = readings.at(11);
    EXPECT_EQ(theirs.name, "theirs");
    EXPECT_EQ(theirs.path, "");
    EXPECT_EQ(theirs.arguments, "");
    EXPECT_EQ(theirs.cpuNanos, 7u);
    EXPECT_EQ(source->commandLineCalls(11), 0u);
    EXPECT_FALSE(marksOnDisk());
}

TEST_F(ProcessTableTest, WithNoProcessesTheWaitEndsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(table.read(60).empty());
    // The bound is half the deadline of 60 seconds: loose enough for a slow machine, yet it still
    // fails if the read sits out its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(ProcessTableTest, CountersOfTheCheapRecordComeWithTheDetails) {
    FakeProcessSource::Process process;
    // These counters differ from the ones in usage below, so each value in the result tells where
    // it came from.
    process.basic = {.ppid = 1, .uid = me, .name = "p", .startTime = 5, .state = 'S',
                     .counters = ProcessSource::Usage{.cpuNanos = 1, .footprint = 2, .resident = 3,
                                                      .diskRead = std::nullopt, .diskWrite = std::nullopt,
                                                      .runningThreads = 0}};
    process.usage = {.cpuNanos = 7, .footprint = 8, .resident = 9, .diskRead = 10, .diskWrite = 11,
                     .runningThreads = 1};
    source->add(10, process);

    const auto reading = table.read(10).at(10);
    // Merged field by field: the cheap record wins where it has a value, and the disk counters it
    // lacks come from usage. A thread count of 0 is a value, so it is not replaced by the 1.
    EXPECT_EQ(reading.cpuNanos, 1u);
    EXPECT_EQ(reading.footprintBytes, 2u);
    EXPECT_EQ(reading.residentBytes, 3u);
    EXPECT_EQ(reading.diskReadBytes, 10u);
    EXPECT_EQ(reading.readyThreads, 0);
    // A single read takes all counters afresh.
    EXPECT_EQ(table.readPid(10)->cpuNanos, 7u);
}

TEST_F(ProcessTableTest, DeadlineZeroReturnsTheCheapValues) {
    FakeProcessSource::Process process;
    process.basic = {.ppid = 1, .uid = me, .name = "cheap", .startTime = 5, .state = 'S',
                     .counters = ProcessSource::Usage{.cpuNanos = 1, .footprint = 2, .resident = 3,
                                                      .diskRead = std::nullopt, .diskWrite = std::nullopt,
                                                      .runningThreads = 0}};
    process.executable = "/bin/full";
    source->add(10, process);
    // Held so that a fast worker cannot deliver the details before the read returns.
    source->hold(10);

    const auto readings = table.read(0);

    const auto& reading = readings.at(10);
    EXPECT_EQ(reading.name, "cheap");
    EXPECT_EQ(reading.path, "");
    EXPECT_EQ(reading.arguments, "");
    // The cheap record did have counters, but they are handed over only together with the details.
    EXPECT_FALSE(reading.cpuNanos);  // no counters without the details
    EXPECT_FALSE(reading.residentBytes);
    EXPECT_FALSE(reading.readyThreads);
    EXPECT_EQ(reading.responsiblePid, 10);
}

TEST_F(ProcessTableTest, SlowDetailsMissTheDeadline) {
    source->add(10, 1, me, "slow", 1000, "/bin/slow");
    source->add(11, 1, me, "quick", 1000, "/bin/quick");
    // The delay is ten times the deadline below, so the details cannot arrive in time.
    source->slow(10, 0.2);
    // Both are in one batch: the slow one holds up the one behind it.
    const auto readings = table.read(0.02);
    EXPECT_EQ(readings.at(10).path, "");
    EXPECT_EQ(readings.at(11).path, "");
    // The worker goes on after the read has returned. Getting to process 11 shows that a missed
    // deadline does not cancel the rest of the batch.
    ASSERT_TRUE(source->waitForUsage(11, 1));
}

TEST_F(ProcessTableTest, A49thProcessIsReadByASecondWorker) {
    // The pids are 101 to 149: the first batch takes 101 to 148 and leaves 149 alone in the
    // second.
    for (int32_t pid = 1; pid <= 49; ++pid) source->add(pid + 100, 1, me, "p");
    source->hold(101);  // the first job of the first batch

    table.read(0);
    ASSERT_TRUE(source->waitUntilHeld(101));
    ASSERT_TRUE(source->waitForUsage(149, 1));  // the second batch does not wait for the first
    // The held process stops its worker before its counters are read, so 149 is the first in the
    // order although it was queued last.
    EXPECT_EQ(source->usageOrder(), std::vector<int32_t>{149});

    source->release(101);
    // 148 is the last job of the first batch, so once it is read the order is complete.
    ASSERT_TRUE(source->waitForUsage(148, 1));
    std::vector<int32_t> expected{149};
    for (int32_t pid = 101; pid <= 148; ++pid) expected.push_back(pid);
    EXPECT_EQ(source->usageOrder(), expected);
}

// Workers take the batches in order; while one is stuck in the kernel the other reads
// every batch that is left, and the read returns with them at its deadline.
TEST_F(ProcessTableTest, OneStuckWorkerLeavesTheOtherBatchesToTheNext) {
    // Three full batches: 1001 to 1048, 1049 to 1096 and 1097 to 1144.
    for (int32_t pid = 1; pid <= 3 * 48; ++pid) source->add(pid + 1000, 1, me, "p");
    source->hold(1001);

    // The stuck batch never finishes, so this read lasts its full second; that is the time the
    // other worker has for the two remaining batches.
    const auto readings = table.read(1);
    EXPECT_FALSE(readings.at(1001).cpuNanos);
    EXPECT_FALSE(readings.at(1048).cpuNanos);  // behind the stuck one in its batch
    // The first and last pid of each of the two other batches.
    for (const int32_t pid : {1049, 1096, 1097, 1144}) EXPECT_TRUE(readings.at(pid).cpuNanos) << pid;
    source->release(1001);
}

TEST_F(ProcessTableTest, AHungProcessIsMarkedKeptAndForgotten) {
    source->add(10, 1, me, "stuck", 1000, "/bin/stuck");
    source->add(11, 1, me, "fine", 1000, "/bin/fine");
    source->hold(10);
    // The pid and the start time together, so a mark does not pass to a later process that gets
    // the same pid.
    const std::string key = "10:1000";

    // A deadline of 0 starts the worker without waiting for it. The wait after it makes sure that
    // the process is in flight before the clock moves.
    table.read(0);
    ASSERT_TRUE(source->waitUntilHeld(10));
    EXPECT_EQ(table.inFlight(), std::vector<std::string>{key});

    // In flight for 4 seconds: skipped, not yet hung.
    clock->advance(4);
    auto readings = table.read(10);
    EXPECT_EQ(readings.at(10).path, "");
    EXPECT_EQ(readings.at(11).path, "/bin/fine");
    EXPECT_TRUE(table.hung().empty());
    EXPECT_FALSE(marksOnDisk());

    // 6 seconds: marked, and the file is written.
    clock->advance(2);
    // Taken before the read, as the mark must carry the time of the read that made it. The clock
    // does not move in between.
    const Date marked = clock->now();
    readings = table.read(10);
    EXPECT_EQ(readings.at(10).path, "");
    EXPECT_EQ(readings.at(11).path, "/bin/fine");  // the pool still serves the others
    EXPECT_EQ(table.hung(), (std::map<std::string, std::string>{{key, "stuck"}}));
    ASSERT_TRUE(marksOnDisk());
    EXPECT_EQ(marksOnDisk()->at(key).name, "stuck");
    EXPECT_EQ(marksOnDisk()->at(key).since, marked);

    // Still stuck 10 seconds later: renewed in memory, but the file waits for 60 seconds.
    clock->advance(10);
    table.read(10);
    EXPECT_EQ(marksOnDisk()->at(key).since, marked);
    // 10 and 51 make 61 seconds since the file was written, so the renewed time is now due to be
    // saved.
    clock->advance(51);
    const Date renewed = clock->now();
    table.read(10);
    EXPECT_EQ(marksOnDisk()->at(key).since, renewed);

    // The worker returns: the mark still keeps the process from being read.
    source->release(10);
    ASSERT_TRUE(settle());
    // Counted after the worker is done, because the released read adds a call of its own. The
    // equality below then shows that the next read did not try again.
    const auto usage = source->usageCalls(10);
    clock->advance(1);
    readings = table.read(10);
    EXPECT_EQ(readings.at(10).path, "");
    EXPECT_EQ(source->usageCalls(10), usage);
    EXPECT_EQ(table.hung().size(), 1u);

    // 1800 seconds after the renewal the mark is aged out: read again, and the file is
    // not written for that alone.
    clock->advance(1799);
    readings = table.read(10);
    EXPECT_EQ(readings.at(10).path, "/bin/stuck");
    EXPECT_TRUE(table.hung().empty());
    ASSERT_TRUE(marksOnDisk());
    EXPECT_EQ(marksOnDisk()->at(key).since, renewed);
}

TEST_F(ProcessTableTest, RetryHungReadsMarksOlderThan120Seconds) {
    source->add(10, 1, me, "marked", 1000, "/bin/marked");
    const auto now = clock->now();

    // The table has no marks of its own yet, so the skip below shows that it takes them from the
    // file.
    writeMarks({{"10:1000", {"marked", now.adding(-100)}}});
    table.setRetryHung(true);
    EXPECT_EQ(table.read(10).at(10).path, "");  // younger than 120 seconds: still skipped
    EXPECT_EQ(table.hung().size(), 1u);

    // One second past the limit. The changed file is picked up by the same table, without making a
    // new one.
    writeMarks({{"10:1000", {"marked", now.adding(-121)}}});
    EXPECT_EQ(table.read(10).at(10).path, "/bin/marked");
    // Read to the end: the mark goes, and the file changes with it.
    EXPECT_TRUE(table.hung().empty());
    ASSERT_TRUE(marksOnDisk());
    EXPECT_TRUE(marksOnDisk()->empty());

    writeMarks({{"10:1000", {"marked", now.adding(-121)}}});
    // With retrying off, 121 seconds are not enough and the mark holds until it ages out in the
    // ordinary way.
    table.setRetryHung(false);
    EXPECT_FALSE(table.retryHung());
    EXPECT_EQ(table.read(10).at(10).path, "");
}

TEST_F(ProcessTableTest, MarksOfOtherProcessesAreIgnoredAndNotRewritten) {
    source->add(10, 1, me, "now", 1000, "/bin/now");
    const auto since = clock->now().adding(-10);
    // The same pid at another start time, and a process that exited.
    const HungMarks stale{{"10:999", {"before", since}}, {"77:1000", {"gone", since}}};
    writeMarks(stale);

    const auto readings = table.read(10);

    EXPECT_EQ(readings.at(10).path, "/bin/now");
    EXPECT_TRUE(table.hung().empty());
    // Comparing the encoded text compares every key, name and time at once.
    EXPECT_EQ(NorvoStore::encoder().encode(marksOnDisk()), NorvoStore::encoder().encode(stale));
}

// A mark belongs to a process only under the key the table writes for it.
TEST_F(ProcessTableTest, AMarkKeyWrittenOtherwiseKeepsNoProcess) {
    source->add(10, 1, me, "now", 1000, "/bin/now");
    const auto since = clock->now().adding(-10);
    // A lenient number parser would take the first three for process 10 started at 1000. The rest
    // lack a part of the key.
    const HungMarks odd{{"010:1000", {"a", since}}, {"10:01000", {"b", since}}, {"10:1000x", {"c", since}},
                        {"10", {"d", since}},       {":1000", {"e", since}},    {"10:", {"f", since}}};
    writeMarks(odd);

    EXPECT_EQ(table.read(10).at(10).path, "/bin/now");
    EXPECT_TRUE(table.hung().empty());
    EXPECT_EQ(NorvoStore::encoder().encode(marksOnDisk()), NorvoStore::encoder().encode(odd));
}

TEST_F(ProcessTableTest, TheFirstStuckReadOfAProcessAlwaysWrites) {
    // A mark from another front end, old enough to be retried, for a process that is
    // still stuck: the set of marks does not change, yet this process writes once.
    source->add(10, 1, me, "stuck", 1000, "/bin/stuck");
    source->hold(10);
    writeMarks({{"10:1000", {"stuck", clock->now().adding(-200)}}});
    table.setRetryHung(true);

    // The mark is 200 seconds old, past the 120 for a retry, so the process is handed to a worker,
    // which gets stuck. The file keeps the old time as long as the read is not overdue.
    table.read(0);
    ASSERT_TRUE(source->waitUntilHeld(10));
    EXPECT_EQ(marksOnDisk()->at("10:1000").since, clock->now().adding(-200));

    // Six seconds in flight is long enough to count as hung, as four would not be.
    clock->advance(6);
    table.read(0);
    EXPECT_EQ(marksOnDisk()->at("10:1000").since, clock->now());
}

TEST_F(ProcessTableTest, AProcessInFlightIsSkippedAndLaterReadFromTheCache) {
    source->add(10, 1, me, "busy", 1000, "/bin/busy", std::string("busy\0-v\0", 8));
    source->hold(10);
    table.read(0);
    ASSERT_TRUE(source->waitUntilHeld(10));

    // The process is skipped without a second worker being sent to it, so it shows the values of
    // the cheap record.
    auto readings = table.read(10);
    EXPECT_EQ(readings.at(10).path, "");
    EXPECT_EQ(readings.at(10).responsiblePid, 10);

    source->release(10);
    ASSERT_TRUE(settle());
    // The released worker finished after its read had returned, but its path and command line were
    // kept. That is why the command line is read once in all, while the counters are read twice.
    readings = table.read(10);
    EXPECT_EQ(readings.at(10).path, "/bin/busy");
    EXPECT_EQ(readings.at(10).arguments, "busy -v");
    EXPECT_EQ(source->commandLineCalls(10), 1u);
    EXPECT_EQ(source->usageCalls(10), 2u);  // counters are read afresh
}

TEST_F(ProcessTableTest, TheArgumentCacheKeepsOnlyLiveProcesses) {
    source->add(10, 1, me, "a", 1000, "/bin/a", std::string("a\0", 2));
    source->add(11, 1, me, "b", 1000, "/bin/b", std::string("b\0", 2));
    table.read(10);
    EXPECT_EQ(table.argumentCacheSize(), 2u);

    // The entry goes with the next full read, which no longer finds the process.
    source->remove(11);
    table.read(10);
    EXPECT_EQ(table.argumentCacheSize(), 1u);

    // A reused pid is another process: its command line is read again.
    source->restart(10, 2000);
    table.read(10);
    EXPECT_EQ(source->commandLineCalls(10), 2u);
    EXPECT_EQ(table.argumentCacheSize(), 1u);
}

TEST_F(ProcessTableTest, SingleReadsUseNoCache) {
    FakeProcessSource::Process process;
    // Neither this record nor the process below sets any counters, so cpuNanos must stay absent
    // and not become 0.
    process.basic = {.ppid = 1, .uid = me, .name = "one", .startTime = 5, .state = 'R', .counters = std::nullopt};
    process.executable = "/bin/one";
    process.commandLine = std::string("one\0", 4);
    process.responsible = 3;
    process.privateBytes = 4096;
    source->add(10, process);

    // Two rounds, so that a cache would show as a single command line call.
    for (int i = 0; i < 2; ++i) {
        const auto reading = table.readPid(10);
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->name, "one");
        EXPECT_EQ(reading->arguments, "one");
        EXPECT_EQ(reading->responsiblePid, 3);
        EXPECT_FALSE(reading->cpuNanos);
    }
    EXPECT_EQ(source->commandLineCalls(10), 2u);
    EXPECT_EQ(table.argumentCacheSize(), 0u);
    // An unknown pid gives an absent result and not an empty reading.
    EXPECT_FALSE(table.readPid(11));
    EXPECT_EQ(table.privateBytes(10), 4096u);
    EXPECT_FALSE(table.privateBytes(11));

    // Just the cheap record: no path, and the process itself as the responsible one although the
    // source would say 3.
    const auto basic = table.basic(10);
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->path, "");
    EXPECT_EQ(basic->responsiblePid, 10);
}

TEST_F(ProcessTableTest, AllPidsAreAboveZero) {
    // Pid 0 and negative numbers are dropped and the order of the others is kept.
    source->setAllPids({0, -3, 5, 6});
    EXPECT_EQ(table.allPids(), (std::vector<int32_t>{5, 6}));
}

TEST(ProcessReadingApply, MergesDetails) {
    ProcessReading reading;
    reading.pid = 10;
    reading.name = "kernel-name";
    reading.responsiblePid = 10;

    // Empty details, as when nothing could be read: applying them must not wipe out what the cheap
    // record gave.
    ProcessTable::Details details;
    apply(reading, details);
    EXPECT_EQ(reading.name, "kernel-name");  // no path: the kernel's name stays
    EXPECT_EQ(reading.responsiblePid, 10);

    // The name is all that follows the last slash, so the space in it stays.
    details.path = "/Applications/Foo.app/Contents/MacOS/Foo Helper";
    details.arguments = "x";
    details.responsiblePid = 4;
    details.readyThreads = 2;
    apply(reading, details);
    EXPECT_EQ(reading.name, "Foo Helper");
    EXPECT_EQ(reading.responsiblePid, 4);
    EXPECT_EQ(reading.readyThreads, 2);
    // Details without counters leave the reading's counters absent.
    EXPECT_FALSE(reading.cpuNanos);
}

TEST(ProcessTablePaths, OutermostBundle) {
    // The path is cut after the first component that ends in ".app", so a helper inside Foo.app
    // belongs to Foo.app and not to Bar.app. The ending must match in case and close the
    // component: "Foo.APP" and "Foo.app-data" are no bundles.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/Applications/Foo.app/Contents/Frameworks/Bar.app/Contents/MacOS/Bar", "/Applications/Foo.app"},
        {"/Applications/Foo.app", "/Applications/Foo.app"},
        {"/usr/bin/foo", std::nullopt},
        {"", std::nullopt},
        {"/x/Foo.APP/y", std::nullopt},
        {"/x/Foo.app-data/y", std::nullopt},
    };
    for (const auto& [path, bundle] : cases) {
        EXPECT_EQ(ProcessTable::outermostBundle(path), bundle) << path;
        // The second call can be answered from the cache, and a path without a bundle must give
        // the same empty answer there too.
        EXPECT_EQ(ProcessTable::outermostBundle(path), bundle) << path << " (cached)";
    }
}

// The cache is the process's: this runs where no other test (nor an earlier run of this
// one) has already put the new path in it.
TEST(ProcessTablePaths, TheBundleCacheIsEmptiedPast20000Entries) {
    EXPECT_EQ(testing::inFreshProcess([] {
                  int64_t next = 0;
                  // Each path is new and adds one entry, so the loop stops at 20001, the first
                  // size above the limit. Reaching that size does not yet empty the cache.
                  while (ProcessTable::bundleCacheSize() <= 20000)
                      ProcessTable::outermostBundle("/tmp/fill-" + std::to_string(next++) + ".app");
                  EXPECT_EQ(ProcessTable::bundleCacheSize(), 20001u);
                  EXPECT_EQ(ProcessTable::outermostBundle("/Applications/New.app/x"), "/Applications/New.app");
                  // The next new path finds the cache over its limit, empties it and then stores
                  // itself, which leaves one entry. The answer is the same as ever.
                  EXPECT_EQ(ProcessTable::bundleCacheSize(), 1u);
                  return true;
              }),
              0);
}

TEST(ProcessTablePaths, LastPathComponent) {
    // Slashes at the end are ignored, so "/usr/bin/" gives "bin", but a path of nothing but the
    // root stays "/" and does not become empty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/usr/bin/foo", "foo"}, {"/usr/bin/", "bin"}, {"/", "/"}, {"", ""}, {"foo", "foo"}, {"//a//", "a"}};
    for (const auto& [path, last] : cases) EXPECT_EQ(ProcessTable::lastPathComponent(path), last) << path;
}

// Repeats a whole unit, which may be several bytes long, so the count is one of characters and not
// of bytes.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

TEST(ProcessTableArguments, JoinsAndCuts) {
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the literals. NULs at the end are dropped and each one
    // between arguments becomes a space, so an empty argument shows as two spaces. The limit is
    // 400 characters as a reader sees them: an e with a combining accent is 3 bytes but counts
    // once, and so does an emoji with its skin tone. Exactly 400 stay whole; one more is cut and
    // gets an ellipsis.
    const std::vector<std::pair<std::string, std::string>> cases{
        {""s, ""s},
        {"a\0"s, "a"s},
        {"a\0b c\0"s, "a b c"s},
        {"a\0\0b\0"s, "a  b"s},                 // an empty argument stays
        {"title\0\0\0\0\0"s, "title"s},         // a rewritten title pads with NULs
        {"no-final-nul"s, "no-final-nul"s},
        {"bad\xff\0"s, "bad\xEF\xBF\xBD"s},     // repaired
        {repeated("x", 400), repeated("x", 400)},
        {repeated("x", 401), repeated("x", 400) + "…"},
        {repeated("é", 400), repeated("é", 400)},
        {repeated("é", 401), repeated("é", 400) + "…"},
        {repeated("e\xCC\x81", 401), repeated("e\xCC\x81", 400) + "…"},  // one character each
        {repeated("👍🏽", 400) + "\0"s, repeated("👍🏽", 400)},
    };
    for (const auto& [block, joined] : cases) EXPECT_EQ(ProcessTable::joinedArguments(block), joined) << block;
}

}  // namespace
}  // namespace norvo
