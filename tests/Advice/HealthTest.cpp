/*
 * Checks how a machine's metrics turn into a score of 100 minus the points of its deductions,
 * stopped at zero. The tests start from a healthy machine, change one or more inputs and pass them
 * to Health::assess. A table covers situations one at a time, with their points and texts in three
 * languages; later tests cover rules that act together, the order of the deductions and the JSON
 * form. The shared baseline must cause no deduction itself, since a table row expects exactly one
 * or none.
 */
#include "NorvoCore/Advice/Health.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace norvo {
namespace {

constexpr int64_t GB = 1073741824;

// A machine with nothing wrong: every rule stays quiet.
SystemMetrics healthy() {
    SystemMetrics metrics;
    // These values sit well inside the limits that the table probes: usage 0.5 against 0.6, load 1
    // on 8 cores against 32, memory half used against 85%, 100 GB free against 30 GB. A rule that
    // these values set off would make unrelated rows fail.
    metrics.cpu.usage = 0.5;
    metrics.cpu.logicalCores = 8;
    metrics.cpu.loadAverage1m = 1;
    metrics.memory.pressure = "normal";
    metrics.memory.totalBytes = 16 * static_cast<uint64_t>(GB);
    metrics.memory.usedBytes = 8 * static_cast<uint64_t>(GB);
    metrics.volumes = {{.path = "/", .name = "Macintosh HD", .totalBytes = 500 * GB, .freeBytes = 100 * GB}};
    metrics.thermalState = "nominal";
    return metrics;
}

// Holds the arguments of one assessment, so a test states just what differs from a healthy
// machine. Sensors and zombies start as absent reports, not as reports full of zeros.
struct Inputs {
    SystemMetrics metrics = healthy();
    int64_t hung = 0;
    std::optional<SensorReport> sensors;
    std::optional<ZombieReport> zombies;
    std::vector<LongCPUProcess> longCPU;

    Health assess() const { return Health::assess(metrics, hung, sensors, zombies, longCPU); }
};

SensorReport sensorsUp(double seconds) {
    SensorReport report;
    report.uptimeSeconds = seconds;
    return report;
}

SensorReport sensorsWithBattery(std::optional<int64_t> health) {
    SensorReport report;
    // The battery must be created before its fields can be set; sensorsUp leaves it out, so its
    // rows test uptime alone.
    report.battery.emplace();
    report.battery->percent = 50;
    report.battery->healthPercent = health;
    return report;
}

TEST(Health, AHealthyMachineScoresFullMarks) {
    const auto health = Inputs{}.assess();
    EXPECT_EQ(health.score, 100);
    EXPECT_TRUE(health.deductions.empty());
}

// One situation: how it differs from a healthy machine, and the one deduction it makes
// (points 0 for none).
struct Situation {
    const char* name;
    std::function<void(Inputs&)> change;
    int64_t points;
    const char* en = "";
    const char* ru = "";
    const char* he = "";
};

TEST(Health, EachRuleDeductsItsPointsWithItsTexts) {
    // The CPU rows fit 50 points per unit of usage above 0.6, rounded: 0.61 gives 0.5 and so 1
    // point, 0.605 gives 0.25 and so none, 0.625 gives 1.25 and so 1, while its text rounds 62.5%
    // up to 63%. NaN and infinity cost nothing. Values on or near a limit are tested as well: load
    // 32 on 8 cores and exactly 14 days up are still free.
    const Situation situations[] = {
        {"cpu 0.7", [](Inputs& in) { in.metrics.cpu.usage = 0.7; }, 5, "CPU 70%", "процессор 70%", "מעבד 70%"},
        {"cpu 0.9", [](Inputs& in) { in.metrics.cpu.usage = 0.9; }, 15, "CPU 90%", "процессор 90%", "מעבד 90%"},
        {"cpu 1.0", [](Inputs& in) { in.metrics.cpu.usage = 1.0; }, 20, "CPU 100%", "процессор 100%", "מעבד 100%"},
        {"cpu 0.61", [](Inputs& in) { in.metrics.cpu.usage = 0.61; }, 1, "CPU 61%", "процессор 61%", "מעבד 61%"},
        {"cpu exact half", [](Inputs& in) { in.metrics.cpu.usage = 0.625; }, 1, "CPU 63%", "процессор 63%",
         "מעבד 63%"},
        {"cpu 0.6", [](Inputs& in) { in.metrics.cpu.usage = 0.6; }, 0},
        {"cpu 0.605 rounds to no points", [](Inputs& in) { in.metrics.cpu.usage = 0.605; }, 0},
        {"cpu NaN", [](Inputs& in) { in.metrics.cpu.usage = std::nan(""); }, 0},
        {"cpu infinite", [](Inputs& in) { in.metrics.cpu.usage = std::numeric_limits<double>::infinity(); }, 0},
        {"load 33.7 on 8", [](Inputs& in) { in.metrics.cpu.loadAverage1m = 33.7; }, 10, "33 processes waiting",
         "очередь 33 процессов", "תור של 33 תהליכים"},
        {"load 32 on 8", [](Inputs& in) { in.metrics.cpu.loadAverage1m = 32; }, 0},
        {"load 4.5 on no cores",
         [](Inputs& in) {
             // With no cores reported, a load of 4.5 still counts as a queue, which fits a core
             // count taken as 1 and a limit of four per core: 4.5 is over 4, as 33.7 is over 32.
             // The text drops the fraction and says 4.
             in.metrics.cpu.logicalCores = 0;
             in.metrics.cpu.loadAverage1m = 4.5;
         },
         10, "4 processes waiting", "очередь 4 процессов", "תור של 4 תהליכים"},
        {"pressure critical", [](Inputs& in) { in.metrics.memory.pressure = "critical"; }, 30, "memory very short",
         "критическая нехватка памяти", "מחסור קריטי בזיכרון"},
        {"pressure warning with 95% used",
         [](Inputs& in) {
             in.metrics.memory.pressure = "warning";
             // High use alone costs 5 points in the rows below, but here one deduction of 15 is
             // expected, so the pressure level and the ratio must not add up. Dividing before
             // multiplying truncates, which leaves the count slightly under 95%.
             in.metrics.memory.usedBytes = in.metrics.memory.totalBytes / 100 * 95;
         },
         15, "memory short", "не хватает памяти", "חסר זיכרון"},
        {"normal with 90% used",
         [](Inputs& in) { in.metrics.memory.usedBytes = in.metrics.memory.totalBytes / 10 * 9; }, 5,
         "memory 90% used", "память занята на 90%", "הזיכרון תפוס ב-90%"},
        {"pressure Critical falls through to the ratio",
         [](Inputs& in) {
             // Pressure names match by case, so "Critical" is not the 30-point level; the full
             // memory set below then costs 5 points by its ratio.
             in.metrics.memory.pressure = "Critical";
             in.metrics.memory.usedBytes = in.metrics.memory.totalBytes;
         },
         5, "memory 100% used", "память занята на 100%", "הזיכרון תפוס ב-100%"},
        {"85% used", [](Inputs& in) { in.metrics.memory.usedBytes = in.metrics.memory.totalBytes / 20 * 17; }, 0},
        {"swap 600", [](Inputs& in) { in.metrics.memory.swapOutsPerSecond = 600; }, 10,
         "memory written to disk a lot", "активная запись в своп", "כתיבה רבה להחלפה"},
        {"swap 500", [](Inputs& in) { in.metrics.memory.swapOutsPerSecond = 500; }, 5, "memory written to disk",
         "запись в своп", "כתיבה להחלפה"},
        {"swap 50", [](Inputs& in) { in.metrics.memory.swapOutsPerSecond = 50; }, 0},
        {"20.9 GB free", [](Inputs& in) { in.metrics.volumes[0].freeBytes = 20 * GB + GB / 10 * 9; }, 10,
         "disk 20 GB free", "на диске 20 ГБ", "בדיסק נותרו 20 ג״ב"},
        {"4.99 GB free", [](Inputs& in) { in.metrics.volumes[0].freeBytes = 5 * GB - GB / 100; }, 30,
         "disk almost full", "диск почти заполнен", "הדיסק כמעט מלא"},
        {"5 GB free", [](Inputs& in) { in.metrics.volumes[0].freeBytes = 5 * GB; }, 20, "disk low",
         "мало места на диске", "מעט מקום בדיסק"},
        {"30 GB free", [](Inputs& in) { in.metrics.volumes[0].freeBytes = 30 * GB; }, 0},
        {"no volume", [](Inputs& in) { in.metrics.volumes.clear(); }, 30, "disk almost full", "диск почти заполнен",
         "הדיסק כמעט מלא"},
        {"boot volume is the one at /",
         [](Inputs& in) {
             // A full volume goes in front of the boot volume, so taking the first entry would
             // cost 30 points. Expecting none ties the disk rule to the path "/". Other rows can
             // change volumes[0] because healthy() puts the boot volume there.
             in.metrics.volumes.insert(in.metrics.volumes.begin(),
                                       {.path = "/Volumes/Data", .name = "Data", .totalBytes = GB, .freeBytes = 0});
         },
         0},
        {"critical heat", [](Inputs& in) { in.metrics.thermalState = "critical"; }, 25, "overheating", "перегрев",
         "התחממות יתר"},
        {"serious heat", [](Inputs& in) { in.metrics.thermalState = "serious"; }, 15, "hot, throttled",
         "горячий, частота снижена", "חם, התדר הורד"},
        {"fair heat", [](Inputs& in) { in.metrics.thermalState = "fair"; }, 5, "warm", "тёплый", "חמים"},
        {"unknown heat", [](Inputs& in) { in.metrics.thermalState = "unknown"; }, 0},
        {"1 hung", [](Inputs& in) { in.hung = 1; }, 5, "1 hung processes", "зависших процессов: 1",
         "תהליכים תקועים: 1"},
        {"7 hung", [](Inputs& in) { in.hung = 7; }, 15, "7 hung processes", "зависших процессов: 7",
         "תהליכים תקועים: 7"},
        {"one long-CPU process", [](Inputs& in) { in.longCPU.resize(1); }, 5, "processes busy for minutes: 1",
         "долго грузят процессор: 1", "מעמיסים על המעבד זמן רב: 1"},
        {"three long-CPU processes", [](Inputs& in) { in.longCPU.resize(3); }, 10, "processes busy for minutes: 3",
         "долго грузят процессор: 3", "מעמיסים על המעבד זמן רב: 3"},
        {"19 zombies", [](Inputs& in) { in.zombies = ZombieReport{.count = 19}; }, 0},
        {"20 zombies", [](Inputs& in) { in.zombies = ZombieReport{.count = 20}; }, 5, "20 zombie processes",
         "процессов-зомби: 20", "תהליכי זומבי: 20"},
        {"battery 79", [](Inputs& in) { in.sensors = sensorsWithBattery(79); }, 5, "battery health 79%",
         "батарея изношена: 79%", "הסוללה שחוקה: 79%"},
        {"battery 80", [](Inputs& in) { in.sensors = sensorsWithBattery(80); }, 0},
        {"battery without health", [](Inputs& in) { in.sensors = sensorsWithBattery(std::nullopt); }, 0},
        {"up exactly 14 days", [](Inputs& in) { in.sensors = sensorsUp(1209600); }, 0},
        {"up 15 days and an hour", [](Inputs& in) { in.sensors = sensorsUp(15 * 86400 + 3600); }, 3,
         "up 15 days, a restart helps", "без перезагрузки 15 дн.", "ללא הפעלה מחדש 15 ימים"},
        {"up forever", [](Inputs& in) { in.sensors = sensorsUp(std::numeric_limits<double>::infinity()); }, 0},
    };
    for (const auto& s : situations) {
        Inputs inputs;
        s.change(inputs);
        const auto health = inputs.assess();
        if (s.points == 0) {
            // The message is evaluated just when the check fails, so front() is not called on an
            // empty list.
            EXPECT_TRUE(health.deductions.empty()) << s.name << ": " << health.deductions.front().reason;
            EXPECT_EQ(health.score, 100) << s.name;
            continue;
        }
        // This has to be an ASSERT, since front() below needs an element; a failure ends the whole
        // test and leaves the later rows unchecked.
        ASSERT_EQ(health.deductions.size(), 1u) << s.name;
        const auto& d = health.deductions.front();
        EXPECT_EQ(d.points, s.points) << s.name;
        EXPECT_EQ(d.reason, s.en) << s.name;
        EXPECT_EQ(d.reasonRu, s.ru) << s.name;
        EXPECT_EQ(d.reasonHe, s.he) << s.name;
        EXPECT_EQ(health.score, 100 - s.points) << s.name;
    }
}

// The 10 points come first although their rule is fourth; the two deductions of 5 keep rule order,
// CPU before hung processes. The score is 100 - 10 - 5 - 5 = 80.
TEST(Health, DeductionsGoByPointsThenRuleOrder) {
    Inputs inputs;
    inputs.metrics.cpu.usage = 0.7;                 // 5, rule 1
    inputs.metrics.memory.swapOutsPerSecond = 600;  // 10, rule 4
    inputs.hung = 1;                                // 5, rule 7
    const auto health = inputs.assess();
    ASSERT_EQ(health.deductions.size(), 3u);
    EXPECT_EQ(health.deductions[0].reason, "memory written to disk a lot");
    EXPECT_EQ(health.deductions[1].reason, "CPU 70%");
    EXPECT_EQ(health.deductions[2].reason, "1 hung processes");
    EXPECT_EQ(health.score, 80);
}

TEST(Health, IndependentRulesAddUpAndTheScoreStopsAtZero) {
    Inputs inputs;
    inputs.metrics.memory.pressure = "critical";
    inputs.metrics.memory.swapOutsPerSecond = 501;
    inputs.metrics.volumes[0].freeBytes = GB;
    inputs.metrics.thermalState = "critical";
    inputs.metrics.cpu.usage = 1.0;
    inputs.metrics.cpu.loadAverage1m = 40;
    auto health = inputs.assess();
    int64_t total = 0;
    for (const auto& d : health.deductions) total += d.points;
    // Pressure 30, swap 10, disk 30, heat 25, CPU 20 and load 10 make 125, so without the stop at
    // zero the score would be -25.
    EXPECT_EQ(total, 125);
    EXPECT_EQ(health.score, 0);
    EXPECT_EQ(health.deductions.front().points, 30);

    // Every rule at its worst.
    inputs.hung = 100;
    inputs.longCPU.resize(5);
    inputs.zombies = ZombieReport{.count = 400};
    inputs.sensors = sensorsWithBattery(10);
    // Has to follow the assignment above, which replaces the whole report; battery and uptime then
    // both count from one report.
    inputs.sensors->uptimeSeconds = 30 * 86400;
    health = inputs.assess();
    total = 0;
    for (const auto& d : health.deductions) total += d.points;
    EXPECT_EQ(health.deductions.size(), 11u);
    // The added inputs give 15 for hung processes, 10 for long CPU use, and 5, 5 and 3 for
    // zombies, battery and uptime: 125 + 38 = 163.
    EXPECT_EQ(total, 163);
    EXPECT_EQ(health.score, 0);
}

TEST(Health, Coding) {
    EXPECT_EQ(*NorvoStore::encoder().encode(Health{}), R"({"deductions":[],"score":100})");
    const Health health{.score = 95,
                        .deductions = {{.points = 5, .reason = "warm", .reasonRu = "тёплый", .reasonHe = "חמים"}}};
    const auto text = *NorvoStore::encoder().encode(health);
    EXPECT_EQ(NorvoStore::decoder().decode<Health>(text), health);
    const auto noHebrew =
        NorvoStore::decoder().decode<Health>(R"({"score":95,"deductions":[{"points":5,"reason":"a","reasonRu":"b","reasonHe":null}]})");
    ASSERT_TRUE(noHebrew);
    EXPECT_FALSE(noHebrew->deductions[0].reasonHe);
    // A null reasonHe is accepted above, but an entry without reasonRu or a report without a score
    // fails the whole decode instead of getting a default.
    EXPECT_FALSE(NorvoStore::decoder().decode<Health>(R"({"score":95,"deductions":[{"points":5,"reason":"a"}]})"));
    EXPECT_FALSE(NorvoStore::decoder().decode<Health>(R"({"deductions":[]})"));
}

}  // namespace
}  // namespace norvo
