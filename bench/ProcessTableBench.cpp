// The cost of reading the whole process table, per process: a first read (empty
// argument cache, new detail workers) and a warm read (every command line cached),
// against what a user would run instead, `ps -axo pid,ppid,uid,lstart,time,rss,args`.
// Each runs on the machine as it is and with about a thousand extra sleeping processes
// that the benchmark starts, and kills and reaps when it is done.
//
// "per_process" is wall time divided by the processes read (ps: the lines it printed);
// "cpu_per_process_us" is the processor time all threads spent (for ps: the child's).
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ProcessSource.hpp"

#include "bench/BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

using norvo::ProcessTable;
using norvo::bench::Store;
using norvo::bench::extraProcesses;
using norvo::bench::processorSeconds;

std::shared_ptr<norvo::Clock> systemClock() {
    return {&norvo::SystemClock::shared(), [](norvo::Clock*) {}};
}

// Wall time and processor time (all threads, or the children for ps) per process read.
void perProcess(benchmark::State& state, double processes, double processorTime) {
    state.counters["processes"] = processes;
    state.counters["per_process"] =
        benchmark::Counter(processes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    const double reads = static_cast<double>(state.iterations());
    if (processes > 0 && reads > 0) state.counters["cpu_per_process_us"] = processorTime / reads / processes * 1e6;
}

void FirstRead(benchmark::State& state) {
    extraProcesses(state.range(0));
    const Store store;
    std::size_t processes = 0;
    double processorTime = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto table = std::make_unique<ProcessTable>(norvo::ProcessSource::system(), systemClock(), store.path());
            state.ResumeTiming();
            const double before = processorSeconds(RUSAGE_SELF);
            const auto readings = table->read(2.0);
            processorTime += processorSeconds(RUSAGE_SELF) - before;
            processes = readings.size();
            benchmark::DoNotOptimize(readings);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    perProcess(state, static_cast<double>(processes), processorTime);
}

void WarmRead(benchmark::State& state) {
    extraProcesses(state.range(0));
    const Store store;
    ProcessTable table(norvo::ProcessSource::system(), systemClock(), store.path());
    std::size_t processes = table.read(2.0).size();
    const double before = processorSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        const auto readings = table.read(2.0);
        processes = readings.size();
        benchmark::DoNotOptimize(readings);
    }
    perProcess(state, static_cast<double>(processes), processorSeconds(RUSAGE_SELF) - before);
}

// Runs ps and reads all it prints; returns the number of process lines.
std::size_t runPs() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    char* const argv[] = {const_cast<char*>("ps"), const_cast<char*>("-axo"),
                          const_cast<char*>("pid,ppid,uid,lstart,time,rss,args"), nullptr};
    pid_t child = 0;
    const int failed = ::posix_spawnp(&child, "ps", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::size_t lines = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) lines += buffer[i] == '\n';
    }
    ::close(pipe[0]);
    if (failed == 0)
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    return lines > 0 ? lines - 1 : 0;  // less the heading
}

void Ps(benchmark::State& state) {
    extraProcesses(state.range(0));
    std::size_t processes = 0;
    const double before = processorSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) processes = runPs();
    if (processes == 0) state.SkipWithError("ps could not be run");
    perProcess(state, static_cast<double>(processes), processorSeconds(RUSAGE_CHILDREN) - before);
}
// The machine as it is first, then with the extra processes, started once for all three.
BENCHMARK(FirstRead)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(WarmRead)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(Ps)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(FirstRead)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(WarmRead)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(Ps)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
