// The points the monitor's charts draw: one per snapshot over the last ten minutes,
// with running totals of network traffic. Kept in memory by a front end; the store
// saves the points as "history.json" and rebuilds the history from them.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace norvo {

struct NorvoSnapshot;

class MetricHistory {
public:
    // One moment of the charts. Identity: date.
    struct Point {
        Date date{};
        double cpu = 0;     // 0 to 1
        double memory = 0;  // used share, 0 to 1
        std::optional<double> cpuCelsius{};
        double netIn = 0;   // bytes per second
        double netOut = 0;
        std::optional<double> cpuSystem{};  // share in the kernel, 0 to 1
        std::optional<double> gpu{};        // 0 to 1
        double diskRead = 0;  // bytes per second
        double diskWrite = 0;
        std::optional<double> watts{};

        const Date& id() const { return date; }

        bool operator==(const Point&) const = default;
        NORVO_CODING(Point, date, cpu, memory, cpuCelsius, netIn, netOut, cpuSystem, gpu, diskRead, diskWrite,
                     watts)
    };

    static constexpr double window = 600.0;  // seconds kept behind the newest point
    static constexpr double totalsGap = 60.0;  // a longer gap adds nothing to the totals

    MetricHistory() = default;
    // A history rebuilt from stored points, appended one by one in the given order, so
    // that the window and the totals are worked out afresh.
    explicit MetricHistory(const std::vector<Point>& points);

    const std::vector<Point>& points() const { return points_; }
    double totalIn() const { return totalIn_; }    // bytes received over the points
    double totalOut() const { return totalOut_; }  // bytes sent over the points
    // Seconds from the first point to the last; 0 without points.
    double span() const;

    // A point from bare metrics, a temperature and (in, out) network rates.
    void add(const SystemMetrics& metrics, std::optional<double> cpuCelsius,
             std::optional<std::pair<double, double>> network);
    // A point from a snapshot and its sensor report, when it has one.
    void add(const NorvoSnapshot& snapshot);

private:
    // The one way in: a point not later than the last is dropped, a gap under a minute
    // adds the new rates to the totals, and points older than the window fall out.
    void append(const Point& point);

    std::vector<Point> points_;  // strictly increasing dates
    double totalIn_ = 0;
    double totalOut_ = 0;
};

namespace NorvoStore {

    // Writes the points as "history.json", in the order given; failures are swallowed.
    void saveHistory(const std::vector<MetricHistory::Point>& points, const std::filesystem::path& store = root());
    // The history rebuilt from "history.json"; empty on any failure.
    MetricHistory loadHistory(const std::filesystem::path& store = root());

}  // namespace NorvoStore

}  // namespace norvo
