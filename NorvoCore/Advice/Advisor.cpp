/*
 * Judges how loaded the machine is from one set of metrics and turns that into a level, reasons in
 * several wordings, job limits and advice lines. A handful of rules look at one resource or
 * symptom apiece and answer with at most one reason; the worst level among those that fire becomes
 * the overall level. That level then steers the job recommendation, and both feed the advice text,
 * so the order in assess matters. Nothing is kept between calls: results depend only on the
 * arguments, and the thresholds are written into the code.
 */
#include "NorvoCore/Advice/Advisor.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace norvo::Advisor {
namespace {

// C's "%.1f" in the C locale, whatever the process locale.
std::string oneDecimalText(double value) {
    // The largest finite double takes 309 digits before the point, so with sign, point and one
    // decimal it needs 312 characters. The conversion therefore cannot run out of room, and its
    // error code is not looked at.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

// The first `limit` items, comma-separated.
std::string firstJoined(const std::vector<std::string>& items, std::size_t limit) {
    // Taking more items than the span holds would be undefined, hence the cut to its size.
    return joined(std::span(items).first(std::min(limit, items.size())), ", ");
}

// One rule that fired: its level and its four texts.
struct Reason {
    LoadLevel level;
    // The first text is English with the figures behind the verdict; the other three are short
    // wordings of the same finding.
    std::string detailed, russian, hebrew, english;
};

// The level can only rise here, so the order of the rules decides the order of the texts but never
// the level. The Hebrew and English lists are optionals and must hold a list before the first
// call, which assess sees to.
void record(Assessment& assessment, Reason reason) {
    assessment.level = std::max(assessment.level, reason.level);
    assessment.reasons.push_back(std::move(reason.detailed));
    assessment.reasonsRu.push_back(std::move(reason.russian));
    assessment.reasonsHe->push_back(std::move(reason.hebrew));
    assessment.reasonsEn->push_back(std::move(reason.english));
}

// Tests the severest case first. On 8 cores at 97% use, a load of 17 exceeds 16 and is critical,
// while a load of 12 is only overloaded. The limits are exclusive: exactly 60% gives no reason.
std::optional<Reason> processorRule(double usage, double load, int64_t cores) {
    const std::string pct = percentText(usage);
    if (usage > 0.95 && load > 2.0 * static_cast<double>(cores))
        return Reason{LoadLevel::critical,
                      "CPU saturated: " + pct + " used, load " + oneDecimalText(load) + " on " + std::to_string(cores) +
                          " cores",
                      "процессор забит: " + pct, "המעבד עמוס לגמרי: " + pct, "CPU full: " + pct};
    const auto cpuUsed = [&](LoadLevel level) {
        return Reason{level, "CPU " + pct + " used", "процессор " + pct, "מעבד " + pct, "CPU " + pct};
    };
    if (usage > 0.85) return cpuUsed(LoadLevel::overloaded);
    if (usage > 0.6) return cpuUsed(LoadLevel::busy);
    return std::nullopt;
}

// The reported pressure outranks the used share: only without a warning or critical pressure is
// the share looked at, and it can give no more than busy. The total is a divisor and must not be
// 0.
std::optional<Reason> memoryRule(const SystemMetrics::Memory& memory, double totalMemory) {
    if (memory.pressure == "critical")
        return Reason{LoadLevel::critical, "memory pressure critical", "критическая нехватка памяти",
                      "מחסור קריטי בזיכרון", "memory very short"};
    if (memory.pressure == "warning")
        return Reason{LoadLevel::overloaded, "memory pressure warning", "не хватает памяти", "חסר זיכרון",
                      "memory short"};
    const double used = static_cast<double>(memory.usedBytes) / totalMemory;
    if (used > 0.85) {
        const std::string pct = percentText(used);
        return Reason{LoadLevel::busy,
                      "memory " + pct + " used, " +
                          oneDecimalText(static_cast<double>(memory.availableBytes) / bytesPerGiB) + " GB available",
                      "память занята на " + pct, "הזיכרון תפוס ב-" + pct, "memory " + pct + " used"};
    }
    return std::nullopt;
}

// The raw rate is compared, not the whole number in the text, so 50.7 pages a second already
// counts as busy.
std::optional<Reason> swapRule(double swapOutsPerSecond) {
    const std::string swap = std::to_string(truncateToInt64(swapOutsPerSecond));
    if (swapOutsPerSecond > 500)
        return Reason{LoadLevel::overloaded, "swapping heavily (" + swap + " pages/s)", "активная запись в своп",
                      "כתיבה רבה להחלפה", "memory written to disk a lot"};
    if (swapOutsPerSecond > 50)
        return Reason{LoadLevel::busy, "swapping (" + swap + " pages/s)", "запись в своп", "כתיבה להחלפה",
                      "memory written to disk"};
    return std::nullopt;
}

// The state is matched as exact text; any other word, a misspelt one included, gives no reason.
std::optional<Reason> temperatureRule(const std::string& thermalState) {
    if (thermalState == "critical")
        return Reason{LoadLevel::critical, "thermal state critical, CPU is throttled", "перегрев, частота сильно снижена",
                      "התחממות יתר, התדר הורד מאוד", "overheating, CPU slowed a lot"};
    if (thermalState == "serious")
        return Reason{LoadLevel::overloaded, "thermal state serious, CPU is throttled", "горячий, частота снижена",
                      "חם, התדר הורד", "hot, CPU slowed"};
    if (thermalState == "fair") return Reason{LoadLevel::busy, "thermal state fair", "тёплый", "חמים", "warm"};
    return std::nullopt;
}

// Catches a long queue on a processor that is not full. Above 95% use, such a load is also past
// the doubled core count, so processorRule has already called it critical. On 8 cores, a load of
// 33 at 40% use fires. The negated test also lets a load that is not a number pass without a
// reason.
std::optional<Reason> runQueueRule(double usage, double load, int64_t cores) {
    if (!(load > 4.0 * static_cast<double>(cores) && usage <= 0.95)) return std::nullopt;
    const std::string n = std::to_string(truncateToInt64(load));
    const std::string c = std::to_string(cores);
    return Reason{LoadLevel::busy,
                  "load average " + n + " on " + c + " cores: many processes waiting (often hung I/O)",
                  "очередь " + n + " процессов на " + c + " ядер", "תור של " + n + " תהליכים על " + c + " ליבות",
                  n + " processes waiting for " + c + " cores"};
}

// One or two hung processes give no reason. The simulator flag only adds words to the texts; it
// does not change the level.
std::optional<Reason> hungRule(const std::vector<std::string>& hung, bool simulatorHung) {
    if (hung.size() < 3) return std::nullopt;
    const std::string count = std::to_string(hung.size());
    const std::string sim = simulatorHung ? " (iOS Simulator)" : "";
    return Reason{LoadLevel::overloaded, count + " processes hung in the kernel" + sim,
                  count + " процессов зависли" + sim, count + " תהליכים תקועים" + sim, count + " processes hung" + sim};
}

// The detailed text has one decimal and the short ones whole gigabytes, so the figures can differ
// for the same disk. The level follows the unrounded value: 4.97 is critical although it prints as
// 5.0.
std::optional<Reason> diskRule(double freeGB) {
    const std::string gb1 = oneDecimalText(freeGB);
    const std::string gb = std::to_string(truncateToInt64(freeGB));
    if (freeGB < 5)
        return Reason{LoadLevel::critical, "boot disk almost full: " + gb1 + " GB free", "диск почти заполнен: " + gb + " ГБ",
                      "הדיסק כמעט מלא: " + gb + " ג״ב", "disk almost full: " + gb + " GB"};
    if (freeGB < 15)
        return Reason{LoadLevel::overloaded, "boot disk low: " + gb1 + " GB free", "мало места на диске: " + gb + " ГБ",
                      "מעט מקום בדיסק: " + gb + " ג״ב", "little disk space: " + gb + " GB"};
    if (freeGB < 30)
        return Reason{LoadLevel::busy, "boot disk " + gb1 + " GB free", "на диске " + gb + " ГБ",
                      "בדיסק נותרו " + gb + " ג״ב", gb + " GB free on disk"};
    return std::nullopt;
}

// Goes by the name alone: launchd_sim matches through its ending.
bool isSimulatorProcess(const std::string& name) { return name.ends_with("_sim") || name == "simdiskimaged"; }

// The thread count is told only at ok, and the job count only at ok and busy; the two higher
// levels give fixed orders instead of numbers.
std::string levelAdvice(LoadLevel level, int64_t jobs, int64_t threads) {
    switch (level) {
        case LoadLevel::ok:
            return "Capacity available: up to " + std::to_string(jobs) + " heavy job(s) in parallel, " +
                   std::to_string(threads) + " build thread(s).";
        case LoadLevel::busy:
            return "Mac is busy: run at most " + std::to_string(jobs) +
                   " heavy job(s) at a time; prefer sequential builds/tests.";
        case LoadLevel::overloaded:
            return "Mac is overloaded: do not start parallel builds, simulators or sub-agents; finish or stop running "
                   "work first, or call wait_for_capacity.";
        case LoadLevel::critical:
            return "Mac is critically loaded: start nothing heavy. Stop your own stale/runaway processes "
                   "(kill_ai_process) and wait (wait_for_capacity).";
    }
    // Reached only by a value outside the four levels. Without a default case, a compiler that
    // checks switches can point out a newly added level that is not handled.
    return {};
}

}  // namespace

std::string percentText(double fraction) { return std::to_string(roundToInt64(fraction * 100)) + "%"; }

// The units are binary: one byte under 1 GiB gives "1023 MB", as the megabytes are cut to a whole
// number, not rounded.
std::string sizeText(uint64_t bytes) {
    if (bytes < 1073741824) return std::to_string(bytes / 1048576) + " MB";
    return oneDecimalText(static_cast<double>(bytes) / bytesPerGiB) + " GB";
}

std::string appLine(const AppGroup& app) {
    return app.name + " (" + oneDecimalText(app.cpuPercent) + "% CPU, " + sizeText(app.memoryBytes) + ")";
}

// Adds the share of the whole processor to the share of all memory, so that the two can be weighed
// together. With 8 cores and 16 GiB, 200% CPU and 4 GiB give 0.25 + 0.25 = 0.5. Missing core or
// memory totals are replaced by one core and one byte, which avoids a division by zero.
double impact(double cpuPercent, uint64_t memoryBytes, const SystemMetrics& metrics) {
    const int64_t cores = metrics.cpu.logicalCores;
    const double cpuDivisor = cores <= 0 ? 100.0 : 100.0 * static_cast<double>(cores);
    const double memoryDivisor = static_cast<double>(std::max<uint64_t>(1, metrics.memory.totalBytes));
    return cpuPercent / cpuDivisor + static_cast<double>(memoryBytes) / memoryDivisor;
}

// The scarcest resource sets the job count. With 6 free cores, 10 GiB free, 4 slots and 4
// performance cores, the processor allows 3 jobs and memory 4, so the answer is 3. The level is
// taken as given and must already be final.
JobAdvice recommendJobs(LoadLevel level, const SystemMetrics& metrics, int64_t slotCeiling, int64_t runningJobs) {
    JobAdvice advice;
    advice.freeCores = metrics.cpu.freeCores;
    // Half of the cached memory counts as free: 4 GiB available and 6 GiB cached make 7 GiB, room
    // for two jobs.
    advice.freeMemoryBytes =
        static_cast<double>(metrics.memory.availableBytes) + 0.5 * static_cast<double>(metrics.memory.cachedBytes);
    // Leaves only after the free cores and memory are filled in, since assess copies those at this
    // level too.
    if (level == LoadLevel::critical) {
        advice.parallelJobs = 0;
        advice.buildThreads = 1;
        return advice;
    }
    const int64_t processorJobs = truncateToInt64(0.5 * advice.freeCores);
    const int64_t memoryJobs = truncateToInt64(advice.freeMemoryBytes / 2684354560.0);  // 2.5 GiB a job
    // A ceiling or performance core count of 0 or less is taken as 1, so only free cores or memory
    // can bring the jobs down to 0.
    const int64_t ceiling = std::max<int64_t>(1, slotCeiling);
    const int64_t performance = std::max<int64_t>(1, metrics.cpu.performanceCores);
    int64_t jobs = std::max<int64_t>(0, std::min({ceiling, performance, processorJobs, memoryJobs}));
    // Work left to busy efficiency cores crawls: one job at most.
    if (const auto efficiency = metrics.cpu.efficiencyUsage(); efficiency && *efficiency >= 0.85)
        jobs = std::min<int64_t>(jobs, 1);
    // Overloaded permits 0 or 1 job, while ok and busy promise at least 1. With 1.5 free cores the
    // processor allows 0: busy still answers 1, overloaded 0.
    advice.parallelJobs = level == LoadLevel::overloaded ? std::min<int64_t>(jobs, 1) : std::max<int64_t>(jobs, 1);

    const int64_t logical = metrics.cpu.logicalCores;
    // The logical cores are split among the jobs already running; with none running, one job may
    // have them all. For 10 cores and 3 jobs that is 3 threads, which the next step also holds to
    // the free cores.
    const int64_t perJob = std::max<int64_t>(1, logical / std::max<int64_t>(runningJobs, 1));
    advice.buildThreads = std::max<int64_t>(1, std::min({perJob, logical, roundToInt64(advice.freeCores)}));
    return advice;
}

// Runs the rules, then the job advice, then picks apps and tasks and writes the advice. Apps and
// tasks are not sorted here: where a list is cut short, the caller's order decides which entries
// stay.
Assessment assess(const SystemMetrics& metrics, const std::vector<AppGroup>& apps,
                  const std::vector<ProcessSample>& aiTasks, const std::vector<std::string>& hung,
                  const NorvoConfig& config, int64_t slotCeiling, int64_t runningJobs) {
    const double usage = metrics.cpu.usage;
    const int64_t cores = metrics.cpu.logicalCores;
    const double load = metrics.cpu.loadAverage1m;
    // Stands in for an unknown total, as memoryRule divides by it.
    const double totalMemory = metrics.memory.totalBytes == 0 ? 1.0 : static_cast<double>(metrics.memory.totalBytes);
    const auto boot = metrics.bootVolume();
    const double freeGB = boot ? static_cast<double>(boot->freeBytes) / bytesPerGiB : 0.0;
    const bool simulatorHung = std::any_of(hung.begin(), hung.end(), isSimulatorProcess);

    Assessment assessment;
    // Must come before the rules are recorded, since record writes through both optionals. They
    // stay present but empty when no rule fires.
    assessment.reasonsHe.emplace();
    assessment.reasonsEn.emplace();
    // The order here is the order of the reasons shown.
    const std::optional<Reason> rules[] = {
        processorRule(usage, load, cores),
        memoryRule(metrics.memory, totalMemory),
        swapRule(metrics.memory.swapOutsPerSecond),
        temperatureRule(metrics.thermalState),
        runQueueRule(usage, load, cores),
        hungRule(hung, simulatorHung),
        diskRule(freeGB),
    };
    // One call adds to all four lists, so the same index means the same rule in each.
    for (const auto& rule : rules)
        if (rule) record(assessment, *rule);

    // Needs the final level, so it comes after the last rule is recorded.
    const JobAdvice jobs = recommendJobs(assessment.level, metrics, slotCeiling, runningJobs);
    assessment.recommendedParallelJobs = jobs.parallelJobs;
    assessment.recommendedBuildThreads = jobs.buildThreads;
    assessment.freeCores = jobs.freeCores;
    assessment.freeMemoryBytes = jobs.freeMemoryBytes;

    // Points into the caller's list, which must stay unchanged until the advice is written; what
    // goes into the result is copied.
    std::vector<const AppGroup*> heavyApps;
    for (const auto& app : apps) {
        if (app.category != ProcessCategory::userApp) continue;
        // The exclusion works by bundle id, so an app without one cannot be excluded.
        if (app.bundleID && std::find(config.neverSuggest.begin(), config.neverSuggest.end(), *app.bundleID) !=
                                config.neverSuggest.end())
            continue;
        // Either measure is enough: a quarter of one core, or memory of at least 1 GiB.
        if (app.cpuPercent >= 25 || app.memoryBytes > 1073741823) heavyApps.push_back(&app);
    }
    for (std::size_t i = 0; i < heavyApps.size() && i < 8; ++i) assessment.quitCandidates.push_back(*heavyApps[i]);

    for (const auto& task : aiTasks) {
        if (assessment.heavyAITasks.size() == 10) break;
        // Tasks count as heavy from 512 MiB, half the memory limit for apps.
        if (task.cpuPercent >= 25 || task.memoryBytes > 536870911) assessment.heavyAITasks.push_back(task);
    }

    auto& advice = assessment.advice;
    advice.push_back(levelAdvice(assessment.level, jobs.parallelJobs, jobs.buildThreads));
    // At level ok the quit candidates are still filled in, but no line suggests quitting them.
    if (assessment.level >= LoadLevel::busy && !heavyApps.empty()) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < heavyApps.size() && i < 5; ++i) lines.push_back(appLine(*heavyApps[i]));
        advice.push_back("Heavy apps of the owner (not AI): " + firstJoined(lines, 5) +
                         ". You may propose quitting them with suggest_quit_apps; never kill them yourself.");
    }
    // The same limit as the mildest case of diskRule, so this line accompanies whichever disk
    // reason fired.
    if (freeGB < 30)
        advice.push_back("Disk is low: tell the owner; avoid large downloads/builds; call disk_usage (grew_recently: "
                         "what took the space lately; advice: what can safely go) and cleanup_preview, then ask with "
                         "suggest_cleanup; never delete files yourself.");
    // A single hung simulator process is enough here, although hungRule needs three hung processes
    // for a reason. This line replaces the general one about hung processes.
    if (simulatorHung)
        advice.push_back("The iOS Simulator looks hung (its processes are stuck in the kernel), which slows the whole "
                         "Mac: do not boot simulators or run UI tests; ask the owner to quit Simulator or run `xcrun "
                         "simctl shutdown all` (if that hangs too, a restart fixes it).");
    else if (hung.size() >= 3)
        advice.push_back("Processes hung in the kernel: " + firstJoined(hung, 6) +
                         ". Usually a stuck disk image or network volume; avoid touching it.");
    if (metrics.lowPowerMode) advice.push_back("Low Power Mode is on: CPU is slower than usual.");

    // The full list, while the advice names six at most.
    assessment.hungProcesses = hung;
    assessment.admissionSlots = std::nullopt;
    return assessment;
}

}  // namespace norvo::Advisor
