// A process source for process-table tests: processes are entries of a map, and the
// counter reads of any pid can be made slow or held until released, as a read of a
// process stuck in the kernel would be. (The counters are read after the command line,
// so a held read has already filled the argument cache.)
#pragma once
#include "NorvoCore/Platform/ProcessSource.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norvo::testing {

class FakeProcessSource final : public ProcessSource {
public:
    struct Process {
        Basic basic;
        std::optional<std::string> executable;
        std::optional<std::string> commandLine;
        Usage usage;
        std::optional<uint64_t> privateBytes;
        std::optional<int32_t> responsible;
    };

    // ---- Setting up ---------------------------------------------------------------
    void add(int32_t pid, Process process) {
        std::lock_guard guard(lock_);
        order_.push_back(pid);
        processes_[pid] = std::move(process);
    }
    // A process of `uid` with a name, parent, start time, executable and argument block.
    void add(int32_t pid, int32_t ppid, uint32_t uid, std::string name, uint64_t start = 1000,
             std::optional<std::string> executable = std::nullopt, std::optional<std::string> commandLine = std::nullopt) {
        Process process;
        process.basic = {.ppid = ppid, .uid = uid, .name = std::move(name), .startTime = start, .state = 'S', .counters = std::nullopt};
        process.executable = std::move(executable);
        process.commandLine = std::move(commandLine);
        process.usage = {.cpuNanos = 7, .footprint = 8, .resident = 9, .diskRead = 10, .diskWrite = 11,
                         .runningThreads = 1};
        add(pid, std::move(process));
    }
    // A process of the calling user whose executable, and only argument, is `path`.
    Process& addProgram(int32_t pid, std::string name, std::string path = {}, int32_t ppid = 1, uint64_t start = 1000) {
        std::lock_guard guard(lock_);
        if (!processes_.contains(pid)) order_.push_back(pid);
        Process& process = processes_[pid];
        process = Process{};
        process.basic = {.ppid = ppid, .uid = ::getuid(), .name = std::move(name), .startTime = start, .state = 'S',
                         .counters = std::nullopt};
        if (!path.empty()) {
            process.executable = path;
            process.commandLine = path + '\0';
        }
        return process;
    }
    // Changes a process; only between reads.
    Process& at(int32_t pid) {
        std::lock_guard guard(lock_);
        return processes_.at(pid);
    }
    void remove(int32_t pid) {
        std::lock_guard guard(lock_);
        processes_.erase(pid);
        std::erase(order_, pid);
    }
    // The same pid, now a process that started at another time.
    void restart(int32_t pid, uint64_t start) {
        std::lock_guard guard(lock_);
        processes_[pid].basic.startTime = start;
    }
    void setAllPids(std::vector<int32_t> pids) {
        std::lock_guard guard(lock_);
        order_ = std::move(pids);
    }

    // Counter reads of `pid` wait until `release(pid)`.
    void hold(int32_t pid) {
        std::lock_guard guard(lock_);
        held_.insert(pid);
    }
    void release(int32_t pid) {
        {
            std::lock_guard guard(lock_);
            held_.erase(pid);
        }
        changed_.notify_all();
    }
    void releaseAll() {
        {
            std::lock_guard guard(lock_);
            held_.clear();
        }
        changed_.notify_all();
    }
    // Counter reads of `pid` take this long (real time).
    void slow(int32_t pid, double seconds) {
        std::lock_guard guard(lock_);
        delays_[pid] = seconds;
    }

    // ---- Watching -----------------------------------------------------------------
    // Waits (up to 10 s) until a counter read of `pid` is held.
    bool waitUntilHeld(int32_t pid) { return waitFor([&] { return waiting_.contains(pid); }); }
    // Waits (up to 10 s) until `count` usage reads of `pid` have finished.
    bool waitForUsage(int32_t pid, std::size_t count) {
        return waitFor([&] { return usageCalls_.count(pid) >= count; });
    }
    std::size_t commandLineCalls(int32_t pid) const {
        std::lock_guard guard(lock_);
        const auto found = commandLineCalls_.find(pid);
        return found == commandLineCalls_.end() ? 0 : found->second;
    }
    std::size_t usageCalls(int32_t pid) const {
        std::lock_guard guard(lock_);
        return usageCalls_.count(pid);
    }
    std::vector<int32_t> usageOrder() const {
        std::lock_guard guard(lock_);
        return usageOrder_;
    }
    // Called with the pid before each private-memory read, on the reading thread.
    std::function<void(int32_t)> onPrivateRead;
    // The pids whose private memory was read, in order.
    std::vector<int32_t> privateReads() const {
        std::lock_guard guard(lock_);
        return privateReads_;
    }
    void clearPrivateReads() {
        std::lock_guard guard(lock_);
        privateReads_.clear();
    }

    // ---- The seam -----------------------------------------------------------------
    std::vector<int32_t> allPids() override {
        std::lock_guard guard(lock_);
        return order_;
    }
    std::optional<Basic> basic(int32_t pid) override {
        std::lock_guard guard(lock_);
        const auto found = processes_.find(pid);
        if (found == processes_.end()) return std::nullopt;
        return found->second.basic;
    }
    std::optional<std::string> executablePath(int32_t pid) override {
        std::lock_guard guard(lock_);
        const auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : found->second.executable;
    }
    std::optional<std::string> commandLine(int32_t pid) override {
        std::lock_guard guard(lock_);
        ++commandLineCalls_[pid];
        const auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : found->second.commandLine;
    }
    // Cheap counters, where a test gives some, win over the process's own.
    Usage usage(int32_t pid, const std::optional<Usage>& cheap) override {
        pass(pid);
        std::lock_guard guard(lock_);
        usageCalls_.insert(pid);
        usageOrder_.push_back(pid);
        changed_.notify_all();
        const auto found = processes_.find(pid);
        Usage usage = found == processes_.end() ? Usage{} : found->second.usage;
        if (cheap) {
            usage.cpuNanos = cheap->cpuNanos;
            usage.footprint = cheap->footprint;
            usage.resident = cheap->resident;
            if (cheap->runningThreads) usage.runningThreads = cheap->runningThreads;
        }
        return usage;
    }
    std::optional<uint64_t> privateBytes(int32_t pid) override {
        if (onPrivateRead) onPrivateRead(pid);
        std::lock_guard guard(lock_);
        privateReads_.push_back(pid);
        const auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : found->second.privateBytes;
    }
    std::optional<int32_t> responsiblePid(int32_t pid) override {
        std::lock_guard guard(lock_);
        const auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : found->second.responsible;
    }

private:
    // The gate of the counter reads: the delay, then the hold.
    void pass(int32_t pid) {
        std::unique_lock guard(lock_);
        if (const auto delay = delays_.find(pid); delay != delays_.end()) {
            const double seconds = delay->second;
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            guard.lock();
        }
        if (!held_.contains(pid)) return;
        waiting_.insert(pid);
        changed_.notify_all();
        changed_.wait(guard, [&] { return !held_.contains(pid); });
        waiting_.erase(waiting_.find(pid));
    }

    template <class Condition>
    bool waitFor(Condition condition) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), condition);
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int32_t> order_;
    std::map<int32_t, Process> processes_;
    std::set<int32_t> held_;
    std::multiset<int32_t> waiting_;
    std::map<int32_t, double> delays_;
    std::map<int32_t, std::size_t> commandLineCalls_;
    std::multiset<int32_t> usageCalls_;
    std::vector<int32_t> usageOrder_;
    std::vector<int32_t> privateReads_;
};

}  // namespace norvo::testing
