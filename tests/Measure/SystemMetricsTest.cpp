/*
 * Checks how system metrics are computed from two readings of cumulative counters plus values
 * taken from the host at the moment of the call. A FakeSystemHost supplies ticks, page counts,
 * named records and volumes, and a ManualClock supplies the timestamp, so most results can be
 * worked out by hand. Rates and processor shares come from the difference between the readings,
 * while memory, load, thermal state and volumes come straight from the host. Further tests cover
 * the layers beneath: summing ticks into a reading, sorting cores into clusters, decoding named
 * records, and the JSON form.
 */
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeSystemHost.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norvo {
namespace {

using testing::FakeSystemHost;
using Ticks = SystemHost::ProcessorTicks;

// The first number counts performance cores, the second efficiency cores. This is also what
// CoreClusters::from yields for eight processors without levels.
const CoreClusters uniformEight{8, 0};

// Builds a reading without a host. User and system ticks keep their defaults, so a test that needs
// them sets them afterwards, as UsageAndShares does.
SystemReading readingOf(uint64_t busy, uint64_t total, std::vector<SystemReading::Core> cores = {}, double time = 10,
                        uint64_t swapOuts = 0) {
    SystemReading reading;
    reading.time = time;
    reading.busyTicks = busy;
    reading.totalTicks = total;
    reading.cores = std::move(cores);
    reading.swapOuts = swapOuts;
    return reading;
}

// Fixes the clock and passes the clusters in, so results do not depend on the time or on the cores
// of the machine running the test. The clock value is the instant that JSONForm expects as
// 2026-03-01T14:05:09Z.
SystemMetrics between(const SystemReading& previous, const SystemReading& current, FakeSystemHost& host,
                      const CoreClusters& clusters = uniformEight) {
    ManualClock clock(Date::since1970(1'772'373'909));
    return SystemMetrics::between(previous, current, host, clock, clusters);
}

// No ticks have passed between the readings, so the shares would be 0 / 0. Overall and per-core
// usage become 0, while the user and system shares are absent. The interval is raised to 0.001 s
// so that rates still have a divisor.
TEST(SystemMetrics, SameReadingTwice) {
    FakeSystemHost host;
    const auto reading = readingOf(1000, 4000, {{100, 500}, {200, 500}, {300, 1000}, {400, 2000}}, 10, 77);
    const auto metrics = between(reading, reading, host);
    EXPECT_EQ(metrics.cpu.usage, 0);
    EXPECT_FALSE(metrics.cpu.user);
    EXPECT_FALSE(metrics.cpu.system);
    EXPECT_EQ(metrics.cpu.cores, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(metrics.cpu.freeCores, 8);
    EXPECT_EQ(metrics.cpu.logicalCores, 8);
    EXPECT_EQ(metrics.sampleSeconds, 0.001);
    EXPECT_EQ(metrics.memory.swapOutsPerSecond, 0);
    const auto text = *NorvoStore::encoder().encode(metrics);
    // An absent share must be left out of the JSON, key included, not written as null.
    EXPECT_EQ(text.find("\"user\""), std::string::npos);
    EXPECT_EQ(text.find("\"system\""), std::string::npos);
}

// Each share is its own tick difference over the difference in total ticks, capped at 1: (1200 -
// 1000) / (4000 - 3000) is 0.2. The differences are unsigned, so a counter that passes the top
// still works, while one that goes backwards becomes a huge number and ends at the cap.
TEST(SystemMetrics, UsageAndShares) {
    struct Case {
        const char* name;
        uint64_t busy0, total0, busy1, total1, user0, user1, system0, system1;
        double usage, user, system;
    };
    // The largest 64-bit value. In the wrapping case busy goes from top - 99 to 100, a step of
    // 200, and total from top - 999 to 1000, a step of 2000, giving 0.1.
    const uint64_t top = ~uint64_t{0};
    const Case cases[] = {
        {"a fifth busy", 1000, 3000, 1200, 4000, 0, 150, 0, 50, 0.2, 0.15, 0.05},
        {"busy above total is capped", 1000, 3000, 2500, 4000, 0, 1500, 0, 1200, 1, 1, 1},
        {"busy counter went backwards", 1200, 3000, 1000, 4000, 0, 0, 0, 0, 1, 0, 0},
        {"counters that wrap past the top", top - 99, top - 999, 100, 1000, top, 99, 5, 10, 0.1, 0.05, 0.0025},
    };
    FakeSystemHost host;
    for (const auto& c : cases) {
        auto previous = readingOf(c.busy0, c.total0);
        auto current = readingOf(c.busy1, c.total1);
        previous.userTicks = c.user0;
        current.userTicks = c.user1;
        previous.systemTicks = c.system0;
        current.systemTicks = c.system1;
        const auto metrics = between(previous, current, host);
        EXPECT_DOUBLE_EQ(metrics.cpu.usage, c.usage) << c.name;
        // Both optionals are dereferenced below, so the test must stop here if one is empty.
        ASSERT_TRUE(metrics.cpu.user && metrics.cpu.system) << c.name;
        EXPECT_DOUBLE_EQ(*metrics.cpu.user, c.user) << c.name;
        EXPECT_DOUBLE_EQ(*metrics.cpu.system, c.system) << c.name;
        EXPECT_DOUBLE_EQ(metrics.cpu.freeCores, (1 - c.usage) * 8) << c.name;
    }
}

// Cores are {busy, total} pairs matched by position. The first gives 500 / 1000 = 0.5, the second
// 2000 / 500 is capped at 1, and the third did not tick at all and gives 0 instead of a division
// by zero.
TEST(SystemMetrics, PerCoreUse) {
    FakeSystemHost host;
    const auto previous = readingOf(0, 0, {{100, 1000}, {0, 1000}, {50, 50}});
    const auto current = readingOf(0, 0, {{600, 2000}, {2000, 1500}, {50, 50}});
    const auto metrics = between(previous, current, host);
    EXPECT_EQ(metrics.cpu.cores, (std::vector<double>{0.5, 1, 0}));

    struct Case {
        const char* name;
        std::vector<SystemReading::Core> previous, current;
    };
    // Cores can't be paired when the counts differ, so there is no list; two empty lists give none
    // either. The group averages need that list and are absent with it, even though the clusters
    // name two cores of each kind.
    const Case noList[] = {
        {"processor counts differ", {{1, 2}, {1, 2}}, {{1, 2}}},
        {"no processors", {}, {}},
    };
    for (const auto& c : noList) {
        const auto result = between(readingOf(0, 0, c.previous), readingOf(0, 0, c.current), host, CoreClusters{2, 2});
        EXPECT_FALSE(result.cpu.cores) << c.name;
        EXPECT_FALSE(result.cpu.efficiencyUsage()) << c.name;
        EXPECT_FALSE(result.cpu.performanceUsage()) << c.name;
    }
}

// Efficiency cores come first in the list and performance cores follow. With two of four, the
// averages are (0.2 + 0.4) / 2 = 0.3 and (0.6 + 0.8) / 2 = 0.7. A group without cores has no
// average, and a count below 0 or above the list length gives neither.
TEST(SystemMetrics, EfficiencyAndPerformanceUsage) {
    struct Case {
        std::optional<std::vector<double>> cores;
        int64_t efficiency;
        std::optional<double> efficiencyUsage, performanceUsage;
    };
    const std::vector<double> four{0.2, 0.4, 0.6, 0.8};
    const Case cases[] = {
        {four, 2, 0.3, 0.7},
        {four, 0, std::nullopt, 0.5},
        {four, 4, 0.5, std::nullopt},
        {four, 5, std::nullopt, std::nullopt},
        {four, -1, std::nullopt, std::nullopt},
        {std::nullopt, 2, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SystemMetrics::CPU cpu;
        cpu.cores = c.cores;
        cpu.efficiencyCores = c.efficiency;
        const auto efficiency = cpu.efficiencyUsage();
        const auto performance = cpu.performanceUsage();
        ASSERT_EQ(efficiency.has_value(), c.efficiencyUsage.has_value()) << c.efficiency;
        ASSERT_EQ(performance.has_value(), c.performanceUsage.has_value()) << c.efficiency;
        if (efficiency) {
            EXPECT_DOUBLE_EQ(*efficiency, *c.efficiencyUsage);
        }
        if (performance) {
            EXPECT_DOUBLE_EQ(*performance, *c.performanceUsage);
        }
    }
}

// Amounts are page counts times the page size. App memory is internal minus purgeable, 98000
// pages; cached is external plus purgeable, 22000 pages; used is app + wired + compressor, 178000
// pages.
TEST(SystemMetrics, MemoryFromPageCounts) {
    FakeSystemHost host;
    host.memory = 16ull * 1073741824;
    // The four counts set to 9 must not enter any sum; one that did would shift a result by 9
    // pages.
    host.vm = SystemHost::VMCounts{.pageSize = 16384, .free = 9, .active = 9, .inactive = 9, .wired = 50000,
                                   .compressor = 30000, .purgeable = 2000, .external = 20000, .internal = 100000,
                                   .speculative = 9, .swapOuts = 0};
    const auto reading = readingOf(0, 0);
    const auto memory = between(reading, reading, host).memory;
    EXPECT_EQ(memory.totalBytes, 17179869184u);
    EXPECT_EQ(memory.appBytes, 1605632000u);
    EXPECT_EQ(memory.wiredBytes, 819200000u);
    EXPECT_EQ(memory.compressedBytes, 491520000u);
    EXPECT_EQ(memory.cachedBytes, 360448000u);
    EXPECT_EQ(memory.usedBytes, 2916352000u);
    EXPECT_EQ(memory.availableBytes, 14263517184u);
}

TEST(SystemMetrics, MemoryEdges) {
    const auto reading = readingOf(0, 0);
    FakeSystemHost host;
    host.memory = 1000 * 4096;
    // Purgeable (30) exceeds internal (20). App memory must stop at 0, as the unsigned difference
    // would wrap, yet the full 30 pages still count as cached: 30 + 5 = 35.
    host.vm = SystemHost::VMCounts{.pageSize = 4096, .wired = 10, .compressor = 0, .purgeable = 30, .external = 5,
                                   .internal = 20};
    auto memory = between(reading, reading, host).memory;
    EXPECT_EQ(memory.appBytes, 0u) << "purgeable above internal";
    EXPECT_EQ(memory.cachedBytes, 35u * 4096);
    EXPECT_EQ(memory.usedBytes, 10u * 4096);

    // 600 + 300 + 400 = 1300 pages on a machine of 1000; without the cap the available amount
    // would wrap around.
    host.vm = SystemHost::VMCounts{.pageSize = 4096, .wired = 600, .compressor = 300, .internal = 400};
    memory = between(reading, reading, host).memory;
    EXPECT_EQ(memory.usedBytes, memory.totalBytes) << "capped at physical memory";
    EXPECT_EQ(memory.availableBytes, 0u);

    // With no page counts the host's memory size is still known, so the total stays and is
    // reported as available.
    host.vm.reset();
    memory = between(reading, reading, host).memory;
    EXPECT_EQ(memory.usedBytes, 0u);
    EXPECT_EQ(memory.appBytes + memory.wiredBytes + memory.compressedBytes + memory.cachedBytes, 0u);
    EXPECT_EQ(memory.availableBytes, memory.totalBytes);
}

// Only 2 and 4 stand for raised pressure; a missing level or another number reads as normal. The
// last case stores the level in 8 bytes to show that the width of the record does not matter.
TEST(SystemMetrics, PressureLevels) {
    struct Case {
        std::optional<int64_t> level;
        bool eightBytes;
        const char* pressure;
    };
    const Case cases[] = {
        {std::nullopt, false, "normal"}, {1, false, "normal"}, {2, false, "warning"}, {3, false, "normal"},
        {4, false, "critical"},          {0, false, "normal"}, {4, true, "critical"},
    };
    const auto reading = readingOf(0, 0);
    for (const auto& c : cases) {
        FakeSystemHost host;
        if (c.level && c.eightBytes) host.setInteger("kern.memorystatus_vm_pressure_level", *c.level);
        if (c.level && !c.eightBytes)
            host.setInteger("kern.memorystatus_vm_pressure_level", static_cast<int32_t>(*c.level));
        // -99 is just the label printed for the case without a level.
        EXPECT_EQ(between(reading, reading, host).memory.pressure, c.pressure) << c.level.value_or(-99);
    }
}

// States outside 0 to 3, on either side, become "unknown" instead of being mapped to a neighbour.
TEST(SystemMetrics, ThermalStates) {
    const std::pair<int64_t, const char*> cases[] = {{0, "nominal"}, {1, "fair"},    {2, "serious"},
                                                     {3, "critical"}, {4, "unknown"}, {-1, "unknown"}};
    const auto reading = readingOf(0, 0);
    for (const auto& [state, text] : cases) {
        FakeSystemHost host;
        host.thermal = state;
        EXPECT_EQ(between(reading, reading, host).thermalState, text) << state;
    }
}

// The interval is at least 0.001 s, which covers both a tiny step (0.0004) and a clock that went
// back from 10 to 9. Swap-outs are divided by that adjusted interval: 250 / 2.5 is 100 per second,
// and 3 / 0.001 is 3000.
TEST(SystemMetrics, IntervalAndSwapOuts) {
    struct Case {
        double time0, time1;
        uint64_t swap0, swap1;
        double seconds, perSecond;
    };
    const Case cases[] = {
        {10, 10.0004, 0, 0, 0.001, 0},
        {10, 12.5, 100, 350, 2.5, 100},
        {10, 9, 0, 3, 0.001, 3000},
        {10, 11, 5, 4, 1, 18446744073709551615.0},
    };
    FakeSystemHost host;
    for (const auto& c : cases) {
        const auto metrics =
            between(readingOf(0, 0, {}, c.time0, c.swap0), readingOf(0, 0, {}, c.time1, c.swap1), host);
        EXPECT_DOUBLE_EQ(metrics.sampleSeconds, c.seconds) << c.time1;
        EXPECT_DOUBLE_EQ(metrics.memory.swapOutsPerSecond, c.perSecond) << c.time1;
    }
}

// The same reading is passed twice, so no figure checked here can come from a difference between
// readings.
TEST(SystemMetrics, InstantValuesComeFromTheHost) {
    FakeSystemHost host;
    host.loads = {1.5, 2.5, 3.5};
    host.lowPower = true;
    host.processors = 12;
    host.setSwap(8ull << 30, 3ull << 30);
    const auto reading = readingOf(0, 0);
    ManualClock clock(Date::since1970(1'772'373'909));
    const auto metrics = SystemMetrics::between(reading, reading, host, clock, CoreClusters{8, 4});
    EXPECT_EQ(metrics.cpu.loadAverage1m, 1.5);
    EXPECT_EQ(metrics.cpu.loadAverage5m, 2.5);
    EXPECT_EQ(metrics.cpu.loadAverage15m, 3.5);
    EXPECT_EQ(metrics.cpu.logicalCores, 12);
    EXPECT_EQ(metrics.cpu.performanceCores, 8);
    EXPECT_EQ(metrics.cpu.efficiencyCores, 4);
    EXPECT_TRUE(metrics.lowPowerMode);
    EXPECT_EQ(metrics.memory.swapTotalBytes, 8ull << 30);
    EXPECT_EQ(metrics.memory.swapUsedBytes, 3ull << 30);
    EXPECT_EQ(metrics.timestamp, Date::since1970(1'772'373'909));

    // The bytes are 0xff so that figures taken from them by mistake could not pass for 0.
    host.named["vm.swapusage"] = std::vector<uint8_t>(16, 0xff);  // a record too short to hold the figures
    const auto broken = SystemMetrics::between(reading, reading, host, clock, CoreClusters{8, 4});
    EXPECT_EQ(broken.memory.swapTotalBytes, 0u);
    EXPECT_EQ(broken.memory.swapUsedBytes, 0u);
    // A missing record gives the same zeros as one that is too short.
    host.named.erase("vm.swapusage");
    EXPECT_EQ(SystemMetrics::between(reading, reading, host, clock, CoreClusters{8, 4}).memory.swapTotalBytes, 0u);
}

// Busy is user + system + nice, 35 and 7 for the two processors, and total adds idle, 65 and 10.
// Nice goes into the user sum, so user (20) plus system (22) equals busy (42).
TEST(SystemReading, SumsTheProcessorTicks) {
    FakeSystemHost host;
    host.ticks = std::vector<Ticks>{{.user = 10, .system = 20, .idle = 30, .nice = 5},
                                    {.user = 1, .system = 2, .idle = 3, .nice = 4}};
    host.vm = SystemHost::VMCounts{.pageSize = 4096, .swapOuts = 42};
    host.now = 1234.5;
    auto reading = SystemReading::now(host);
    EXPECT_EQ(reading.busyTicks, 35u + 7u);
    EXPECT_EQ(reading.totalTicks, 65u + 10u);
    EXPECT_EQ(reading.userTicks, 15u + 5u);
    EXPECT_EQ(reading.systemTicks, 22u);
    EXPECT_EQ(reading.cores, (std::vector<SystemReading::Core>{{35, 65}, {7, 10}}));
    EXPECT_EQ(reading.swapOuts, 42u);
    EXPECT_EQ(reading.time, 1234.5);

    // A host that gives neither ticks nor page counts still yields a usable reading, with zero
    // sums and no cores.
    host.ticks.reset();
    host.vm.reset();
    reading = SystemReading::now(host);
    EXPECT_EQ(reading.busyTicks + reading.totalTicks + reading.userTicks + reading.systemTicks + reading.swapOuts, 0u);
    EXPECT_TRUE(reading.cores.empty());
}

// Efficiency levels are added up and performance gets the remaining processors, which is why an
// unrecognised "efficiency" gives {10, 0} and not {6, 0}. At least one performance core is kept: 8
// + 4 efficiency cores on 10 processors are cut to 9. A processor count of 0 is treated as 1.
TEST(CoreClusters, FromLevels) {
    using Levels = std::vector<CoreClusters::Level>;
    struct Case {
        const char* name;
        Levels levels;
        int64_t logical;
        CoreClusters expected;
    };
    const Case cases[] = {
        {"no levels", {}, 8, {8, 0}},
        {"performance and efficiency", {{"Performance", 6}, {"Efficiency", 4}}, 10, {6, 4}},
        {"efficiency sum above the processors", {{"Efficiency", 8}, {"Efficiency", 4}}, 10, {1, 9}},
        {"lower-case name is not counted", {{"Performance", 6}, {"efficiency", 4}}, 10, {10, 0}},
        {"one processor", {{"Efficiency", 1}}, 1, {1, 0}},
        {"no processors known", {}, 0, {1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(CoreClusters::from(c.levels, c.logical), c.expected) << c.name;
}

// A missing or negative level count is handled like an empty level list, so all eight processors
// count as performance cores.
TEST(CoreClusters, ReadsTheLevelsOfTheHost) {
    FakeSystemHost host;
    host.processors = 8;
    EXPECT_EQ(CoreClusters::read(host), (CoreClusters{8, 0})) << "no level count";
    host.setInteger("hw.nperflevels", int32_t{-1});
    EXPECT_EQ(CoreClusters::read(host), (CoreClusters{8, 0})) << "negative level count";

    host.processors = 10;
    // Announces three levels although just two are described below. The third reads as an empty
    // name with 0 cores and adds nothing, leaving 10 - 4 = 6 performance cores.
    host.setInteger("hw.nperflevels", int32_t{3});
    host.setText("hw.perflevel0.name", "Performance");
    host.setInteger("hw.perflevel0.logicalcpu", int32_t{6});
    host.setText("hw.perflevel1.name", "Efficiency");
    host.setInteger("hw.perflevel1.logicalcpu", int64_t{4});
    // Level 2 unreadable: no name, no processors.
    EXPECT_EQ(CoreClusters::read(host), (CoreClusters{6, 4}));
    const auto unreadable = CoreClusters::level(host, 2);
    EXPECT_EQ(unreadable.name, "");
    EXPECT_EQ(unreadable.cores, 0);
}

// Eight threads ask at once and must get the same address, which shows that they share one object.
TEST(CoreClusters, CurrentIsComputedOnceForTheWholeProcess) {
    std::vector<const CoreClusters*> seen(8);
    std::vector<std::thread> threads;
    // `seen` has its full size before the threads start, so the references to its slots stay
    // valid. Each thread writes its own slot, and the slots are read only after the joins.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &CoreClusters::current(); });
    for (auto& thread : threads) thread.join();
    for (const auto* clusters : seen) EXPECT_EQ(clusters, seen.front());
    EXPECT_EQ(*seen.front(), CoreClusters::read(SystemHost::live()));
}

// Integers are decoded by record length: 4 and 8 bytes keep their values, sign included, and the
// two bytes 0x34, 0x12 are read lowest first as 0x1234. Nine bytes do not fit a 64-bit integer and
// give no value.
TEST(SystemMetrics, NamedIntegersAndTexts) {
    FakeSystemHost host;
    host.setInteger("four", int32_t{-5});
    host.setInteger("eight", int64_t{1} << 40);
    host.named["two"] = {0x34, 0x12};
    host.named["nine"] = std::vector<uint8_t>(9, 1);
    EXPECT_EQ(SystemMetrics::sysctlInt(host, "four"), -5);
    EXPECT_EQ(SystemMetrics::sysctlInt(host, "eight"), int64_t{1} << 40);
    EXPECT_EQ(SystemMetrics::sysctlInt(host, "two"), 0x1234);
    EXPECT_FALSE(SystemMetrics::sysctlInt(host, "nine"));
    EXPECT_FALSE(SystemMetrics::sysctlInt(host, "missing"));

    host.setText("name", "Efficiency");
    host.setText("bare", "Perf", false);
    // Text ends at the first zero byte, so the 'c' is dropped. A record without bytes gives no
    // string at all, and a byte that is not valid UTF-8 is replaced by U+FFFD instead of failing
    // the whole text.
    host.named["after-nul"] = {'a', 'b', 0, 'c'};
    host.named["empty"] = {};
    host.named["broken"] = {'x', 0xff, 'y', 0};
    EXPECT_EQ(SystemMetrics::sysctlString(host, "name"), "Efficiency");
    EXPECT_EQ(SystemMetrics::sysctlString(host, "bare"), "Perf");
    EXPECT_EQ(SystemMetrics::sysctlString(host, "after-nul"), "ab");
    EXPECT_FALSE(SystemMetrics::sysctlString(host, "empty"));
    EXPECT_FALSE(SystemMetrics::sysctlString(host, "missing"));
    EXPECT_EQ(SystemMetrics::sysctlString(host, "broken"), "x\uFFFDy");
}

// Volumes are dropped when they have no values, are not local, are read-only, or have a missing or
// zero total. Those that leave isLocal and isReadOnly unset are kept. Free space is the figure for
// important usage when present, 300 over 200 for "/", and otherwise the plain available capacity.
TEST(SystemMetrics, MountedVolumes) {
    using Values = SystemHost::VolumeValues;
    FakeSystemHost host;
    host.volumes = std::vector<SystemHost::VolumeEntry>{
        {"/", Values{.name = "Macintosh HD", .totalCapacity = 1000, .availableForImportantUsage = 300,
                     .availableCapacity = 200, .isLocal = true, .isReadOnly = false}},
        {"/mnt/unreadable", std::nullopt},
        {"/mnt/network", Values{.totalCapacity = 10, .isLocal = false}},
        {"/mnt/readonly", Values{.totalCapacity = 10, .isReadOnly = true}},
        {"/mnt/no-size", Values{.availableCapacity = 5}},
        {"/mnt/zero", Values{.totalCapacity = 0}},
        {"/media/Data/", Values{.totalCapacity = 500, .availableCapacity = 50}},
        {"/mnt/plain", Values{.totalCapacity = 40, .availableForImportantUsage = 7}},
    };
    const auto volumes = SystemMetrics::mountedVolumes(host);
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].path, "/");
    EXPECT_EQ(volumes[0].name, "Macintosh HD");
    EXPECT_EQ(volumes[0].totalBytes, 1000);
    EXPECT_EQ(volumes[0].freeBytes, 300);
    // The path is "/media/Data/"; its trailing slash must not lead to an empty name.
    EXPECT_EQ(volumes[1].name, "Data") << "the last path component when the volume has no name";
    EXPECT_EQ(volumes[1].freeBytes, 50);
    EXPECT_EQ(volumes[2].freeBytes, 7);
    // The listing already carries the values, so the host is not asked again for single volumes.
    EXPECT_EQ(host.volumeValuesCalls, 0);

    host.volumes = std::vector<SystemHost::VolumeEntry>{};
    EXPECT_TRUE(SystemMetrics::mountedVolumes(host).empty()) << "an empty list is not a failed listing";

    // A failed listing, unlike an empty one, falls back to asking for "/" alone. Its name becomes
    // the path itself, as "/" has no last component.
    host.volumes.reset();
    host.single["/"] = Values{.totalCapacity = 100, .availableCapacity = 60};
    const auto fallback = SystemMetrics::mountedVolumes(host);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].path, "/");
    EXPECT_EQ(fallback[0].name, "/");
    EXPECT_EQ(fallback[0].freeBytes, 60);
    // When "/" has no values either, the result is an empty list.
    host.single.clear();
    EXPECT_TRUE(SystemMetrics::mountedVolumes(host).empty());
}

// "/" is chosen wherever it stands in the list. Without it the first volume stands in, and an
// empty list gives none.
TEST(SystemMetrics, BootVolume) {
    SystemMetrics metrics;
    EXPECT_FALSE(metrics.bootVolume());
    metrics.volumes = {{"/mnt/a", "a", 1, 1}, {"/mnt/b", "b", 2, 2}};
    EXPECT_EQ(metrics.bootVolume()->path, "/mnt/a");
    metrics.volumes.push_back({"/", "root", 3, 3});
    EXPECT_EQ(metrics.bootVolume()->name, "root");
}

TEST(SystemMetrics, JSONForm) {
    FakeSystemHost host;
    host.volumes = std::vector<SystemHost::VolumeEntry>{{"/", SystemHost::VolumeValues{.totalCapacity = 100}}};
    // Total ticks advance by 2, so the user and system shares exist, and the core lists match in
    // length. The optional keys checked below would otherwise be missing.
    const auto metrics = between(readingOf(1, 3, {{1, 3}}), readingOf(2, 5, {{2, 5}}), host);
    const auto text = NorvoStore::encoder().encode(metrics);
    ASSERT_TRUE(text);
    const auto json = *parseJson(*text);
    EXPECT_EQ(json["timestamp"], "2026-03-01T14:05:09Z");
    for (const char* key : {"sampleSeconds", "cpu", "memory", "volumes", "thermalState", "lowPowerMode"})
        EXPECT_TRUE(json.contains(key)) << key;
    for (const char* key : {"usage", "logicalCores", "performanceCores", "efficiencyCores", "loadAverage1m",
                            "loadAverage5m", "freeCores", "user", "system", "cores", "loadAverage15m"})
        EXPECT_TRUE(json["cpu"].contains(key)) << key;
    for (const char* key : {"totalBytes", "usedBytes", "appBytes", "wiredBytes", "compressedBytes", "cachedBytes",
                            "availableBytes", "pressure", "swapUsedBytes", "swapTotalBytes", "swapOutsPerSecond"})
        EXPECT_TRUE(json["memory"].contains(key)) << key;
    // A volume without a figure for available space is written with 0 free bytes, not without the
    // key.
    EXPECT_EQ(json["volumes"][0], (Json{{"path", "/"}, {"name", "/"}, {"totalBytes", 100}, {"freeBytes", 0}}));

    // These four keys are optional when decoding, so JSON without them must still load, with the
    // values left empty.
    auto lean = json;
    for (const char* key : {"user", "system", "cores", "loadAverage15m"}) lean["cpu"].erase(key);
    const auto decoded = NorvoStore::decoder().fromJson<SystemMetrics>(lean);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->cpu.loadAverage15m);
    EXPECT_EQ(decoded->volumes.size(), 1u);

    // The memory pressure, by contrast, is required: without it the whole decode fails instead of
    // filling in a default.
    auto missing = json;
    missing["memory"].erase("pressure");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<SystemMetrics>(missing));
}

}  // namespace
}  // namespace norvo
