/*
 * Converts metrics or whole snapshots into chart points and passes them all through append, which
 * keeps the order, the totals and the window. Loading replays the stored points along the same
 * path, so the totals need no place in the file.
 */
#include "NorvoCore/Advice/MetricHistory.hpp"

#include "NorvoCore/Advice/NorvoSnapshot.hpp"

#include <algorithm>

namespace norvo {
namespace {

MetricHistory::Point pointOf(const SystemMetrics& metrics) {
    MetricHistory::Point point;
    point.date = metrics.timestamp;
    point.cpu = metrics.cpu.usage;
    point.memory = static_cast<double>(metrics.memory.usedBytes) /
                   static_cast<double>(std::max<uint64_t>(metrics.memory.totalBytes, 1));
    point.cpuSystem = metrics.cpu.system;
    return point;
}

}  // namespace

MetricHistory::MetricHistory(const std::vector<Point>& points) {
    for (const auto& point : points) append(point);
}

double MetricHistory::span() const {
    if (points_.empty()) return 0;
    return points_.back().date.since(points_.front().date);
}

void MetricHistory::add(const SystemMetrics& metrics, std::optional<double> cpuCelsius,
                        std::optional<std::pair<double, double>> network) {
    Point point = pointOf(metrics);
    point.cpuCelsius = cpuCelsius;
    // Without network rates both stay 0 and the point adds nothing to the totals.
    if (network) {
        point.netIn = network->first;
        point.netOut = network->second;
    }
    append(point);
}

void MetricHistory::add(const NorvoSnapshot& snapshot) {
    Point point = pointOf(snapshot.metrics);
    if (const auto& sensors = snapshot.sensors) {
        point.cpuCelsius = sensors->cpuCelsius;
        point.netIn = sensors->networkInBytesPerSec;
        point.netOut = sensors->networkOutBytesPerSec;
        // Percent to share: 45 becomes 0.45.
        if (sensors->gpuPercent) point.gpu = static_cast<double>(*sensors->gpuPercent) / 100;
        point.diskRead = sensors->diskReadBytesPerSec;
        point.diskWrite = sensors->diskWriteBytesPerSec;
        point.watts = sensors->systemWatts;
    }
    append(point);
}

void MetricHistory::append(const Point& point) {
    if (!points_.empty()) {
        const double gap = point.date.since(points_.back().date);
        // Written as a negation so that a gap that is not a number is refused too. Returning here
        // also keeps a repeated date from being counted twice.
        if (!(gap > 0)) return;
        if (gap < totalsGap) {
            // The new point's rates over the time since the previous point.
            totalIn_ += point.netIn * gap;
            totalOut_ += point.netOut * gap;
        }
    }
    points_.push_back(point);
    const Date oldest = point.date.adding(-window);
    // Dates ascend, so everything before the first match is too old. The new point itself always
    // matches, so the list never ends up empty. The totals are not reduced by what falls out.
    const auto keep = std::find_if(points_.begin(), points_.end(), [&](const Point& p) { return !(p.date < oldest); });
    points_.erase(points_.begin(), keep);
}

void NorvoStore::saveHistory(const std::vector<MetricHistory::Point>& points, const std::filesystem::path& store) {
    writeJSON(points, store / "history.json");
}

MetricHistory NorvoStore::loadHistory(const std::filesystem::path& store) {
    // The next point added is measured against the last stored one, so a break of a minute or more
    // adds no traffic.
    return MetricHistory(readJSON<std::vector<MetricHistory::Point>>(store / "history.json").value_or(std::vector<MetricHistory::Point>{}));
}

}  // namespace norvo
