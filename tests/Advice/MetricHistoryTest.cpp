/*
 * Checks a history of metric points in time order, limited to a window of 600 seconds, with
 * running totals of network traffic. Points enter through a list, plain metrics or a snapshot;
 * their dates decide whether they are kept, which older points leave and how much they add to the
 * totals. The helpers place points at offsets from one fixed start and turn a history back into
 * such offsets for comparison.
 */
#include "NorvoCore/Advice/MetricHistory.hpp"
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

const Date historyStart = *Date::fromISO8601("2026-03-01T14:00:00Z");

MetricHistory::Point point(double seconds, double netIn = 0, double netOut = 0) {
    return {.date = historyStart.adding(seconds), .netIn = netIn, .netOut = netOut};
}

std::vector<double> seconds(const MetricHistory& history) {
    std::vector<double> list;
    for (const auto& p : history.points()) list.push_back(p.date.since(historyStart));
    return list;
}

TEST(MetricHistory, StartsEmpty) {
    const MetricHistory history;
    EXPECT_TRUE(history.points().empty());
    EXPECT_EQ(history.totalIn(), 0);
    EXPECT_EQ(history.totalOut(), 0);
    EXPECT_EQ(history.span(), 0);
    EXPECT_EQ(MetricHistory::window, 600.0);
}

TEST(MetricHistory, TotalsIntegrateTheNewRateOverShortGaps) {
    // Each counted gap is multiplied by the rate of its later point: in, 10 * 1000 twice and 59.5
    // * 2 = 119; out, 10 * 10, 10 * 20 and 59.5 * 4 = 238. The point at 80 still joins the list,
    // though its gap adds nothing.
    const MetricHistory history({point(0, 1000, 10), point(10, 1000, 10), point(20, 1000, 20), point(80, 5000, 5000),
                                 point(139.5, 2, 4)});
    // The first point adds nothing, a gap of 60 seconds adds nothing, 59.5 seconds count.
    EXPECT_EQ(history.totalIn(), 20000 + 119);
    EXPECT_EQ(history.totalOut(), 100 + 200 + 238);
    EXPECT_EQ(seconds(history), (std::vector<double>{0, 10, 20, 80, 139.5}));
    EXPECT_EQ(history.span(), 139.5);
}

TEST(MetricHistory, EqualOrEarlierDatesChangeNothing) {
    // The second and third points are dropped together with their rates, so the total is just the
    // 2 seconds from 10 to 12 at rate 1.
    const MetricHistory history({point(10, 1), point(10, 1000), point(5, 1000), point(12, 1)});
    EXPECT_EQ(seconds(history), (std::vector<double>{10, 12}));
    EXPECT_EQ(history.totalIn(), 2);
    // Out of order: only points later than every one before them stay.
    EXPECT_EQ(seconds(MetricHistory({point(30), point(10), point(40), point(35), point(50)})),
              (std::vector<double>{30, 40, 50}));
}

TEST(MetricHistory, TheWindowKeepsExactlyTenMinutes) {
    MetricHistory edge({point(0), point(0.5), point(300), point(600)});
    EXPECT_EQ(seconds(edge), (std::vector<double>{0, 0.5, 300, 600}));
    // At 600.5 the point at 0 is older than the window and goes, while the one at 0.5 is exactly
    // 600 seconds old and stays.
    edge = MetricHistory({point(0), point(0.5), point(300), point(600.5)});
    EXPECT_EQ(seconds(edge), (std::vector<double>{0.5, 300, 600.5}));
    // A long pause empties the window down to the new point.
    EXPECT_EQ(seconds(MetricHistory({point(0), point(10), point(5000)})), (std::vector<double>{5000}));
}

TEST(MetricHistory, PointsFromMetricsAndFromSnapshots) {
    SystemMetrics metrics;
    metrics.timestamp = historyStart;
    metrics.cpu.usage = 0.25;
    metrics.cpu.system = 0.1;
    metrics.memory.totalBytes = 0;  // counts as 1
    metrics.memory.usedBytes = 3;
    MetricHistory history;
    history.add(metrics, std::nullopt, std::nullopt);
    metrics.timestamp = historyStart.adding(2);
    metrics.memory.totalBytes = 8;
    history.add(metrics, 55.5, std::make_pair(100.0, 50.0));
    ASSERT_EQ(history.points().size(), 2u);
    // 3 used bytes over a total taken as 1 give a memory share of 3, so the share is not capped at
    // 1; the next point has 3 / 8 = 0.375.
    EXPECT_EQ(history.points()[0],
              (MetricHistory::Point{.date = historyStart, .cpu = 0.25, .memory = 3, .cpuSystem = 0.1}));
    EXPECT_EQ(history.points()[1], (MetricHistory::Point{.date = historyStart.adding(2), .cpu = 0.25, .memory = 0.375,
                                                         .cpuCelsius = 55.5, .netIn = 100, .netOut = 50,
                                                         .cpuSystem = 0.1}));
    EXPECT_EQ(history.totalIn(), 200);

    NorvoSnapshot snapshot;
    snapshot.metrics = metrics;
    // The date must move on, or the point would be dropped as equal to the last one.
    snapshot.metrics.timestamp = historyStart.adding(4);
    snapshot.metrics.cpu.system.reset();
    // Without sensors the network rates are 0, so this gap of 2 seconds leaves totalIn at 200.
    history.add(snapshot);  // without sensors
    EXPECT_EQ(history.points()[2], (MetricHistory::Point{.date = historyStart.adding(4), .cpu = 0.25, .memory = 0.375}));

    SensorReport sensors;
    sensors.cpuCelsius = 61;
    sensors.networkInBytesPerSec = 10;
    sensors.networkOutBytesPerSec = 20;
    sensors.gpuPercent = 42;
    sensors.diskReadBytesPerSec = 300;
    sensors.diskWriteBytesPerSec = 400;
    sensors.systemWatts = 18.5;
    snapshot.sensors = sensors;
    snapshot.metrics.timestamp = historyStart.adding(6);
    history.add(snapshot);
    EXPECT_EQ(history.points()[3], (MetricHistory::Point{.date = historyStart.adding(6), .cpu = 0.25, .memory = 0.375,
                                                         .cpuCelsius = 61, .netIn = 10, .netOut = 20, .gpu = 0.42,
                                                         .diskRead = 300, .diskWrite = 400, .watts = 18.5}));
    // In, 200 + 2 * 10 = 220; out, 2 * 50 + 2 * 20 = 140.
    EXPECT_EQ(history.totalIn(), 220);
    EXPECT_EQ(history.totalOut(), 140);
}

TEST(MetricHistory, PointCoding) {
    const auto& coder = NorvoStore::encoder();
    // Plain numbers are written even when they are 0, while unset optionals such as gpu and watts
    // are left out.
    EXPECT_EQ(*coder.encode(point(0, 1.5, 2)),
              R"({"cpu":0,"date":"2026-03-01T14:00:00Z","diskRead":0,"diskWrite":0,"memory":0,"netIn":1.5,"netOut":2})");
    const std::string withoutGpu =
        R"([{"cpu":0.5,"date":"2026-03-01T14:00:00Z","diskRead":1,"diskWrite":2,"memory":0.25,"netIn":3,"netOut":4,"gpu":null,"watts":7}])";
    const auto points = NorvoStore::decoder().decode<std::vector<MetricHistory::Point>>(withoutGpu);
    ASSERT_TRUE(points);
    EXPECT_FALSE((*points)[0].gpu);
    EXPECT_EQ((*points)[0].watts, 7);
    const std::string withoutDiskRead =
        R"([{"cpu":0.5,"date":"2026-03-01T14:00:00Z","diskWrite":2,"memory":0.25,"netIn":3,"netOut":4}])";
    // One point without diskRead fails the decode of the whole list, unlike the null gpu above.
    EXPECT_FALSE(NorvoStore::decoder().decode<std::vector<MetricHistory::Point>>(withoutDiskRead));
}

}  // namespace
}  // namespace norvo
