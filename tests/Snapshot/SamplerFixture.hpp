// A whole machine of fakes for the sampler: a scripted process source, the system,
// sensor, power and network fakes, a manual clock and a store folder of its own.
#pragma once
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Workload/QueueGuardSettings.hpp"
#include "tests/support/FakeNetworkHost.hpp"
#include "tests/support/FakePowerSources.hpp"
#include "tests/support/FakeSensorHost.hpp"
#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/TempFolder.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace norvo::testing {

// Counters of one process; those not given stay absent.
inline ProcessSource::Usage counters(std::optional<uint64_t> cpu, std::optional<uint64_t> read = std::nullopt,
                                     std::optional<uint64_t> write = std::nullopt,
                                     std::optional<uint64_t> footprint = std::nullopt,
                                     std::optional<uint64_t> resident = std::nullopt,
                                     std::optional<int64_t> threads = std::nullopt) {
    ProcessSource::Usage usage;
    usage.cpuNanos = cpu;
    usage.diskRead = read;
    usage.diskWrite = write;
    usage.footprint = footprint;
    usage.resident = resident;
    usage.runningThreads = threads;
    return usage;
}

// Processes as plain records that the test changes between samples.
class ScriptedSource final : public ProcessSource {
public:
    struct Process {
        Basic basic;
        std::string path;
        std::string commandLine;  // arguments each followed by NUL
        Usage usage;
        std::optional<uint64_t> privateBytes;
    };

    // A process of the calling user, started at `start`, with its path as the only argument.
    Process& add(int32_t pid, std::string name, std::string path = {}, int32_t ppid = 1, uint64_t start = 1000) {
        std::lock_guard guard(lock_);
        Process& process = processes_[pid];
        process.basic = {.ppid = ppid, .uid = ::getuid(), .name = std::move(name), .startTime = start, .state = 'S',
                         .counters = std::nullopt};
        process.commandLine = path.empty() ? std::string() : path + '\0';
        process.path = std::move(path);
        return process;
    }
    // Changes a process; only between samples.
    Process& at(int32_t pid) {
        std::lock_guard guard(lock_);
        return processes_.at(pid);
    }
    void remove(int32_t pid) {
        std::lock_guard guard(lock_);
        processes_.erase(pid);
    }
    // Called with the pid before each private-memory read (on the sampler's thread).
    std::function<void(int32_t)> onPrivateRead;
    std::vector<int32_t> privateReads() const {
        std::lock_guard guard(lock_);
        return privateReads_;
    }
    void clearPrivateReads() {
        std::lock_guard guard(lock_);
        privateReads_.clear();
    }

    std::vector<int32_t> allPids() override {
        std::lock_guard guard(lock_);
        std::vector<int32_t> pids;
        for (const auto& [pid, process] : processes_) pids.push_back(pid);
        return pids;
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
        if (found == processes_.end() || found->second.path.empty()) return std::nullopt;
        return found->second.path;
    }
    std::optional<std::string> commandLine(int32_t pid) override {
        std::lock_guard guard(lock_);
        const auto found = processes_.find(pid);
        if (found == processes_.end()) return std::nullopt;
        return found->second.commandLine;
    }
    Usage usage(int32_t pid, const std::optional<Usage>&) override {
        std::lock_guard guard(lock_);
        const auto found = processes_.find(pid);
        return found == processes_.end() ? Usage{} : found->second.usage;
    }
    std::optional<uint64_t> privateBytes(int32_t pid) override {
        if (onPrivateRead) onPrivateRead(pid);
        std::lock_guard guard(lock_);
        privateReads_.push_back(pid);
        const auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : found->second.privateBytes;
    }
    std::optional<int32_t> responsiblePid(int32_t) override { return std::nullopt; }

private:
    mutable std::mutex lock_;
    std::map<int32_t, Process> processes_;
    std::vector<int32_t> privateReads_;
};

struct FakeMachine {
    TempFolder store;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::since1970(1'700'000'000), 1000);
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    ProcessTable table{source, clock, store.path()};
    FakeSystemHost system;
    FakeSensorHost sensors;
    FakePowerSources power;
    FakeNetworkHost network;
    Network::DescriptionCache descriptions;
    Sensors::SMCClient smc{[] { return std::shared_ptr<SMC>(); }};
    std::set<int32_t> alive;
    ZombieReport zombies;
    int32_t self = 999'999;  // not in the table

    FakeMachine() { system.now = 100; }

    Sampler::Machine machine() {
        return Sampler::Machine{
            .sensors = Sensors::Machine{system, sensors, power, Network::Context{network, descriptions, *clock}, smc,
                                        [] { return std::optional<UPSShutdown>{}; }},
            .processes = table,
            .clock = *clock,
            .clusters = CoreClusters{8, 0},
            .store = store.path(),
            .self = self,
            .defaults = [this] { return UserDefaults::suite(QueueGuardSettings::suite, store.path() / "defaults"); },
            .alive = [this](int32_t pid) { return alive.contains(pid); },
            .zombies = [this] { return zombies; },
        };
    }
};

}  // namespace norvo::testing
