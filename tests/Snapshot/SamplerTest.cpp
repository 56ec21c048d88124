// The sampling cycle on a machine of fakes: rates between samples, the first sample,
// lineage, the running-job count, the shown processes and the one-shot measure.
#include "NorvoCore/Advice/Advisor.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"
#include "tests/Snapshot/SamplerFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvo {
namespace {

using testing::FakeMachine;
using testing::FakeProcessSource;
using testing::counters;

// Rates need two samples, so most tests follow one pattern: register processes on the fake source,
// sample once, change the counters in place, move fake.system.now forward and sample again. The
// processes stay in the source between samples, which lets a test change or remove one while the
// same sampler keeps its memory of the last pass.
class SamplerTest : public ::testing::Test {
protected:
    FakeMachine fake;

    // The reference is for setting usage, state or private bytes right after the call. The default
    // start of 1000 reappears in the lineage tests as the second half of keys such as 41:1000.
    FakeProcessSource::Process& add(int32_t pid, std::string name, std::string path = {}, int32_t ppid = 1,
                                 uint64_t start = 1000) {
        return fake.source->addProgram(pid, std::move(name), std::move(path), ppid, start);
    }
    // The pointer leads into the list that was passed in, so tests look a process up again after
    // each further sample. Null means the pid was not sampled.
    static const ProcessSample* find(const std::vector<ProcessSample>& samples, int32_t pid) {
        for (const auto& sample : samples)
            if (sample.pid == pid) return &sample;
        return nullptr;
    }
};

TEST_F(SamplerTest, FirstSampleHasNoRatesAndAnEmptyLongCPUList) {
    // Five seconds of processor time are already on the counter, so a rate taken against zero
    // instead of an earlier sample would show up as a figure above 0.
    add(10, "worker").usage = counters(5'000'000'000, 10, 10, 100, 100, 1);
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    const NorvoSnapshot snapshot = sampler.sample();

    ASSERT_EQ(sampler.lastSamples().size(), 1u);
    const ProcessSample& sample = sampler.lastSamples().front();
    EXPECT_EQ(sample.cpuPercent, 0);
    EXPECT_FALSE(sample.diskReadPerSec);
    EXPECT_FALSE(sample.diskWritePerSec);
    // The list must be present and empty, which is a different answer from no list at all.
    ASSERT_TRUE(snapshot.longCPU);
    EXPECT_TRUE(snapshot.longCPU->empty());
    EXPECT_TRUE(snapshot.sensors);
    EXPECT_TRUE(snapshot.health);
    EXPECT_TRUE(snapshot.zombies);
    EXPECT_FALSE(snapshot.extras);
    EXPECT_EQ(snapshot.metrics.timestamp, fake.clock->now());
}

// Without a zombie reader of its own the sampler counts the zombies of the process
// table's pass, with the parents' kernel names, not the names taken from their paths.
TEST_F(SamplerTest, ZombiesComeFromTheTablesOwnPass) {
    // The path ends in gmake while the process is called make, so the parent's name below tells
    // which of the two was used.
    add(40, "make", "/usr/bin/gmake");
    for (const int32_t pid : {41, 42, 43}) add(pid, "cc1", {}, 40).basic.state = 'Z';
    add(50, "shell");
    add(51, "true", {}, 50).basic.state = 'Z';
    auto machine = fake.machine();
    // A null reader is what makes the sampler fall back to the process table's own pass.
    machine.zombies = nullptr;
    Sampler sampler(NorvoConfig::defaults(), 0, machine);

    const NorvoSnapshot snapshot = sampler.sample();
    ASSERT_TRUE(snapshot.zombies);
    EXPECT_EQ(snapshot.zombies->count, 4);
    // The parent with more zombies comes first: three under 40, then one under 50, which add up to
    // the count of 4.
    ASSERT_EQ(snapshot.zombies->parents.size(), 2u);
    EXPECT_EQ(snapshot.zombies->parents[0], (ZombieReport::Parent{.pid = 40, .name = "make", .count = 3}));
    EXPECT_EQ(snapshot.zombies->parents[1], (ZombieReport::Parent{.pid = 50, .name = "shell", .count = 1}));

    // The count is taken anew with each sample: without 41, two remain under 40 and one under 50.
    fake.source->remove(41);
    EXPECT_EQ(sampler.sample().zombies->count, 3);
}

TEST_F(SamplerTest, RatesBetweenTwoSamples) {
    struct Case {
        const char* what;
        int32_t pid;
        ProcessSource::Usage before;
        ProcessSource::Usage after;
        double cpu;
        std::optional<double> read;
        std::optional<double> write;
    };
    // With one second between the samples, processor use is the growth in nanoseconds divided by
    // 10'000'000, rounded to one decimal: 123'400'000 gives 12.34 and so 12.3, 62'500'000 gives
    // 6.25 and so 6.3. A counter that fell gives 0 without touching its neighbour: reads go from
    // 5000 to 4000 and yield 0, writes from 100 to 300 and yield 200. The last case expects no
    // disk rates although a read counter is passed in both samples.
    const std::vector<Case> cases = {
        {"one and a half cores", 10, counters(1'000'000'000, 0, 0),
         counters(2'500'000'000, 1000, 500), 150.0, 1000.0, 500.0},
        {"one decimal", 11, counters(0), counters(123'400'000), 12.3, std::nullopt, std::nullopt},
        {"a half rounds away from zero", 12, counters(0), counters(62'500'000), 6.3, std::nullopt,
         std::nullopt},
        {"counters that went down", 13, counters(9'000'000'000, 5000, 100),
         counters(1'000'000'000, 4000, 300), 0, 0.0, 200.0},
        {"no counter now", 14, counters(1'000, 1, 1), counters(std::nullopt, 2), 0, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) add(c.pid, "p" + std::to_string(c.pid)).usage = c.before;
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    (void)sampler.sample();

    // Usage is replaced in the same process entries, so pid and start time still match the first
    // sample and the differences can be formed.
    for (const Case& c : cases) fake.source->at(c.pid).usage = c.after;
    // Exactly one second, so the disk rates equal the plain differences of the counters.
    fake.system.now += 1.0;
    (void)sampler.sample();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessSample* sample = find(sampler.lastSamples(), c.pid);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->cpuPercent, c.cpu);
        EXPECT_EQ(sample->diskReadPerSec, c.read);
        EXPECT_EQ(sample->diskWritePerSec, c.write);
    }
}

// A process is recognised by pid and start time together. Matching on the pid alone would charge
// the new run with the difference to the counters of the old one.
TEST_F(SamplerTest, APidOfAnotherRunIsNew) {
    add(20, "reused", {}, 1, 1000).usage = counters(0, 0, 0);
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    (void)sampler.sample();

    // Only the start time tells the runs apart. Were they taken for one, the 2'000'000'000 ns over
    // two seconds would read as 100 %.
    fake.source->at(20).basic.startTime = 1050;
    fake.source->at(20).usage = counters(2'000'000'000, 100, 100);
    fake.system.now += 2.0;
    (void)sampler.sample();
    const ProcessSample* sample = find(sampler.lastSamples(), 20);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->cpuPercent, 0);
    EXPECT_FALSE(sample->diskReadPerSec);

    // The new run has rates from its next sample on.
    fake.source->at(20).usage = counters(3'000'000'000, 300, 100);
    // Another two seconds: 1'000'000'000 ns more make 50 %, and reads growing from 100 to 300 make
    // 100 per second.
    fake.system.now += 2.0;
    (void)sampler.sample();
    sample = find(sampler.lastSamples(), 20);
    EXPECT_EQ(sample->cpuPercent, 50.0);
    EXPECT_EQ(sample->diskReadPerSec, 100.0);
}

TEST_F(SamplerTest, ProcessSamplesCarryTheirReadingAndApp) {
    // The reference is used before the next process is added, so the test does not depend on it
    // outliving a change of the source.
    auto& mail = add(30, "Mail", "/Applications/Mail.app/Contents/MacOS/Mail");
    mail.usage = counters(1, std::nullopt, std::nullopt, 4096, 8192, 3);
    // Only the processor counter is set here. The checks below show how missing memory figures
    // come out: memoryBytes falls back to 0, while realBytes stays without a value.
    add(31, "daemon", "/usr/sbin/daemon").usage = counters(1);
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    (void)sampler.sample();

    const ProcessSample* sample = find(sampler.lastSamples(), 30);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->name, "Mail");
    EXPECT_EQ(sample->ppid, 1);
    EXPECT_EQ(sample->path, "/Applications/Mail.app/Contents/MacOS/Mail");
    EXPECT_EQ(sample->memoryBytes, 4096u);
    EXPECT_EQ(sample->realBytes, 8192u);
    EXPECT_EQ(sample->readyThreads, 3);
    EXPECT_EQ(sample->appName, "Mail");
    EXPECT_EQ(sample->category, ProcessCategory::userApp);
    EXPECT_FALSE(sample->bundleID);

    const ProcessSample* daemon = find(sampler.lastSamples(), 31);
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->memoryBytes, 0u);
    EXPECT_FALSE(daemon->realBytes);
    EXPECT_FALSE(daemon->appName);

    // Just the process inside an .app bundle forms an app, with the path cut after the bundle
    // folder. The readings still hold both processes.
    ASSERT_EQ(sampler.lastApps().size(), 1u);
    EXPECT_EQ(sampler.lastApps().front().bundlePath, "/Applications/Mail.app");
    EXPECT_EQ(sampler.lastApps().front().mainPid, 30);
    EXPECT_EQ(sampler.lastReadings().size(), 2u);
}

// The lineage file maps a task, keyed by pid and start time, to the pid of its agent. It is what
// still links the two once the parent pid no longer does.
TEST_F(SamplerTest, LineageIsWrittenOnChangeAndHintsOrphans) {
    add(40, "claude", "/usr/local/bin/claude");
    add(41, "make", "/usr/bin/make", 40);
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    const auto file = fake.store.path() / "lineage.json";
    const NorvoSnapshot first = sampler.sample();
    // Task 41, started at 1000, belongs to agent 40. The agent itself gets no entry.
    ASSERT_EQ(readFile(file), "{\"41:1000\":40}");
    ASSERT_EQ(first.aiTasks.size(), 1u);
    EXPECT_EQ(first.aiTasks.front().agentPid, 40);
    EXPECT_FALSE(first.aiTasks.front().orphaned);

    // Unchanged content is not written again.
    ASSERT_TRUE(writeFileAtomically(file, "{ \"41:1000\" : 40 }"));
    (void)sampler.sample();
    // The spaces put in by hand mean the same JSON in different bytes, so a needless rewrite would
    // show by their loss.
    EXPECT_EQ(readFile(file), "{ \"41:1000\" : 40 }");

    // The agent ends and its task is re-parented: the stored lineage names the agent.
    fake.source->remove(40);
    // With parent 1 and the agent gone from the table, nothing in the live processes leads to 40
    // any more.
    fake.source->at(41).basic.ppid = 1;
    fake.system.now += 1;
    const NorvoSnapshot orphaned = sampler.sample();
    ASSERT_EQ(orphaned.aiTasks.size(), 1u);
    EXPECT_EQ(orphaned.aiTasks.front().agentPid, 40);
    EXPECT_TRUE(orphaned.aiTasks.front().orphaned);

    // Ended tasks fall out of the map; an empty map empties the existing file.
    fake.source->remove(41);
    (void)sampler.sample();
    // The file is kept and overwritten with an empty object, so old entries cannot come back from
    // it.
    EXPECT_EQ(readFile(file), "{}");
}

TEST_F(SamplerTest, UnreadableLineageCountsAsEmpty) {
    // The broken file is in place before the sampler exists, so it is found whether the lineage is
    // read at construction or at the first sample.
    ASSERT_TRUE(writeFileAtomically(fake.store.path() / "lineage.json", "not json"));
    add(42, "claude", "/usr/local/bin/claude");
    add(43, "cc", "/usr/bin/cc", 42);
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    (void)sampler.sample();
    // The bad content neither stops the sample nor survives it: the fresh map replaces it.
    EXPECT_EQ(readFile(fake.store.path() / "lineage.json"), "{\"43:1000\":42}");
}

// Of the seven tickets only "local" and "leased" count. A ticket has to be in the running state,
// have a living holder, name no other runner and not be past its lease.
TEST_F(SamplerTest, RunningJobsCountOnlyLiveLocalRunningTickets) {
    const Date now = fake.clock->now();
    // The tickets start out fresh and without lease or runner, so each one below differs from a
    // countable ticket only in what its own lines change.
    const auto ticket = [&](std::string id, int32_t holder, QueueTicket::State state) {
        QueueTicket t;
        t.id = std::move(id);
        t.holder = holder;
        t.state = state;
        t.seen = now;
        t.created = now;
        return t;
    };
    std::vector<QueueTicket> tickets;
    auto stale = ticket("stale", 1, QueueTicket::State::waiting);
    stale.seen = now.adding(-601);
    tickets.push_back(stale);
    auto expired = ticket("expired", 1, QueueTicket::State::running);
    // The lease ended one second ago. Together with "leased", whose lease ends exactly at now and
    // still counts, this fixes the boundary.
    expired.leaseUntil = now.adding(-1);
    tickets.push_back(expired);
    // Holder 2 is the one pid that the alive function below calls dead.
    tickets.push_back(ticket("gone", 2, QueueTicket::State::running));
    auto remote = ticket("remote", 1, QueueTicket::State::running);
    remote.runner = "other-mac";
    tickets.push_back(remote);
    tickets.push_back(ticket("waiting", 1, QueueTicket::State::waiting));
    tickets.push_back(ticket("local", 1, QueueTicket::State::running));
    auto leased = ticket("leased", 1, QueueTicket::State::running);
    leased.leaseUntil = now;
    tickets.push_back(leased);

    // The tickets go through the queue's own encoder and file, so loading is tested along with
    // counting.
    ASSERT_TRUE(writeFileAtomically(JobQueue::queueURL(fake.store.path()), *JobQueue::encoder().encode(tickets)));
    // Liveness is passed in, which keeps the result independent of the processes on the real
    // machine.
    const auto alive = [](int32_t pid) { return pid == 1; };
    EXPECT_EQ(Sampler::runningJobs(JobQueue::load(fake.store.path()), now, alive), 2);
    EXPECT_EQ(Sampler::runningJobs({}, now, alive), 0);
    // A folder without a queue file loads as an empty queue and counts 0.
    EXPECT_EQ(Sampler::runningJobs(JobQueue::load(fake.store.path() / "missing"), now, alive), 0);
}

TEST_F(SamplerTest, ShownProcessesAreTheLeadersInLoadShareOrder) {
    // Being the parent of all fifty tasks, this agent turns them into AI tasks, which the check of
    // aiTasks relies on.
    add(1000, "claude", "/usr/local/bin/claude").usage = counters(0);
    for (int32_t pid = 1; pid <= 50; ++pid) {
        // Memory grows with the pid, processor use shrinks with it; every third one writes.
        auto& process = add(pid, "task" + std::to_string(pid), "/usr/bin/task", 1000);
        // Shifting by 20 gives each task as many MiB as its pid, so 50 is the largest.
        process.usage = counters(0, 0, 0, static_cast<uint64_t>(pid) << 20, static_cast<uint64_t>(pid) << 20);
    }
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    (void)sampler.sample();
    for (int32_t pid = 1; pid <= 50; ++pid) {
        auto& usage = fake.source->at(pid).usage;
        // Over one second pid 1 uses 500'000'000 ns, or 50 %, and pid 50 uses 10'000'000 ns, or 1
        // %. The processor order is thus the reverse of the memory order.
        usage.cpuNanos = static_cast<uint64_t>(51 - pid) * 10'000'000;
        usage.diskWrite = pid % 3 == 0 ? static_cast<uint64_t>(pid) : 0;
    }
    fake.system.now += 1;
    const NorvoSnapshot snapshot = sampler.sample();

    // Memory leaders 36..50, processor leaders 1..15, disk leaders the ten largest writers
    // 21..48 among multiples of three: 48, 45, ..., 21 — of which 39..48 are memory leaders.
    std::set<int32_t> expected;
    // The three groups overlap: the memory leaders already contain the writers 36 to 48, so the
    // disk group adds only 21, 24, 27, 30 and 33. That makes 15 + 15 + 5 = 35 pids.
    for (int32_t pid = 36; pid <= 50; ++pid) expected.insert(pid);
    for (int32_t pid = 1; pid <= 15; ++pid) expected.insert(pid);
    for (int32_t pid = 48; pid >= 21; pid -= 3) expected.insert(pid);
    std::set<int32_t> shown;
    for (const auto& sample : snapshot.processes) shown.insert(sample.pid);
    EXPECT_EQ(shown, expected);
    // The bound is the sum of the groups without overlap, 15 + 15 + 10.
    EXPECT_LE(snapshot.processes.size(), 40u);

    // The sampler keeps all fifty tasks and the agent, while the snapshot cuts the AI tasks to 40.
    EXPECT_EQ(sampler.lastSamples().size(), 51u);
    EXPECT_EQ(snapshot.aiTasks.size(), 40u);
    // A list is in order when no entry ought to come before its predecessor. Equal shares pass in
    // either order, and lists of fewer than two entries pass as well.
    const auto inLoadOrder = [&](const std::vector<ProcessSample>& list) {
        for (std::size_t i = 1; i < list.size(); ++i)
            if (Sampler::loadShareOrder(list[i], list[i - 1], snapshot.metrics)) return false;
        return true;
    };
    EXPECT_TRUE(inLoadOrder(sampler.lastSamples()));
    EXPECT_TRUE(inLoadOrder(snapshot.processes));
    EXPECT_TRUE(inLoadOrder(snapshot.aiTasks));
}

// Each sample has only one kind of load, so the order compares a pure processor share with a pure
// memory share: 100 % on four cores is 0.25 and loses to 300 of 1000 bytes.
TEST_F(SamplerTest, LoadShareWeighsCoresAndMemory) {
    SystemMetrics metrics;
    metrics.cpu.logicalCores = 4;
    metrics.memory.totalBytes = 1000;
    ProcessSample busy, big;
    busy.cpuPercent = 100;  // a quarter of the machine
    big.memoryBytes = 300;  // 0.3 of the memory
    EXPECT_TRUE(Sampler::loadShareOrder(big, busy, metrics));
    EXPECT_FALSE(Sampler::loadShareOrder(busy, big, metrics));

    // Without a core count the order weighs as the advisor does, a whole machine per
    // 100 %: half a core comes before 40 % of the memory.
    metrics.cpu.logicalCores = 0;
    metrics.memory.totalBytes = 100;
    busy.cpuPercent = 50;  // 0.5
    big.memoryBytes = 40;  // 0.4
    EXPECT_TRUE(Sampler::loadShareOrder(busy, big, metrics));
    EXPECT_FALSE(Sampler::loadShareOrder(big, busy, metrics));
    // Checks the advisor's own figure next to the order, so the two cannot drift apart for a
    // machine without a core count.
    EXPECT_EQ(Advisor::impact(busy.cpuPercent, busy.memoryBytes, metrics), 0.5);

    // No memory total divides by 1 byte.
    metrics.memory.totalBytes = 0;
    big.memoryBytes = 1;  // 1.0
    EXPECT_TRUE(Sampler::loadShareOrder(big, busy, metrics));
}

// The wait is held between 0.1 and 3600 seconds, and NaN counts as the minimum. The wait moves the
// fake clock, so even the hour can be checked by its uptime.
TEST_F(SamplerTest, MeasureWaitsBetweenItsTwoSamples) {
    struct Case {
        double asked;
        double waited;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{0, 0.1}, Case{-5, 0.1}, Case{std::nan(""), 0.1}, Case{2.5, 2.5}, Case{infinity, 3600},
                          Case{1e300, 3600}}) {
        SCOPED_TRACE(c.asked);
        const double before = fake.clock->uptime();
        add(50, "w").usage = counters(0);
        const NorvoSnapshot snapshot = Sampler::measure(c.asked, NorvoConfig::defaults(), fake.machine());
        // The difference of two uptimes carries rounding errors, hence the tolerance; waitSeconds
        // returns the limit itself.
        EXPECT_NEAR(fake.clock->uptime() - before, c.waited, 1e-9);
        EXPECT_DOUBLE_EQ(Sampler::waitSeconds(c.asked), c.waited);
        ASSERT_TRUE(snapshot.longCPU);
    }
}

// Private memory is read for just the ten apps with the most memory. Sizes equal the pids here, so
// 1 and 2 are the ones left out.
TEST_F(SamplerTest, MeasureMeasuresOnlyTheTenLargest) {
    for (int32_t pid = 1; pid <= 12; ++pid) {
        auto& process = add(pid, "App", "/Applications/App" + std::to_string(pid) + ".app/Contents/MacOS/App");
        process.usage = counters(0, std::nullopt, std::nullopt, static_cast<uint64_t>(pid), 1);
        process.privateBytes = 7;
    }
    fake.system.now = 100;
    const NorvoSnapshot snapshot = Sampler::measure(0, NorvoConfig::defaults(), fake.machine());
    const auto reads = fake.source->privateReads();
    // A set, because only which pids were read matters, not how often or in what order.
    const std::set<int32_t> read(reads.begin(), reads.end());
    EXPECT_EQ(read, (std::set<int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Checks both directions: apps 3 to 12 have a private figure, and 1 and 2 have none rather
    // than a zero.
    for (const auto& app : snapshot.apps) EXPECT_EQ(app.privateBytes.has_value(), app.mainPid >= 3) << app.name;
}

}  // namespace
}  // namespace norvo
