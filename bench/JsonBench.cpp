// The store writer against the JSON library's own dump, on a status-sized document.
#include "NorvoCore/Foundation/Json.hpp"

#include <benchmark/benchmark.h>

namespace {

// Both benchmarks build the same 300-process document before their timed loop, so the times cover
// turning it into text, not building it, and can be compared directly.
norvo::Json statusLike() {
    norvo::Json processes = norvo::Json::array();
    // Multiples of 0.1 are mostly inexact in binary: i = 3 gives 0.30000000000000004, so number
    // formatting is a real part of the cost.
    for (int i = 0; i < 300; ++i)
        processes.push_back({{"pid", i}, {"ppid", 1}, {"name", "process " + std::to_string(i)},
                             {"path", "/usr/bin/tool" + std::to_string(i)}, {"arguments", "--flag value /a/b/c"},
                             {"cpuPercent", i * 0.1}, {"memoryBytes", 1048576ull * i}, {"category", "user_app"},
                             {"orphaned", false}});
    return {{"processes", processes}, {"version", "1.4"}};
}

void BM_WriteJson(benchmark::State& state) {
    const auto value = statusLike();
    // DoNotOptimize keeps the unused result alive, or the compiler could drop the work being
    // timed.
    for (auto _ : state) benchmark::DoNotOptimize(norvo::writeJson(value));
}
BENCHMARK(BM_WriteJson);

void BM_LibraryDump(benchmark::State& state) {
    const auto value = statusLike();
    // With no argument, dump() writes compact text without indentation.
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_LibraryDump);

}  // namespace
