// The stored verdict on the simulator service, "sim-health.json" in the store folder:
// whether simctl answers, since when it does not, and which probed devices answer; and the
// probe that writes it, every simctl call under a hard deadline. The job queue reads it to
// hold back jobs that need a simulator while the service is down.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo {

struct SimHealth {
    enum class State { ok, notResponding, unavailable };
    friend constexpr RawTable<State, 3> rawValues(State) {
        return {{{State::ok, "ok"}, {State::notResponding, "notResponding"}, {State::unavailable, "unavailable"}}};
    }

    // The result of one probe; never stored.
    struct Outcome {
        enum class Kind { failed, answered, noAnswer };
        Kind kind = Kind::answered;
        std::string text{};  // why it failed; empty for the other kinds

        static Outcome failed(std::string why) { return {Kind::failed, std::move(why)}; }
        static Outcome answered() { return {Kind::answered, {}}; }
        static Outcome noAnswer() { return {Kind::noAnswer, {}}; }

        friend bool operator==(const Outcome& a, const Outcome& b) {
            return a.kind == b.kind && (a.kind != Kind::failed || a.text == b.text);
        }
    };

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

    // Creates the store folder and replaces the file atomically; every failure is ignored.
    void save(const std::filesystem::path& store = NorvoStore::root()) const;

    bool isDown() const { return state == State::notResponding; }
    // Not responding, and checked less than `stale` seconds before `now`.
    bool believedDown(Date now) const { return isDown() && now.since(checked) < stale; }
    // The device's entry when it counts as down; the UDID matched exactly.
    std::optional<Device> deviceDown(std::string_view udid) const;

    // The record after one service probe: down only from the second miss in a row.
    SimHealth after(const Outcome& outcome, Date now) const;
    // The record after one probe of a device; a failure counts as an answer.
    SimHealth after(std::string_view device, std::string_view name, const Outcome& outcome, Date now) const;

    // ---- The probe ------------------------------------------------------------------------

    // A fresh verdict on the service and on the requested booted devices (UDID → name),
    // shared between processes through the file and "sim-probe.lock": a verdict younger
    // than `reuse` is returned as it is unless `force`; otherwise one process at a time
    // probes (a forced check waits for the lock, another returns the stored record).
    // Results carry the clock's time at which their probe ended.
    static SimHealth check(const std::map<std::string, std::string>& devices, bool force,
                           const Clock& clock = SystemClock::shared(),
                           const std::filesystem::path& store = NorvoStore::root(),
                           SimulatorControl& control = SimulatorControl::system());

    static std::filesystem::path lockURL(const std::filesystem::path& store = NorvoStore::root());

    // One "simctl" run under `timeout`: its outcome, its standard output, and the pid of a
    // child that outlived its deadline and the kill (none in every other case).
    struct Run {
        Outcome outcome{};
        std::vector<uint8_t> output{};
        std::optional<int32_t> stuckPID{};
    };
    static Run simctl(SimulatorControl& control, const std::vector<std::string>& arguments, double timeout);
    // The "udid" texts of every device in a "simctl list -j devices" answer; empty when it
    // has another shape.
    static std::set<std::string> bootedUDIDs(std::string_view output);
    // A stuck probe child still lives: same start time (microseconds since 1970), started
    // less than `stale` seconds before `now`.
    static bool probeAlive(std::optional<int32_t> pid, std::optional<uint64_t> start, Date now);

    friend bool operator==(const SimHealth&, const SimHealth&) = default;
    NORVO_CODING(SimHealth, state, since, checked, misses, detail, devices, probePID, probeStart)
};

}  // namespace norvo
