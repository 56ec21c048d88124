/*
 * Passes each process sample to the simulator ledger and turns idle devices into background
 * shutdowns. A look refreshes the cached device names if needed, reduces the tickets to running
 * jobs and updates the ledger file under its lock. A shutdown request picks devices on the
 * caller's thread, then a pooled task checks each pick against a newer ledger before acting. The
 * group counts these tasks, and the destructor waits for them because they hold a reference to the
 * clock.
 */
#include "NorvoCore/Simulators/SimKeeper.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Simulators/SimulatorUse.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>
#include <utility>

namespace norvo {
namespace {

// One pool for the shutdowns of every keeper: a shutdown may hang up to its deadline, and
// an elastic pool lets the next one start meanwhile.
ElasticPool& shutdownPool() {
    static ElasticPool pool("norvo.simulator-shutdowns");
    return pool;
}

// Nothing named, used or claimed the picked device since it was picked: the newest ledger
// still shows it as an AI device outside jobs, last named when it was picked, and holds no
// later claim for it (a key-less claim may be meant for any device).
bool stillIdle(const SimLedger::Device& picked, const SimLedger& latest, Date now) {
    const auto found = latest.devices.find(picked.udid);
    if (found == latest.devices.end()) return false;
    const SimLedger::Device& device = found->second;
    // Any difference in lastNamed means the device was used after the pick, so even one that looks
    // idle again is left alone.
    if (!device.outside() || device.lastNamed != picked.lastNamed) return false;
    return std::ranges::none_of(latest.claims, [&](const SimLedger::Claim& claim) {
        if (!(claim.at > picked.lastNamed)) return false;
        if (claim.key.empty()) return true;
        const bool names = asciiUpper(claim.key) == asciiUpper(picked.udid) || claim.key == device.name;
        // Here now is the moment of the pick, so a claim made while the task waited has a negative
        // age and protects the device: picked at 1000 and claimed at 1010 gives -10, which is
        // below 900.
        return names && now.since(claim.at) <= SimKeeper::claimGuard;
    });
}

}  // namespace

SimKeeper::SimKeeper(Clock& clock) : clock_(clock) {}

SimKeeper::~SimKeeper() { waitForShutdowns(); }

void SimKeeper::waitForShutdowns() const { shutdowns_.wait(); }

void SimKeeper::readNamesIfNeeded(const std::vector<ProcessSample>& all, Date now, const std::string& home) {
    bool running = false;
    bool unknown = false;
    for (const auto& sample : all) {
        if (sample.name != SimulatorUse::deviceProcessName) continue;
        running = true;
        const auto udid = SimulatorUse::deviceUDID(sample);
        // A running device missing from the cache forces a read before namesAge is over, so a new
        // simulator gets its name at once.
        if (udid && !names_.contains(*udid)) unknown = true;
    }
    if (!running) return;
    if (!(now.since(namesRead_) > namesAge) && !unknown && !names_.empty()) return;
    namesRead_ = now;
    names_ = SimulatorUse::simulatorNames(std::filesystem::path(home + "/Library/Developer/CoreSimulator/Devices"));
}

std::optional<SimLedger> SimKeeper::look(const std::vector<ProcessSample>& all, const std::vector<QueueTicket>& tickets,
                                         Date now, const std::string& home, const std::filesystem::path& store) {
    readNamesIfNeeded(all, now, home);
    std::vector<SimLedger::Job> jobs;
    for (const auto& ticket : tickets)
        if (ticket.state == QueueTicket::State::running && !ticket.runner) jobs.emplace_back(ticket);
    return SimLedger::change([&](SimLedger& ledger) { ledger.update(all, names_, jobs, now); }, store);
}

void SimKeeper::shutDownIdle(const SimLedger& ledger, bool enabled, Date now, const std::optional<SimHealth>& health,
                             LatestLedger latest, ShutDevice shut, const std::filesystem::path& store) {
    if (!enabled) return;
    // A service that does not answer would probably let each shutdown run into its deadline, so
    // nothing is picked or marked as tried.
    if (health && health->believedDown(now)) return;
    std::vector<SimLedger::Device> picked;
    {
        const std::lock_guard hold(lock_);
        for (auto& device : ledger.idle(now)) {
            const auto tried = tried_.find(device.udid);
            if (tried != tried_.end() && !(now.since(tried->second) >= retryAfter)) continue;
            // Marked at the pick and not on success, so a device whose shutdown fails is not
            // picked again with every sample, but after 600 seconds at the earliest.
            tried_.insert_or_assign(device.udid, now);
            picked.push_back(std::move(device));
        }
    }
    if (picked.empty()) return;
    shutdowns_.async(shutdownPool(), [picked = std::move(picked), now, latest = std::move(latest),
                                      shut = std::move(shut), store, &clock = clock_] {
        for (const auto& device : picked) {
            // Read anew for each device, because the shutdowns before it may have taken long
            // enough for an agent to start using this one.
            const auto newest = latest();
            if (!newest || !stillIdle(device, *newest, now)) continue;
            if (!shut(device.udid)) continue;
            NorvoStore::appendAction({.date = clock.now(),
                                      .actor = "norvo",
                                      .kind = "simulator_shutdown",
                                      .pid = 0,
                                      .name = device.name,
                                      .detail = "unused for 15 min"},
                                     store);
        }
    });
}

}  // namespace norvo
