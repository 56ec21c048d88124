/*
 * Reduces a full snapshot to the plain values the widget draws and moves that record to and from a
 * JSON file. The constructor does all the choosing and ordering, so saving and loading pass the
 * record through the store unchanged. The variants without an argument find the shared location
 * and hand it to those taking a path, where a missing location ends the call quietly. The hashes
 * at the end use the fields that equality compares, so equal records hash alike.
 */
#include "NorvoCore/Snapshot/WidgetSnapshot.hpp"

#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Foundation/Hashing.hpp"
#include "NorvoCore/Platform/AppGroupContainer.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <algorithm>

namespace norvo {

WidgetSnapshot::WidgetSnapshot(const NorvoSnapshot& snapshot)
    : date(snapshot.metrics.timestamp),
      level(snapshot.assessment.level),
      cpu(snapshot.metrics.cpu.usage),
      memoryUsed(snapshot.metrics.memory.usedBytes),
      memoryTotal(snapshot.metrics.memory.totalBytes),
      pressure(snapshot.metrics.memory.pressure),
      swapBytes(snapshot.metrics.memory.swapUsedBytes),
      jobs(snapshot.assessment.recommendedParallelJobs) {
    if (snapshot.health) health = snapshot.health->score;
    if (snapshot.sensors) cpuCelsius = snapshot.sensors->cpuCelsius;

    const auto boot = snapshot.metrics.bootVolume();
    // Volumes are matched by path, not name. When no boot volume is known, every disk is marked
    // external.
    for (const SystemMetrics::Volume& volume : snapshot.metrics.volumes)
        disks.push_back({volume.name, volume.freeBytes, volume.totalBytes, !boot || volume.path != boot->path});
    // Only the boot volume moves to the front; the others keep their order, so A, boot, B becomes
    // boot, A, B.
    std::stable_partition(disks.begin(), disks.end(), [](const Disk& disk) { return !disk.external; });

    network = Network::primary(snapshot.sensors);

    // Takes the apps in the snapshot's own order without sorting again; with two apps the bound is
    // two.
    for (std::size_t i = 0; i < std::min(shownApps, snapshot.apps.size()); ++i) {
        const AppGroup& app = snapshot.apps[i];
        apps.push_back({app.name, app.bundlePath, app.cpuPercent, app.memoryBytes,
                        app.category == ProcessCategory::aiAgent});
    }
}

std::optional<std::filesystem::path> WidgetSnapshot::url() {
    const auto container = AppGroupContainer::folder(appGroup);
    if (!container) return std::nullopt;
    return *container / "widget.json";
}

void WidgetSnapshot::save() const { save(url()); }

void WidgetSnapshot::save(const std::optional<std::filesystem::path>& file) const {
    if (!file) return;
    NorvoStore::writeJSON(*this, *file);
}

std::optional<WidgetSnapshot> WidgetSnapshot::load() { return load(url()); }

std::optional<WidgetSnapshot> WidgetSnapshot::load(const std::optional<std::filesystem::path>& file) {
    if (!file) return std::nullopt;
    return NorvoStore::readJSON<WidgetSnapshot>(*file);
}

}  // namespace norvo

using norvo::hashCombine;

std::size_t std::hash<norvo::WidgetSnapshot::Disk>::operator()(const norvo::WidgetSnapshot::Disk& disk) const noexcept {
    std::size_t seed = std::hash<std::string>{}(disk.name);
    hashCombine(seed, std::hash<int64_t>{}(disk.freeBytes));
    hashCombine(seed, std::hash<int64_t>{}(disk.totalBytes));
    hashCombine(seed, std::hash<bool>{}(disk.external));
    return seed;
}

std::size_t std::hash<norvo::WidgetSnapshot::App>::operator()(const norvo::WidgetSnapshot::App& app) const noexcept {
    std::size_t seed = std::hash<std::string>{}(app.name);
    hashCombine(seed, std::hash<std::string>{}(app.bundlePath));
    hashCombine(seed, std::hash<double>{}(app.cpuPercent));
    hashCombine(seed, std::hash<uint64_t>{}(app.memoryBytes));
    hashCombine(seed, std::hash<bool>{}(app.ai));
    return seed;
}
