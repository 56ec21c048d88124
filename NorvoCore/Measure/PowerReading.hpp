// The machine's main power source now: a UPS before the internal battery. A UPS reading
// also carries the automatic-shutdown settings that the power-management tool prints,
// which are read at most once per five minutes of uptime per process.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/PowerSources.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo {

// The three automatic-shutdown thresholds of a UPS.
struct UPSShutdown {
    std::optional<int64_t> percent;       // "haltlevel": shut down at this charge
    std::optional<int64_t> minutesLeft;   // "haltremain": shut down when this many minutes remain
    std::optional<int64_t> afterMinutes;  // "haltafter": shut down after this many minutes on UPS power

    // Settings from the text of "pmset -g ups"; nothing when no setting is on.
    static std::optional<UPSShutdown> parse(std::string_view text);
    // The settings now, through the process-wide cache.
    static std::optional<UPSShutdown> current();
    // The standard output of "/usr/bin/pmset -g ups"; empty when it cannot be started or
    // is not UTF-8.
    static std::string pmsetOutput();

    // The cache behind `current` (below).
    class Cache;

    bool operator==(const UPSShutdown&) const = default;
    NORVO_CODING(UPSShutdown, percent, minutesLeft, afterMinutes)
};

// The cache behind `current`: one entry stamped with the system uptime, so that
// changes of the wall clock neither expire nor extend it. The lock is held across
// the tool's run, so concurrent callers wait and then find the fresh entry.
class UPSShutdown::Cache final {
public:
    static constexpr double lifetime = 300;  // seconds of uptime

    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    std::optional<UPSShutdown> lookup(double uptime, const std::function<std::string()>& pmset);
    static Cache& shared();

private:
    std::mutex lock_;
    std::optional<std::pair<double, std::optional<UPSShutdown>>> entry_;
};

struct PowerReading {
    enum class Kind { ups, battery };

    Kind kind = Kind::battery;
    std::string name;            // the source's "Name"; empty when it has none
    int64_t percent = 0;         // not clamped to 0…100
    bool onBattery = false;      // for a UPS: mains power is lost
    bool charging = false;
    std::optional<int64_t> minutesLeft;   // only while on battery, and positive
    std::optional<UPSShutdown> shutdown;  // only a UPS reading of `current`

    // One power-source description as a reading; nothing for another type, a source
    // marked absent, or a value that is not a key dictionary.
    static std::optional<PowerReading> fromDescription(const Json& description);
    // The first UPS reading among the descriptions that convert, else the first reading.
    static std::optional<PowerReading> main(const std::vector<Json>& descriptions);
    // The main source now; a UPS reading carries the shutdown settings.
    static std::optional<PowerReading> current();
    static std::optional<PowerReading> current(PowerSources& sources,
                                               const std::function<std::optional<UPSShutdown>()>& shutdown);
    // `current` when it is a UPS.
    static std::optional<PowerReading> ups();
    // A UPS is the main source and has lost mains power; runs no tool.
    static bool upsOnBattery();
    static bool upsOnBattery(PowerSources& sources);
    // The descriptions that are key dictionaries, in the system's order.
    static std::vector<Json> descriptions(PowerSources& sources);

    bool operator==(const PowerReading&) const = default;
    NORVO_CODING(PowerReading, kind, name, percent, onBattery, charging, minutesLeft, shutdown)
};

constexpr RawTable<PowerReading::Kind, 2> rawValues(PowerReading::Kind) {
    return {{{PowerReading::Kind::ups, "ups"}, {PowerReading::Kind::battery, "battery"}}};
}

// Helpers for reading the system's key dictionaries, shared by the power readers.
namespace PowerKeys {
// The key's value when it is a whole number that fits a signed 64-bit integer.
std::optional<int64_t> integer(const Json& dictionary, std::string_view key);
std::optional<bool> boolean(const Json& dictionary, std::string_view key);
std::optional<std::string> text(const Json& dictionary, std::string_view key);
// current × 100 / maximum with division toward zero, without overflow (the result is
// held to the 64-bit range); the current value itself when the maximum is below 1.
int64_t percentOf(int64_t current, int64_t maximum);
}  // namespace PowerKeys

}  // namespace norvo
