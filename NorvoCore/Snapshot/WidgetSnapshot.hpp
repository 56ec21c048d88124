// The small extract of a snapshot that the desktop widget shows: load level, health,
// processor and memory figures, the recommended job count, the volumes, the first four
// apps and the primary connection. The monitor saves it as "widget.json" in the app
// group's shared container; the widget, a separate program, loads it from there.
#pragma once
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/Network.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct NorvoSnapshot;

struct WidgetSnapshot {
    struct Disk {
        std::string name;
        int64_t freeBytes = 0;
        int64_t totalBytes = 0;
        bool external = false;  // every volume but the boot volume

        friend bool operator==(const Disk&, const Disk&) = default;
        NORVO_CODING(Disk, name, freeBytes, totalBytes, external)
    };

    struct App {
        std::string name;
        std::string bundlePath;
        double cpuPercent = 0;  // of one core
        uint64_t memoryBytes = 0;
        bool ai = false;        // the group is an AI agent's

        friend bool operator==(const App&, const App&) = default;
        NORVO_CODING(App, name, bundlePath, cpuPercent, memoryBytes, ai)
    };

    Date date;
    LoadLevel level = LoadLevel::ok;
    std::optional<int64_t> health;
    double cpu = 0;  // 0 to 1
    uint64_t memoryUsed = 0;
    uint64_t memoryTotal = 0;
    std::string pressure = "normal";
    uint64_t swapBytes = 0;
    std::optional<double> cpuCelsius;
    int64_t jobs = 0;
    std::vector<Disk> disks;  // the boot volume first
    std::vector<App> apps;    // at most four
    std::optional<NetworkConnection> network;

    static constexpr std::string_view appGroup = "Z4K8WQ0TNB.com.plend.KestuNorvo";
    static constexpr std::size_t shownApps = 4;

    WidgetSnapshot() = default;
    explicit WidgetSnapshot(const NorvoSnapshot& snapshot);

    // "widget.json" in the app group's container; none without a container.
    static std::optional<std::filesystem::path> url();

    // Replaces the file whole with the store's encoder; every failure is quiet and leaves
    // the old file. Without a location nothing is written.
    void save() const;
    void save(const std::optional<std::filesystem::path>& file) const;
    // The record of the file; none when there is no location or the file is missing,
    // unreadable or undecodable.
    static std::optional<WidgetSnapshot> load();
    static std::optional<WidgetSnapshot> load(const std::optional<std::filesystem::path>& file);

    friend bool operator==(const WidgetSnapshot&, const WidgetSnapshot&) = default;
    NORVO_CODING(WidgetSnapshot, date, level, health, cpu, memoryUsed, memoryTotal, pressure, swapBytes, cpuCelsius,
                 jobs, disks, apps, network)
};

}  // namespace norvo

template <>
struct std::hash<norvo::WidgetSnapshot::Disk> {
    std::size_t operator()(const norvo::WidgetSnapshot::Disk& disk) const noexcept;
};

template <>
struct std::hash<norvo::WidgetSnapshot::App> {
    std::size_t operator()(const norvo::WidgetSnapshot::App& app) const noexcept;
};
