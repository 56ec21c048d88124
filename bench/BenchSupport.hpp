// What the benchmarks share: extra sleeping processes, a store folder of their own and
// the processor time spent.
#pragma once
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace norvo::bench
