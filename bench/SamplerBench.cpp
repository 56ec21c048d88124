// The cost of one monitor cycle, `Sampler::sample()`, per process of the machine, side
// by side in one run with its peers: the least any monitor reads
// (`LeastEveryMonitorReads`: "stat" and "statm" of every process), the process table's
// warm read and `ps`. Each runs on the machine as it is, with a thousand extra sleeping
// processes, and with one extra process holding 8 GiB of touched memory (skipped with a
// message when less than 16 GiB are free); the benchmark starts them, and kills and
// reaps them when it is done. The sampler is kept between samples as a front end keeps
// it; its store folder and user defaults are temporary.
//
// "cpu_per_process_us" is the processor time all threads of this program spent in one
// sample (or read), divided by the processes sampled (for ps: the child's time), and
// "private_cpu_per_process_us" the part of it spent reading private memory;
// "per_process" is the wall time likewise. Each sample follows a pass of
// `LeastEveryMonitorReads` taken outside the timing: "floor_cpu_per_process_us" is its
// cost and "to_floor" the sample's cost divided by it, the figure the goal is set on.
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Workload/QueueGuardSettings.hpp"

#include "bench/BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using norvo::Sampler;
using norvo::bench::Store;
using norvo::bench::processorSeconds;

// The machine's processes, with the processor time spent reading private memory counted
// apart: it walks every page table entry of the processes it measures.
class TimedSource final : public norvo::ProcessSource {
public:
    explicit TimedSource(std::shared_ptr<ProcessSource> inner) : inner_(std::move(inner)) {}
    std::vector<int32_t> allPids() override { return inner_->allPids(); }
    std::optional<Basic> basic(int32_t pid) override { return inner_->basic(pid); }
    std::optional<std::string> executablePath(int32_t pid) override { return inner_->executablePath(pid); }
    std::optional<std::string> commandLine(int32_t pid) override { return inner_->commandLine(pid); }
    Usage usage(int32_t pid, const std::optional<Usage>& cheap) override { return inner_->usage(pid, cheap); }
    std::optional<Usage> knownUsage(int32_t pid, const Usage& cheap) override { return inner_->knownUsage(pid, cheap); }
    std::optional<int32_t> responsiblePid(int32_t pid) override { return inner_->responsiblePid(pid); }
    std::optional<uint64_t> privateBytes(int32_t pid) override {
        const double before = threadSeconds();
        auto bytes = inner_->privateBytes(pid);
        privateSeconds += threadSeconds() - before;  // read on the sampler's thread only
        return bytes;
    }
    double privateSeconds = 0;

private:
    static double threadSeconds() {
        timespec time{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    }
    std::shared_ptr<ProcessSource> inner_;
};

void Sample(benchmark::State& state) {
    if (!norvo::bench::machine(state)) return;
    const Store store;
    const auto source = std::make_shared<TimedSource>(norvo::ProcessSource::system());
    norvo::ProcessTable table(source,
                              std::shared_ptr<norvo::Clock>(&norvo::SystemClock::shared(), [](norvo::Clock*) {}),
                              store.path());
    const Sampler::Machine live = Sampler::Machine::live();
    const std::filesystem::path folder = store.path();
    Sampler::Machine machine{live.sensors,
                             table,
                             live.clock,
                             live.clusters,
                             folder,
                             live.self,
                             [folder] { return norvo::UserDefaults::suite(norvo::QueueGuardSettings::suite, folder); },
                             live.alive,
                             live.zombies};
    Sampler sampler(norvo::NorvoConfig::defaults(), static_cast<double>(state.range(2)) / 1000, machine);
    (void)sampler.sample();  // the first sample fills the caches a monitor keeps

    source->privateSeconds = 0;
    double processorTime = 0;
    double processes = 0;
    norvo::bench::Floor floor;
    for (auto _ : state) {
        floor.pass(state);
        const double before = processorSeconds();
        auto snapshot = sampler.sample();
        processorTime += processorSeconds() - before;
        processes += static_cast<double>(sampler.lastReadings().size());
        benchmark::DoNotOptimize(snapshot);
    }
    const double samples = static_cast<double>(state.iterations());
    if (samples > 0 && processes > 0) {
        state.counters["processes"] = processes / samples;
        state.counters["cpu_per_process_us"] = processorTime / processes * 1e6;
        floor.report(state, processorTime / processes * 1e6);
        state.counters["private_cpu_per_process_us"] = source->privateSeconds / processes * 1e6;
        state.counters["per_process"] = benchmark::Counter(processes / samples,
                                                           benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
    }
}
// Arguments: extra sleeping processes; GiB held by the hog; private-memory budget in
// milliseconds.
const bool registered = [] {
    using namespace norvo::bench;
    for (const Case machine : cases) {
        add("LeastEveryMonitorReads", LeastEveryMonitorReads, machine)->MinTime(1.0);
        add("Sample", Sample, machine, {0}, {"budget_ms"})->UseRealTime()->MinTime(2.0);
        if (machine.extra == 0 && machine.hogGiB == 0)
            add("Sample", Sample, machine, {50}, {"budget_ms"})->UseRealTime()->MinTime(2.0);
        add("WarmRead", WarmRead, machine)->UseRealTime()->MinTime(1.0);
        add("Ps", Ps, machine)->UseRealTime()->MinTime(1.0);
    }
    return true;
}();

}  // namespace
