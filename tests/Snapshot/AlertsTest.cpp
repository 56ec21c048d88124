/*
 * These tests feed an AlertWatch made-up snapshots at chosen times and check which alerts it
 * fires. A rule's condition yields a detail text or nothing; the watch starts an episode when the
 * text first appears, fires once when the rule's hold has passed, and stays quiet until the
 * condition ends or the rule is disabled. Because that state lives in the watch, the order and
 * times of the update calls are part of each test. Drive alerts take their levels from the disk
 * verdicts and follow the other alerts in the result.
 */
#include "NorvoCore/Snapshot/Alerts.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

// A fixed start time: the tests add seconds to it, so holds are measured without waiting or
// reading a real clock.
const Date T = *Date::fromISO8601("2026-03-01T14:00:00Z");

using Fired = AlertWatch::Fired;

// The baseline in which no rule has anything to report. Tests change one reading at a time, so an
// alert can be traced to that reading.
NorvoSnapshot quiet() {
    NorvoSnapshot snapshot;
    snapshot.metrics.cpu.usage = 0.2;
    snapshot.metrics.memory.pressure = "normal";
    return snapshot;
}

NorvoSnapshot busy(double usage) {
    auto snapshot = quiet();
    snapshot.metrics.cpu.usage = usage;
    return snapshot;
}

SensorReport::Battery battery(int64_t percent, bool charging, bool onAC) {
    SensorReport::Battery battery;
    battery.percent = percent;
    battery.charging = charging;
    battery.onAC = onAC;
    return battery;
}

// A device may report one total level or separate levels for left, right and case. Leaving percent
// empty makes the separate levels count.
DeviceBattery device(std::string name, std::optional<int64_t> percent, std::optional<int64_t> left = std::nullopt,
                     std::optional<int64_t> right = std::nullopt, std::optional<int64_t> caseLevel = std::nullopt) {
    DeviceBattery device;
    device.name = std::move(name);
    device.kind = "other";
    device.percent = percent;
    device.left = left;
    device.right = right;
    device.caseLevel = caseLevel;
    return device;
}

MonitorExtras failingLatency(int64_t failures) {
    MonitorExtras extras;
    // The latency report is optional and must be created before its failure count can be set.
    extras.latency.emplace();
    extras.latency->failures = failures;
    return extras;
}

// Wear and spare stay at fixed values, 3 used and 100 spare against a threshold of 10, so drives
// in these tests differ only in identity, critical warning and media errors.
DriveHealth drive(std::string name, std::string serial, int64_t criticalWarning, uint64_t mediaErrors) {
    DriveHealth drive;
    drive.name = std::move(name);
    drive.serial = std::move(serial);
    drive.percentUsed = 3;
    drive.availableSpare = 100;
    drive.spareThreshold = 10;
    drive.criticalWarning = criticalWarning;
    drive.mediaErrors = mediaErrors;
    return drive;
}

const std::set<AlertRule> all(AlertRules::allCases.begin(), AlertRules::allCases.end());

// The holds are compared by position, so they depend on the order checked just before: 120 seconds
// belongs to cpuBusy, 30 to memoryPressure and 60 to hot. The remaining rules fire at once. Raw
// names are matched with case, so "Offline" is no rule.
TEST(AlertRule, CasesHoldsAndDefaults) {
    std::vector<std::string> names;
    for (const auto rule : AlertRules::allCases) names.emplace_back(rawValue(rule));
    EXPECT_EQ(names, (std::vector<std::string>{"cpuBusy", "memoryPressure", "hot", "batteryLow", "deviceBattery",
                                               "offline", "drive"}));
    std::vector<double> holds;
    for (const auto rule : AlertRules::allCases) holds.push_back(AlertRules::hold(rule));
    EXPECT_EQ(holds, (std::vector<double>{120, 30, 60, 0, 0, 0, 0}));
    EXPECT_EQ(AlertRules::offByDefault(), (std::set<AlertRule>{AlertRule::cpuBusy, AlertRule::offline}));
    EXPECT_EQ(fromRawValue<AlertRule>("offline"), AlertRule::offline);
    EXPECT_FALSE(fromRawValue<AlertRule>("Offline"));
}

// The first episode starts at 0 and fires at 120, not at 119. The update at 180 is silent because
// the episode was already told. Usage of 0.5 at 181 ends it, so the next one counts from 182: at
// 301 only 119 seconds have passed, and at 302 it fires again.
TEST(AlertWatch, CPUBusyFiresOncePerEpisodeAfterItsHold) {
    AlertWatch watch;
    const std::set<AlertRule> enabled{AlertRule::cpuBusy};
    for (double t : {0.0, 60.0, 119.0}) EXPECT_TRUE(watch.update(busy(0.95), enabled, T.adding(t)).empty()) << t;
    EXPECT_EQ(watch.update(busy(0.95), enabled, T.adding(120)),
              (std::vector<Fired>{{AlertRule::cpuBusy, "95 %", std::nullopt}}));
    EXPECT_TRUE(watch.update(busy(0.95), enabled, T.adding(180)).empty());
    EXPECT_TRUE(watch.update(busy(0.5), enabled, T.adding(181)).empty());
    EXPECT_TRUE(watch.update(busy(0.95), enabled, T.adding(182)).empty());
    EXPECT_TRUE(watch.update(busy(0.95), enabled, T.adding(301)).empty());
    EXPECT_EQ(watch.update(busy(0.95), enabled, T.adding(302)).size(), 1u);
}

// The condition of each rule is tested here apart from its hold: detail() takes a single snapshot
// and no time.
TEST(AlertWatch, DetailsAndConditions) {
    struct Case {
        const char* name;
        AlertRule rule;
        std::function<void(NorvoSnapshot&)> change;
        std::optional<std::string> detail;
    };
    // Creates the sensor report on first use and hands back a reference into the snapshot, so
    // several readings can be set on the same report without replacing it.
    const auto sensors = [](NorvoSnapshot& s) -> SensorReport& {
        if (!s.sensors) s.sensors = SensorReport{};
        return *s.sensors;
    };
    const auto low = [&](int64_t percent, bool charging, bool onAC) {
        // The inner function runs later, in the loop over the cases, so it copies the arguments;
        // references to them would dangle once low() has returned.
        return [=](NorvoSnapshot& s) { sensors(s).battery = battery(percent, charging, onAC); };
    };
    const auto failures = [](int64_t count) { return [=](NorvoSnapshot& s) { s.extras = failingLatency(count); }; };
    // Limits are compared with the raw reading and only the text is rounded: 0.895 stays silent
    // although it would round to 90 %, while 0.925 is shown as 93 %. The limits themselves count
    // as reached: 0.9 usage, 95 °C, 20 % battery, 15 % device battery and three failures.
    const Case cases[] = {
        {"usage exactly 0.9", AlertRule::cpuBusy, [](NorvoSnapshot& s) { s.metrics.cpu.usage = 0.9; }, "90 %"},
        {"usage 0.895", AlertRule::cpuBusy, [](NorvoSnapshot& s) { s.metrics.cpu.usage = 0.895; }, std::nullopt},
        {"usage 0.925 rounds up", AlertRule::cpuBusy, [](NorvoSnapshot& s) { s.metrics.cpu.usage = 0.925; }, "93 %"},
        {"warning pressure", AlertRule::memoryPressure,
         [](NorvoSnapshot& s) { s.metrics.memory.pressure = "warning"; }, std::nullopt},
        {"critical pressure", AlertRule::memoryPressure,
         [](NorvoSnapshot& s) { s.metrics.memory.pressure = "critical"; }, "critical"},
        {"no sensors", AlertRule::hot, [](NorvoSnapshot&) {}, std::nullopt},
        {"cpu 95 without a maximum", AlertRule::hot, [&](NorvoSnapshot& s) { sensors(s).cpuCelsius = 95.0; },
         "95 °C"},
        {"maximum first", AlertRule::hot,
         [&](NorvoSnapshot& s) {
             // When a maximum is present it alone decides: 94.9 keeps the rule silent even though
             // the other reading is 99.
             sensors(s).cpuCelsius = 99.0;
             sensors(s).cpuMaxCelsius = 94.9;
         },
         std::nullopt},
        {"maximum 97.5", AlertRule::hot, [&](NorvoSnapshot& s) { sensors(s).cpuMaxCelsius = 97.5; }, "98 °C"},
        {"battery 21", AlertRule::batteryLow, low(21, false, false), std::nullopt},
        {"battery 20 charging", AlertRule::batteryLow, low(20, true, false), std::nullopt},
        {"battery 20 on AC", AlertRule::batteryLow, low(20, false, true), std::nullopt},
        {"battery 20", AlertRule::batteryLow, low(20, false, false), "20 %"},
        {"no devices", AlertRule::deviceBattery, [](NorvoSnapshot& s) { s.extras = MonitorExtras{}; }, std::nullopt},
        {"devices at 15 and 16", AlertRule::deviceBattery,
         [](NorvoSnapshot& s) {
             s.extras = MonitorExtras{};
             s.extras->devices = std::vector<DeviceBattery>{device("Mouse", 15), device("Keyboard", 16)};
         },
         "Mouse: 15 %"},
        {"two low devices", AlertRule::deviceBattery,
         [](NorvoSnapshot& s) {
             s.extras = MonitorExtras{};
             // The headphones have no total, so the lower ear counts: 12 out of 40 and 12. The
             // case's level of 1 is not reported. Both low devices share one text, in list order.
             s.extras->devices = std::vector<DeviceBattery>{device("Mouse", 9),
                                                            device("Headphones", std::nullopt, 40, 12, 1)};
         },
         "Mouse: 9 %, Headphones: 12 %"},
        {"two failures", AlertRule::offline, failures(2), std::nullopt},
        {"three failures", AlertRule::offline, failures(3),
         Latency::hosts()[0] + ", " + Latency::hosts()[1] + ", " + Latency::hosts()[2] + ", " + Latency::hosts()[3]},
        {"drive", AlertRule::drive, [](NorvoSnapshot&) {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto snapshot = quiet();
        c.change(snapshot);
        EXPECT_EQ(AlertWatch::detail(c.rule, snapshot), c.detail) << c.name;
    }
    ASSERT_EQ(Latency::hosts().size(), 4u);
}

// Each part uses its own watch, so no episode carries over. All rules are enabled, yet just one
// condition holds in each snapshot, which is why a single alert is expected. Offline has no hold
// and fires on the first update.
TEST(AlertWatch, HoldsOfTheOtherRules) {
    auto critical = quiet();
    critical.metrics.memory.pressure = "critical";
    AlertWatch watch;
    EXPECT_TRUE(watch.update(critical, all, T).empty());
    EXPECT_TRUE(watch.update(critical, all, T.adding(29)).empty());
    EXPECT_EQ(watch.update(critical, all, T.adding(30)),
              (std::vector<Fired>{{AlertRule::memoryPressure, "critical", std::nullopt}}));

    auto hot = quiet();
    hot.sensors = SensorReport{};
    hot.sensors->cpuCelsius = 96;
    AlertWatch heat;
    EXPECT_TRUE(heat.update(hot, all, T).empty());
    EXPECT_TRUE(heat.update(hot, all, T.adding(59)).empty());
    EXPECT_EQ(heat.update(hot, all, T.adding(60)).size(), 1u);

    auto offline = quiet();
    offline.extras = failingLatency(3);
    AlertWatch net;
    const auto fired = net.update(offline, all, T);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].rule, AlertRule::offline);
}

// Disabling the rule at 60 discards the wait begun at 0; if it survived, the update at 120 would
// fire. The wait starts again at 120, so 239 is one second short and 240 fires.
TEST(AlertWatch, DisablingEndsAnEpisodeAndAnEmptySetClearsAll) {
    AlertWatch watch;
    const std::set<AlertRule> cpu{AlertRule::cpuBusy};
    watch.update(busy(0.95), cpu, T);
    watch.update(busy(0.95), {}, T.adding(60));  // disabled while waiting
    EXPECT_TRUE(watch.update(busy(0.95), cpu, T.adding(120)).empty());
    EXPECT_TRUE(watch.update(busy(0.95), cpu, T.adding(239)).empty());
    EXPECT_EQ(watch.update(busy(0.95), cpu, T.adding(240)).size(), 1u);

    auto everything = busy(0.95);
    everything.metrics.memory.pressure = "critical";
    EXPECT_TRUE(watch.update(everything, {}, T.adding(300)).empty());
    EXPECT_TRUE(watch.update(everything, all, T.adding(301)).empty());  // both episodes start anew
    // Thirty seconds after 301 only memoryPressure has completed its hold. The CPU episode also
    // began at 301 and needs until 421.
    EXPECT_EQ(watch.update(everything, all, T.adding(331)).size(), 1u);
}

TEST(AlertWatch, DiskEventsComeLastAndOnlyWhileDriveIsEnabled) {
    auto snapshot = quiet();
    snapshot.sensors = SensorReport{};
    snapshot.sensors->battery = battery(20, false, false);
    snapshot.extras = MonitorExtras{};
    snapshot.extras->drives = std::vector<DriveHealth>{drive("Apple SSD", "S1", 1, 0), drive("Samsung 990", "S2", 0, 7)};
    // The expected levels come from the verdicts for the same drives, so this test fixes order and
    // timing without repeating the rules that grade a disk.
    const auto verdicts = DiskVerdict::all(snapshot.extras);
    ASSERT_EQ(verdicts.size(), 2u);

    AlertWatch watch;
    std::set<AlertRule> withoutDrive = all;
    // With the drive rule off, the low battery is the one alert, although both drives have
    // something to report.
    withoutDrive.erase(AlertRule::drive);
    EXPECT_EQ(watch.update(snapshot, withoutDrive, T).size(), 1u);
    // The empty set also ends the battery's episode. Without this update the battery would stay
    // silent at the next one and two alerts would come instead of three.
    EXPECT_TRUE(watch.update(snapshot, {}, T.adding(1)).empty());
    EXPECT_TRUE(watch.disks.disks.empty());

    // The drives were not recorded while their rule was off, so they are told in full now: the
    // battery first, then the drives in snapshot order.
    const auto fired = watch.update(snapshot, all, T.adding(2));
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], (Fired{AlertRule::batteryLow, "20 %", std::nullopt}));
    EXPECT_EQ(fired[1], (Fired{AlertRule::drive, "Apple SSD", verdicts[0].steady.value_or(DiskLevel::fail)}));
    EXPECT_EQ(fired[2], (Fired{AlertRule::drive, "Samsung 990", verdicts[1].steady.value_or(DiskLevel::fail)}));
    EXPECT_EQ(watch.disks.disks.size(), 2u);
    // Told once: the unchanged disks stay quiet, as does the battery in its episode.
    EXPECT_TRUE(watch.update(snapshot, all, T.adding(3)).empty());
}

}  // namespace
}  // namespace norvo
