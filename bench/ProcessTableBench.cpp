// The cost of reading the whole process table, per process: a first read (empty
// argument cache, no files kept open, new detail workers) and a warm read (every command
// line cached), side by side in one run with the least any monitor reads
// (`LeastEveryMonitorReads`) and what a user would run instead,
// `ps -axo pid,ppid,uid,lstart,time,rss,args`. Each runs on the machine as it is, with a
// thousand extra sleeping processes, and with one extra process holding 8 GiB of touched
// memory (skipped with a message when less than 16 GiB are free); the benchmark starts
// them, and kills and reaps them when it is done.
//
// "per_process" is wall time divided by the processes read (ps: the lines it printed);
// "cpu_per_process_us" is the processor time all threads spent (for ps: the child's). Each
// warm read follows a pass of `LeastEveryMonitorReads` outside the timing, whose cost is
// "floor_cpu_per_process_us"; "to_floor" is the warm read's divided by it.
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"

#include "bench/BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <sys/resource.h>

namespace {

using norvo::ProcessTable;
using norvo::bench::Store;
using norvo::bench::processorSeconds;

void FirstRead(benchmark::State& state) {
    if (!norvo::bench::machine(state)) return;
    const Store store;
    std::size_t processes = 0;
    double processorTime = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto table = std::make_unique<ProcessTable>(std::make_shared<norvo::LinuxProcessSource>(),
                                                        norvo::bench::systemClock(), store.path());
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
    norvo::bench::perProcess(state, static_cast<double>(processes), processorTime);
}

// Every read side by side on each machine, started once per machine.
const bool registered = [] {
    using namespace norvo::bench;
    for (const Case machine : cases) {
        add("FirstRead", FirstRead, machine)->UseRealTime()->Iterations(10);
        add("WarmRead", WarmRead, machine)->UseRealTime()->MinTime(1.0);
        add("LeastEveryMonitorReads", LeastEveryMonitorReads, machine)->MinTime(1.0);
        add("Ps", Ps, machine)->UseRealTime()->MinTime(1.0);
    }
    return true;
}();

}  // namespace
