// A whole machine of fakes for the sampler: a fake process source, the system,
// sensor, power and network fakes, a manual clock and a store folder of its own.
#pragma once
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "NorvoCore/Workload/QueueGuardSettings.hpp"
#include "tests/support/FakeNetworkHost.hpp"
#include "tests/support/FakeProcessSource.hpp"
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

// Owns everything a sampler under test works on. The callbacks from machine() point back into this
// object, so it has to outlive every sampler built from it and must not be moved or copied while
// one is in use.
struct FakeMachine {
    TempFolder store;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::since1970(1'700'000'000), 1000);
    std::shared_ptr<FakeProcessSource> source = std::make_shared<FakeProcessSource>();
    // Built from source, clock and store, so those three have to be declared above it: members are
    // initialised in the order of their declaration.
    ProcessTable table{source, clock, store.path()};
    FakeSystemHost system;
    FakeSensorHost sensors;
    FakePowerSources power;
    FakeNetworkHost network;
    Network::DescriptionCache descriptions;
    // The opener returns a null pointer, so tests run as on a machine without this device.
    Sensors::SMCClient smc{[] { return std::shared_ptr<SMC>(); }};
    // Empty at first, so every pid counts as dead until a test adds it.
    std::set<int32_t> alive;
    ZombieReport zombies;
    int32_t self = 999'999;  // not in the table

    FakeMachine() { system.now = 100; }

    // The alive and zombies callbacks look at the members when they are called, so a test can
    // change both after the sampler has been built.
    Sampler::Machine machine() {
        // The user defaults are placed in a folder below the temporary store, which keeps a test's
        // settings apart from the real ones. The UPS callback reports no shutdown settings.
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
