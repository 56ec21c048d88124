/*
 * Runs a fixed series of rules over the readings. A rule that fires queues a deduction holding its
 * points and one reason in three languages. Within memory, swap, disk and heat the branches go
 * from worst to mildest, so each of these subjects costs points at most once. The score is worked
 * out only after the last rule, from the sorted list.
 */
#include "NorvoCore/Advice/Health.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <algorithm>
#include <cmath>

namespace norvo {
namespace {

// 2 to the 30th bytes, so the disk limits and the figure shown as GB are in binary units.
constexpr double gigabyte = 1073741824.0;
constexpr double restartAfterSeconds = 1209600.0;  // 14 days

// A fraction as a whole percentage, halves away from zero: 0.625 reads "63%".
std::string percent(double fraction) { return std::to_string(roundToInt64(fraction * 100)) + "%"; }

}  // namespace

Health Health::assess(const SystemMetrics& metrics, int64_t hung, const std::optional<SensorReport>& sensors,
                      const std::optional<ZombieReport>& zombies, const std::vector<LongCPUProcess>& longCPU) {
    std::vector<Deduction> deductions;
    // Takes the points unchecked, so every caller has to pass at least 1.
    const auto deduct = [&](int64_t points, std::string en, std::string ru, std::string he) {
        deductions.push_back({.points = points, .reason = std::move(en), .reasonRu = std::move(ru),
                              .reasonHe = std::move(he)});
    };

    // Processor. An infinite reading cannot be turned into points or a percentage, and
    // no measurement gives one, so it is left out like a value that is not a number.
    const double usage = metrics.cpu.usage;
    if (std::isfinite(usage) && usage > 0.6) {
        // Scales linearly from 0 points at 60% to 20 at full use: 0.8 gives 0.2 / 0.4 * 20 = 10.
        const int64_t points = roundToInt64((usage - 0.6) / 0.4 * 20);
        const auto p = percent(usage);
        // Just above the limit the points can round to 0, as 0.605 gives 0.25; such a deduction
        // would lower nothing, so it is dropped.
        if (points >= 1) deduct(points, "CPU " + p, "процессор " + p, "מעבד " + p);
    }

    // Processes waiting for a processor.
    const double load = metrics.cpu.loadAverage1m;
    // With 8 cores the load must exceed 32. The floor of 1 keeps a core count of 0 from making any
    // load count as too high.
    if (std::isfinite(load) && load > 4.0 * static_cast<double>(std::max<int64_t>(metrics.cpu.logicalCores, 1))) {
        const auto n = std::to_string(truncateToInt64(load));
        deduct(10, n + " processes waiting", "очередь " + n + " процессов", "תור של " + n + " תהליכים");
    }

    // Memory.
    const auto& memory = metrics.memory;
    // The floor of 1 avoids dividing by zero when the total is missing.
    const double used = static_cast<double>(memory.usedBytes) /
                        static_cast<double>(std::max<uint64_t>(memory.totalBytes, 1));
    // The pressure word outranks the used share: at "warning" with 95% used, only the 15 points
    // apply.
    if (memory.pressure == "critical") {
        deduct(30, "memory very short", "критическая нехватка памяти", "מחסור קריטי בזיכרון");
    } else if (memory.pressure == "warning") {
        deduct(15, "memory short", "не хватает памяти", "חסר זיכרון");
    } else if (used > 0.85) {
        const auto p = percent(used);
        deduct(5, "memory " + p + " used", "память занята на " + p, "הזיכרון תפוס ב-" + p);
    }

    // Swapping.
    if (memory.swapOutsPerSecond > 500) {
        deduct(10, "memory written to disk a lot", "активная запись в своп", "כתיבה רבה להחלפה");
    } else if (memory.swapOutsPerSecond > 50) {
        // Reached above 50 and up to 500 inclusive.
        deduct(5, "memory written to disk", "запись в своп", "כתיבה להחלפה");
    }

    // Free space on the boot volume; no volume at all counts as none free.
    const auto boot = metrics.bootVolume();
    const double freeGB = boot ? static_cast<double>(boot->freeBytes) / gigabyte : 0;
    if (freeGB < 5) {
        deduct(30, "disk almost full", "диск почти заполнен", "הדיסק כמעט מלא");
    } else if (freeGB < 15) {
        deduct(20, "disk low", "мало места на диске", "מעט מקום בדיסק");
    } else if (freeGB < 30) {
        // Cut, not rounded, so 29.9 reads 29 and free space is not overstated.
        const auto n = std::to_string(truncateToInt64(freeGB));
        deduct(10, "disk " + n + " GB free", "на диске " + n + " ГБ", "בדיסק נותרו " + n + " ג״ב");
    }

    // Heat.
    if (metrics.thermalState == "critical") {
        deduct(25, "overheating", "перегрев", "התחממות יתר");
    } else if (metrics.thermalState == "serious") {
        deduct(15, "hot, throttled", "горячий, частота снижена", "חם, התדר הורד");
    } else if (metrics.thermalState == "fair") {
        deduct(5, "warm", "тёплый", "חמים");
    }

    // Hung processes.
    if (hung > 0) {
        const auto n = std::to_string(hung);
        // One costs 5, two cost 10, three or more 15. Testing the count first keeps a huge one
        // from overflowing the product.
        deduct(hung >= 3 ? 15 : 5 * hung, n + " hung processes", "зависших процессов: " + n,
               "תהליכים תקועים: " + n);
    }

    // Processes busy for minutes.
    if (!longCPU.empty()) {
        const auto count = static_cast<int64_t>(longCPU.size());
        const auto n = std::to_string(count);
        // One process costs 5, two or more cost 10.
        deduct(std::min<int64_t>(5 * count, 10), "processes busy for minutes: " + n, "долго грузят процессор: " + n,
               "מעמיסים על המעבד זמן רב: " + n);
    }

    // Zombies.
    if (zombies && zombies->count >= 20) {
        const auto n = std::to_string(zombies->count);
        deduct(5, n + " zombie processes", "процессов-зомби: " + n, "תהליכי זומבי: " + n);
    }

    if (sensors) {
        // A worn battery.
        if (sensors->battery && sensors->battery->healthPercent && *sensors->battery->healthPercent < 80) {
            const auto n = std::to_string(*sensors->battery->healthPercent);
            deduct(5, "battery health " + n + "%", "батарея изношена: " + n + "%", "הסוללה שחוקה: " + n + "%");
        }
        // A long time since the last restart.
        const double uptime = sensors->uptimeSeconds;
        if (std::isfinite(uptime) && uptime > restartAfterSeconds) {
            // Whole days, cut: 14.5 days reads 14.
            const auto n = std::to_string(truncateToInt64(uptime / 86400));
            deduct(3, "up " + n + " days, a restart helps", "без перезагрузки " + n + " дн.",
                   "ללא הפעלה מחדש " + n + " ימים");
        }
    }

    // Stability keeps rule order among equals: a memory warning stays ahead of serious heat, both
    // 15.
    std::stable_sort(deductions.begin(), deductions.end(),
                     [](const Deduction& a, const Deduction& b) { return a.points > b.points; });
    // Subtracted one by one and stopped at 0, so that no sum of points can overflow.
    int64_t score = 100;
    // With 30, 30, 25 and 20 the score goes 70, 40, 15, then 0, as 20 exceeds what is left.
    for (const auto& deduction : deductions) score = deduction.points >= score ? 0 : score - deduction.points;
    return {.score = score, .deductions = std::move(deductions)};
}

}  // namespace norvo
