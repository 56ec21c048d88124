// The cost of one sample of the whole machine: a raw reading plus the metrics built
// from it and the previous one. Runs at every sample of the monitor.
#include "NorvoCore/Measure/SystemMetrics.hpp"

#include <benchmark/benchmark.h>

namespace {

void ReadingAndMetrics(benchmark::State& state) {
    auto previous = norvo::SystemReading::now();
    for (auto _ : state) {
        auto current = norvo::SystemReading::now();
        auto metrics = norvo::SystemMetrics::between(previous, current);
        benchmark::DoNotOptimize(metrics);
        previous = std::move(current);
    }
}
BENCHMARK(ReadingAndMetrics)->Unit(benchmark::kMicrosecond);

// The two halves apart, to see where the time goes.
void ReadingOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(norvo::SystemReading::now());
}
BENCHMARK(ReadingOnly)->Unit(benchmark::kMicrosecond);

void MetricsOnly(benchmark::State& state) {
    const auto reading = norvo::SystemReading::now();
    for (auto _ : state) benchmark::DoNotOptimize(norvo::SystemMetrics::between(reading, reading));
}
BENCHMARK(MetricsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
