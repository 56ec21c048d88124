// The monitor's sampling engine. A front end keeps one sampler for as long as it
// monitors and calls `sample()` at its own pace: each call reads the system counters and
// the process table, turns every process into a sample with rates against the previous
// call, measures the private memory of the processes that matter, groups processes into
// apps, counts the agent jobs running here, runs the advisor, reads the sensors, follows
// long processor use, zombies and health, and returns the snapshot every front end reads.
//
// The sampler reads the machine only through `Sampler::Machine`, so tests drive it with
// fakes, a manual clock and a store folder of their own. One caller at a time.
#pragma once
#include "NorvoCore/Advice/LongCPUWatch.hpp"
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Advice/ZombieReport.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Platform/UserDefaults.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Snapshot/SlotSmoother.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvo {

class Sampler final {
public:
    using Table = std::map<int32_t, ProcessReading>;

    // One private-memory measurement: the bytes (absent when the process could not be
    // read), the uptime of the sample that took it, the process's resident size then,
    // and whether the read took long (`longPrivateRead`).
    struct PrivateEntry {
        std::optional<uint64_t> bytes;
        double at = 0;
        std::optional<uint64_t> resident;
        bool took = false;

        friend bool operator==(const PrivateEntry&, const PrivateEntry&) = default;
    };
    using PrivateCache = std::unordered_map<std::string, PrivateEntry>;  // by process key

    // Everything a sample reads. `live()` is this machine, its store folder and the
    // monitor app's user defaults.
    struct Machine {
        Sensors::Machine sensors;  // its `system` also gives the readings and the uptime
        ProcessTable& processes;
        Clock& clock;  // dates; monotonic time for the private-memory budget; the wait of `measure`
        CoreClusters clusters;
        std::filesystem::path store;  // lineage, queue and guest jobs
        int32_t self = 0;             // the pid whose chain runs this code
        std::function<std::optional<UserDefaults>()> defaults;
        std::function<bool(int32_t)> alive;  // whether a queue ticket's holder still runs
        // None: the report over the process table's own pass of this sample, which has
        // read every process's state already (a second pass would double its cost).
        std::function<ZombieReport()> zombies;

        static Machine live();
    };

    static constexpr double tableDeadline = 2.0;         // seconds for the process table's details
    // The largest processes, whose private memory is looked at in every sample (a long
    // read carried forward, see below).
    static constexpr std::size_t measuredEachSample = 10;
    static constexpr double privateMaxAge = 30;          // seconds before a cached measurement is due
    // Linux gives private memory only by walking every page table entry of the process
    // ("smaps_rollup"): 15-30 ms of processor time per GiB resident, and 50-200 us
    // even for a shell of a few MiB, where a whole sample spends about 20 us per process.
    // Measured at every sample, the ten largest processes would cost more than all the
    // others together, and one process of tens of GiB a large share of a core. So a
    // measurement whose read took this long (seconds) is carried forward, for the
    // largest processes too, until it is `privateMaxAge` old or the resident size has
    // moved by more than `residentMoved` of what it was then.
    static constexpr double longPrivateRead = 50e-6;
    static constexpr double residentMoved = 0.1;
    static constexpr std::size_t memoryLeaders = 15;
    static constexpr std::size_t cpuLeaders = 15;
    static constexpr std::size_t diskLeaders = 10;
    static constexpr std::size_t shownAITasks = 40;
    static constexpr std::size_t firstApps = 20;
    static constexpr std::size_t appsPerMeasure = 8;
    static constexpr double bytesPerCPUPercent = 5e7;  // app order: one percent of a core weighs this much memory
    static constexpr double shortestWait = 0.1;        // seconds between the two samples of `measure`
    // Longer requests are cut to this, so that no value (a huge or infinite one) can
    // hang the caller.
    static constexpr double longestWait = 3600;

    Sampler(NorvoConfig config, double privateBudget);
    Sampler(NorvoConfig config, double privateBudget, Machine machine);
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // One sample. Never fails; updates the state kept between samples.
    NorvoSnapshot sample();

    // One snapshot for a caller that keeps no sampler: a first sample that is thrown away,
    // a wait of `waitSeconds(seconds)`, and the second sample. Only the ten largest
    // processes get their private memory measured.
    static NorvoSnapshot measure(double seconds, const NorvoConfig& config);
    static NorvoSnapshot measure(double seconds, const NorvoConfig& config, Machine machine);
    // At least 0.1 second (also for a value that is not a number), at most an hour.
    static double waitSeconds(double seconds);

    const NorvoConfig& config() const { return config_; }
    void setConfig(NorvoConfig config) { config_ = std::move(config); }
    // Wall time a sample may spend measuring private memory beyond the ten largest.
    double privateBudget() const { return privateBudget_; }
    void setPrivateBudget(double seconds) { privateBudget_ = seconds; }
    // Every process of the last sample, with private memory, in load-share order.
    const std::vector<ProcessSample>& lastSamples() const { return lastSamples_; }
    // Every app group of the last sample in app order, before the selection.
    const std::vector<AppGroup>& lastApps() const { return lastApps_; }
    const Table& lastReadings() const { return lastReadings_; }
    const PrivateCache& privateCache() const { return privateCache_; }

    // ---- The steps of a sample ------------------------------------------------------

    // Private memory of the processes in `top` now (unless their last read took long and
    // is carried forward), and of the owner's apps and agents within the budget and at
    // most every 30 seconds, those never measured first. The processes in `hung` are
    // never read. Gives pid → bytes for every candidate with a measurement, fresh or
    // cached.
    std::map<int32_t, std::optional<uint64_t>> measurePrivate(const std::vector<ProcessSample>& samples,
                                                              const Table& table, const std::set<int32_t>& top,
                                                              const std::set<int32_t>& hung, double uptime);

    // The owner's apps and agents grouped by the bundle that owns them, heaviest first.
    // `measured`: the pids with a private-memory measurement.
    static std::vector<AppGroup> groupApps(const std::vector<ProcessSample>& samples, const Table& table,
                                           const std::set<int32_t>& measured);
    // The last touches of a group: rounding, bundle identifier, name, and private memory
    // only when every member with resident memory was measured (`complete`, by bundle path).
    static void finishApp(AppGroup& app, const std::map<std::string, bool>& complete);
    // "CFBundleIdentifier" of the bundle's property list; read once per bundle path and
    // process, misses included.
    static std::optional<std::string> bundleIdentifier(const std::string& bundlePath);
    // The first 20 apps and the 8 leaders of each measure, in the incoming order.
    static std::vector<AppGroup> selectApps(const std::vector<AppGroup>& apps);
    // "pid:startTime" with the table's start time, 0 when the pid is not in the table.
    static std::string processKey(int32_t pid, const Table& table);
    // Never-measured processes first, then larger resident memory first.
    static bool measureOrder(const ProcessSample& a, const ProcessSample& b, const PrivateCache& cache,
                             const Table& table);

    // Processor share in percent of one core over `elapsed` seconds, one decimal with
    // halves away from zero; 0 without a previous reading of the same run, without
    // counters, or when the counter went down.
    static double cpuPercent(const ProcessReading& now, const ProcessReading* before, double elapsed);
    // (read, written) bytes per second; absent without a previous reading of the same run
    // or without counters; a counter that went down gives 0.
    static std::optional<std::pair<double, double>> diskRates(const ProcessReading& now, const ProcessReading* before,
                                                              double elapsed);
    // Load share: processor share of the machine plus memory share; larger first.
    static bool loadShareOrder(const ProcessSample& a, const ProcessSample& b, const SystemMetrics& metrics);
    // Agent jobs running on this machine among the tickets that still count at `now`.
    static int64_t runningJobs(const std::vector<QueueTicket>& tickets, Date now,
                               const std::function<bool(int32_t)>& alive);

private:
    Machine machine_;
    std::optional<SystemReading> lastSystem_;
    double lastTime_ = 0;
    NorvoConfig config_;
    std::vector<ProcessSample> lastSamples_;
    std::vector<AppGroup> lastApps_;
    Table lastReadings_;  // also the previous table for the next sample's rates
    std::optional<SensorCounters> lastCounters_;
    LongCPUWatch longCPUWatch_;
    PrivateCache privateCache_;
    double privateBudget_ = 0;
    SlotSmoother slots_;
};

}  // namespace norvo
