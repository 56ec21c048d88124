/*
 * Checks how one sensor report is put together from fakes of the system, its sensors, power
 * sources, network and SMC. Most tests fill the fakes, call `read` and compare figures; rates come
 * from two sets of counters passed in, so no test has to wait for time to pass. The SMC client
 * opens at its first use and keeps the outcome, so a test must choose whether there is a
 * controller before its first read. Later tests cover the JSON form, the choice of connection, the
 * averaging of sensors by name, and the client shared by a whole process.
 */
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeNetworkHost.hpp"
#include "tests/support/FakePowerSources.hpp"
#include "tests/support/FakeSensorHost.hpp"
#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/FreshProcess.hpp"
#include "tests/support/RecordingSMCDriver.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norvo {
namespace {

using testing::FakeNetworkHost;
using testing::FakePowerSources;
using testing::FakeSensorHost;
using testing::FakeSystemHost;
using testing::RecordingSMCDriver;

// The order of the fields matters: `machine` is built from the ones above it, and C++ initialises
// members in the order of declaration. The fakes can still be changed between reads, and the next
// read sees the change.
class SensorsTest : public ::testing::Test {
protected:
    FakeSystemHost system;
    FakeSensorHost sensors;
    FakePowerSources power;
    FakeNetworkHost network;
    Network::DescriptionCache cache;
    ManualClock clock{Date::since1970(1'700'000'000)};
    std::shared_ptr<RecordingSMCDriver> driver = std::make_shared<RecordingSMCDriver>();
    bool withSMC = true;
    int opens = 0;
    // The function looks at `withSMC` when the client first opens, not when the fixture is built,
    // so a test can still clear the flag in its body. `opens` shows whether the client was opened
    // again.
    Sensors::SMCClient smc{[this]() -> std::shared_ptr<SMC> {
        ++opens;
        return withSMC ? std::make_shared<SMC>(driver) : nullptr;
    }};
    int shutdownLookups = 0;
    Sensors::Machine machine{system, sensors, power, Network::Context{network, cache, clock}, smc,
                             [this]() -> std::optional<UPSShutdown> {
                                 ++shutdownLookups;
                                 return UPSShutdown{10, std::nullopt, std::nullopt};
                             }};

    SensorReport read(const std::optional<SensorCounters>& since = std::nullopt, const SensorCounters& now = {}) {
        return Sensors::read(since, now, machine);
    }
    // SMC type codes have four characters, hence the space that ends "flt ".
    void temperature(const std::string& key, double celsius, const std::string& type = "flt ") {
        driver->set(key, type, celsius, false);
    }
};

SensorCounters counters(double time, uint64_t read = 0, uint64_t written = 0, Network::Counters interfaces = {}) {
    SensorCounters c;
    c.time = time;
    c.diskRead = read;
    c.diskWrite = written;
    c.interfaces = std::move(interfaces);
    return c;
}

TEST_F(SensorsTest, WithoutSinceRatesAreZero) {
    network.addLink("en0", 0, 0);
    network.addIPv4("en0", "192.0.2.1");
    // The totals are well above zero, so a rate of zero can only come from the absence of an
    // earlier sample.
    const auto report = read(std::nullopt, counters(10, 5000, 7000, {{"en0", {100, 100}}}));
    EXPECT_EQ(report.diskReadBytesPerSec, 0);
    EXPECT_EQ(report.diskWriteBytesPerSec, 0);
    EXPECT_EQ(report.networkInBytesPerSec, 0);
    ASSERT_TRUE(report.connections);
    ASSERT_EQ(report.connections->size(), 1u);
    EXPECT_EQ((*report.connections)[0].inBytesPerSec, 0);
}

TEST_F(SensorsTest, RatesOverTheWindow) {
    network.addLink("en0", 0, 0);
    network.addIPv4("en0", "192.0.2.1");
    // The window is 12 - 10 = 2 s: disk reads give (5000 - 1000) / 2 = 2000, en0 gives (300 - 100)
    // / 2 = 100 in and (500 - 100) / 2 = 200 out. The 999 bytes of lo0 would raise both network
    // sums, so the expected values show that loopback traffic is left out.
    const auto since = counters(10, 1000, 9000, {{"en0", {100, 100}}, {"lo0", {0, 0}}});
    auto report = read(since, counters(12, 5000, 3000, {{"en0", {300, 500}}, {"lo0", {999, 999}}}));
    EXPECT_EQ(report.diskReadBytesPerSec, 2000);
    EXPECT_EQ(report.diskWriteBytesPerSec, 0);  // the counter went backwards
    EXPECT_EQ(report.networkInBytesPerSec, 100);
    EXPECT_EQ(report.networkOutBytesPerSec, 200);
    EXPECT_EQ((*report.connections)[0].outBytesPerSec, 200);

    // 0.0002 s apart: the window is 0.001 s.
    report = read(counters(10, 1000), counters(10.0002, 1001));
    // One byte over 0.001 s gives 1000; over the true 0.0002 s it would be 5000.
    EXPECT_DOUBLE_EQ(report.diskReadBytesPerSec, 1000);
    // A clock that went back also gives the shortest window.
    report = read(counters(10, 1000), counters(9, 1002));
    EXPECT_DOUBLE_EQ(report.diskReadBytesPerSec, 2000);
}

TEST_F(SensorsTest, SMCTemperatures) {
    temperature("Tp01", 41.26);
    temperature("Tp05", 44.0);
    temperature("Tp09", 140.0);
    temperature("Tg05", 5.0);    // the bounds are strict
    temperature("Tg0D", 55.5);
    temperature("Tg0E", 130.0);
    temperature("TC0P", 60, "sp78");  // neither "Tp" nor "Tg"
    temperature("Tp0X", 70, "sp78");  // not a float key
    const auto report = read();
    // The mean of 41.26 and 44.0 is 42.63, rounded to one decimal; 140 is out of bounds and counts
    // neither here nor for the maximum. For graphics, 5 and 130 are themselves excluded, which
    // leaves 55.5 alone.
    EXPECT_EQ(report.cpuCelsius, 42.6);
    EXPECT_EQ(report.cpuMaxCelsius, 44.0);
    EXPECT_EQ(report.gpuCelsius, 55.5);
}

TEST_F(SensorsTest, TemperatureKeysAreListedOncePerClient) {
    temperature("Tp01", 40);
    EXPECT_EQ(read().cpuCelsius, 40);
    temperature("Tp02", 50);  // appears later: not among the cached keys
    temperature("Tp01", 42);
    // Drops the commands recorded during the first read, so that the loop below judges the second
    // one only.
    driver->clear();
    const auto report = read();
    // With "Tp02" included, the mean would be (42 + 50) / 2 = 46.
    EXPECT_EQ(report.cpuCelsius, 42);
    EXPECT_EQ(opens, 1);
    // No listing of keys again: index and "#KEY" commands are gone.
    for (const int command : driver->commands()) EXPECT_NE(command, 8);
}

TEST_F(SensorsTest, HIDFallbacks) {
    temperature("Tp01", 200);  // a key whose only value is out of bounds leaves the lists empty
    sensors.addSensor("PMU tdie1", 45.2);
    sensors.addSensor("PMU tdie2", 47.9);
    sensors.addSensor("PMU TDIE3", 60.0);  // case-sensitive
    sensors.addSensor("GPU MTR Temp Sensor1", 51.25);
    sensors.addSensor("gas gauge battery", 30.1);
    sensors.addSensor("Battery Pack", 35.0);
    auto report = read();
    // The fallback takes the hottest "tdie" sensor, not the mean, which would be 46.55. Had case
    // been ignored, the answer would be 60.
    EXPECT_EQ(report.cpuCelsius, 47.9);
    // The fallback fills only the one processor figure; this maximum stays absent without a valid
    // SMC key.
    EXPECT_FALSE(report.cpuMaxCelsius);
    EXPECT_EQ(report.gpuCelsius, 51.3);
    EXPECT_EQ(report.socMaxCelsius, 60.0);
    EXPECT_EQ(report.temperatures.size(), 6u);

    // With no "tdie" sensor left, the processor figure falls back once more, to the hottest sensor
    // of the list. The graphics figure has no such second step.
    sensors.sensors = std::vector<SensorHost::TemperatureSensor>{{"gas gauge battery", 30.1}, {"ACC MTR", 38.0}};
    report = read();
    EXPECT_EQ(report.socMaxCelsius, 38.0);
    EXPECT_EQ(report.cpuCelsius, 38.0);
    EXPECT_FALSE(report.gpuCelsius);
    EXPECT_EQ(report.temperatures, (std::vector<SensorReport::Temperature>{{"ACC MTR", 38.0}, {"gas gauge battery", 30.1}}));

    // A list that cannot be read gives an empty list of temperatures, and the figures derived from
    // it are absent rather than zero.
    sensors.sensors = std::nullopt;
    report = read();
    EXPECT_TRUE(report.temperatures.empty());
    EXPECT_FALSE(report.cpuCelsius);
    EXPECT_FALSE(report.socMaxCelsius);
}

TEST_F(SensorsTest, SystemWattsBounds) {
    struct Case {
        double pstr;
        std::optional<double> watts;
    };
    // Both 0 and 1000 are outside the range. 999.9 has no exact form as a 32-bit float, so it
    // comes back as about 999.900024 and the comparison needs a tolerance.
    for (const Case c : {Case{0, std::nullopt}, Case{1000, std::nullopt}, Case{-5, std::nullopt},
                         Case{999.9, 999.900024}, Case{18.5, 18.5}}) {
        // Each round replaces the value under the same open client, so the watts must be read
        // afresh every time.
        temperature("PSTR", c.pstr);
        const auto report = read();
        if (c.watts) {
            ASSERT_TRUE(report.systemWatts) << c.pstr;
            EXPECT_NEAR(*report.systemWatts, *c.watts, 1e-4) << c.pstr;
        } else {
            EXPECT_FALSE(report.systemWatts) << c.pstr;
        }
        // The single lookup and the full report must agree, also when there is no figure.
        EXPECT_EQ(Sensors::systemWatts(smc), report.systemWatts) << c.pstr;
    }
    driver->controller().removeKey("PSTR");
    EXPECT_FALSE(read().systemWatts);
    driver->set("PSTR", "ch8*", std::vector<uint8_t>{1, 2});  // a type without a number
    EXPECT_FALSE(Sensors::systemWatts(smc));
}

TEST_F(SensorsTest, FansAndNoSMC) {
    driver->set("FNum", "ui8 ", 1);
    driver->set("F0Ac", "flt ", 1850);
    temperature("PSTR", 20);
    auto report = read();
    ASSERT_EQ(report.fans.size(), 1u);
    EXPECT_EQ(report.fans[0].rpm, 1850);
    EXPECT_TRUE(report.hasFans);

    // The speed key of fan 0 is still present: the count in "FNum" alone decides that no fan is
    // listed.
    driver->set("FNum", "ui8 ", 0);
    report = read();
    EXPECT_TRUE(report.fans.empty());
    EXPECT_FALSE(report.hasFans);
}

TEST_F(SensorsTest, WithoutAControllerEverySMCFigureIsAbsent) {
    withSMC = false;
    // The driver has a usable value for every figure, so whatever is absent below is absent for
    // want of a controller.
    temperature("Tp01", 40);
    temperature("PSTR", 20);
    driver->set("FNum", "ui8 ", 1);
    driver->set("F0Ac", "flt ", 1850);
    auto report = read();
    EXPECT_FALSE(report.cpuCelsius);
    EXPECT_FALSE(report.cpuMaxCelsius);
    EXPECT_FALSE(report.systemWatts);
    EXPECT_TRUE(report.fans.empty());
    EXPECT_FALSE(report.hasFans);
    EXPECT_FALSE(Sensors::systemWatts(smc));
    // Never reopened.
    withSMC = true;
    report = read();
    EXPECT_FALSE(report.cpuCelsius);
    EXPECT_EQ(opens, 1);
    // The driver was never reached, even after `withSMC` was set again: the failed opening was
    // kept.
    EXPECT_TRUE(driver->calls.empty());
}

TEST_F(SensorsTest, UPSOnlyWhenItIsTheMainSource) {
    power.list = std::vector<Json>{{{"Type", "InternalBattery"}, {"Current Capacity", 70}}};
    auto report = read();
    EXPECT_FALSE(report.ups);
    ASSERT_TRUE(report.battery);
    EXPECT_EQ(report.battery->percent, 70);
    // Without a UPS in the list, the shutdown settings are not even looked up.
    EXPECT_EQ(shutdownLookups, 0);

    // The battery stays in the list, and the report carries both.
    power.list->push_back({{"Type", "UPS"}, {"Name", "Back-UPS"}, {"Current Capacity", 90}});
    report = read();
    ASSERT_TRUE(report.ups);
    EXPECT_EQ(report.ups->kind, PowerReading::Kind::ups);
    EXPECT_EQ(report.ups->name, "Back-UPS");
    EXPECT_EQ(report.ups->shutdown, (UPSShutdown{10, std::nullopt, std::nullopt}));
    EXPECT_TRUE(report.battery);

    power.list = std::nullopt;
    report = read();
    EXPECT_FALSE(report.ups);
    EXPECT_FALSE(report.battery);
}

TEST_F(SensorsTest, GraphicsUse) {
    EXPECT_FALSE(read().gpuPercent);
    // An accelerator that gives no figure is not the same as one at 0 percent, which is checked
    // further down.
    sensors.accelerators = std::vector<std::optional<int64_t>>{std::nullopt};
    EXPECT_FALSE(read().gpuPercent);
    // The expected 40 is neither the first value nor the mean of 26, and the accelerator without a
    // figure does not hide the others.
    sensors.accelerators = std::vector<std::optional<int64_t>>{12, std::nullopt, 40};
    EXPECT_EQ(read().gpuPercent, 40);
    sensors.accelerators = std::vector<std::optional<int64_t>>{0};
    EXPECT_EQ(read().gpuPercent, 0);
    sensors.accelerators = std::nullopt;
    EXPECT_FALSE(read().gpuPercent);
}

TEST_F(SensorsTest, DiskCounters) {
    using Stats = SensorHost::BlockStatistics;
    // Reads and writes are summed apart, and a missing half counts as zero without losing the
    // other: 100 + 1 = 101 read, 200 + 5 = 205 written.
    sensors.drivers = std::vector<std::optional<Stats>>{Stats{100, 200}, std::nullopt, Stats{std::nullopt, 5},
                                                         Stats{1, std::nullopt}};
    EXPECT_EQ(Sensors::diskCounters(sensors), (std::pair<uint64_t, uint64_t>{101, 205}));
    sensors.drivers = std::nullopt;
    EXPECT_EQ(Sensors::diskCounters(sensors), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(SensorsTest, CountersNow) {
    using Stats = SensorHost::BlockStatistics;
    sensors.drivers = std::vector<std::optional<Stats>>{Stats{10, 20}};
    // The time of a sample comes from the system host, not from the fixture's `clock`, which
    // stands at quite another value.
    system.now = 321.5;
    network.addLink("en0", 4, 5);
    const auto now = SensorCounters::now(sensors, system, network);
    EXPECT_EQ(now, counters(321.5, 10, 20, {{"en0", {4, 5}}}));
}

TEST_F(SensorsTest, IdentityAndUptime) {
    system.setText("hw.model", "ThinkStation P620");
    system.setText("machdep.cpu.brand_string", "AMD Ryzen Threadripper PRO 5995WX");
    // Laid out as a 64-bit `timeval`: the seconds fill the first 8 bytes in the machine's own byte
    // order, and the microseconds after them stay zero.
    std::vector<uint8_t> boot(16, 0);
    const int64_t bootSeconds = 1'699'990'000;
    std::memcpy(boot.data(), &bootSeconds, 8);
    system.named["kern.boottime"] = boot;
    // Differs from the uptime worked out from the boot time, 1'700'000'000.75 - 1'699'990'000 =
    // 10'000.75, so the result tells which source was used.
    system.now = 5;
    clock.setNow(Date::since1970(1'700'000'000.75));
    auto report = read();
    EXPECT_EQ(report.model, "ThinkStation P620");
    EXPECT_EQ(report.chip, "AMD Ryzen Threadripper PRO 5995WX");
    EXPECT_EQ(report.osVersion, "Test OS 1.0");
    EXPECT_DOUBLE_EQ(report.uptimeSeconds, 10'000.75);

    // Takes away the model, the chip and the boot time at once, so each falls back: a fixed model
    // name, an empty chip, and the system's own running time.
    system.named.clear();
    report = read();
    EXPECT_EQ(report.model, "Mac");
    EXPECT_EQ(report.chip, "");
    EXPECT_EQ(report.uptimeSeconds, 5);  // the boot time cannot be read
}

TEST(SensorReportJSON, RoundTripAndRequiredFields) {
    SensorReport report;
    report.model = "Mac";
    report.osVersion = "Version 14";
    report.uptimeSeconds = 12.5;
    report.cpuCelsius = 42.6;
    report.temperatures = {{"A", 30}};
    report.fans = {FanInfo{0, 1850, 1200, 6000, 1850, false}};
    report.hasFans = true;
    report.gpuPercent = 40;
    report.battery = SensorReport::Battery{90, true, true, std::nullopt, 12, 86, 30.55, 96};
    report.ups = PowerReading{PowerReading::Kind::ups, "UPS", 80, false, false, std::nullopt, std::nullopt};
    report.connections = std::vector<NetworkConnection>{};
    const auto text = NorvoStore::encoder().encode(report);
    ASSERT_TRUE(text);
    EXPECT_EQ(NorvoStore::decoder().decode<SensorReport>(*text), report);
    auto json = *parseJson(*text);
    // Absent figures are left out of the JSON, not written as null.
    EXPECT_FALSE(json.contains("cpuMaxCelsius"));
    EXPECT_FALSE(json.contains("systemWatts"));
    EXPECT_EQ(json["battery"], Json::parse(R"({"adapterWatts":96,"celsius":30.55,"charging":true,"cycleCount":12,)"
                                           R"("healthPercent":86,"onAC":true,"percent":90})"));

    // Each round removes one key from a fresh copy, so a refusal can only be due to that key.
    // "chip" is among them although the report never set it: an empty text is still written.
    for (const char* key : {"model", "chip", "osVersion", "uptimeSeconds", "temperatures", "fans", "hasFans",
                            "networkInBytesPerSec", "networkOutBytesPerSec", "diskReadBytesPerSec",
                            "diskWriteBytesPerSec"}) {
        auto lacking = json;
        lacking.erase(key);
        EXPECT_FALSE(NorvoStore::decoder().fromJson<SensorReport>(lacking)) << key;
    }
    for (const char* key : {"percent", "charging", "onAC"}) {
        auto lacking = json;
        lacking["battery"].erase(key);
        EXPECT_FALSE(NorvoStore::decoder().fromJson<SensorReport>(lacking)) << key;
    }
    // A faulty entry in the list makes the whole report fail to decode; the entry is not skipped.
    auto lacking = json;
    lacking["temperatures"][0].erase("celsius");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<SensorReport>(lacking));
    auto optional = json;
    optional.erase("connections");
    optional.erase("battery");
    optional.erase("ups");
    EXPECT_TRUE(NorvoStore::decoder().fromJson<SensorReport>(optional));
}

TEST(NetworkPrimary, ChoosesTheConnectionToShow) {
    const auto connection = [](const char* name, bool primary) {
        return NetworkConnection{name, name, NetworkConnection::Kind::ethernet, std::nullopt, primary, 0, 0,
                                 std::nullopt, std::nullopt};
    };
    EXPECT_FALSE(Network::primary(std::nullopt));
    SensorReport report;
    EXPECT_FALSE(Network::primary(report));
    report.connections = std::vector<NetworkConnection>{};
    EXPECT_FALSE(Network::primary(report));
    // With no connection marked primary, the first one is shown; below, the mark wins over the
    // order.
    report.connections = std::vector<NetworkConnection>{connection("en0", false), connection("en7", false)};
    EXPECT_EQ(Network::primary(report)->bsdName, "en0");
    report.connections = std::vector<NetworkConnection>{connection("en0", false), connection("en7", true)};
    EXPECT_EQ(Network::primary(report)->bsdName, "en7");
}

TEST(HIDTemperatures, MeanByNameFiltersAndOrder) {
    FakeSensorHost host;
    host.addSensor("b", 40.04);
    host.addSensor("b", 40.1);
    host.addSensor("B", 0);
    host.addSensor("B", 150);
    host.addSensor("a", 21.25);
    host.addSensor("B", 149.99);
    host.addSensor("c", 0);  // every reading dropped: no entry
    host.addSensor("é", 33);
    host.sensors->push_back({std::nullopt, 50});
    host.sensors->push_back({"d", std::nullopt});
    // The bounds apply to each reading before the mean and the rounding: 0 and 150 are dropped
    // from "B", yet 149.99 alone rounds to 150. For "b", (40.04 + 40.1) / 2 = 40.07 gives 40.1.
    // Upper case sorts before lower case and "é" comes last, as in byte order, and an entry
    // without a name or a value is ignored.
    EXPECT_EQ(Sensors::hidTemperatures(host),
              (std::vector<SensorReport::Temperature>{{"B", 150}, {"a", 21.3}, {"b", 40.1}, {"é", 33}}));
    // A name without readings has no mean, so it gets no entry.
    EXPECT_TRUE(Sensors::meanByName({{"x", {}}}).empty());
}

TEST(SensorsSMCClient, OpensOnceAcrossThreads) {
    std::atomic<int> opens = 0;
    // Atomic because a client that failed to open only once would run this function on several
    // threads at the same time.
    Sensors::SMCClient client([&]() -> std::shared_ptr<SMC> {
        ++opens;
        // Keeps the first opening busy long enough for the other threads to arrive during it. The
        // null result must count as opened too, or each thread would try again in turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return nullptr;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE(Sensors::systemWatts(client)); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opens, 1);
}

// The shared client opens once per process: each case runs where no other test opened it.
TEST(SensorsSMCClient, SharedClientUsesTheEmulatedTable) {
    // Three steps up from this source file lead to the root of the project, so the table is found
    // whatever the working directory, provided the compiler was given an absolute path.
    const auto table =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "packaging" / "emulated-smc.json";
    EXPECT_EQ(testing::inFreshProcess([&] {
                  // Must come before the first read, which opens the shared client for the rest of
                  // the process.
                  setenv("KSTNORVO_SMC", table.c_str(), 1);
                  const auto report = Sensors::read(std::nullopt, SensorCounters::now());
                  // The shipped table: four processor keys, two graphics keys, two fans, 18.5 W.
                  return report.cpuCelsius == 48.0 && report.cpuMaxCelsius == 51.8 && report.gpuCelsius == 41.6 &&
                         report.fans.size() == 2 && report.systemWatts == 18.5;
              }),
              0);
    EXPECT_EQ(testing::inFreshProcess([&] {
                  unsetenv("KSTNORVO_SMC");
                  const auto report = Sensors::read(std::nullopt, SensorCounters::now());
                  // `cpuCelsius` is not tested here, since the machine's own sensors may supply it
                  // without a controller; these three figures have no such fallback.
                  return report.fans.empty() && !report.cpuMaxCelsius && !report.systemWatts;
              }),
              0);
}

}  // namespace
}  // namespace norvo
