#include "NorvoCore/Simulators/SimLedger.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"

#include <algorithm>

namespace norvo {

std::filesystem::path SimLedger::fileURL(const std::filesystem::path& store) { return store / "simulators.json"; }

std::optional<SimLedger> SimLedger::load(const std::filesystem::path& store) {
    const auto bytes = readFile(fileURL(store));
    if (!bytes) return std::nullopt;
    return JobQueue::decoder().decode<SimLedger>(*bytes);
}

std::optional<SimLedger> SimLedger::current(Date now, const std::filesystem::path& store) {
    auto ledger = load(store);
    // Written so that an age that is not a number counts as too old.
    if (!ledger || !(now.since(ledger->updated) <= 60)) return std::nullopt;
    return ledger;
}

std::vector<SimLedger::Device> SimLedger::outside() const {
    std::vector<Device> found;
    for (const auto& [udid, device] : devices)
        if (device.outside()) found.push_back(device);
    std::stable_sort(found.begin(), found.end(),
                     [](const Device& a, const Device& b) { return compareCanonically(a.name, b.name) < 0; });
    return found;
}

int64_t SimLedger::takenSlots(std::optional<int32_t> agent, Date now) const {
    if (!(now.since(updated) <= stale)) return 0;
    int64_t count = 0;
    for (const auto& [udid, device] : devices)
        if (device.outside() && (!agent || !device.agent || *device.agent != *agent)) ++count;
    return count;
}

}  // namespace norvo
