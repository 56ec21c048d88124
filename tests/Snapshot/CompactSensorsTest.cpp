// The sensors view with its fan and connection entries, and the one-line summary.
#include "NorvoCore/Snapshot/Compact.hpp"
#include "tests/Snapshot/CompactFixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvo {
namespace {

using testing::GiB;
using testing::MiB;
using testing::parsed;

// Checks the sensors view, its connection and fan entries, and the one-line summary of a snapshot.
// The view tests start from a full report that contains the Wi-Fi connection built here, and the
// line tests from a smaller snapshot; each test then removes or replaces readings to see which
// keys or pieces vanish. The readings are chosen to sit on rounding edges, because rates,
// temperatures, fan speeds and link speeds are not shortened in the same way.
NetworkConnection wifi() {
    NetworkConnection c;
    c.bsdName = "en0";
    c.name = "Wi-Fi";
    c.kind = NetworkConnection::Kind::wifi;
    c.linkBitsPerSec = 866700000;
    c.primary = true;
    c.inBytesPerSec = 2.5 * MiB;
    // A tie at one decimal goes to the even digit, so 0.25 is expected as 0.2.
    c.outBytesPerSec = 0.25 * MiB;
    c.wifi = NetworkConnection::WiFi{"Wi-Fi 6", "5", 36, 80, -52, -92};
    // Set although no expected entry contains it: the whole-object comparisons would fail if the
    // address reached the view.
    c.address = "192.168.1.20";
    return c;
}

SensorReport fullReport() {
    SensorReport r;
    r.model = "Mac15,3";
    r.chip = "Apple M3 Pro";
    r.uptimeSeconds = 649440;  // 180.4 hours
    r.cpuCelsius = 48.6;
    r.cpuMaxCelsius = 61.25;
    r.gpuCelsius = 40;
    r.socMaxCelsius = 70;
    // Fan speeds lose their fraction, 1234.9 giving 1234 and 5779.7 giving 5779. The value 2000 of
    // the first fan does not appear in its entry.
    r.fans = {FanInfo{0, 1234.9, 1200.0, 5779.7, 2000, false}, FanInfo{1, 3000, 1200, 6000, std::nullopt, true}};
    r.hasFans = true;
    r.systemWatts = 12.34;
    r.gpuPercent = 7;
    r.battery = SensorReport::Battery{81, true, true, 95, 312, 88, 31.5, 96};
    r.networkInBytesPerSec = 1.25 * MiB;
    // 1024 bytes are about 0.001 MiB, which rounds to 0 at one decimal, yet the key stays.
    r.networkOutBytesPerSec = 1024;
    r.connections = std::vector{wifi()};
    r.diskReadBytesPerSec = 16 * MiB;
    r.diskWriteBytesPerSec = 0;
    return r;
}

TEST(CompactSensors, Golden) {
    EXPECT_EQ(Compact::sensors(fullReport()), parsed(R"({
        "model": "Mac15,3", "uptime_hours": 180.4,
        "net_in_mb_s": 1.2, "net_out_mb_s": 0, "disk_read_mb_s": 16, "disk_write_mb_s": 0,
        "cpu_c": 48.6, "cpu_max_c": 61.2, "gpu_c": 40, "system_watts": 12.3, "gpu_percent": 7,
        "fans": [{"rpm": 1234, "min": 1200, "max": 5779, "manual": false},
                 {"rpm": 3000, "min": 1200, "max": 6000, "manual": true}],
        "battery": {"percent": 81, "charging": true, "on_ac": true, "health_percent": 88, "cycles": 312,
                    "minutes_left": 95},
        "network_connections": [{"interface": "en0", "name": "Wi-Fi", "kind": "wifi", "primary": true,
            "in_mb_s": 2.5, "out_mb_s": 0.2, "link_mbit_s": 867, "standard": "Wi-Fi 6", "band_ghz": "5",
            "channel": 36, "width_mhz": 80, "rssi_dbm": -52, "noise_dbm": -92}]
    })"));
}

TEST(CompactSensors, FansBatteryAndConnectionsWhenSparse) {
    SensorReport r = fullReport();
    // The flag decides before the list does: the report still holds two fans, but the view must
    // give the text for passive cooling.
    r.hasFans = false;
    // A battery with just a percentage keeps its two flags as false, while health, cycles and
    // minutes left have no keys.
    r.battery = SensorReport::Battery{};
    r.battery->percent = 40;
    // An empty list and an absent one differ: this gives an empty array, the reset further down
    // removes the key.
    r.connections = std::vector<NetworkConnection>{};
    r.cpuCelsius.reset();
    r.systemWatts.reset();
    Json view = Compact::sensors(r);
    EXPECT_EQ(view["fans"], "none (passive cooling)");
    EXPECT_EQ(view["battery"], parsed(R"({"percent": 40, "charging": false, "on_ac": false})"));
    EXPECT_EQ(view["network_connections"], Json::array());
    EXPECT_FALSE(view.contains("cpu_c"));
    EXPECT_FALSE(view.contains("system_watts"));

    // With the flag set and no fan listed, the view gives an empty array instead of the passive
    // cooling text.
    r.hasFans = true;
    r.fans.clear();
    r.battery.reset();
    r.connections.reset();
    view = Compact::sensors(r);
    EXPECT_EQ(view["fans"], Json::array());
    EXPECT_FALSE(view.contains("battery"));
    EXPECT_FALSE(view.contains("network_connections"));
}

TEST(CompactSensors, LinkSpeedsAndWiFiDetails) {
    const double inf = std::numeric_limits<double>::infinity();
    // Link speeds are rounded to whole megabits with ties going up: 2500000 is 2.5 and gives 3,
    // while 499999 is just under a half and gives 0. Infinity must give 0 too.
    const std::pair<double, int64_t> speeds[] = {{866700000, 867}, {2500000, 3}, {1000000000, 1000}, {499999, 0},
                                                 {inf, 0}};
    for (const auto& [bits, megabits] : speeds) {
        NetworkConnection c = wifi();
        c.linkBitsPerSec = bits;
        EXPECT_EQ(Compact::connection(c)["link_mbit_s"], megabits) << bits;
    }

    NetworkConnection c = wifi();
    c.linkBitsPerSec.reset();
    c.wifi.reset();
    c.kind = NetworkConnection::Kind::ethernet;
    EXPECT_EQ(Compact::connection(c), parsed(R"({"interface": "en0", "name": "Wi-Fi", "kind": "ethernet",
        "primary": true, "in_mb_s": 2.5, "out_mb_s": 0.2})"));
    // Wi-Fi details are optional one by one. Channel alone adds one key to the six of a plain
    // connection: interface, name, kind, primary and the two rates.
    c.wifi = NetworkConnection::WiFi{};
    c.wifi->channel = 149;
    const Json entry = Compact::connection(c);
    EXPECT_EQ(entry.size(), 7u);
    EXPECT_EQ(entry["channel"], 149);
}

TEST(CompactSensors, FanSpeedsTruncatedAndNeverStopped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values that do not fit an integer still need a defined result: NaN gives 0, -0.5 is cut to
    // 0, and 1e300 stops at the largest 64-bit integer.
    EXPECT_EQ(Compact::fan(FanInfo{2, nan, -0.5, 1e300, std::nullopt, false}),
              parsed(R"({"rpm": 0, "min": 0, "max": 9223372036854775807, "manual": false})"));
}

// ---- One line -----------------------------------------------------------------------------

NorvoSnapshot lineSnapshot() {
    NorvoSnapshot s;
    s.assessment.level = LoadLevel::busy;
    s.assessment.recommendedParallelJobs = 1;
    s.assessment.recommendedBuildThreads = 4;
    s.health = Health{87, {}};
    s.metrics.cpu.usage = 0.72;
    s.metrics.cpu.freeCores = 2.5;
    s.metrics.cpu.logicalCores = 10;
    s.metrics.memory.usedBytes = 13207024435;  // 12.3 GiB
    s.metrics.memory.totalBytes = 16 * GiB;
    s.metrics.memory.pressure = "normal";
    s.metrics.volumes = {{"/", "Macintosh HD", 500 * GiB, 48533130445}};  // 45.2 GiB
    s.metrics.thermalState = "nominal";
    s.sensors = SensorReport{};
    // The summary cuts this to 48 °C, although the sensors view keeps 48.6 for the same reading.
    s.sensors->cpuCelsius = 48.6;
    return s;
}

TEST(CompactLine, EveryPiece) {
    EXPECT_EQ(Compact::line(lineSnapshot()),
              "Mac load BUSY: Health 87/100. CPU 72% (2.5 of 10 cores free), memory 12.3/16 GB, pressure normal, "
              "disk 45.2 GB free, thermal nominal, CPU 48 °C. Parallel heavy jobs now: 1, build threads: 4.");
}

TEST(CompactLine, MissingPartsLeaveTheirPiecesOut) {
    NorvoSnapshot s = lineSnapshot();
    s.health.reset();
    // Just below 49 and still printed as 48, so the line truncates and does not round.
    s.sensors->cpuCelsius = 48.9;
    EXPECT_EQ(Compact::line(s),
              "Mac load BUSY: CPU 72% (2.5 of 10 cores free), memory 12.3/16 GB, pressure normal, disk 45.2 GB free, "
              "thermal nominal, CPU 48 °C. Parallel heavy jobs now: 1, build threads: 4.");

    // The sensors part stays but has no CPU temperature, and its piece goes. The full stop must
    // then follow the thermal state directly.
    s.sensors->cpuCelsius.reset();
    s.metrics.volumes.clear();
    // 0.04 rounds to zero at one decimal and is printed as a bare 0, not 0.0.
    s.metrics.memory.usedBytes = GiB / 25;  // 0.04 GiB
    s.assessment.level = LoadLevel::critical;
    s.assessment.recommendedParallelJobs = 0;
    s.assessment.recommendedBuildThreads = 1;
    EXPECT_EQ(Compact::line(s),
              "Mac load CRITICAL: CPU 72% (2.5 of 10 cores free), memory 0/16 GB, pressure normal, thermal nominal. "
              "Parallel heavy jobs now: 0, build threads: 1.");

    s.sensors.reset();
    // 12.5 percent is printed as 13, so this tie goes up, unlike the ties of one-decimal values.
    // The NaN core count below is printed as 0.
    s.metrics.cpu.usage = 0.125;
    s.metrics.cpu.freeCores = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Compact::line(s),
              "Mac load CRITICAL: CPU 13% (0 of 10 cores free), memory 0/16 GB, pressure normal, thermal nominal. "
              "Parallel heavy jobs now: 0, build threads: 1.");
}

}  // namespace
}  // namespace norvo
