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

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using norvo::ProcessTable;

// Sleeping children, killed and reaped when the value goes.
class Sleepers {
public:
    explicit Sleepers(int64_t count) {
        pids_.reserve(static_cast<std::size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                // Only async-signal-safe calls here: the parent has threads.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            if (child < 0) break;
            pids_.push_back(child);
        }
    }
    ~Sleepers() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// A store folder of its own for the hung marks.
class Store {
public:
    Store() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~Store() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::shared_ptr<norvo::Clock> systemClock() {
    return {&norvo::SystemClock::shared(), [](norvo::Clock*) {}};
}

// Processor time of this process's threads, or of its reaped children, in seconds.
double processorSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
    const Sleepers sleepers(state.range(0));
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
BENCHMARK(FirstRead)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void WarmRead(benchmark::State& state) {
    const Sleepers sleepers(state.range(0));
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
BENCHMARK(WarmRead)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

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
    const Sleepers sleepers(state.range(0));
    std::size_t processes = 0;
    const double before = processorSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) processes = runPs();
    if (processes == 0) state.SkipWithError("ps could not be run");
    perProcess(state, static_cast<double>(processes), processorSeconds(RUSAGE_CHILDREN) - before);
}
BENCHMARK(Ps)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
