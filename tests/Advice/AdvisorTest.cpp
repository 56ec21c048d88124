/*
 * Checks how a machine's measured figures become a load level, reasons in four text forms, advice
 * lines, quit candidates and job figures. Most tests start from one calm reading, change a few
 * fields and pass it through a local wrapper that fixes the configuration and the job arguments,
 * so a difference in the result comes from the changed fields. The larger tests are tables whose
 * rows sit on or just beside a threshold. The expected texts are compared word for word, so a
 * change of wording, rounding or order in the advisor has to be made here too.
 */
#include "NorvoCore/Advice/Advisor.hpp"
#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norvo {
namespace {

using testing::GiB;

// A calm machine: no rule fires.
SystemMetrics calm() {
    SystemMetrics metrics;
    metrics.cpu.usage = 0.1;
    metrics.cpu.logicalCores = 8;
    metrics.cpu.performanceCores = 8;
    metrics.cpu.loadAverage1m = 1;
    // Set by hand to match the usage above, 8 cores x (1 - 0.1); nothing here derives it, so a
    // test that changes the usage keeps 7.2 free cores unless it sets them too.
    metrics.cpu.freeCores = 7.2;
    metrics.memory.totalBytes = 16 * GiB;
    metrics.memory.usedBytes = 4 * GiB;
    // Total less used, 16 - 4 GiB. A test that changes one of the three has to keep the others in
    // step where the texts show them.
    metrics.memory.availableBytes = 12 * GiB;
    metrics.thermalState = "nominal";
    // The path "/" is what makes this the boot disk for the disk rules; its 100 GiB free is well
    // above the 30 where they begin.
    metrics.volumes = {{"/", "root", static_cast<int64_t>(500 * GiB), static_cast<int64_t>(100 * GiB)}};
    return metrics;
}

// Counts in units of 2^30 bytes, as the expected texts do, and cuts to whole bytes. It writes to
// the first volume, so the list must not be empty and the root must still come first.
void setFreeGB(SystemMetrics& metrics, double gigabytes) {
    metrics.volumes[0].freeBytes = static_cast<int64_t>(gigabytes * static_cast<double>(GiB));
}

Assessment assess(const SystemMetrics& metrics, const std::vector<std::string>& hung = {},
                  const std::vector<AppGroup>& apps = {}, const std::vector<ProcessSample>& tasks = {}) {
    // The 4 is the ceiling on parallel jobs and the 0 the number of jobs running, the same last
    // two arguments that recommendJobs takes. The advice lines below depend on them: 7.2 free
    // cores give 3 jobs, under the ceiling of 4.
    return Advisor::assess(metrics, apps, tasks, hung, NorvoConfig::defaults(), 4, 0);
}

// One reason in its four forms. The detailed one is expected in `reasons`, the others in the
// Russian, Hebrew and English lists at the same position.
struct Texts {
    std::string detailed, russian, hebrew, english;
};

TEST(Advisor, RuleGroups) {
    struct Case {
        const char* name;
        // Type-erased, so that plain lambdas and those built by the helpers below, with different
        // captures, fit in one table.
        std::function<void(SystemMetrics&)> change;
        std::vector<std::string> hung;
        // The expected results: the level, then the reasons in the order in which the rules add
        // them.
        LoadLevel level;
        std::vector<Texts> reasons;
    };
    const auto cpu = [](double usage, double load) {
        // Captured by value, because the returned function runs in the loop below, long after this
        // helper's parameters are gone.
        return [=](SystemMetrics& m) {
            m.cpu.usage = usage;
            m.cpu.loadAverage1m = load;
        };
    };
    const auto memory = [](const char* pressure, uint64_t used) {
        return [=](SystemMetrics& m) {
            m.memory.pressure = pressure;
            m.memory.usedBytes = used;
            // Kept in step with the used bytes because the detailed text prints it: 14 of 16 GiB
            // used gives "88% used, 2.0 GB available". `used` must not exceed the total, or the
            // unsigned difference wraps.
            m.memory.availableBytes = m.memory.totalBytes - used;
        };
    };
    // The bounds are exclusive: 50 gives nothing and 500 is still the milder reason. The printed
    // rate is cut, not rounded, so 500.5 shows as 500 and 50.9 as 50.
    const auto swap = [](double perSecond) { return [=](SystemMetrics& m) { m.memory.swapOutsPerSecond = perSecond; }; };
    const auto thermal = [](const char* state) { return [=](SystemMetrics& m) { m.thermalState = state; }; };
    // The detailed text rounds to one decimal while the short ones cut to whole gigabytes, so
    // 14.99 reads "15.0 GB" in one and "14" in the others.
    const auto disk = [](double gigabytes) { return [=](SystemMetrics& m) { setFreeGB(m, gigabytes); }; };
    const auto none = [](SystemMetrics&) {};
    const Texts cpu96{"CPU 96% used", "процессор 96%", "מעבד 96%", "CPU 96%"};

    // The number in a row's name is the rule group, the letter its step from worst to mildest; one
    // group gives one reason at most. With 8 cores, a load of 16.1 passes twice the cores and 16
    // does not; likewise 40 passes four times the cores and 32 does not. Rows named "exactly" pin
    // which side of a bound the equal value falls on, so turning a > into a >= shows up here.
    const Case cases[] = {
        {"calm", none, {}, LoadLevel::ok, {}},
        {"1a saturated", cpu(0.96, 16.1), {}, LoadLevel::critical,
         {{"CPU saturated: 96% used, load 16.1 on 8 cores", "процессор забит: 96%", "המעבד עמוס לגמרי: 96%",
           "CPU full: 96%"}}},
        {"1b at a load of exactly twice the cores", cpu(0.96, 16), {}, LoadLevel::overloaded, {cpu96}},
        {"1b at exactly 0.95", cpu(0.95, 1), {}, LoadLevel::overloaded,
         {{"CPU 95% used", "процессор 95%", "מעבד 95%", "CPU 95%"}}},
        {"1c at exactly 0.85", cpu(0.85, 1), {}, LoadLevel::busy,
         {{"CPU 85% used", "процессор 85%", "מעבד 85%", "CPU 85%"}}},
        {"nothing at exactly 0.6", cpu(0.6, 1), {}, LoadLevel::ok, {}},
        {"2a", memory("critical", 4 * GiB), {}, LoadLevel::critical,
         {{"memory pressure critical", "критическая нехватка памяти", "מחסור קריטי בזיכרון", "memory very short"}}},
        {"2b only, though 99% is used", memory("warning", 16 * GiB - GiB / 8), {}, LoadLevel::overloaded,
         {{"memory pressure warning", "не хватает памяти", "חסר זיכרון", "memory short"}}},
        {"2c", memory("normal", 14 * GiB), {}, LoadLevel::busy,
         {{"memory 88% used, 2.0 GB available", "память занята на 88%", "הזיכרון תפוס ב-88%", "memory 88% used"}}},
        {"nothing at exactly 85% used",
         [](SystemMetrics& m) {
             // Small round figures put the share on the bound itself, 85 / 100, where no reason is
             // given yet; 14 of 16 GiB, at 87.5%, does give one.
             m.memory.totalBytes = 100;
             m.memory.usedBytes = 85;
         },
         {}, LoadLevel::ok, {}},
        {"no physical memory counts as one byte",
         [](SystemMetrics& m) {
             // With the total taken as one byte the share is 0 / 1, so the rule stays quiet
             // instead of dividing by zero.
             m.memory.totalBytes = 0;
             m.memory.usedBytes = 0;
         },
         {}, LoadLevel::ok, {}},
        {"3a", swap(500.5), {}, LoadLevel::overloaded,
         {{"swapping heavily (500 pages/s)", "активная запись в своп", "כתיבה רבה להחלפה",
           "memory written to disk a lot"}}},
        {"3b at exactly 500", swap(500), {}, LoadLevel::busy,
         {{"swapping (500 pages/s)", "запись в своп", "כתיבה להחלפה", "memory written to disk"}}},
        {"3b just above 50", swap(50.9), {}, LoadLevel::busy,
         {{"swapping (50 pages/s)", "запись в своп", "כתיבה להחלפה", "memory written to disk"}}},
        {"nothing at exactly 50", swap(50), {}, LoadLevel::ok, {}},
        {"4a", thermal("critical"), {}, LoadLevel::critical,
         {{"thermal state critical, CPU is throttled", "перегрев, частота сильно снижена",
           "התחממות יתר, התדר הורד מאוד", "overheating, CPU slowed a lot"}}},
        {"4b", thermal("serious"), {}, LoadLevel::overloaded,
         {{"thermal state serious, CPU is throttled", "горячий, частота снижена", "חם, התדר הורד", "hot, CPU slowed"}}},
        {"4c", thermal("fair"), {}, LoadLevel::busy, {{"thermal state fair", "тёплый", "חמים", "warm"}}},
        {"nothing when unknown", thermal("unknown"), {}, LoadLevel::ok, {}},
        {"5", cpu(0.5, 40), {}, LoadLevel::busy,
         {{"load average 40 on 8 cores: many processes waiting (often hung I/O)", "очередь 40 процессов на 8 ядер",
           "תור של 40 תהליכים על 8 ליבות", "40 processes waiting for 8 cores"}}},
        {"5 not beside a saturated processor", cpu(0.97, 40), {}, LoadLevel::critical,
         {{"CPU saturated: 97% used, load 40.0 on 8 cores", "процессор забит: 97%", "המעבד עמוס לגמרי: 97%",
           "CPU full: 97%"}}},
        {"nothing at a load of exactly four times the cores", cpu(0.5, 32), {}, LoadLevel::ok, {}},
        {"6", none, {"mount_nfs", "hdiutil", "diskimages-helper"}, LoadLevel::overloaded,
         {{"3 processes hung in the kernel", "3 процессов зависли", "3 תהליכים תקועים", "3 processes hung"}}},
        {"6 with the simulator", none, {"a", "simdiskimaged", "b"}, LoadLevel::overloaded,
         {{"3 processes hung in the kernel (iOS Simulator)", "3 процессов зависли (iOS Simulator)",
           "3 תהליכים תקועים (iOS Simulator)", "3 processes hung (iOS Simulator)"}}},
        {"nothing for two hung names", none, {"a", "launchd_sim"}, LoadLevel::ok, {}},
        {"nothing at exactly 30 GB", disk(30), {}, LoadLevel::ok, {}},
        {"7c", disk(29.5), {}, LoadLevel::busy,
         {{"boot disk 29.5 GB free", "на диске 29 ГБ", "בדיסק נותרו 29 ג״ב", "29 GB free on disk"}}},
        {"7b", disk(14.99), {}, LoadLevel::overloaded,
         {{"boot disk low: 15.0 GB free", "мало места на диске: 14 ГБ", "מעט מקום בדיסק: 14 ג״ב",
           "little disk space: 14 GB"}}},
        {"7a", disk(4.5), {}, LoadLevel::critical,
         {{"boot disk almost full: 4.5 GB free", "диск почти заполнен: 4 ГБ", "הדיסק כמעט מלא: 4 ג״ב",
           "disk almost full: 4 GB"}}},
        {"7a without a boot volume", [](SystemMetrics& m) { m.volumes.clear(); }, {}, LoadLevel::critical,
         {{"boot disk almost full: 0.0 GB free", "диск почти заполнен: 0 ГБ", "הדיסק כמעט מלא: 0 ג״ב",
           "disk almost full: 0 GB"}}},
        {"the volume at / is the boot disk",
         [](SystemMetrics& m) { m.volumes.insert(m.volumes.begin(), {"/mnt/small", "small", 10, 10}); },
         {}, LoadLevel::ok, {}},
        {"groups add up in rule order",
         [&](SystemMetrics& m) {
             // Builds the change and applies it at once, so that three groups fire in one reading.
             // The disk is set last but the order of the reasons follows the rules, not the order
             // of these lines.
             cpu(0.9, 1)(m);
             m.memory.pressure = "warning";
             setFreeGB(m, 10);
         },
         {}, LoadLevel::overloaded,
         {{"CPU 90% used", "процессор 90%", "מעבד 90%", "CPU 90%"},
          {"memory pressure warning", "не хватает памяти", "חסר זיכרון", "memory short"},
          {"boot disk low: 10.0 GB free", "мало места на диске: 10 ГБ", "מעט מקום בדיסק: 10 ג״ב",
           "little disk space: 10 GB"}}},
        {"the level never goes down",
         [&](SystemMetrics& m) {
             // Critical from the heat; 20 GB free alone would only mean busy. The milder reason is
             // still added, but must not pull the level down.
             m.thermalState = "critical";
             setFreeGB(m, 20);
         },
         {}, LoadLevel::critical,
         {{"thermal state critical, CPU is throttled", "перегрев, частота сильно снижена",
           "התחממות יתר, התדר הורד מאוד", "overheating, CPU slowed a lot"},
          {"boot disk 20.0 GB free", "на диске 20 ГБ", "בדיסק נותרו 20 ג״ב", "20 GB free on disk"}}},
    };
    for (const auto& c : cases) {
        // A fresh reading for each row, so that no change leaks into the next one.
        auto metrics = calm();
        c.change(metrics);
        const auto result = assess(metrics, c.hung);
        EXPECT_EQ(result.level, c.level) << c.name;
        // Both lists must be present even when there are no reasons, and they are dereferenced
        // below. A failure here ends the whole test, so the rows after it do not run.
        ASSERT_TRUE(result.reasonsHe && result.reasonsEn) << c.name;
        std::vector<std::string> detailed, russian, hebrew, english;
        // Turns the row's reasons into one list per language, the shape the result has.
        for (const auto& texts : c.reasons) {
            detailed.push_back(texts.detailed);
            russian.push_back(texts.russian);
            hebrew.push_back(texts.hebrew);
            english.push_back(texts.english);
        }
        // Whole lists are compared, so an extra, missing or misplaced reason fails as well as a
        // wrong text.
        EXPECT_EQ(result.reasons, detailed) << c.name;
        EXPECT_EQ(result.reasonsRu, russian) << c.name;
        EXPECT_EQ(*result.reasonsHe, hebrew) << c.name;
        EXPECT_EQ(*result.reasonsEn, english) << c.name;
        // The names come back unchanged, also when there are too few of them to raise the level:
        // two names stay at ok and three mean overloaded.
        EXPECT_EQ(result.hungProcesses, c.hung) << c.name;
        EXPECT_FALSE(result.admissionSlots) << c.name;
    }
}

AppGroup app(std::string name, double cpu, uint64_t memory, ProcessCategory category = ProcessCategory::userApp,
             std::optional<std::string> bundleID = std::nullopt) {
    AppGroup group;
    group.name = std::move(name);
    // Built from the group's copy, because `name` has already been moved from.
    group.bundlePath = "/Applications/" + group.name + ".app";
    group.cpuPercent = cpu;
    group.memoryBytes = memory;
    group.category = category;
    group.bundleID = std::move(bundleID);
    return group;
}

std::vector<std::string> namesOf(const std::vector<AppGroup>& apps) {
    std::vector<std::string> names;
    for (const auto& group : apps) names.push_back(group.name);
    return names;
}

TEST(Advisor, QuitCandidates) {
    // An app qualifies from 25% CPU or from 1 GiB (1073741824 bytes), either being enough; "Light"
    // is just under both and "Big" reaches the memory bound exactly. Agents and system processes
    // are left out whatever they use, and so is the Finder, by an exact, case-sensitive bundle ID.
    const std::vector<AppGroup> apps = {
        app("Busy", 25, 0),
        app("Light", 24.9, 1073741823),
        app("Big", 24.9, 1073741824),
        app("Agent", 90, 0, ProcessCategory::aiAgent),
        app("System", 90, 0, ProcessCategory::system),
        app("Finder", 90, 0, ProcessCategory::userApp, "com.apple.finder"),
        app("Finder-like", 90, 0, ProcessCategory::userApp, "com.apple.Finder"),
        app("Unbundled", 30, 0, ProcessCategory::userApp, std::nullopt),
    };
    auto metrics = calm();
    // Raises the level above ok, without which the line on heavy apps is not given.
    metrics.cpu.usage = 0.7;
    const auto result = assess(metrics, {}, apps);
    // The candidates keep the order of the input: "Busy" at 25% stays ahead of "Finder-like" at
    // 90%.
    EXPECT_EQ(namesOf(result.quitCandidates), (std::vector<std::string>{"Busy", "Big", "Finder-like", "Unbundled"}));
    // The first line is the one for the load level, so the heavy apps come second.
    EXPECT_EQ(result.advice[1],
              "Heavy apps of the owner (not AI): Busy (25.0% CPU, 0 MB), Big (24.9% CPU, 1.0 GB), Finder-like (90.0% "
              "CPU, 0 MB), Unbundled (30.0% CPU, 0 MB). You may propose quitting them with suggest_quit_apps; never "
              "kill them yourself.");
}

TEST(Advisor, HeavyAppsAdviceOnlyWhenBusy) {
    std::vector<AppGroup> apps;
    // Ten equal apps, more than either limit: eight are kept as candidates and five are named in
    // the advice.
    for (int i = 0; i < 10; ++i) apps.push_back(app("App" + std::to_string(i), 50, 0));
    const auto calmResult = assess(calm(), {}, apps);
    EXPECT_EQ(calmResult.level, LoadLevel::ok);
    EXPECT_EQ(calmResult.advice.size(), 1u) << "no heavy-apps line at ok";
    // The candidates are filled in at ok too; only the advice line waits for a higher level.
    EXPECT_EQ(calmResult.quitCandidates.size(), 8u);

    auto metrics = calm();
    metrics.cpu.usage = 0.7;
    const auto busy = assess(metrics, {}, apps);
    ASSERT_EQ(busy.advice.size(), 2u);
    EXPECT_EQ(busy.quitCandidates.size(), 8u);
    // App4 is the fifth app, and the sentence that follows it directly shows that the list ends
    // there.
    EXPECT_NE(busy.advice[1].find("App4 (50.0% CPU, 0 MB). You may"), std::string::npos) << "five apps listed";
    EXPECT_EQ(busy.advice[1].find("App5"), std::string::npos);
}

TEST(Advisor, HeavyAITasks) {
    std::vector<ProcessSample> tasks;
    const auto task = [](int32_t pid, double cpu, uint64_t memory) {
        ProcessSample sample;
        sample.pid = pid;
        sample.cpuPercent = cpu;
        sample.memoryBytes = memory;
        sample.category = ProcessCategory::system;  // not looked at
        return sample;
    };
    // The bounds are 25% CPU or 512 MiB (536870912 bytes). Task 2 is just under both, and task 3
    // qualifies on memory alone with an idle processor.
    tasks.push_back(task(1, 25, 0));
    tasks.push_back(task(2, 24.9, 536870911));
    tasks.push_back(task(3, 0, 536870912));
    // Ten more that qualify, twelve in all with tasks 1 and 3. The first ten in input order are
    // kept, so 18 and 19 drop out although they use more CPU than task 1.
    for (int32_t pid = 10; pid < 20; ++pid) tasks.push_back(task(pid, 99, 0));
    const auto result = assess(calm(), {}, {}, tasks);
    std::vector<int32_t> pids;
    for (const auto& sample : result.heavyAITasks) pids.push_back(sample.pid);
    EXPECT_EQ(pids, (std::vector<int32_t>{1, 3, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST(Advisor, AdviceLines) {
    // The longer texts are held here once because several rows share them; they are matched in
    // full.
    const std::string disk =
        "Disk is low: tell the owner; avoid large downloads/builds; call disk_usage (grew_recently: what took the space "
        "lately; advice: what can safely go) and cleanup_preview, then ask with suggest_cleanup; never delete files "
        "yourself.";
    const std::string simulator =
        "The iOS Simulator looks hung (its processes are stuck in the kernel), which slows the whole Mac: do not boot "
        "simulators or run UI tests; ask the owner to quit Simulator or run `xcrun simctl shutdown all` (if that hangs "
        "too, a restart fixes it).";
    const std::string lowPower = "Low Power Mode is on: CPU is slower than usual.";
    const std::string overloaded =
        "Mac is overloaded: do not start parallel builds, simulators or sub-agents; finish or stop running work first, "
        "or call wait_for_capacity.";
    const std::string critical =
        "Mac is critically loaded: start nothing heavy. Stop your own stale/runaway processes (kill_ai_process) and "
        "wait (wait_for_capacity).";
    struct Case {
        const char* name;
        std::function<void(SystemMetrics&)> change;
        std::vector<std::string> hung;
        std::vector<std::string> advice;
    };
    // The expected order is the line for the level, then the disk, and Low Power Mode after it.
    // Hung names bring their line from three up, with six names at most, while one simulator
    // process is enough for the simulator line, which then takes the place of the names.
    const Case cases[] = {
        {"calm", [](SystemMetrics&) {}, {},
         {"Capacity available: up to 3 heavy job(s) in parallel, 7 build thread(s)."}},
        {"busy", [](SystemMetrics& m) { m.thermalState = "fair"; }, {},
         {"Mac is busy: run at most 3 heavy job(s) at a time; prefer sequential builds/tests."}},
        {"overloaded", [](SystemMetrics& m) { m.thermalState = "serious"; }, {}, {overloaded}},
        {"critical with a full disk and low power",
         [](SystemMetrics& m) {
             // One gigabyte free makes the level critical by itself, so the row needs no other
             // change to get that first line.
             setFreeGB(m, 1);
             m.lowPowerMode = true;
         },
         {}, {critical, disk, lowPower}},
        {"disk advice below 30 GB", [](SystemMetrics& m) { setFreeGB(m, 29.9); }, {},
         {"Mac is busy: run at most 3 heavy job(s) at a time; prefer sequential builds/tests.", disk}},
        {"hung names, first six", [](SystemMetrics&) {}, {"a", "b", "c", "d", "e", "f", "g"},
         {overloaded,
          "Processes hung in the kernel: a, b, c, d, e, f. Usually a stuck disk image or network volume; avoid touching "
          "it."}},
        {"simulator advice even for one name", [](SystemMetrics&) {}, {"launchd_sim"},
         {"Capacity available: up to 3 heavy job(s) in parallel, 7 build thread(s).", simulator}},
        {"simulator advice replaces the hung names", [](SystemMetrics&) {}, {"a", "simdiskimaged", "c"},
         {overloaded, simulator}},
        {"a name that only contains _sim", [](SystemMetrics&) {}, {"x_simulator"},
         {"Capacity available: up to 3 heavy job(s) in parallel, 7 build thread(s)."}},
    };
    for (const auto& c : cases) {
        auto metrics = calm();
        c.change(metrics);
        // Compares the complete list, so a row also proves that no further advice was given.
        EXPECT_EQ(assess(metrics, c.hung).advice, c.advice) << c.name;
    }
}

TEST(Advisor, JobRecommendations) {
    // The inputs of recommendJobs, then the jobs and threads expected from it. Without
    // `efficiencyUse` the reading carries no figures for single cores.
    struct Case {
        const char* name;
        LoadLevel level;
        double freeCores;
        uint64_t available, cached;
        int64_t ceiling, performance, logical, running;
        std::optional<double> efficiencyUse;
        int64_t jobs, threads;
    };
    // The thread counts fit the smaller of the free cores, rounded, and the logical cores divided
    // by the running jobs, with at least 1: for 2.5 free, 10 logical and 3 running, 3 and 3 give
    // 3, while 2.4 free gives 2. Job counts do not go below 1 at ok and busy; overloaded allows
    // one job at most and none when memory is short, and critical none, with a single thread.
    const Case cases[] = {
        {"processor bound", LoadLevel::ok, 3.9, 4 * GiB, 2 * GiB, 4, 8, 8, 0, std::nullopt, 1, 4},
        {"busy with no memory for a job", LoadLevel::busy, 8, GiB, 0, 4, 8, 8, 0, std::nullopt, 1, 8},
        {"overloaded with three jobs", LoadLevel::overloaded, 8, 16 * GiB, 0, 3, 8, 8, 0, std::nullopt, 1, 8},
        {"overloaded with none", LoadLevel::overloaded, 8, GiB, 0, 3, 8, 8, 0, std::nullopt, 0, 8},
        {"critical", LoadLevel::critical, 8, 64 * GiB, 0, 8, 8, 8, 0, std::nullopt, 0, 1},
        {"a ceiling of 0 counts as 1", LoadLevel::ok, 16, 64 * GiB, 0, 0, 8, 16, 1, std::nullopt, 1, 16},
        {"a negative ceiling counts as 1", LoadLevel::ok, 16, 64 * GiB, 0, -3, 8, 16, 1, std::nullopt, 1, 16},
        {"no performance cores count as 1", LoadLevel::ok, 16, 64 * GiB, 0, 8, 0, 16, 1, std::nullopt, 1, 16},
        {"busy efficiency cores", LoadLevel::ok, 10, 64 * GiB, 0, 4, 8, 12, 1, 0.9, 1, 10},
        {"idle efficiency cores", LoadLevel::ok, 10, 64 * GiB, 0, 4, 8, 12, 1, 0.84, 4, 10},
        {"threads per running job", LoadLevel::ok, 2.5, 64 * GiB, 0, 4, 8, 10, 3, std::nullopt, 1, 3},
        {"threads from free cores", LoadLevel::ok, 2.4, 64 * GiB, 0, 4, 8, 10, 3, std::nullopt, 1, 2},
        {"at least one thread", LoadLevel::ok, 0.3, 64 * GiB, 0, 4, 8, 10, 3, std::nullopt, 1, 1},
        {"no running jobs count as one", LoadLevel::ok, 9, 64 * GiB, 0, 4, 8, 10, 0, std::nullopt, 4, 9},
        {"no processors known", LoadLevel::ok, 0, 64 * GiB, 0, 4, 8, 0, 0, std::nullopt, 1, 1},
    };
    for (const auto& c : cases) {
        auto metrics = calm();
        metrics.cpu.freeCores = c.freeCores;
        metrics.cpu.performanceCores = c.performance;
        metrics.cpu.logicalCores = c.logical;
        metrics.memory.availableBytes = c.available;
        metrics.memory.cachedBytes = c.cached;
        // The rows that set this have 12 logical cores, 8 of them performance cores, which leaves
        // the 4 given here.
        if (c.efficiencyUse) {
            metrics.cpu.efficiencyCores = 4;
            metrics.cpu.cores = std::vector<double>(12, 0.0);
            // The efficiency cores are the first four of the list and the rest stay idle. At 0.9
            // on them the same 10 free cores give 1 job instead of 4; at 0.84 they do not hold the
            // jobs back.
            std::fill_n(metrics.cpu.cores->begin(), 4, *c.efficiencyUse);
        }
        // The level comes from the row, not from the metrics, so a calm reading can be tried at
        // critical.
        const auto advice = Advisor::recommendJobs(c.level, metrics, c.ceiling, c.running);
        EXPECT_EQ(advice.parallelJobs, c.jobs) << c.name;
        EXPECT_EQ(advice.buildThreads, c.threads) << c.name;
        EXPECT_EQ(advice.freeCores, c.freeCores) << c.name;
        // Half of the cached memory counts as free: 4 GiB available and 2 GiB cached make 5 GiB.
        EXPECT_EQ(advice.freeMemoryBytes, static_cast<double>(c.available) + 0.5 * static_cast<double>(c.cached))
            << c.name;
    }
}

TEST(Advisor, AssessmentCarriesTheJobFigures) {
    auto metrics = calm();
    metrics.memory.cachedBytes = 2 * GiB;
    // A ceiling of 2 with 3 jobs running. The ceiling cuts the 3 jobs that 7.2 free cores would
    // give to 2, and 8 cores over 3 jobs leave 2 threads each.
    const auto result = Advisor::assess(metrics, {}, {}, {}, NorvoConfig::defaults(), 2, 3);
    EXPECT_EQ(result.recommendedParallelJobs, 2);
    EXPECT_EQ(result.recommendedBuildThreads, 2);
    EXPECT_EQ(result.freeCores, 7.2);
    // 12 GiB available plus half of the 2 GiB cached.
    EXPECT_EQ(result.freeMemoryBytes, 13.0 * GiB);
}

TEST(Advisor, Texts) {
    // 0.125 and 0.375 are exact in binary, so they are true ties at 12.5 and 37.5. Both go up;
    // rounding to even would give 12% for the first.
    const std::pair<double, const char*> percents[] = {{0.934, "93%"}, {0.125, "13%"}, {0.375, "38%"}, {1, "100%"},
                                                       {0, "0%"}};
    for (const auto& [fraction, text] : percents) EXPECT_EQ(Advisor::percentText(fraction), text) << fraction;
    // Under 1 GiB the size is cut to whole megabytes, so one byte less than a megabyte is "0 MB";
    // from 1 GiB on it has one decimal. The largest 64-bit value must still print as a plain
    // number.
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0 MB"}, {1048575, "0 MB"}, {1073741823, "1023 MB"}, {1073741824, "1.0 GB"}, {1503238553, "1.4 GB"},
        {~uint64_t{0}, "17179869184.0 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(Advisor::sizeText(bytes), text) << bytes;
    EXPECT_EQ(Advisor::appLine(app("Mail", 31, 1503238553)), "Mail (31.0% CPU, 1.4 GB)");
}

TEST(Advisor, Impact) {
    auto metrics = calm();
    // 200% CPU is 2 of 8 cores, and 4 of 16 GiB is a quarter of the memory; the two shares are
    // added.
    EXPECT_DOUBLE_EQ(Advisor::impact(200, 4 * GiB, metrics), 0.25 + 0.25);
    // Zero cores and zero bytes each count as one, so the sum stays finite: 50% of one core, plus
    // 3 bytes over 1.
    metrics.cpu.logicalCores = 0;
    metrics.memory.totalBytes = 0;
    EXPECT_DOUBLE_EQ(Advisor::impact(50, 3, metrics), 0.5 + 3);
}

TEST(Advisor, NonFiniteFiguresStillGiveAnAssessment) {
    auto metrics = calm();
    // Infinity passes four times the cores, so the load rule fires, and its text shows the largest
    // 64-bit integer in place of a value that no integer can hold.
    metrics.cpu.loadAverage1m = std::numeric_limits<double>::infinity();
    // Comparisons with NaN are false, so the swap rule stays quiet and the level remains at the
    // busy that the load gives.
    metrics.memory.swapOutsPerSecond = std::numeric_limits<double>::quiet_NaN();
    metrics.cpu.freeCores = std::numeric_limits<double>::infinity();
    const auto result = assess(metrics);
    EXPECT_EQ(result.level, LoadLevel::busy);
    EXPECT_EQ(result.reasons.front(), "load average 9223372036854775807 on 8 cores: many processes waiting (often hung I/O)");
}

}  // namespace
}  // namespace norvo
