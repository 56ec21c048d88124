// A sampler whose process source reads only what changed shows exactly what one whose
// source reads every file at every sample shows: both sample the same made-up /proc
// folder while its processes start, end, run, sleep, do input and output, start and end
// threads, lose memory to the kernel, change owner and hand their pid on.
#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/Snapshot/SamplerFixture.hpp"
#include "tests/support/FakeProcFolder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>

namespace norvo {
namespace {

using testing::FakeMachine;
using testing::FakeProcFolder;

// One sampler on the fake folder, with a machine of fakes of its own.
struct Side {
    Side(const FakeProcFolder& proc, bool readWhatChanged)
        : source(std::make_shared<LinuxProcessSource>(LinuxProcessSource::Options{
              .readWhatChanged = readWhatChanged, .root = proc.root().string(), .keptFiles = 64})),
          table(source, fake.clock, fake.store.path()),
          sampler(NorvoConfig::defaults(), 0, machine()) {}

    Sampler::Machine machine() {
        const Sampler::Machine base = fake.machine();
        return Sampler::Machine{.sensors = base.sensors,
                                .processes = table,
                                .clock = base.clock,
                                .clusters = base.clusters,
                                .store = base.store,
                                .self = base.self,
                                .defaults = base.defaults,
                                .alive = base.alive,
                                .zombies = nullptr};  // from the table's own pass
    }

    FakeMachine fake;
    std::shared_ptr<LinuxProcessSource> source;
    ProcessTable table;
    Sampler sampler;
};

TEST(SamplerReadWhatChanged, ShowsWhatAFullReadShows) {
    FakeProcFolder proc;
    std::map<int32_t, FakeProcFolder::Process> processes;

    auto& idle = processes[100];
    idle.name = "idle";
    auto& busy = processes[200];
    busy.name = "busy";
    auto& threaded = processes[300];  // its threads run only when its processor time moves
    threaded.name = "threaded";
    threaded.otherThreads = {{301, 'S'}, {302, 'S'}, {303, 'S'}};
    auto& reclaimed = processes[400];
    reclaimed.name = "reclaimed";
    auto& kworker = processes[2];
    kworker = FakeProcFolder::kernelThread("kworker/0:1");
    auto& owner = processes[500];
    owner.name = "owner";
    auto& waiting = processes[800];
    waiting.name = "waiting";
    waiting.otherThreads = {{801, 'S'}};
    auto& reused = processes[700];
    reused.name = "reused";
    for (const auto& [pid, process] : processes) proc.write(pid, process);

    Side full(proc, false);
    Side changed(proc, true);
    std::set<std::optional<int64_t>> running;  // what the threaded process showed
    for (int step = 0; step < 12; ++step) {
        SCOPED_TRACE("sample " + std::to_string(step));
        // Busy: runs, faults, reads and writes at every sample.
        busy.userTicks += 3;
        busy.minorFaults += 10;
        busy.readBytes += 4096;
        busy.writeBytes += 512u * static_cast<uint64_t>(step);
        busy.residentPages += 1;
        busy.anonymousKB += 4;
        busy.state = step % 2 == 0 ? 'R' : 'S';
        // Threaded: runs every other sample, with other threads running each time.
        if (step % 2 == 1) {
            threaded.systemTicks += 1;
            threaded.otherThreads[static_cast<std::size_t>(step / 2) % 3].second = 'R';
            threaded.otherThreads[static_cast<std::size_t>(step / 2 + 1) % 3].second = 'S';
            threaded.readBytes += 100;
        }
        if (step == 5) threaded.otherThreads.push_back({304, 'R'});  // a new thread, with processor time
        if (step == 5) threaded.userTicks += 1;
        if (step == 9) {  // a thread ends
            threaded.otherThreads.erase(threaded.otherThreads.begin());
            threaded.userTicks += 1;
        }
        // Reclaimed: the kernel takes and swaps out its memory while it sleeps.
        if (step == 3 || step == 7) {
            reclaimed.residentPages -= 50;
            reclaimed.anonymousKB -= 100;
            reclaimed.swappedKB += 100;
        }
        // The kernel thread runs often; its owner and memory never change.
        if (step % 3 != 0) kworker.systemTicks += 2;
        // Owner: becomes another user while it runs.
        if (step == 4) {
            owner.uid += 1;
            owner.userTicks += 1;
        }
        // Waiting: waits for a device without processor time moving, then not.
        waiting.state = step == 2 || step == 3 ? 'D' : 'S';
        if (step == 2) waiting.readBytes += 1 << 20;
        if (step == 3) waiting.otherThreads[0].second = 'R';
        if (step == 4) {
            waiting.otherThreads[0].second = 'S';
            waiting.userTicks += 1;
        }
        // Reused: ends, and another process takes its pid with counters of its own.
        if (step == 6) {
            reused = FakeProcFolder::Process{};
            reused.name = "reborn";
            reused.startTicks = 5000;
            reused.readBytes = 10;
            reused.otherThreads = {{701, 'R'}};
        }
        // A process that comes and goes.
        if (step == 2) {
            processes[600].name = "brief";
            processes[600].ppid = 200;
        }
        if (step == 8) {
            processes.erase(600);
            proc.remove(600);
        }
        for (const auto& [pid, process] : processes) proc.write(pid, process);

        full.fake.system.now += 1;
        changed.fake.system.now += 1;
        const auto expected = NorvoStore::encoder().encode(full.sampler.sample());
        const auto actual = NorvoStore::encoder().encode(changed.sampler.sample());
        ASSERT_TRUE(expected);
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(NorvoStore::encoder().encode(changed.sampler.lastSamples()),
                  NorvoStore::encoder().encode(full.sampler.lastSamples()));
        ASSERT_EQ(changed.sampler.lastReadings().size(), full.sampler.lastReadings().size());
        for (const auto& [pid, reading] : full.sampler.lastReadings()) {
            SCOPED_TRACE("pid " + std::to_string(pid));
            const auto& other = changed.sampler.lastReadings().at(pid);
            EXPECT_EQ(other.uid, reading.uid);
            EXPECT_EQ(other.footprintBytes, reading.footprintBytes);
            EXPECT_EQ(other.residentBytes, reading.residentBytes);
            EXPECT_EQ(other.diskReadBytes, reading.diskReadBytes);
            EXPECT_EQ(other.diskWriteBytes, reading.diskWriteBytes);
            EXPECT_EQ(other.readyThreads, reading.readyThreads);
            EXPECT_EQ(other.cpuNanos, reading.cpuNanos);
        }
        running.insert(full.sampler.lastReadings().at(300).readyThreads);
    }
    // The run saw what it had to: a change of owner, swapped memory, running threads.
    EXPECT_EQ(full.sampler.lastReadings().at(500).uid, ::getuid() + 1);
    EXPECT_EQ(full.sampler.lastReadings().at(400).footprintBytes, (312u + 200u) * 1024);
    EXPECT_EQ(full.sampler.lastReadings().at(400).residentBytes, 156u * ProcFS::pageSize());
    EXPECT_GE(running.size(), 3u);
    EXPECT_EQ(full.sampler.lastReadings().at(700).diskReadBytes, 10u);
}

}  // namespace
}  // namespace norvo
