// The sampler on this machine: one measurement finds this test process. The store
// folder and the user defaults are temporary folders, never the real ones.
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Workload/QueueGuardSettings.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

TEST(SamplerLive, MeasureHoldsThisProcess) {
    testing::TempFolder store;
    ProcessTable table(ProcessSource::system(), std::shared_ptr<Clock>(&SystemClock::shared(), [](Clock*) {}),
                       store.path());
    Sampler::Machine machine = Sampler::Machine::live();
    machine.store = store.path();
    machine.defaults = [&] { return UserDefaults::suite(QueueGuardSettings::suite, store.path()); };
    Sampler::Machine measured{machine.sensors, table, machine.clock, machine.clusters, machine.store, machine.self,
                              machine.defaults, machine.alive, machine.zombies};

    // Busy threads make this process one of the busiest, so that the snapshot shows it.
    std::atomic<bool> done = false;
    std::vector<std::thread> spinners;
    for (int i = 0; i < 3; ++i)
        spinners.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
    // On a crowded machine (tens of thousands of processes) a read of every process's
    // details may end at its deadline before it reaches this one, which then shows without
    // its processor time: the measurement is taken again, on the table's warm cache, until
    // a read finds it (the limit only keeps a broken case from going on for ever).
    NorvoSnapshot snapshot;
    std::vector<ProcessSample>::const_iterator self;
    for (int attempt = 0; attempt < 20; ++attempt) {
        snapshot = Sampler::measure(0.2, NorvoConfig::defaults(), measured);
        self = std::find_if(snapshot.processes.begin(), snapshot.processes.end(),
                            [](const ProcessSample& sample) { return sample.pid == ::getpid(); });
        if (self != snapshot.processes.end() && self->cpuPercent > 0) break;
    }
    done = true;
    for (auto& spinner : spinners) spinner.join();

    ASSERT_NE(self, snapshot.processes.end());
    EXPECT_GT(self->cpuPercent, 0);
    EXPECT_GT(self->memoryBytes, 0u);
    EXPECT_FALSE(self->path.empty());
    EXPECT_GT(snapshot.metrics.memory.totalBytes, 0u);
    EXPECT_GT(snapshot.metrics.cpu.logicalCores, 0);
    EXPECT_TRUE(snapshot.sensors);
    EXPECT_TRUE(snapshot.health);
    EXPECT_TRUE(snapshot.zombies);
    ASSERT_TRUE(snapshot.longCPU);
}

}  // namespace
}  // namespace norvo
