// What the benchmarks share: the three machines every comparison runs on (as it is,
// with a thousand extra sleeping processes, with one extra process holding 8 GiB), a
// store folder of their own, the processor time spent, and the peers a monitor is
// compared with: the least any monitor reads, `ps`, and the process table's warm read.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ProcessSource.hpp"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace norvo::bench {

// Extra sleeping processes, started by a small shell that this benchmark talks to over
// two pipes (a fork of this process would copy all of its memory a thousand times).
// The shell starts them, says so, and when its input ends (this benchmark is done with
// them, or has ended) kills and reaps every one of them before it exits itself.
class Sleepers {
public:
    explicit Sleepers(int64_t count) {
        const std::string script = "i=0; pids=; while [ $i -lt " + std::to_string(count) +
                                   " ]; do sleep 86400 & pids=\"$pids $!\"; i=$((i+1)); done; echo ready; "
                                   "while read -r _; do :; done; kill $pids 2>/dev/null; wait";
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                              nullptr};
        if (::posix_spawn(&shell_, "/bin/sh", &actions, nullptr, argv, environ) != 0) shell_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        char byte = 0;  // wait for "ready"
        while (shell_ > 0) {
            const ssize_t count = ::read(output[0], &byte, 1);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0 || byte == '\n') break;
        }
        ::close(output[0]);
    }
    ~Sleepers() {
        ::close(input_);
        if (shell_ > 0)
            while (::waitpid(shell_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

private:
    pid_t shell_ = -1;
    int input_ = -1;
};

// The extra processes a benchmark asks for, kept from one benchmark to the next that
// asks for as many (starting a thousand processes takes longer than the measurements).
inline void extraProcesses(int64_t count) {
    static std::unique_ptr<Sleepers> running;
    static int64_t runningCount = 0;
    if (count == runningCount) return;
    running.reset();
    runningCount = count;
    if (count > 0) running = std::make_unique<Sleepers>(count);
}

// One extra process holding `gib` GiB of touched anonymous memory, the kind a model
// server holds. It is a fork of this small process that maps and touches its memory,
// says so, and exits when its pipe closes (this benchmark is done with it) or when
// this process dies.
class MemoryHog {
public:
    explicit MemoryHog(int64_t gib) {
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {  // only async-signal-safe calls from here on
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(hold[1]);
            const auto size = static_cast<std::size_t>(gib) << 30;
            void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) ::_exit(1);
            const long page = ::sysconf(_SC_PAGESIZE);
            for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(page))
                static_cast<volatile char*>(memory)[at] = 1;
            (void)!::write(ready[1], "\n", 1);
            char byte = 0;
            while (::read(hold[0], &byte, 1) != 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char byte = 0;
        ssize_t count = 0;
        while (child_ > 0 && (count = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        ready_ = child_ > 0 && count == 1;
        ::close(ready[0]);
    }
    ~MemoryHog() {
        ::close(hold_);
        if (child_ > 0)
            while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    MemoryHog(const MemoryHog&) = delete;
    MemoryHog& operator=(const MemoryHog&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t child_ = -1;
    int hold_ = -1;
    bool ready_ = false;
};

// "MemAvailable" of /proc/meminfo in GiB.
inline double availableGiB() {
    std::ifstream info("/proc/meminfo");
    std::string key;
    double kilobytes = 0;
    while (info >> key >> kilobytes) {
        if (key == "MemAvailable:") return kilobytes / (1 << 20);
        info.ignore(64, '\n');
    }
    return 0;
}

// The machine a benchmark asks for with its first two arguments, extra sleeping
// processes and the GiB of the memory hog, kept from one benchmark to the next that
// asks for the same and let go as soon as one asks for less. False (the benchmark is
// skipped with a message) when the hog does not fit: it needs twice its size free.
inline bool machine(benchmark::State& state) {
    static std::unique_ptr<MemoryHog> hog;
    static int64_t hogGiB = 0;
    const int64_t gib = state.range(1);
    if (gib != hogGiB) {
        hog.reset();
        hogGiB = 0;
    }
    extraProcesses(state.range(0));
    if (gib > 0 && !hog) {
        if (const double free = availableGiB(); free < 2.0 * static_cast<double>(gib)) {
            state.SkipWithError(("less than " + std::to_string(2 * gib) + " GiB free (" + std::to_string(free) +
                                 "): the case with " + std::to_string(gib) + " GiB held is skipped")
                                    .c_str());
            return false;
        }
        hog = std::make_unique<MemoryHog>(gib);
        hogGiB = gib;
        if (!hog->ready()) {
            hog.reset();
            hogGiB = 0;
            state.SkipWithError("the memory hog could not be started");
            return false;
        }
    }
    return true;
}

// The three machines, in the order they are run: every benchmark on the machine as it
// is, then every one with the extra sleepers, then every one with the hog, so that each
// is started once.
struct Case {
    int64_t extra;
    int64_t hogGiB;
};
inline constexpr Case cases[] = {{0, 0}, {1000, 0}, {0, 8}};

// Registers `run` under `name` for one case, with further arguments after the two.
inline benchmark::internal::Benchmark* add(const std::string& name, void (*run)(benchmark::State&), Case machine,
                                          std::vector<int64_t> more = {}, std::vector<std::string> moreNames = {}) {
    std::vector<int64_t> args{machine.extra, machine.hogGiB};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> names{"extra", "hog_gib"};
    names.insert(names.end(), moreNames.begin(), moreNames.end());
    return benchmark::RegisterBenchmark(name.c_str(), run)->Args(args)->ArgNames(names)->Unit(benchmark::kMillisecond);
}

// A store folder of its own, removed at the end.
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

// Processor time of this process's threads, or of its reaped children, in seconds.
inline double processorSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline std::shared_ptr<Clock> systemClock() {
    return {&SystemClock::shared(), [](Clock*) {}};
}

// Wall time and processor time (all threads, or the children for ps) per process read,
// over all iterations.
inline void perProcess(benchmark::State& state, double processes, double processorTime) {
    state.counters["processes"] = processes;
    state.counters["per_process"] =
        benchmark::Counter(processes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    const double reads = static_cast<double>(state.iterations());
    if (processes > 0 && reads > 0) state.counters["cpu_per_process_us"] = processorTime / reads / processes * 1e6;
}

// What every monitor does at the least: read "stat" and "statm" of every process once.
// Adds the processes read to `processes` and gives the processor time it took.
inline double leastPass(double& processes) {
    char buffer[4096];
    const double before = processorSeconds();
    for (const int32_t pid : ProcFS::pids()) {
        processes += 1;
        for (const char* file : {"stat", "statm"}) {
            const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
            const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) continue;
            benchmark::DoNotOptimize(::read(descriptor, buffer, sizeof buffer));
            ::close(descriptor);
        }
    }
    return processorSeconds() - before;
}

inline void LeastEveryMonitorReads(benchmark::State& state) {
    if (!machine(state)) return;
    double processorTime = 0;
    double processes = 0;
    for (auto _ : state) processorTime += leastPass(processes);
    if (processes > 0) state.counters["cpu_per_process_us"] = processorTime / processes * 1e6;
}

// On a machine shared with other work the cost of a pass moves by half from one second
// to the next, so a measured pass is compared with the least pass taken right before
// it: the benchmarks interleave the two, the least one outside the timing, and report
// "floor_cpu_per_process_us" and their ratio, "to_floor".
struct Floor {
    double processorTime = 0;
    double processes = 0;
    void pass(benchmark::State& state) {
        state.PauseTiming();
        processorTime += leastPass(processes);
        state.ResumeTiming();
    }
    void report(benchmark::State& state, double cpuPerProcessMicroseconds) const {
        if (processes <= 0) return;
        const double floor = processorTime / processes * 1e6;
        state.counters["floor_cpu_per_process_us"] = floor;
        if (floor > 0) state.counters["to_floor"] = cpuPerProcessMicroseconds / floor;
    }
};

// The process table as a monitor keeps it: every read after the first (argument cache
// filled, files kept open).
inline void WarmRead(benchmark::State& state) {
    if (!machine(state)) return;
    const Store store;
    ProcessTable table(ProcessSource::system(), systemClock(), store.path());
    std::size_t processes = table.read(2.0).size();
    Floor floor;
    double processorTime = 0;
    for (auto _ : state) {
        floor.pass(state);
        const double before = processorSeconds(RUSAGE_SELF);
        const auto readings = table.read(2.0);
        processorTime += processorSeconds(RUSAGE_SELF) - before;
        processes = readings.size();
        benchmark::DoNotOptimize(readings);
    }
    perProcess(state, static_cast<double>(processes), processorTime);
    if (const auto cpu = state.counters.find("cpu_per_process_us"); cpu != state.counters.end())
        floor.report(state, cpu->second.value);
}

// Runs `ps` (by default `ps -axo pid,ppid,uid,lstart,time,rss,args`), what a user would
// run instead, and reads all it prints; returns the number of process lines.
inline std::size_t runPs(std::vector<std::string> arguments = {"-axo", "pid,ppid,uid,lstart,time,rss,args"}) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    arguments.insert(arguments.begin(), "ps");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int failed = ::posix_spawnp(&child, "ps", &actions, nullptr, argv.data(), environ);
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

inline void Ps(benchmark::State& state) {
    if (!machine(state)) return;
    std::size_t processes = 0;
    const double before = processorSeconds(RUSAGE_CHILDREN);
    for (auto _ : state) processes = runPs();
    if (processes == 0) state.SkipWithError("ps could not be run");
    perProcess(state, static_cast<double>(processes), processorSeconds(RUSAGE_CHILDREN) - before);
}

}  // namespace norvo::bench
