// The VPN, lending and UPS readers against this machine: whatever it has, they answer
// without failing, and a UPS cannot be read here.
#include "NorvoCore/Measure/LendSensor.hpp"
#include "NorvoCore/Measure/UPSMeter.hpp"
#include "NorvoCore/Measure/VPNDetect.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvo {
namespace {

TEST(PeripheryLiveTest, ThisMachine) {
    const auto reading = VPNDetect::read();
    EXPECT_TRUE(std::is_sorted(reading.tunnels.begin(), reading.tunnels.end(),
                               [](const auto& a, const auto& b) { return a.bsdName < b.bsdName; }));
    for (const auto& entry : reading.underlay) EXPECT_NE(entry.find(' '), std::string::npos) << entry;
    (void)VPNDetect::fullTunnel();

    const auto readings = LendSensor::read(Date::now());
    EXPECT_GE(readings.idleSeconds, 0);
    EXPECT_EQ(readings.secondsSinceLock.has_value(), readings.screenLocked);
    EXPECT_TRUE(readings.thermal == "nominal" || readings.thermal == "fair" || readings.thermal == "serious" ||
                readings.thermal == "critical");

    EXPECT_EQ(UPSMeter::read(), std::nullopt);
}

}  // namespace
}  // namespace norvo
