// The stored verdict on the simulator service, "sim-health.json" in the store folder:
// whether simctl answers, since when it does not, and which probed devices answer.
// The job queue reads it to hold back jobs that need a simulator while the service is down.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace norvo {

struct SimHealth {
    enum class State { ok, notResponding, unavailable };
    friend constexpr RawTable<State, 3> rawValues(State) {
        return {{{State::ok, "ok"}, {State::notResponding, "notResponding"}, {State::unavailable, "unavailable"}}};
    }

    // The answer record of one booted device.
    struct Device {
        std::string name{};
        int64_t misses = 0;
        bool down = false;
        std::optional<Date> since{};
        Date checked{};
        std::optional<int32_t> probePID{};
        std::optional<uint64_t> probeStart{};  // microseconds since 1970; present exactly with probePID

        friend bool operator==(const Device&, const Device&) = default;
        NORVO_CODING(Device, name, misses, down, since, checked, probePID, probeStart)
    };

    // A fresh record: ok, never checked.
    State state = State::ok;
    std::optional<Date> since{};
    Date checked = Date::distantPast();
    int64_t misses = 0;
    std::optional<std::string> detail{};
    std::map<std::string, Device> devices{};  // by UDID exactly as the probe's caller gave it
    std::optional<int32_t> probePID{};
    std::optional<uint64_t> probeStart{};

    static constexpr double timeout = 15;
    static constexpr double reuse = 20;
    static constexpr double stale = 600;
    static constexpr double silentBeforeCheck = 180;

    static std::filesystem::path fileURL(const std::filesystem::path& store = NorvoStore::root());

    // The stored record; nothing when the file is missing, unreadable or undecodable.
    static std::optional<SimHealth> load(const std::filesystem::path& store = NorvoStore::root());

    bool isDown() const { return state == State::notResponding; }
    // Not responding, and checked less than `stale` seconds before `now`.
    bool believedDown(Date now) const { return isDown() && now.since(checked) < stale; }

    friend bool operator==(const SimHealth&, const SimHealth&) = default;
    NORVO_CODING(SimHealth, state, since, checked, misses, detail, devices, probePID, probeStart)
};

}  // namespace norvo
