// The cost of finding one job's process tree, as a job's stop does: walked down from the
// job through the kernel's lists of children (`Processes::treeOf`), the same walk over the
// parent of every process read from /proc (where a kernel keeps no such lists), and what
// the stop did before, the parent table of every process that `ps -axo pid=,ppid=` lists.
// Each runs on the machine as it is and with a thousand extra sleeping processes; the job
// is a shell with two children and a subshell with two of its own (six processes).
//
// "tree" is the processes found; "processes" those of the machine. Only the walk down the
// children costs the tree's own size: the others grow with the machine.
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"

#include "bench/BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

namespace {

using norvo::Processes::TreeSource;

// The job: started once, in a process group of its own that goes with the benchmark.
class Job {
public:
    Job() {
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        char script[] = "sleep 86400 & sleep 86400 & (sleep 86400 & sleep 86400 & wait) & wait";
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script, nullptr};
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, argv, environ) != 0) pid_ = 0;
        ::posix_spawnattr_destroy(&attributes);
        // Until the whole tree has started.
        for (int i = 0; i < 6000 && pid_ > 0 && norvo::Processes::treeOf(pid_).pids.size() < 6; ++i) ::usleep(10'000);
    }
    ~Job() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    int32_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

Job& job() {
    static Job started;
    return started;
}

void report(benchmark::State& state, std::size_t tree) {
    state.counters["tree"] = static_cast<double>(tree);
    state.counters["processes"] = static_cast<double>(norvo::ProcFS::pids().size());
}

void WalkDownTheChildren(benchmark::State& state) {
    if (!norvo::bench::machine(state)) return;
    if (!norvo::ProcFS::listsChildren()) {
        state.SkipWithError("this kernel keeps no lists of children (CONFIG_PROC_CHILDREN)");
        return;
    }
    std::size_t tree = 0;
    for (auto _ : state) tree = norvo::Processes::treeOf(job().pid(), TreeSource::children).pids.size();
    report(state, tree);
}

void WalkTheWholeTable(benchmark::State& state) {
    if (!norvo::bench::machine(state)) return;
    std::size_t tree = 0;
    for (auto _ : state) tree = norvo::Processes::treeOf(job().pid(), TreeSource::table).pids.size();
    report(state, tree);
}

void PsParentTable(benchmark::State& state) {
    if (!norvo::bench::machine(state)) return;
    std::size_t tree = 0;
    for (auto _ : state) tree = norvo::JobQueue::processTree(job().pid(), norvo::JobQueue::parentTable()).size();
    report(state, tree);
}

const bool registered = [] {
    using namespace norvo::bench;
    for (const Case machine : {Case{0, 0}, Case{1000, 0}}) {
        add("WalkDownTheChildren", WalkDownTheChildren, machine)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
        add("WalkTheWholeTable", WalkTheWholeTable, machine)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
        add("PsParentTable", PsParentTable, machine)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
