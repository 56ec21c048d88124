// How Linux answers the sensor seam.
//
// Block storage: the whole disks of /proc/diskstats, that is the entries of /sys/block
//   that sit on hardware (a "device" link; loop, RAM, zram, device-mapper and RAID
//   devices have none and would count their disks' bytes twice). The kernel counts
//   sectors of 512 bytes whatever the disk's own sector size.
// Accelerators: each DRM card (/sys/class/drm/cardN) whose driver offers
//   device/gpu_busy_percent.
// Temperature sensors: every tempN_input (millidegrees) of /sys/class/hwmon, named by
//   its tempN_label, else by the chip's name.
// Version: PRETTY_NAME of /etc/os-release, else "Linux" and the kernel release.
#include "NorvoCore/Platform/Linux/TextFields.hpp"
#include "NorvoCore/Platform/Linux/LinuxSensorHost.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Linux/KernelFiles.hpp"

#include <algorithm>
#include <charconv>
#include <sys/utsname.h>

namespace norvo {
namespace {

using linux_text::number;
using linux_text::splitFields;
using linux_text::splitLines;
using linux_text::trimmed;

constexpr uint64_t sectorBytes = 512;

std::optional<std::vector<std::filesystem::path>> folderEntries(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<std::filesystem::path> paths;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// "card0", not the connectors "card0-DP-1".
bool isCard(const std::string& name) {
    return name.size() > 4 && name.starts_with("card") &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::vector<std::optional<SensorHost::BlockStatistics>>> LinuxSensorHost::blockStorage() {
    const auto text = KernelFiles::read(roots_.proc / "diskstats");
    if (!text) return std::nullopt;
    std::vector<std::optional<BlockStatistics>> drivers;
    std::lock_guard guard(blockLock_);
    std::map<std::string, bool, std::less<>> listed;
    for (const auto line : splitLines(*text)) {
        // major minor name reads merged sectors-read ms writes merged sectors-written ...
        const auto fields = splitFields(line);
        if (fields.size() < 10) continue;
        const std::string_view name = fields[2];
        if (name.find('/') != std::string_view::npos) continue;
        bool hardware = false;
        if (const auto known = onHardware_.find(name); known != onHardware_.end()) hardware = known->second;
        else hardware = pathExists(roots_.sys / "block" / name / "device");
        listed.emplace(name, hardware);
        if (!hardware) continue;
        const auto read = number<uint64_t>(fields[5]);
        const auto written = number<uint64_t>(fields[9]);
        BlockStatistics statistics;
        if (read) statistics.bytesRead = *read * sectorBytes;
        if (written) statistics.bytesWritten = *written * sectorBytes;
        drivers.push_back(statistics);
    }
    onHardware_ = std::move(listed);
    return drivers;
}

std::optional<std::vector<std::optional<int64_t>>> LinuxSensorHost::acceleratorUtilization() {
    const auto cards = folderEntries(roots_.sys / "class" / "drm");
    if (!cards) return std::nullopt;
    std::vector<std::optional<int64_t>> list;
    for (const auto& card : *cards) {
        if (!isCard(card.filename().string())) continue;
        const auto text = readFile(card / "device" / "gpu_busy_percent");
        list.push_back(text ? number<int64_t>(trimmed(*text)) : std::nullopt);
    }
    return list;
}

std::optional<std::vector<SensorHost::TemperatureSensor>> LinuxSensorHost::temperatureSensors() {
    const auto chips = folderEntries(roots_.sys / "class" / "hwmon");
    if (!chips) return std::nullopt;
    std::vector<TemperatureSensor> sensors;
    for (const auto& chip : *chips) {
        const auto chipName = readFile(chip / "name");
        const auto files = folderEntries(chip);
        if (!files) continue;
        for (const auto& file : *files) {
            const auto name = file.filename().string();
            if (!name.starts_with("temp") || !name.ends_with("_input")) continue;
            const auto stem = name.substr(0, name.size() - std::string_view("_input").size());
            TemperatureSensor sensor;
            if (const auto label = readFile(chip / (stem + "_label")); label && !trimmed(*label).empty())
                sensor.product = trimmed(*label);
            else if (chipName && !trimmed(*chipName).empty())
                sensor.product = trimmed(*chipName);
            if (const auto value = readFile(file))
                if (const auto millidegrees = number<int64_t>(trimmed(*value)))
                    sensor.celsius = static_cast<double>(*millidegrees) / 1000;
            sensors.push_back(std::move(sensor));
        }
    }
    return sensors;
}

std::optional<std::string> LinuxSensorHost::prettyName(std::string_view osRelease) {
    for (const auto line : splitLines(osRelease)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string_view value = line.substr(std::string_view("PRETTY_NAME=").size());
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
        std::string text;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Inside double quotes a backslash escapes the next character.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                text.push_back(value[i]);
            }
        } else {
            text = std::string(value);
        }
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

std::string LinuxSensorHost::operatingSystemVersion() {
    if (const auto text = readFile(roots_.etc / "os-release"))
        if (auto name = prettyName(*text)) return *name;
    utsname names{};
    if (::uname(&names) == 0) return std::string("Linux ") + names.release;
    return "Linux";
}

SensorHost& SensorHost::live() {
    static LinuxSensorHost host;
    return host;
}

}  // namespace norvo
