/*
 * Feeds hand-written power source descriptions and battery entries to the sensor code through
 * FakePowerSources and compares the results with exact expectations. The list of descriptions
 * decides whether a battery is reported at all, and gives its percent, charging state, power
 * source and time left. The separate battery entry adds cycle count, health, temperature and
 * adapter watts to that report, and the charger reading is tested from the entry alone. The table
 * tests build a fresh fake per case, so no value carries over from one case to the next.
 */
#include "NorvoCore/Measure/Sensors.hpp"
#include "tests/support/FakePowerSources.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::FakePowerSources;
using Battery = SensorReport::Battery;

// Arguments are positional and follow the field order of Battery, so a case that expects a late
// field must spell out std::nullopt for the ones before it. The defaults mean that a value a case
// does not mention is expected to be absent, not zero.
Battery make(int64_t percent, bool charging, bool onAC, std::optional<int64_t> minutesLeft = std::nullopt,
             std::optional<int64_t> cycleCount = std::nullopt, std::optional<int64_t> healthPercent = std::nullopt,
             std::optional<double> celsius = std::nullopt, std::optional<int64_t> adapterWatts = std::nullopt) {
    return {percent, charging, onAC, minutesLeft, cycleCount, healthPercent, celsius, adapterWatts};
}

// Keys in `extra` are merged over the base, so a "Type" given there would replace
// "InternalBattery".
Json battery(Json extra = Json::object()) {
    Json description = {{"Type", "InternalBattery"}};
    description.update(extra);
    return description;
}

// With a positive maximum the percent is current / maximum: 4500 of 5000 gives 90. With no
// maximum, or one of 0 or below, the current capacity is taken as the percent itself. A time of 0
// or -1 minutes means no estimate. Values of the wrong type count as missing, so even the
// floating-point 9.0 leaves the percent at 0.
TEST(SensorsBattery, FromTheDescription) {
    struct Case {
        const char* name;
        Json description;
        Battery expected;
    };
    const Case cases[] = {
        {"percent of full", battery({{"Current Capacity", 4500}, {"Max Capacity", 5000}}), make(90, false, false)},
        {"no maximum", battery({{"Current Capacity", 87}}), make(87, false, false)},
        {"maximum 0", battery({{"Current Capacity", 87}, {"Max Capacity", 0}}), make(87, false, false)},
        {"negative maximum", battery({{"Current Capacity", 87}, {"Max Capacity", -5}}), make(87, false, false)},
        {"time left", battery({{"Time to Empty", 95}}), make(0, false, false, 95)},
        {"time -1", battery({{"Time to Empty", -1}}), make(0, false, false)},
        {"time 0", battery({{"Time to Empty", 0}}), make(0, false, false)},
        {"charging on AC", battery({{"Is Charging", true}, {"Power Source State", "AC Power"}}), make(0, true, true)},
        {"on battery", battery({{"Power Source State", "Battery Power"}}), make(0, false, false)},
        {"wrong types", battery({{"Is Charging", "yes"}, {"Power Source State", 1}, {"Current Capacity", 9.0}}),
         make(0, false, false)},
    };
    for (const auto& c : cases) {
        FakePowerSources sources;
        sources.list = std::vector<Json>{c.description};
        EXPECT_EQ(Sensors::battery(sources), c.expected) << c.name;
    }
}

TEST(SensorsBattery, TheFirstInternalBattery) {
    FakePowerSources sources;
    // No list at all must give an empty result, not a battery at 0 percent.
    sources.list = std::nullopt;
    EXPECT_FALSE(Sensors::battery(sources));
    sources.list = std::vector<Json>{{{"Type", "UPS"}, {"Current Capacity", 50}}};
    EXPECT_FALSE(Sensors::battery(sources));  // a UPS is no internal battery
    // An element that is no dictionary and a UPS are passed over, then the search stops at the
    // first internal battery: 60, not 70.
    sources.list = std::vector<Json>{Json("junk"), {{"Type", "UPS"}, {"Current Capacity", 50}},
                                     battery({{"Current Capacity", 60}}), battery({{"Current Capacity", 70}})};
    EXPECT_EQ(Sensors::battery(sources)->percent, 60);
}

TEST(SensorsBattery, FromTheBatteryEntry) {
    struct Case {
        const char* name;
        Json entry;
        Battery expected;
    };
    const Case cases[] = {
        {"raw maximum when nominal is missing",
         {{"CycleCount", 123}, {"AppleRawMaxCapacity", 4300}, {"DesignCapacity", 5000}},
         make(50, false, false, std::nullopt, 123, 86)},
        {"capped at 100", {{"NominalChargeCapacity", 5100}, {"DesignCapacity", 5000}},
         make(50, false, false, std::nullopt, std::nullopt, 100)},
        {"rounded half away", {{"NominalChargeCapacity", 4325}, {"DesignCapacity", 5000}},
         make(50, false, false, std::nullopt, std::nullopt, 87)},
        {"design 0", {{"NominalChargeCapacity", 4300}, {"DesignCapacity", 0}}, make(50, false, false)},
        {"no full capacity", {{"DesignCapacity", 5000}}, make(50, false, false)},
        {"battery data wins",
         {{"BatteryData", {{"NominalChargeCapacity", 4000}, {"DesignCapacity", 8000}}},
          {"NominalChargeCapacity", 5000},
          {"DesignCapacity", 5000}},
         make(50, false, false, std::nullopt, std::nullopt, 50)},
        {"battery data without the key falls back",
         {{"BatteryData", {{"DesignCapacity", "x"}}}, {"NominalChargeCapacity", 2500}, {"DesignCapacity", 5000}},
         make(50, false, false, std::nullopt, std::nullopt, 50)},
        {"battery data not a dictionary",
         {{"BatteryData", 3}, {"NominalChargeCapacity", 2500}, {"DesignCapacity", 5000}},
         make(50, false, false, std::nullopt, std::nullopt, 50)},
        {"temperature", {{"Temperature", 3055}}, make(50, false, false, std::nullopt, std::nullopt, std::nullopt, 30.55)},
        {"adapter", {{"AdapterDetails", {{"Watts", 96}}}},
         make(50, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 96)},
        {"adapter 0 W", {{"AdapterDetails", {{"Watts", 0}}}}, make(50, false, false)},
        {"adapter not a dictionary", {{"AdapterDetails", 96}}, make(50, false, false)},
        {"cycle count not an integer", {{"CycleCount", "12"}}, make(50, false, false)},
    };
    for (const auto& c : cases) {
        FakePowerSources sources;
        // The entry only completes a battery found in the list, so there has to be one; its fixed
        // 50 percent shows up in each expectation.
        sources.list = std::vector<Json>{battery({{"Current Capacity", 50}})};
        sources.entry = c.entry;
        EXPECT_EQ(Sensors::battery(sources), c.expected) << c.name;
    }
}

// The raw figure is in thousandths of a watt and is accepted from 0 up to, but not including,
// 500000. A disconnected charger gives 0 even when the figure is out of range, as with -7, but a
// missing figure gives no value whether connected or not.
TEST(SensorsBattery, ChargerWatts) {
    struct Case {
        const char* name;
        std::optional<Json> entry;
        // Empty means that no reading could be made, which differs from a measured or forced 0.0.
        std::optional<double> watts;
    };
    const Case cases[] = {
        {"connected", Json{{"PowerTelemetryData", {{"SystemPowerIn", 23456}}}, {"ExternalConnected", true}}, 23.456},
        {"disconnected", Json{{"PowerTelemetryData", {{"SystemPowerIn", 23456}}}, {"ExternalConnected", false}}, 0.0},
        {"disconnected beyond range", Json{{"PowerTelemetryData", {{"SystemPowerIn", -7}}}, {"ExternalConnected", false}},
         0.0},
        {"500 W", Json{{"PowerTelemetryData", {{"SystemPowerIn", 500000}}}}, std::nullopt},
        {"just below 500 W", Json{{"PowerTelemetryData", {{"SystemPowerIn", 499999}}}}, 499.999},
        {"zero", Json{{"PowerTelemetryData", {{"SystemPowerIn", 0}}}, {"ExternalConnected", "yes"}}, 0.0},
        {"negative", Json{{"PowerTelemetryData", {{"SystemPowerIn", -1}}}}, std::nullopt},
        {"no key", Json{{"PowerTelemetryData", Json::object()}, {"ExternalConnected", false}}, std::nullopt},
        {"no dictionary", Json{{"ExternalConnected", false}}, std::nullopt},
        {"not an integer", Json{{"PowerTelemetryData", {{"SystemPowerIn", 2.5}}}}, std::nullopt},
        {"no battery entry", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakePowerSources sources;
        sources.entry = c.entry;
        EXPECT_EQ(Sensors::chargerWatts(sources), c.watts) << c.name;
    }
}

}  // namespace
}  // namespace norvo
