// The simulator ledger, "simulators.json" in the store folder: which simulator devices
// are booted, which an AI agent booted and holds, which a queued job uses, and the
// agents' claims. Read here without a lock; the file is replaced atomically.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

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

    std::map<std::string, Device> devices{};  // by upper-case UDID
    std::optional<std::map<std::string, Date>> owners{};
    std::vector<Claim> claims{};  // oldest first
    Date updated = Date::distantPast();

    static constexpr double idleAfter = 900;
    static constexpr double stale = 30;

    static std::filesystem::path fileURL(const std::filesystem::path& store = NorvoStore::root());

    // The ledger as stored; nothing when the file is missing, unreadable or undecodable.
    static std::optional<SimLedger> load(const std::filesystem::path& store = NorvoStore::root());
    // The stored ledger when its reconciliation ran at most 60 seconds before `now`.
    static std::optional<SimLedger> current(Date now, const std::filesystem::path& store = NorvoStore::root());

    // The AI devices that no queued job uses, by name in plain text order.
    std::vector<Device> outside() const;
    // How many of `outside()` the given agent does not hold (all without an agent; a
    // device without an agent always counts); 0 for a ledger older than `stale` seconds.
    int64_t takenSlots(std::optional<int32_t> agent, Date now) const;

    friend bool operator==(const SimLedger&, const SimLedger&) = default;
    NORVO_CODING(SimLedger, devices, owners, claims, updated)
};

}  // namespace norvo
