// How Linux answers the power-source seam, from /sys/class/power_supply, one folder per
// supply with its "type":
//
// Descriptions: a "Battery" of the system (its "scope" is not "Device", which marks a
//   peripheral's battery) is an "InternalBattery"; a "UPS" is a "UPS". Adapters ("Mains",
//   "USB", "Wireless") are no power sources of their own. Folders in name order.
//   "Name": model_name, else the folder's name. "Is Present": present. "Current
//   Capacity"/"Max Capacity": capacity (percent) of 100, else energy_now/energy_full or
//   charge_now/charge_full (in mWh or mAh). "Is Charging": status "Charging".
//   "Power Source State": for a battery, "AC Power" while an adapter is online and
//   "Battery Power" while adapters are known and none is; without adapters, and for a
//   UPS, "Battery Power" while its status is "Discharging". "Time to Empty" (minutes),
//   on battery only: time_to_empty_now, else energy_now / power_now or charge_now /
//   current_now.
// Battery entry, for the first internal battery: "CycleCount" (cycle_count),
//   "NominalChargeCapacity" and "DesignCapacity" (energy_full and energy_full_design in
//   mWh, else the charge pair in mAh), "Temperature" (temp, tenths of a degree, written
//   in hundredths), "ExternalConnected" (an adapter is online; left out without
//   adapters), "AdapterDetails" {"Watts"} from an online adapter's voltage_max ×
//   current_max, "PowerTelemetryData" {"SystemPowerIn"} (milliwatts) from an online
//   adapter's power_now, else voltage_now × current_now.
#include "NorvoCore/Platform/Linux/LinuxPowerSources.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Platform/Linux/TextFields.hpp"

#include <algorithm>
#include <charconv>

namespace norvo {
namespace {

struct Supply {
    std::filesystem::path folder;

    std::optional<std::string> text(const char* name) const {
        const auto content = readFile(folder / name);
        if (!content) return std::nullopt;
        return linux_text::trimmed(*content);
    }
    std::optional<int64_t> integer(const char* name) const {
        const auto content = text(name);
        if (!content) return std::nullopt;
        int64_t value = 0;
        const auto result = std::from_chars(content->data(), content->data() + content->size(), value);
        if (result.ec != std::errc{} || result.ptr != content->data() + content->size()) return std::nullopt;
        return value;
    }
    std::string type() const { return text("type").value_or(""); }
    bool isAdapter() const {
        const auto kind = type();
        return kind == "Mains" || kind.starts_with("USB") || kind == "Wireless";
    }
    bool isSystemBattery() const { return type() == "Battery" && text("scope") != "Device"; }
    bool online() const { return integer("online") == 1; }
};

std::vector<Supply> supplies(const std::filesystem::path& sys) {
    std::vector<Supply> list;
    std::error_code error;
    const auto folder = sys / "class" / "power_supply";
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        list.push_back({it->path()});
    std::sort(list.begin(), list.end(), [](const Supply& a, const Supply& b) { return a.folder < b.folder; });
    return list;
}

// Both of a pair in one unit: the energy pair (µWh) or else the charge pair (µAh).
std::optional<std::pair<int64_t, int64_t>> pair(const Supply& supply, const char* energy, const char* energyOf,
                                                const char* charge, const char* chargeOf) {
    const auto a = supply.integer(energy), b = supply.integer(energyOf);
    if (a && b) return std::pair{*a, *b};
    const auto c = supply.integer(charge), d = supply.integer(chargeOf);
    if (c && d) return std::pair{*c, *d};
    return std::nullopt;
}

Json description(const Supply& supply, const std::vector<Supply>& adapters) {
    Json entry = Json::object();
    const bool ups = supply.type() == "UPS";
    entry["Type"] = ups ? "UPS" : "InternalBattery";
    const auto model = supply.text("model_name");
    entry["Name"] = model && !model->empty() ? *model : supply.folder.filename().string();
    if (const auto present = supply.integer("present")) entry["Is Present"] = *present != 0;
    if (const auto capacity = supply.integer("capacity")) {
        entry["Current Capacity"] = *capacity;
        entry["Max Capacity"] = 100;
    } else if (const auto level = pair(supply, "energy_now", "energy_full", "charge_now", "charge_full")) {
        entry["Current Capacity"] = level->first / 1000;
        entry["Max Capacity"] = level->second / 1000;
    }
    const auto status = supply.text("status").value_or("");
    entry["Is Charging"] = status == "Charging";
    bool onBattery = status == "Discharging";
    if (!ups && !adapters.empty())
        onBattery = std::none_of(adapters.begin(), adapters.end(), [](const Supply& a) { return a.online(); });
    entry["Power Source State"] = onBattery ? "Battery Power" : "AC Power";
    if (onBattery) {
        std::optional<int64_t> minutes;
        if (const auto seconds = supply.integer("time_to_empty_now")) minutes = *seconds / 60;
        else if (const auto rate = pair(supply, "energy_now", "power_now", "charge_now", "current_now");
                 rate && rate->second > 0)
            minutes = truncateToInt64(static_cast<double>(rate->first) / static_cast<double>(rate->second) * 60);
        if (minutes) entry["Time to Empty"] = *minutes;
    }
    return entry;
}

}  // namespace

std::optional<std::vector<Json>> LinuxPowerSources::descriptions() {
    return passDescriptions_.get("descriptions", [&] { return readDescriptions(); });
}

std::optional<Json> LinuxPowerSources::batteryEntry() {
    return passBattery_.get("battery", [&] { return readBatteryEntry(); });
}

void LinuxPowerSources::beginPass() {
    passDescriptions_.begin();
    passBattery_.begin();
}

void LinuxPowerSources::endPass() {
    passDescriptions_.end();
    passBattery_.end();
}

std::optional<std::vector<Json>> LinuxPowerSources::readDescriptions() const {
    const auto all = supplies(sys_);
    std::vector<Supply> adapters;
    std::copy_if(all.begin(), all.end(), std::back_inserter(adapters), [](const Supply& s) { return s.isAdapter(); });
    std::vector<Json> list;
    for (const auto& supply : all)
        if (supply.isSystemBattery() || supply.type() == "UPS") list.push_back(description(supply, adapters));
    return list;
}

std::optional<Json> LinuxPowerSources::readBatteryEntry() const {
    const auto all = supplies(sys_);
    const auto battery = std::find_if(all.begin(), all.end(), [](const Supply& s) { return s.isSystemBattery(); });
    if (battery == all.end()) return std::nullopt;
    Json entry = Json::object();
    if (const auto cycles = battery->integer("cycle_count")) entry["CycleCount"] = *cycles;
    if (const auto full = pair(*battery, "energy_full", "energy_full_design", "charge_full", "charge_full_design")) {
        entry["NominalChargeCapacity"] = full->first / 1000;
        entry["DesignCapacity"] = full->second / 1000;
    }
    if (const auto tenths = battery->integer("temp")) entry["Temperature"] = *tenths * 10;
    std::vector<Supply> adapters;
    std::copy_if(all.begin(), all.end(), std::back_inserter(adapters), [](const Supply& s) { return s.isAdapter(); });
    if (!adapters.empty())
        entry["ExternalConnected"] = std::any_of(adapters.begin(), adapters.end(), [](const Supply& a) { return a.online(); });
    for (const auto& adapter : adapters) {
        if (!adapter.online()) continue;
        const auto volts = adapter.integer("voltage_max"), amps = adapter.integer("current_max");
        if (volts && amps && !entry.contains("AdapterDetails"))
            entry["AdapterDetails"] = {{"Watts", roundToInt64(static_cast<double>(*volts) / 1e6 * static_cast<double>(*amps) / 1e6)}};
        std::optional<int64_t> milliwatts;
        if (const auto power = adapter.integer("power_now")) milliwatts = *power / 1000;
        else if (const auto v = adapter.integer("voltage_now"), a = adapter.integer("current_now"); v && a)
            milliwatts = roundToInt64(static_cast<double>(*v) / 1e6 * static_cast<double>(*a) / 1e3);
        if (milliwatts && !entry.contains("PowerTelemetryData"))
            entry["PowerTelemetryData"] = {{"SystemPowerIn", *milliwatts}};
    }
    return entry;
}

PowerSources& PowerSources::live() {
    static LinuxPowerSources sources;
    return sources;
}

}  // namespace norvo
