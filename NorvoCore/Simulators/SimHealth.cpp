#include "NorvoCore/Simulators/SimHealth.hpp"

#include "NorvoCore/Workload/JobQueue.hpp"

namespace norvo {

std::filesystem::path SimHealth::fileURL(const std::filesystem::path& store) { return store / "sim-health.json"; }

std::optional<SimHealth> SimHealth::load(const std::filesystem::path& store) {
    const auto bytes = readFile(fileURL(store));
    if (!bytes) return std::nullopt;
    return JobQueue::decoder().decode<SimHealth>(*bytes);
}

}  // namespace norvo
