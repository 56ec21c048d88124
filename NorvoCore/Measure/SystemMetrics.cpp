/*
 * Measures processor, memory and volume use from two readings of cumulative counters. A caller
 * takes a `SystemReading`, takes another later, and hands both to `between`, which computes shares
 * and rates from the differences and asks the host for the values of the moment, such as memory
 * and load. The split into efficiency and performance cores is read once per process and passed
 * in. Named system values arrive as raw bytes, which the two sysctl readers turn into numbers or
 * text, with none for what cannot be read.
 */
#include "NorvoCore/Measure/SystemMetrics.hpp"

#include "NorvoCore/Foundation/Paths.hpp"

#include <algorithm>
#include <cstring>
#include <unicode/unistr.h>

namespace norvo {
namespace {

// Differences of cumulative counters wrap modulo 2^64: a counter that went backwards
// gives a very large difference, never a failure.
double delta(uint64_t earlier, uint64_t later) { return static_cast<double>(later - earlier); }

// `whole` must not be 0, which callers check. The cap keeps the result at 1 when `part` exceeds
// `whole`, as a wrapped difference can.
double share(double part, double whole) { return std::min(1.0, part / whole); }

// Mean of the half-open range from `first` up to but without `end`; none when the range is empty
// or runs past the list.
std::optional<double> meanOver(const std::vector<double>& values, std::size_t first, std::size_t end) {
    if (first >= end || end > values.size()) return std::nullopt;
    double sum = 0;
    for (std::size_t i = first; i < end; ++i) sum += values[i];
    return sum / static_cast<double>(end - first);
}

// A level that could not be read counts as "normal", like any value other than 2 and 4.
std::string pressureText(std::optional<int64_t> level) {
    if (level == 2) return "warning";
    if (level == 4) return "critical";
    return "normal";
}

std::string thermalText(int64_t state) {
    switch (state) {
        case 0: return "nominal";
        case 1: return "fair";
        case 2: return "serious";
        case 3: return "critical";
        default: return "unknown";
    }
}

// Copies byte by byte because `offset` need not be aligned for a 64-bit read. The caller must make
// sure that 8 bytes follow `offset`.
uint64_t readUInt64(const std::vector<uint8_t>& bytes, std::size_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

// ---- CoreClusters ----------------------------------------------------------------------

const CoreClusters& CoreClusters::current() {
    static const CoreClusters clusters = read(SystemHost::live());
    return clusters;
}

// Cores that are not in an "Efficiency" level count as performance cores: 10 logical with 4
// efficiency cores give 4 and 6. At least one performance core always remains: 1 logical core with
// a level of 4 gives 0 and 1.
CoreClusters CoreClusters::from(const std::vector<Level>& levels, int64_t logical) {
    int64_t efficiencySum = 0;
    for (const auto& level : levels)
        if (level.name == "Efficiency") efficiencySum += level.cores;
    CoreClusters clusters;
    clusters.efficiency = std::min(std::max<int64_t>(0, logical - 1), efficiencySum);
    clusters.performance = std::max<int64_t>(1, logical - efficiencySum);
    return clusters;
}

CoreClusters::Level CoreClusters::level(SystemHost& host, int64_t index) {
    const std::string prefix = "hw.perflevel" + std::to_string(index);
    return {SystemMetrics::sysctlString(host, prefix + ".name").value_or(""),
            SystemMetrics::sysctlInt(host, prefix + ".logicalcpu").value_or(0)};
}

CoreClusters CoreClusters::read(SystemHost& host) {
    const int64_t logical = host.activeProcessorCount();
    // Where the value is missing, no level is read and all cores count as performance cores.
    const int64_t count = std::max<int64_t>(0, SystemMetrics::sysctlInt(host, "hw.nperflevels").value_or(0));
    std::vector<Level> levels;
    for (int64_t index = 0; index < count; ++index) levels.push_back(level(host, index));
    return from(levels, logical);
}

// ---- SystemReading ---------------------------------------------------------------------

SystemReading SystemReading::now() { return now(SystemHost::live()); }

SystemReading SystemReading::now(SystemHost& host) {
    SystemReading reading;
    // Without processor ticks the totals and the core list keep their defaults, and the rest of
    // the reading is still taken.
    if (const auto processors = host.processorTicks()) {
        reading.cores.reserve(processors->size());
        for (const auto& ticks : *processors) {
            // Low-priority (nice) time counts as busy and as user time. With user 30, system 10,
            // nice 5 and idle 55, busy is 45 and total 100.
            const uint64_t busy = ticks.user + ticks.system + ticks.nice;
            const uint64_t total = busy + ticks.idle;
            reading.busyTicks += busy;
            reading.totalTicks += total;
            reading.userTicks += ticks.user + ticks.nice;
            reading.systemTicks += ticks.system;
            reading.cores.push_back({busy, total});
        }
    }
    reading.time = host.uptime();
    if (const auto counts = SystemMetrics::vmStatistics(host)) reading.swapOuts = counts->swapOuts;
    return reading;
}

// ---- SystemMetrics ---------------------------------------------------------------------

std::optional<double> SystemMetrics::CPU::efficiencyUsage() const {
    // Takes the first `efficiencyCores` entries as the efficiency cores, so the order of `cores`
    // matters. The sign is checked before the cast, which would turn a negative count into a huge
    // one.
    if (!cores || efficiencyCores <= 0 || cores->size() < static_cast<uint64_t>(efficiencyCores)) return std::nullopt;
    return meanOver(*cores, 0, static_cast<std::size_t>(efficiencyCores));
}

std::optional<double> SystemMetrics::CPU::performanceUsage() const {
    if (!cores || efficiencyCores < 0) return std::nullopt;
    // The remaining entries: with 4 efficiency cores of 10, indexes 4 to 9. If none remain,
    // `meanOver` gives none.
    return meanOver(*cores, static_cast<std::size_t>(efficiencyCores), cores->size());
}

std::optional<SystemMetrics::Volume> SystemMetrics::bootVolume() const {
    for (const auto& volume : volumes)
        if (volume.path == "/") return volume;
    if (!volumes.empty()) return volumes.front();
    return std::nullopt;
}

std::optional<SystemMetrics::VMCounts> SystemMetrics::vmStatistics(SystemHost& host) { return host.vmStatistics(); }

std::vector<double> SystemMetrics::coreUsage(const std::vector<SystemReading::Core>& previous,
                                             const std::vector<SystemReading::Core>& current) {
    std::vector<double> usage;
    // Cores are paired by index; a core present in just one of the readings is ignored.
    const std::size_t count = std::min(previous.size(), current.size());
    usage.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double total = delta(previous[i].total, current[i].total);
        // Busy ticks from 100 to 150 while the total goes from 1000 to 1200 give 0.25. A core
        // without new ticks gives 0 instead of dividing by zero.
        usage.push_back(total == 0 ? 0 : share(delta(previous[i].busy, current[i].busy), total));
    }
    return usage;
}

std::vector<SystemMetrics::Volume> SystemMetrics::mountedVolumes(SystemHost& host) {
    auto entries = host.mountedVolumes();
    // When the host cannot list its volumes, the root alone is tried.
    if (!entries) entries = std::vector<SystemHost::VolumeEntry>{{"/", host.volumeValues("/")}};
    std::vector<Volume> volumes;
    for (const auto& [path, values] : *entries) {
        if (!values) continue;
        // The boot volume stays whatever the filters say: a read-only or network root (an
        // immutable system, a container) must not leave the machine without one.
        if (path != "/" && (values->isLocal == false || values->isReadOnly == true)) continue;
        // This holds for the root too: without a positive capacity it is left out, since no share
        // of it could be computed.
        if (!values->totalCapacity || *values->totalCapacity <= 0) continue;
        // The larger of the two free-space figures is reported, and a missing one counts as 0. A
        // volume without a name takes the last component of its path.
        volumes.push_back({path, values->name.value_or(lastComponent(path)), *values->totalCapacity,
                           std::max(values->availableForImportantUsage.value_or(0), values->availableCapacity.value_or(0))});
    }
    return volumes;
}

std::optional<int64_t> SystemMetrics::sysctlInt(SystemHost& host, std::string_view name) {
    const auto bytes = host.namedValue(name);
    // Read into an 8-byte buffer: a larger value does not fit, and the read fails.
    if (!bytes || bytes->size() > 8) return std::nullopt;
    // A 4-byte value goes through a signed 32-bit integer so that its sign survives: -1 stays -1
    // and does not become 4294967295.
    if (bytes->size() == 4) {
        int32_t value = 0;
        std::memcpy(&value, bytes->data(), sizeof value);
        return value;
    }
    // A shorter value leaves the rest of the zeroed buffer as it was.
    int64_t value = 0;
    std::memcpy(&value, bytes->data(), std::min<std::size_t>(bytes->size(), sizeof value));
    return value;
}

std::optional<std::string> SystemMetrics::sysctlString(SystemHost& host, std::string_view name) {
    const auto bytes = host.namedValue(name);
    if (!bytes || bytes->empty()) return std::nullopt;
    // Text ends at the first NUL, or at the end of the record when it has none. A record that
    // begins with NUL gives an empty string, not none.
    const auto end = std::find(bytes->begin(), bytes->end(), uint8_t{0});
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), static_cast<std::size_t>(end - bytes->begin()));
    std::string text;
    // The round trip through UTF-16 replaces malformed UTF-8 with U+FFFD, so the result is valid
    // UTF-8.
    icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size()))).toUTF8String(text);
    return text;
}

SystemMetrics SystemMetrics::between(const SystemReading& previous, const SystemReading& current) {
    return between(previous, current, SystemHost::live(), SystemClock::shared(), CoreClusters::current());
}

SystemMetrics SystemMetrics::between(const SystemReading& previous, const SystemReading& current, SystemHost& host,
                                     const Clock& clock, const CoreClusters& clusters) {
    SystemMetrics metrics;
    CPU& cpu = metrics.cpu;
    cpu.logicalCores = host.activeProcessorCount();

    const double totalDelta = delta(previous.totalTicks, current.totalTicks);
    const double busyDelta = delta(previous.busyTicks, current.busyTicks);
    // Two readings with no ticks between them give a use of 0.
    cpu.usage = totalDelta == 0 ? 0 : share(busyDelta, totalDelta);

    const auto loads = host.loadAverages();
    cpu.loadAverage1m = loads[0];
    cpu.loadAverage5m = loads[1];
    cpu.loadAverage15m = loads[2];

    // The lower bound keeps the swap rate below from dividing by zero when both readings carry the
    // same time.
    metrics.sampleSeconds = std::max(current.time - previous.time, 0.001);

    // If the number of cores changed between the readings, indexes may no longer match, so no
    // per-core use is given.
    if (previous.cores.size() == current.cores.size() && !current.cores.empty())
        cpu.cores = coreUsage(previous.cores, current.cores);

    cpu.performanceCores = clusters.performance;
    cpu.efficiencyCores = clusters.efficiency;

    if (totalDelta != 0) {
        cpu.user = share(delta(previous.userTicks, current.userTicks), totalDelta);
        cpu.system = share(delta(previous.systemTicks, current.systemTicks), totalDelta);
    }

    Memory& memory = metrics.memory;
    memory.totalBytes = host.physicalMemory();
    if (const auto counts = vmStatistics(host)) {
        const uint64_t page = counts->pageSize;
        // Purgeable pages are taken off the internal ones, with 0 as the floor because the
        // unsigned subtraction would wrap. 100 internal and 30 purgeable pages of 16384 bytes give
        // 1146880 bytes.
        memory.appBytes = page * (counts->purgeable > counts->internal ? 0 : counts->internal - counts->purgeable);
        memory.wiredBytes = page * counts->wired;
        memory.compressedBytes = page * counts->compressor;
        memory.cachedBytes = page * (counts->purgeable + counts->external);
        // Capped at the physical memory, so that the unsigned subtraction for `availableBytes`
        // cannot wrap here.
        memory.usedBytes = std::min(memory.totalBytes, memory.appBytes + memory.wiredBytes + memory.compressedBytes);
    }
    memory.availableBytes = memory.totalBytes - memory.usedBytes;
    memory.swapOutsPerSecond = delta(previous.swapOuts, current.swapOuts) / metrics.sampleSeconds;
    memory.pressure = pressureText(sysctlInt(host, "kern.memorystatus_vm_pressure_level"));

    // The swap-usage record: total, available and used bytes, then the page size and a flag.
    if (const auto swap = host.namedValue("vm.swapusage"); swap && swap->size() >= 24) {
        memory.swapTotalBytes = readUInt64(*swap, 0);
        // The used bytes fill offsets 16 to 23, which is why the record must have at least 24
        // bytes.
        memory.swapUsedBytes = readUInt64(*swap, 16);
    }

    metrics.thermalState = thermalText(host.thermalState());
    // The idle share expressed in cores: a use of 0.25 on 8 logical cores leaves 6.
    cpu.freeCores = (1 - cpu.usage) * static_cast<double>(cpu.logicalCores);
    metrics.timestamp = clock.now();
    metrics.volumes = mountedVolumes(host);
    metrics.lowPowerMode = host.lowPowerMode();
    return metrics;
}

}  // namespace norvo
