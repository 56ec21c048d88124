// PowerSummary::read over two years of day files (a folder filled by the history itself,
// the days older than a month compacted to hours), with day and week bars, against what
// a user would run instead: jq reading the same files and summing one field,
// `jq -s 'map(.[].covered) | add' days/*.json`. Skipped when jq is missing.
#include "BenchSupport.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"
#include "NorvoCore/Power/PowerHistory.hpp"
#include "NorvoCore/Power/PowerSummary.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace norvo {
namespace {

const Date now = Date::since1970(1'715'342'400);  // 2024-05-10T12:00:00Z

// Two years of samples every 30 s, an hour off every evening, saved and compacted.
const std::filesystem::path& folder() {
    static bench::Store store;
    static const bool filled = [] {
        const ManualClock clock(now);
        PowerHistory history(store.path(), clock);
        const Date start = Date::since1970(std::floor(now.adding(-730 * 86400.0).secondsSince1970 / 86400) * 86400);
        double uptime = 1000;
        for (Date wall = start; wall < now; wall = wall.adding(30)) {
            const double second = std::fmod(wall.secondsSince1970, 86400);
            if (second >= 20 * 3600 && second < 21 * 3600) continue;
            const double watts = 12 + 8 * std::sin(wall.secondsSince1970 / 1700);
            history.record(PowerSample(watts * 1.2 + 6, false, watts, std::nullopt, false), std::nullopt, wall, uptime);
            uptime += 30;
            if (second == 0) history.save(wall, 3600, false);
        }
        history.save(now, 300, true);
        history.compact(now);
        return true;
    }();
    (void)filled;
    return store.path();
}

void Read(benchmark::State& state) {
    const double step = static_cast<double>(state.range(0));
    const auto& directory = folder();
    std::size_t bars = 0;
    for (auto _ : state) {
        const auto summary = PowerSummary::read(now.adding(-730 * 86400.0), now, step, "UTC", now, directory);
        bars = summary.bars.size();
        benchmark::DoNotOptimize(summary);
    }
    state.counters["bars"] = static_cast<double>(bars);
}

void Jq(benchmark::State& state) {
    const std::string jq = ToolPaths::path("/usr/bin/jq");
    const auto& directory = folder();
    std::vector<std::string> arguments{"-s", "map(.[].covered) | add"};
    for (const auto& entry : std::filesystem::directory_iterator(directory / "days"))
        arguments.push_back(entry.path().string());
    std::sort(arguments.begin() + 2, arguments.end());
    for (auto _ : state) {
        const auto result = Bounded::run(jq, arguments, 120);
        if (result.status != 0) {
            state.SkipWithError("jq could not be run");
            return;
        }
        benchmark::DoNotOptimize(result.output);
    }
    state.counters["files"] = static_cast<double>(arguments.size() - 2);
}

BENCHMARK(Read)->Arg(86400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(Read)->Arg(604800)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(Jq)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace norvo
