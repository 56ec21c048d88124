// This machine, read for real.
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace norvo {
namespace {

// Real values differ from run to run, so the checks are on ranges and on relations between fields.
TEST(SystemMetricsLive, TwoReadingsOfThisMachine) {
    const auto first = SystemReading::now();
    // Gives the clock and tick counters time to move; the lower bound of 0.025 s below leaves some
    // slack under these 30 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto second = SystemReading::now();

    EXPECT_FALSE(first.cores.empty());
    EXPECT_EQ(first.cores.size(), second.cores.size());
    EXPECT_GE(second.busyTicks, first.busyTicks);
    EXPECT_LE(first.busyTicks, first.totalTicks);
    // Nice ticks are counted as user time, which is why the two parts add up to the busy ticks
    // exactly.
    EXPECT_EQ(first.userTicks + first.systemTicks, first.busyTicks);
    EXPECT_GT(second.time, first.time);

    const auto metrics = SystemMetrics::between(first, second);
    EXPECT_GE(metrics.sampleSeconds, 0.025);
    EXPECT_LT(metrics.sampleSeconds, 10);
    EXPECT_GE(metrics.cpu.usage, 0);
    EXPECT_LE(metrics.cpu.usage, 1);
    EXPECT_GE(metrics.cpu.logicalCores, 1);
    // Each logical core belongs to one of the two groups, also on a machine with a single kind of
    // core.
    EXPECT_EQ(metrics.cpu.performanceCores + metrics.cpu.efficiencyCores, metrics.cpu.logicalCores);
    EXPECT_GE(metrics.cpu.loadAverage1m, 0);
    ASSERT_TRUE(metrics.cpu.loadAverage15m);
    // The per-core list is optional: it is left out when the two readings list different numbers
    // of cores.
    if (metrics.cpu.cores) {
        EXPECT_EQ(metrics.cpu.cores->size(), first.cores.size());
    }

    const auto& memory = metrics.memory;
    EXPECT_GT(memory.totalBytes, 64ull << 20);
    EXPECT_GT(memory.usedBytes, 0u);
    EXPECT_LE(memory.usedBytes, memory.totalBytes);
    // The amounts are unsigned, so this relation depends on used memory being capped at the total,
    // as checked just above.
    EXPECT_EQ(memory.availableBytes, memory.totalBytes - memory.usedBytes);
    EXPECT_LE(memory.swapUsedBytes, memory.swapTotalBytes);
    EXPECT_GE(memory.swapOutsPerSecond, 0);
    EXPECT_TRUE(memory.pressure == "normal" || memory.pressure == "warning" || memory.pressure == "critical");

    const std::set<std::string> thermal{"nominal", "fair", "serious", "critical", "unknown"};
    EXPECT_TRUE(thermal.contains(metrics.thermalState)) << metrics.thermalState;

    const auto boot = metrics.bootVolume();
    // Stops the test here if no volume was found, since the lines below dereference it.
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->path, "/");
    EXPECT_GT(boot->totalBytes, 0);
    EXPECT_GE(boot->freeBytes, 0);
    EXPECT_LE(boot->freeBytes, boot->totalBytes);
    EXPECT_TRUE(NorvoStore::encoder().encode(metrics));
}

}  // namespace
}  // namespace norvo
