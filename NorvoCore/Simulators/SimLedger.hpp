// The simulator ledger, "simulators.json" in the store folder: which simulator devices
// are booted, which an AI agent booted and holds, which a queued job uses, and the
// agents' claims. Readers take no lock (the file is replaced atomically); every change is
// one read-modify-write under an exclusive flock on "simulators.lock" beside it.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvo {

struct QueueTicket;

struct SimLedger {
    // One booted device. Identity: `udid`; equality: every field.
    struct Device {
        std::string udid{};  // upper case
        std::string name{};  // "Simulator" when no name is known
        bool ai = false;
        std::optional<int32_t> agent{};
        Date firstSeen{};
        Date lastNamed{};
        bool inJob = false;
        uint64_t bytes = 0;
        std::optional<int32_t> root{};  // pid of the device's launchd_sim: identifies the boot

        // An AI device that no queued job accounts for.
        bool outside() const { return ai && !inJob; }

        friend bool operator==(const Device&, const Device&) = default;
        NORVO_CODING(Device, udid, name, ai, agent, firstSeen, lastNamed, inJob, bytes, root)
    };

    // An agent's announcement that it is about to use, or boot, a device.
    struct Claim {
        std::string key{};  // a UDID in any case, a device name, or empty: some device
        std::optional<int32_t> agent{};
        Date at{};
        std::optional<bool> boots{};  // absent or true: may boot; false: uses a booted device

        friend bool operator==(const Claim&, const Claim&) = default;
        NORVO_CODING(Claim, key, agent, at, boots)
    };

    // A queued job that runs on this Mac now, as the reconciliation sees it. Never stored.
    struct Job {
        int32_t holder = 0;               // holds the job's turn
        std::optional<int32_t> agent{};   // the agent the job belongs to
        bool turnOnly = true;             // holds a turn and runs no command of its own

        Job() = default;
        Job(int32_t holder, std::optional<int32_t> agent, bool turnOnly)
            : holder(holder), agent(agent), turnOnly(turnOnly) {}
        // Holder and agent of the ticket; turn-only unless the ticket runs its command.
        explicit Job(const QueueTicket& ticket);

        friend bool operator==(const Job&, const Job&) = default;
    };

    std::map<std::string, Device> devices{};  // by upper-case UDID
    std::optional<std::map<std::string, Date>> owners{};
    std::vector<Claim> claims{};  // oldest first
    Date updated = Date::distantPast();

    static constexpr double idleAfter = 900;
    static constexpr double stale = 30;

    static std::filesystem::path fileURL(const std::filesystem::path& store = NorvoStore::root());
    static std::filesystem::path lockURL(const std::filesystem::path& store = NorvoStore::root());

    // The ledger as stored; nothing when the file is missing, unreadable or undecodable.
    static std::optional<SimLedger> load(const std::filesystem::path& store = NorvoStore::root());
    // The stored ledger when its reconciliation ran at most 60 seconds before `now`.
    static std::optional<SimLedger> current(Date now, const std::filesystem::path& store = NorvoStore::root());

    // The AI devices that no queued job uses, by name in plain text order.
    std::vector<Device> outside() const;
    // How many of `outside()` the given agent does not hold (all without an agent; a
    // device without an agent always counts); 0 for a ledger older than `stale` seconds.
    int64_t takenSlots(std::optional<int32_t> agent, Date now) const;

    // The outside devices, in that order, last named at least `idleAfter` seconds before `now`.
    std::vector<Device> idle(Date now) const;

    // The one locked read-modify-write of the file: takes the lock, reads the ledger (a new
    // one when the file is missing or does not decode: everything in it is rebuilt from the
    // processes at the next reconciliation), runs `body`, writes the ledger back atomically
    // and releases the lock. The ledger as `body` left it once it is stored; nothing when it
    // was not: without the lock (the lock file cannot be opened) `body` does not run and
    // nothing is written, and a failed write keeps the old file.
    //
    // The lock is not re-entrant: `body` must not call `change` or `claim`, or the process
    // waits on its own lock.
    static std::optional<SimLedger> change(const std::function<void(SimLedger&)>& body,
                                           const std::filesystem::path& store = NorvoStore::root());

    // Records that `agent` is about to use the devices `keys` name (UDIDs in any case or
    // device names, stored as given), or, with no keys and `boots`, to boot some device; prunes
    // claims more than 900 seconds old. `updated` is left alone. True when it was stored.
    static bool claim(const std::vector<std::string>& keys, std::optional<int32_t> agent, bool boots, Date now,
                      const std::filesystem::path& store = NorvoStore::root());

    // Brings the ledger in line with the processes of one sample: the booted devices from
    // their launchd_sim processes, who booted and holds each, which a job uses, when each was
    // last named, the memory of each device's processes; expires owners and claims and sets
    // `updated`. `names`: device UDID (any case) → name.
    void update(const std::vector<ProcessSample>& all, const std::map<std::string, std::string>& names,
                const std::vector<Job>& jobs, Date now);

    // Of the devices that appeared while a job ran (`after` without `before` and `others`),
    // those the job booted by the ledger: the AI devices among `named`, or, when `named` is
    // empty, the AI devices `agent` holds. Empty without a ledger or with one older than
    // `stale`. Sorted.
    static std::vector<std::string> bootedByJob(const std::set<std::string>& before, const std::set<std::string>& after,
                                                const std::set<std::string>& named,
                                                const std::optional<SimLedger>& ledger,
                                                const std::set<std::string>& others, std::optional<int32_t> agent,
                                                Date now);

    // What lists the processes: "/bin/ps" arguments and a time limit in seconds to its
    // output, or nothing when it failed or ran out of time.
    using Listing = std::function<std::optional<std::vector<uint8_t>>(const std::vector<std::string>&, double)>;
    // The upper-case UDIDs of the booted devices, from their launchd_sim processes; nothing
    // when the listing failed (which is not the empty set: no simulator runs). The listing is
    // Processes::ps unless given.
    static std::optional<std::set<std::string>> bootedNow();
    static std::optional<std::set<std::string>> bootedNow(const Listing& ps);

    // "simctl shutdown <udid>" with 15 seconds: true only when it ended in time with status 0.
    static bool shutDown(const std::string& udid, SimulatorControl& control = SimulatorControl::system());

    friend bool operator==(const SimLedger&, const SimLedger&) = default;
    NORVO_CODING(SimLedger, devices, owners, claims, updated)
};

}  // namespace norvo
