/*
 * Reduces a snapshot to JSON tables and English sentences. status finds the asking agent and
 * passes it to statusFor, which assembles the small table builders' results and hands the same
 * agent to the advice and the process entries, so that they agree on whose work is whose. Optional
 * readings mostly appear as missing keys, not nulls. No mutable state is kept between calls; the
 * overload guard's note and the free-space history come from the store folder.
 */
#include "NorvoCore/Snapshot/Compact.hpp"

#include "NorvoCore/Advice/LongCPUWatch.hpp"
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Disks/DiskHistory.hpp"
#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Network.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Measure/Session.hpp"
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace norvo::Compact {
namespace {

constexpr int64_t diskLowBelow = 32212254720;  // 30 GiB
constexpr double diskLowDays = 7;
constexpr std::size_t commandCharacters = 160;
// The status table and the advice sentences have separate caps: with ten busy processes the table
// lists eight, while a sentence names four.
constexpr std::size_t longCPUEntries = 8;
constexpr std::size_t longCPUListed = 4;
constexpr std::size_t heavyListed = 5;

// A one-decimal number as the views store it; what is not finite is written 0, and a
// negative value that rounds to zero is written 0, not -0.
double decimal(double value) { return std::isfinite(value) ? oneDecimal(value) + 0.0 : 0.0; }

// Integers from floating values, halves away from zero; 0 when not finite.
int64_t rounded(double value) { return std::isfinite(value) ? roundToInt64(value) : 0; }

double roundedGiB(double bytes) { return decimal(bytes / bytesPerGiB); }
// Integer division drops the remainder: 2,621,440 bytes (2.5 MiB) gives 2, and anything under 1
// MiB gives 0. After the division even the largest unsigned value fits the signed result.
int64_t wholeMiB(uint64_t bytes) { return static_cast<int64_t>(bytes / 1048576); }

// Plain decimal text of a one-decimal value: 16.0 is "16", 12.30 is "12.3".
std::string decimalText(double value) { return shortestText(decimal(value)); }

// Both pids must be present. Two absent ones do not match, so a process without an agent is never
// taken for the caller's own when the caller is unknown too.
bool isMine(std::optional<int32_t> agentPid, std::optional<int32_t> me) { return me && agentPid && *agentPid == *me; }

// "orphaned", else "yours" for the agent asking, else "other".
std::string sessionText(bool orphaned, std::optional<int32_t> agentPid, std::optional<int32_t> me) {
    // Tested before ownership, so an orphaned process reads "orphaned" even if its recorded agent
    // pid equals the caller's.
    if (orphaned) return "orphaned";
    return isMine(agentPid, me) ? "yours" : "other";
}

template <class T>
std::vector<T> firstElements(const std::vector<T>& list, std::size_t count) {
    // The count is clamped to the list's length, because an iterator moved past the end would be
    // undefined behaviour. A list of 3 with a count of 8 gives all 3, and an empty list gives an
    // empty one.
    return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size()))};
}

// The parameter hides the function's own name inside the body. Callers loop with a variable called
// item for the same reason: naming it volume would hide this function there.
Json volume(const SystemMetrics::Volume& volume) {
    return {{"path", volume.path},
            {"name", volume.name},
            {"free_gb", roundedGiB(static_cast<double>(volume.freeBytes))},
            {"total_gb", roundedGiB(static_cast<double>(volume.totalBytes))}};
}

Json cpuTable(const SystemMetrics::CPU& cpu) {
    // Usage is a fraction, so 0.934 is written as 93.
    return {{"usage_percent", rounded(cpu.usage * 100)},
            {"free_cores", decimal(cpu.freeCores)},
            {"cores", cpu.logicalCores},
            {"performance_cores", cpu.performanceCores},
            {"load_1m", decimal(cpu.loadAverage1m)},
            {"load_5m", decimal(cpu.loadAverage5m)}};
}

Json memoryTable(const SystemMetrics::Memory& memory) {
    return {{"total_gb", roundedGiB(static_cast<double>(memory.totalBytes))},
            {"used_gb", roundedGiB(static_cast<double>(memory.usedBytes))},
            {"available_gb", roundedGiB(static_cast<double>(memory.availableBytes))},
            {"cached_gb", roundedGiB(static_cast<double>(memory.cachedBytes))},
            {"compressed_gb", roundedGiB(static_cast<double>(memory.compressedBytes))},
            {"pressure", memory.pressure},
            {"swap_used_gb", roundedGiB(static_cast<double>(memory.swapUsedBytes))},
            {"swapouts_per_s", truncated(memory.swapOutsPerSecond)}};
}

Json healthTable(const Health& health) {
    // Starts as an explicit array so that a health score without deductions still gives an empty
    // list under the key.
    Json deductions = Json::array();
    for (const auto& deduction : health.deductions)
        deductions.push_back(Json{{"points", deduction.points}, {"reason", deduction.reason}});
    return {{"score", health.score}, {"deductions", std::move(deductions)}};
}

Json zombieTable(const ZombieReport& zombies) {
    Json parents = Json::array();
    for (const auto& parent : zombies.parents)
        parents.push_back(Json{{"pid", parent.pid}, {"name", parent.name}, {"count", parent.count}});
    return {{"count", zombies.count}, {"parents", std::move(parents)}};
}

Json batteryTable(const SensorReport::Battery& battery) {
    Json table = {{"percent", battery.percent}, {"charging", battery.charging}, {"on_ac", battery.onAC}};
    // These three are added only when reported, so a reader must expect their keys to be absent.
    if (battery.healthPercent) table["health_percent"] = *battery.healthPercent;
    if (battery.cycleCount) table["cycles"] = *battery.cycleCount;
    if (battery.minutesLeft) table["minutes_left"] = *battery.minutesLeft;
    return table;
}

// The status view with the agent already known, so that it is read once per call.
Json statusFor(const NorvoSnapshot& snapshot, int64_t processLimit, std::optional<int32_t> me,
               const std::filesystem::path& store, const Clock& clock) {
    const auto& metrics = snapshot.metrics;
    const auto& assessment = snapshot.assessment;

    Json disks = Json::array();
    for (const auto& item : metrics.volumes) disks.push_back(volume(item));

    Json view = {{"time", metrics.timestamp.iso8601()},
                 {"level", std::string(rawValue(assessment.level))},
                 {"reasons", assessment.reasons},
                 {"recommended_parallel_jobs", assessment.recommendedParallelJobs},
                 {"recommended_build_threads", assessment.recommendedBuildThreads},
                 {"advice", advice(snapshot, me, store)},
                 {"cpu", cpuTable(metrics.cpu)},
                 {"memory", memoryTable(metrics.memory)},
                 {"disks", std::move(disks)},
                 {"thermal", metrics.thermalState},
                 {"hung_processes", static_cast<int64_t>(assessment.hungProcesses.size())},
                 {"low_power_mode", metrics.lowPowerMode}};

    // diskLow gives an empty object while there is room, so this merge then adds nothing;
    // otherwise it adds the one key "disk_low" at the top level.
    view.update(diskLow(snapshot, store, clock));
    if (snapshot.sensors) view["sensors"] = sensors(*snapshot.sensors);
    if (snapshot.health) view["health"] = healthTable(*snapshot.health);
    if (snapshot.zombies) view["zombies"] = zombieTable(*snapshot.zombies);
    // An empty list is treated like a missing one: the key "long_cpu" appears only with at least
    // one entry.
    if (snapshot.longCPU && !snapshot.longCPU->empty()) {
        Json entries = Json::array();
        for (const auto& item : firstElements(*snapshot.longCPU, longCPUEntries)) entries.push_back(longCPU(item, me));
        view["long_cpu"] = std::move(entries);
    }
    // Must come before the cast below: a negative limit turned into an unsigned size would become
    // huge and list every process. Zero or less leaves out all the process lists, the quit
    // candidates and the agent's pid.
    if (processLimit <= 0) return view;

    const auto limit = static_cast<std::size_t>(processLimit);
    // The limit applies to each list separately: with 5, up to five top processes and five AI
    // tasks appear, and one process may stand in both. The quit candidates further down are not
    // cut.
    Json top = Json::array();
    for (const auto& sample : firstElements(snapshot.processes, limit)) top.push_back(process(sample, me));
    Json tasks = Json::array();
    for (const auto& sample : firstElements(snapshot.aiTasks, limit)) tasks.push_back(process(sample, me));
    Json quit = Json::array();
    for (const auto& group : assessment.quitCandidates) quit.push_back(app(group));
    view["top_processes"] = std::move(top);
    view["ai_tasks"] = std::move(tasks);
    if (me) view["your_agent_pid"] = *me;
    view["owner_apps_quit_candidates"] = std::move(quit);
    return view;
}

}  // namespace

// ---- Status ------------------------------------------------------------------------------

Json status(const NorvoSnapshot& snapshot, int64_t processLimit, const std::filesystem::path& store,
            const Clock& clock) {
    return statusFor(snapshot, processLimit, Session::myAgent(), store, clock);
}

Json process(const ProcessSample& sample, std::optional<int32_t> me) {
    Json entry = {{"pid", sample.pid},
                  {"name", sample.name},
                  {"cpu_percent", decimal(sample.cpuPercent)},
                  {"memory_mb", wholeMiB(sample.memoryBytes)},
                  {"category", std::string(rawValue(sample.category))},
                  {"killable_by_ai", sample.killable(me)}};
    if (sample.appName) entry["app"] = *sample.appName;
    // The session is told only together with an agent pid. An orphaned process whose agent pid is
    // unknown therefore gets no "session" key here, whereas longCPU decides by category.
    if (sample.agentPid) {
        entry["agent_pid"] = *sample.agentPid;
        entry["session"] = sessionText(sample.orphaned, sample.agentPid, me);
    }
    // Command lines can be very long, so the text is cut to the character limit; an empty one
    // leaves the key out.
    if (!sample.arguments.empty()) entry["command"] = truncatedCharacters(sample.arguments, commandCharacters);
    return entry;
}

Json longCPU(const LongCPUProcess& process, std::optional<int32_t> me) {
    Json entry = {{"pid", process.pid},
                  {"name", process.name},
                  {"category", std::string(rawValue(process.category))},
                  {"average_cpu_percent", decimal(process.averageCPU)},
                  {"minutes", process.minutes}};
    if (process.appName) entry["app"] = *process.appName;
    // Any AI task gets a session here, even without a known agent pid; it then reads "other"
    // unless it is orphaned. Processes of other categories carry no session key.
    if (process.category == ProcessCategory::aiTask)
        entry["session"] = sessionText(process.orphaned, process.agentPid, me);
    return entry;
}

Json app(const AppGroup& group) {
    Json entry = {{"name", group.name},
                  {"cpu_percent", decimal(group.cpuPercent)},
                  {"memory_mb", wholeMiB(group.memoryBytes)},
                  {"processes", group.processCount},
                  {"main_pid", group.mainPid},
                  {"category", std::string(rawValue(group.category))}};
    if (group.bundleID) entry["bundle_id"] = *group.bundleID;
    return entry;
}

Json diskLow(const NorvoSnapshot& snapshot, const std::filesystem::path& store, const Clock& clock) {
    const auto boot = snapshot.metrics.bootVolume();
    // Compares exact bytes, not the rounded figure. Exactly 30 GiB gives no warning, while one
    // byte less gives one whose "free_gb" still shows 30. Returning here also spares reading the
    // history when there is room.
    if (!boot || boot->freeBytes >= diskLowBelow) return Json::object();
    Json block = {{"free_gb", roundedGiB(static_cast<double>(boot->freeBytes))},
                  {"total_gb", roundedGiB(static_cast<double>(boot->totalBytes))},
                  {"next",
                   "Tell the owner the disk is filling up. Call disk_usage: grew_recently says what took the space "
                   "lately and advice what can safely go; then suggest_cleanup / suggest_uninstall. Never delete "
                   "files yourself."}};
    // Compares the current free space with the stored history over the seven-day window. Both keys
    // are added together or not at all, so a missing pair means that no change is known, not that
    // nothing changed.
    if (const auto change = DiskHistory::freeChange(boot->path, diskLowDays, boot->freeBytes, clock.now(), store)) {
        block["free_change_gb"] = roundedGiB(static_cast<double>(change->bytes));
        block["free_change_since"] = change->since.iso8601();
    }
    return {{"disk_low", std::move(block)}};
}

// ---- Advice ------------------------------------------------------------------------------

std::vector<std::string> advice(const NorvoSnapshot& snapshot, std::optional<int32_t> me,
                                const std::filesystem::path& store) {
    const auto& assessment = snapshot.assessment;
    std::vector<std::string> list;
    // The guard's note goes first, ahead of the assessment's advice, so an agent reads it before
    // anything else. A guard that cannot be loaded, or that has nothing to say, adds no sentence.
    if (const auto guard = OverloadGuard::load(store))
        if (auto note = guard->agentAdvice()) list.push_back(std::move(*note));
    list.insert(list.end(), assessment.advice.begin(), assessment.advice.end());

    // Gives the reference below something lasting to bind to when the snapshot has no long-CPU
    // list, so neither case copies the list.
    static const std::vector<LongCPUProcess> none;
    const auto& busy = snapshot.longCPU ? *snapshot.longCPU : none;
    std::vector<LongCPUProcess> mine;
    std::set<int32_t> minePids;
    // An orphaned AI task counts as the caller's here, whichever agent started it, because nobody
    // else is left to stop it. A process of another category stays out even if its agent pid
    // matches.
    for (const auto& item : busy)
        if (item.category == ProcessCategory::aiTask && (item.orphaned || isMine(item.agentPid, me))) {
            mine.push_back(item);
            minePids.insert(item.pid);
        }
    // Whatever was not claimed above lands here, matched by pid. With pid 10 the caller's AI task,
    // pid 11 an orphaned one and pid 12 an ordinary app, the first sentence names 10 and 11 and
    // the second names 12.
    std::vector<LongCPUProcess> others;
    for (const auto& item : busy)
        if (!minePids.contains(item.pid)) others.push_back(item);
    if (!mine.empty())
        list.push_back("Your AI processes have kept a core busy for minutes: " + longCPUList(mine) +
                       ". If one is stuck or no longer needed, stop it (kill_ai_process).");
    if (!others.empty())
        list.push_back("Busy for minutes (not yours to stop): " + longCPUList(others) +
                       ". If it slows your work, tell the owner.");
    // Relies on LoadLevel's values being ordered from light to heavy load. The sentences above are
    // given at any load; those about heavy work only from busy upwards.
    if (assessment.level < LoadLevel::busy) return list;

    std::vector<ProcessSample> heavyMine, heavyOrphaned, heavyOthers;
    for (const auto& task : assessment.heavyAITasks) {
        // Orphaned is tested first and has its own group here, unlike in the long-CPU split above,
        // where orphans join the caller's own. Each task lands in exactly one of the three groups.
        if (task.orphaned)
            heavyOrphaned.push_back(task);
        else if (isMine(task.agentPid, me))
            heavyMine.push_back(task);
        else
            heavyOthers.push_back(task);
    }
    if (!heavyMine.empty())
        list.push_back("Your session's heavy processes: " + heavyList(heavyMine) +
                       ". Stop those you no longer need (kill_ai_process).");
    if (!heavyOrphaned.empty())
        list.push_back("Orphaned AI processes (their agent exited): " + heavyList(heavyOrphaned) + ". Safe to stop.");
    if (!heavyOthers.empty()) {
        // Sorted as texts, as agents have always seen them: "1203" before "987".
        std::set<std::string> agents;
        // The set drops repeats, so each agent is named once while the process count keeps every
        // task. Three tasks with agent pids 987, 987 and 1203 give "agent pid 1203, 987" and "3
        // processes". A task without an agent pid is counted but adds no pid.
        for (const auto& task : heavyOthers)
            if (task.agentPid) agents.insert(std::to_string(*task.agentPid));
        const std::vector<std::string> agentPids(agents.begin(), agents.end());
        list.push_back("Other AI sessions (agent pid " + joined(agentPids, ", ") +
                       ") are running heavy work (" + std::to_string(heavyOthers.size()) +
                       " processes): do not stop them; pace yourself.");
    }
    return list;
}

// Keeps the order it is given, so the caller's sorting decides which four are named; the rest are
// dropped without a mark. Percentages are cut, not rounded: 97.8 reads "97%".
std::string longCPUList(const std::vector<LongCPUProcess>& processes) {
    std::vector<std::string> parts;
    for (const auto& item : firstElements(processes, longCPUListed))
        parts.push_back(item.name + " pid " + std::to_string(item.pid) + " (" +
                        std::to_string(truncated(item.averageCPU)) + "% for " + std::to_string(item.minutes) +
                        " min)");
    return joined(parts, ", ");
}

// Works like longCPUList with its own cap. Memory is whole MiB although the text says MB, so
// 2,147,483,648 bytes reads "2048 MB".
std::string heavyList(const std::vector<ProcessSample>& processes) {
    std::vector<std::string> parts;
    for (const auto& item : firstElements(processes, heavyListed))
        parts.push_back(item.name + " pid " + std::to_string(item.pid) + " (" +
                        std::to_string(truncated(item.cpuPercent)) + "% CPU, " +
                        std::to_string(wholeMiB(item.memoryBytes)) + " MB)");
    return joined(parts, ", ");
}

// ---- Sensors -----------------------------------------------------------------------------

Json sensors(const SensorReport& report) {
    // Uptime arrives in seconds and throughput in bytes per second: 5400 seconds becomes 1.5
    // hours, and 1,572,864 bytes per second becomes 1.5.
    Json table = {{"model", report.model},
                  {"uptime_hours", decimal(report.uptimeSeconds / 3600)},
                  {"net_in_mb_s", decimal(report.networkInBytesPerSec / bytesPerMiB)},
                  {"net_out_mb_s", decimal(report.networkOutBytesPerSec / bytesPerMiB)},
                  {"disk_read_mb_s", decimal(report.diskReadBytesPerSec / bytesPerMiB)},
                  {"disk_write_mb_s", decimal(report.diskWriteBytesPerSec / bytesPerMiB)}};
    // Each reading stands alone: a Mac that reports no GPU temperature still gets its CPU keys,
    // and a missing key means not measured, not zero.
    if (report.cpuCelsius) table["cpu_c"] = decimal(*report.cpuCelsius);
    if (report.cpuMaxCelsius) table["cpu_max_c"] = decimal(*report.cpuMaxCelsius);
    if (report.gpuCelsius) table["gpu_c"] = decimal(*report.gpuCelsius);
    if (report.systemWatts) table["system_watts"] = decimal(*report.systemWatts);
    if (report.gpuPercent) table["gpu_percent"] = *report.gpuPercent;
    // "fans" changes its type: an array when the Mac has fans, a plain text when it has none.
    // hasFans decides, not the list, so a Mac with fans but no readings gives an empty array.
    if (report.hasFans) {
        Json fans = Json::array();
        for (const auto& item : report.fans) fans.push_back(fan(item));
        table["fans"] = std::move(fans);
    } else {
        table["fans"] = "none (passive cooling)";
    }
    if (report.battery) table["battery"] = batteryTable(*report.battery);
    // A missing key means the connections were not measured, an empty array that none were found.
    // Keep the two apart when changing this.
    if (report.connections) {
        Json connections = Json::array();
        for (const auto& item : *report.connections) connections.push_back(connection(item));
        table["network_connections"] = std::move(connections);
    }
    return table;
}

// Fan speeds are cut to whole numbers, so 1999.7 rpm is written as 1999.
Json fan(const FanInfo& fan) {
    return {{"rpm", truncated(fan.rpm)},
            {"min", truncated(fan.minRPM)},
            {"max", truncated(fan.maxRPM)},
            {"manual", fan.manual}};
}

Json connection(const NetworkConnection& connection) {
    Json entry = {{"interface", connection.bsdName},
                  {"name", connection.name},
                  {"kind", std::string(rawValue(connection.kind))},
                  {"primary", connection.primary},
                  {"in_mb_s", decimal(connection.inBytesPerSec / bytesPerMiB)},
                  {"out_mb_s", decimal(connection.outBytesPerSec / bytesPerMiB)}};
    // Link speeds count decimal megabits, unlike the binary megabytes of throughput.
    if (connection.linkBitsPerSec) entry["link_mbit_s"] = rounded(*connection.linkBitsPerSec / 1e6);
    // Present only for a connection with Wi-Fi details. Each value is tested by itself, since a
    // reading may give the channel but not the noise.
    if (const auto& wifi = connection.wifi) {
        if (wifi->standard) entry["standard"] = *wifi->standard;
        if (wifi->bandGHz) entry["band_ghz"] = *wifi->bandGHz;
        if (wifi->channel) entry["channel"] = *wifi->channel;
        if (wifi->widthMHz) entry["width_mhz"] = *wifi->widthMHz;
        if (wifi->rssi) entry["rssi_dbm"] = *wifi->rssi;
        if (wifi->noise) entry["noise_dbm"] = *wifi->noise;
    }
    return entry;
}

// ---- One line ----------------------------------------------------------------------------

std::string line(const NorvoSnapshot& snapshot) {
    // Optional parts carry their own punctuation, so the sentence stays whole when health, the
    // boot volume or the temperature is missing. A start might read "Health 82/100. CPU 93% (1.5
    // of 10 cores free), memory 12.3/16 GB".
    const auto& metrics = snapshot.metrics;
    const auto& assessment = snapshot.assessment;
    std::string text = "Mac load " + asciiUpper(rawValue(assessment.level)) + ":";
    if (snapshot.health) text += " Health " + std::to_string(snapshot.health->score) + "/100.";
    text += " CPU " + std::to_string(rounded(metrics.cpu.usage * 100)) + "% ";
    text += "(" + decimalText(metrics.cpu.freeCores) + " of " + std::to_string(metrics.cpu.logicalCores) +
            " cores free), ";
    // The byte counts become floating values before the division; dividing them as integers would
    // lose the decimal. 13,207,024,435 bytes reads "12.3".
    text += "memory " + decimalText(static_cast<double>(metrics.memory.usedBytes) / bytesPerGiB) + "/" +
            decimalText(static_cast<double>(metrics.memory.totalBytes) / bytesPerGiB) + " GB, pressure " +
            metrics.memory.pressure + ", ";
    if (const auto boot = metrics.bootVolume())
        text += "disk " + decimalText(static_cast<double>(boot->freeBytes) / bytesPerGiB) + " GB free, ";
    text += "thermal " + metrics.thermalState;
    // The temperature is cut while the CPU usage above is rounded: 71.9 °C reads "71 °C", but a
    // usage of 0.719 reads "72%".
    if (snapshot.sensors && snapshot.sensors->cpuCelsius)
        text += ", CPU " + std::to_string(truncated(*snapshot.sensors->cpuCelsius)) + " °C";
    text += ". Parallel heavy jobs now: " + std::to_string(assessment.recommendedParallelJobs) +
            ", build threads: " + std::to_string(assessment.recommendedBuildThreads) + ".";
    return text;
}

}  // namespace norvo::Compact
