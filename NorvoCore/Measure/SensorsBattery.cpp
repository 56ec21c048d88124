// The internal battery and the charger, from the power-source descriptions and the
// battery's own entry.
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Measure/Sensors.hpp"

#include <algorithm>

namespace norvo::Sensors {
namespace {

// Power above this is no charger reading but a broken one.
constexpr int64_t highestMilliwatts = 499'999;

// Gives an empty value for a missing key or a non-dictionary, so lookups can be chained without
// checks between. The reference points into `dictionary` or to the static value, so `dictionary`
// must outlive it.
const Json& memberOrNone(const Json& dictionary, std::string_view key) {
    static const Json none;
    if (!dictionary.is_object()) return none;
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? none : *found;
}

}  // namespace

std::optional<int64_t> batteryInt(std::string_view name, const Json& data, const Json& entry) {
    // The nested dictionary wins; the entry is asked only when that has no integer under the name.
    if (const auto value = PowerKeys::integer(data, name)) return value;
    return PowerKeys::integer(entry, name);
}

std::optional<SensorReport::Battery> battery(PowerSources& sources) {
    const auto descriptions = sources.descriptions();
    if (!descriptions) return std::nullopt;
    const auto found = std::find_if(descriptions->begin(), descriptions->end(), [](const Json& description) {
        return PowerKeys::text(description, "Type") == "InternalBattery";
    });
    if (found == descriptions->end()) return std::nullopt;
    const Json& description = *found;

    SensorReport::Battery battery;
    const int64_t current = PowerKeys::integer(description, "Current Capacity").value_or(0);
    // Without a maximum the current capacity is measured against 100, as if it were a percentage
    // already.
    const int64_t maximum = PowerKeys::integer(description, "Max Capacity").value_or(100);
    battery.percent = PowerKeys::percentOf(current, maximum);
    // Zero or negative minutes are no estimate and leave the field empty.
    if (const auto minutes = PowerKeys::integer(description, "Time to Empty"); minutes && *minutes >= 1)
        battery.minutesLeft = minutes;
    battery.charging = PowerKeys::boolean(description, "Is Charging").value_or(false);
    battery.onAC = PowerKeys::text(description, "Power Source State") == "AC Power";

    const auto entry = sources.batteryEntry();
    // Without the battery's own entry the report still carries what the description gave.
    if (!entry) return battery;
    battery.cycleCount = PowerKeys::integer(*entry, "CycleCount");
    const Json& batteryData = memberOrNone(*entry, "BatteryData");
    // The conditional yields a temporary, whose life this const reference extends to the end of
    // the function.
    const Json& data = batteryData.is_object() ? batteryData : Json::object();
    auto full = batteryInt("NominalChargeCapacity", data, *entry);
    if (!full) full = batteryInt("AppleRawMaxCapacity", data, *entry);
    const auto design = batteryInt("DesignCapacity", data, *entry);
    // The lower bound on `design` prevents a division by zero. 4500 of 5000 gives 90; 5200 of 5000
    // would give 104 and is capped at 100.
    if (full && design && *design >= 1)
        battery.healthPercent =
            std::min<int64_t>(100, roundToInt64(static_cast<double>(*full) * 100 / static_cast<double>(*design)));
    // The entry counts in hundredths of a degree: 3025 becomes 30.25.
    if (const auto hundredths = PowerKeys::integer(*entry, "Temperature"))
        battery.celsius = static_cast<double>(*hundredths) / 100;
    if (const auto watts = PowerKeys::integer(memberOrNone(*entry, "AdapterDetails"), "Watts"); watts && *watts >= 1)
        battery.adapterWatts = watts;
    return battery;
}

std::optional<SensorReport::Battery> battery() { return battery(PowerSources::live()); }

std::optional<double> chargerWatts(PowerSources& sources) {
    const auto entry = sources.batteryEntry();
    if (!entry) return std::nullopt;
    const auto milliwatts = PowerKeys::integer(memberOrNone(*entry, "PowerTelemetryData"), "SystemPowerIn");
    if (!milliwatts) return std::nullopt;
    // Tested before the range, so a disconnected charger gives 0 whatever figure the telemetry
    // still holds. A missing flag does not equal false and goes on to the range check.
    if (PowerKeys::boolean(*entry, "ExternalConnected") == false) return 0.0;
    if (*milliwatts < 0 || *milliwatts > highestMilliwatts) return std::nullopt;
    // 65000 milliwatts become 65 watts.
    return static_cast<double>(*milliwatts) / 1000;
}

std::optional<double> chargerWatts() { return chargerWatts(PowerSources::live()); }

}  // namespace norvo::Sensors
