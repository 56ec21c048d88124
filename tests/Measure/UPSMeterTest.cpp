/*
 * Checks how UPS power readings come about, from single report fields up to timed polling. Plain
 * field lists go through `makeReading` and `field`, where watts are either measured under Output
 * or estimated from percent load and rated watts. Fake devices then go through `read`, with value
 * requests and closes counted, so the order of access matters as much as the result. The poller
 * tests pass invented uptimes to `latest`, while a mutex and condition variable shared with the
 * read callback decide when a read may end. A read's result shows in a later `latest` call, not in
 * the one that starts it.
 */
#include "NorvoCore/Measure/UPSMeter.hpp"
#include "tests/support/FakePowerDevices.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace norvo {
namespace {

using testing::FakePowerDevice;
using testing::FakePowerDevices;
using UPSMeter::Field;
using UPSMeter::Reading;
namespace U = UPSMeter::Usage;

TEST(UPSMeterTest, ReadingsFromFieldSets) {
    struct Case {
        std::string title;
        std::vector<Field> fields;
        // Empty where no reading may come out, such as when active power is rejected and load or
        // rating is missing. Otherwise the estimate steps in: 2 with exponent 6 is 0.2 W, too
        // little at 25 % load, so 25 × 1000 / 100 = 250 is expected with `measured` false.
        std::optional<Reading> reading;
    };
    // A field is written as usage, collection, raw value, exponent; a reading as watts, measured,
    // percent load, rated watts. Exponent 7 leaves the raw value as watts, and each step below it
    // divides by ten. The nibble is signed, so 0xF means -1, eight below 7, and 4500 becomes 4500
    // × 10^-8. Percent load is expected as 30 with exponent 0 and with 7 alike, so its exponent
    // plays no part.
    const std::vector<Case> cases = {
        {"measured under Output",
         {{U::activePower, U::output, 450, 7}, {U::percentLoad, U::powerSummary, 30, 0}, {U::configActivePower, U::flow, 1500, 7}},
         Reading{450, true, 30, 1500}},
        {"exponent 6 is a tenth", {{U::activePower, U::output, 4500, 6}}, Reading{450, true, {}, {}}},
        {"exponent 15 is 10^-8", {{U::activePower, U::output, 4500, 0xF}}, Reading{4.5e-5, true, {}, {}}},
        {"only the low nibble counts", {{U::activePower, U::output, 45, 0x17}}, Reading{45, true, {}, {}}},
        {"above 1.2 × rated falls back to the estimate",
         {{U::activePower, U::output, 2000, 7}, {U::percentLoad, U::powerSummary, 30, 7}, {U::configActivePower, U::flow, 1500, 7}},
         Reading{450, false, 30, 1500}},
        {"at 1.2 × rated is accepted",
         {{U::activePower, U::output, 1800, 7}, {U::configActivePower, U::flow, 1500, 7}}, Reading{1800, true, {}, 1500}},
        {"a trickle under load is rejected",
         {{U::activePower, U::output, 2, 6}, {U::percentLoad, U::powerSummary, 25, 7}, {U::configActivePower, U::output, 1000, 7}},
         Reading{250, false, 25, 1000}},
        {"zero watts at zero load is measured",
         {{U::activePower, U::output, 0, 7}, {U::percentLoad, U::powerSummary, 0, 7}}, Reading{0, true, 0, {}}},
        {"negative watts are rejected", {{U::activePower, U::output, -5, 7}}, std::nullopt},
        {"above 1.05 × apparent is rejected",
         {{U::activePower, U::output, 430, 7}, {U::apparentPower, U::output, 400, 7}}, std::nullopt},
        {"apparent 0 applies no cap",
         {{U::activePower, U::output, 430, 7}, {U::apparentPower, U::output, 0, 7}}, Reading{430, true, {}, {}}},
        {"apparent outside Output applies no cap",
         {{U::activePower, U::output, 430, 7}, {U::apparentPower, U::powerSummary, 400, 7}}, Reading{430, true, {}, {}}},
        {"percent 151 is implausible",
         {{U::percentLoad, U::powerSummary, 151, 7}, {U::configActivePower, U::flow, 1500, 7}}, std::nullopt},
        {"percent -1 is implausible",
         {{U::percentLoad, U::powerSummary, -1, 7}, {U::configActivePower, U::flow, 1500, 7}}, std::nullopt},
        {"rated 40 is implausible", {{U::percentLoad, U::powerSummary, 30, 7}, {U::configActivePower, U::flow, 40, 7}}, std::nullopt},
        {"rated 25000 is implausible",
         {{U::percentLoad, U::powerSummary, 30, 7}, {U::configActivePower, U::flow, 25000, 7}}, std::nullopt},
        {"implausible figures are left out of a measured reading",
         {{U::activePower, U::output, 100, 7}, {U::percentLoad, U::powerSummary, 151, 7}, {U::configActivePower, U::flow, 40, 7}},
         Reading{100, true, {}, {}}},
        {"without rated watts 24000 is the cap", {{U::activePower, U::output, 25000, 7}}, std::nullopt},
        {"24000 itself passes", {{U::activePower, U::output, 24000, 7}}, Reading{24000, true, {}, {}}},
        {"active power under Input is not used",
         {{U::activePower, 0x1A, 450, 7}, {U::percentLoad, U::powerSummary, 30, 7}, {U::configActivePower, U::flow, 1500, 7}},
         Reading{450, false, 30, 1500}},
        {"rated watts round halves away from zero",
         {{U::percentLoad, U::powerSummary, 10, 7}, {U::configActivePower, U::flow, 15005, 6}}, Reading{150.1, false, 10, 1501}},
        {"rated 49.5 rounds up into range",
         {{U::percentLoad, U::powerSummary, 50, 7}, {U::configActivePower, U::flow, 495, 6}}, Reading{25, false, 50, 50}},
        {"the estimate is an integer product over 100",
         {{U::percentLoad, U::powerSummary, 33, 7}, {U::configActivePower, U::flow, 1001, 7}}, Reading{330.33, false, 33, 1001}},
        {"nothing at all", {}, std::nullopt},
    };
    for (const auto& [title, fields, reading] : cases) {
        const auto made = UPSMeter::makeReading(fields);
        // Presence has to agree before both optionals are dereferenced below. A mismatch leaves
        // the whole test, so the cases after it do not run.
        ASSERT_EQ(made.has_value(), reading.has_value()) << title;
        if (!made) continue;
        EXPECT_DOUBLE_EQ(made->watts, reading->watts) << title;
        EXPECT_EQ(made->measured, reading->measured) << title;
        EXPECT_EQ(made->percentLoad, reading->percentLoad) << title;
        EXPECT_EQ(made->ratedWatts, reading->ratedWatts) << title;
    }
}

TEST(UPSMeterTest, FieldPrefersCollectionsInOrder) {
    const std::vector<Field> fields = {
        {U::percentLoad, 0x10, 1, 0}, {U::percentLoad, U::output, 2, 0}, {U::percentLoad, U::powerSummary, 3, 0},
        {U::percentLoad, U::powerSummary, 4, 0}, {U::configActivePower, 0x10, 5, 0}, {U::configActivePower, 0x11, 6, 0},
    };
    // The order of the collections passed in decides, not the order of the fields. Among two
    // fields of the same usage and collection the earlier wins, hence 3 and not 4.
    EXPECT_EQ(UPSMeter::field(U::percentLoad, {U::powerSummary, U::output}, fields)->raw, 3);
    EXPECT_EQ(UPSMeter::field(U::percentLoad, {U::output, U::powerSummary}, fields)->raw, 2);
    // No percent load sits under Flow, so the first field of that usage in any collection stands
    // in, here raw 1 under 0x10. Active power must not profit from this in `makeReading`: the case
    // with watts under Input expects an estimate.
    EXPECT_EQ(UPSMeter::field(U::percentLoad, {U::flow}, fields)->raw, 1);
    EXPECT_EQ(UPSMeter::field(U::configActivePower, {U::flow, U::output, U::powerSummary}, fields)->raw, 5);
    EXPECT_FALSE(UPSMeter::field(U::activePower, {U::output}, fields));
    // Under the preferred collections, the estimate uses PowerSummary's load over Output's.
    const std::vector<Field> both = {{U::percentLoad, U::output, 20, 0}, {U::percentLoad, U::powerSummary, 30, 0},
                                     {U::configActivePower, U::powerSummary, 900, 7}, {U::configActivePower, U::flow, 1500, 7}};
    // Rated watts prefer Flow's 1500 over PowerSummary's 900, although 900 comes first in the
    // list: 30 × 1500 / 100 = 450. Taking Output's load would give 300.
    EXPECT_EQ(UPSMeter::makeReading(both), (Reading{450, false, 30, 1500}));
}

TEST(UPSMeterTest, ReadTakesDevicesByLocationUntilOneGivesAReading) {
    FakePowerDevices devices;
    auto silent = std::make_shared<FakePowerDevice>();
    silent->properties["LocationID"] = 0x14100000;
    silent->add(U::activePower, U::output, std::nullopt);  // the value request fails
    auto second = std::make_shared<FakePowerDevice>();
    second->properties["LocationID"] = 0x14200000;
    second->add(U::activePower, U::output, 300);
    auto third = std::make_shared<FakePowerDevice>();
    third->properties["LocationID"] = "not a number";  // counts as 0: read first
    third->list = std::nullopt;
    auto last = std::make_shared<FakePowerDevice>();
    last->properties["LocationID"] = 0x14300000;
    last->add(U::activePower, U::output, 999);
    // Listed out of order on purpose. Sorted by location the visit runs third (0), silent, second,
    // and stops there with 300; `last` would have answered 999.
    devices.list = std::vector<std::shared_ptr<PowerDevices::Device>>{last, second, third, silent};

    EXPECT_EQ(UPSMeter::read(devices), (Reading{300, true, {}, {}}));
    EXPECT_EQ(devices.openedPage, U::page);
    EXPECT_EQ(devices.closes, 1);
    // One request for one failing element: a failed value is not asked for again within the same
    // read.
    EXPECT_EQ(silent->valueCalls, 1);
    EXPECT_EQ(last->valueCalls, 0);
    // The timeout is set on each device visited, even on `third`, whose element list fails. `last`
    // is left out because the read ends before reaching it.
    for (const auto& device : {silent, second, third})
        EXPECT_EQ(device->properties["RequestTimeout"], 1000000);

    // With no values left on either device the read runs through the whole list and ends empty. It
    // still has to close what it opened.
    second->values.clear();
    last->values.clear();
    EXPECT_EQ(UPSMeter::read(devices), std::nullopt);
    EXPECT_EQ(devices.closes, 2);

    // Opening succeeds here and only the listing fails, so a close is due. When opening itself
    // fails, as below, there is nothing to close and the count stays at 3.
    devices.list = std::nullopt;
    EXPECT_EQ(UPSMeter::read(devices), std::nullopt);
    EXPECT_EQ(devices.closes, 3);
    devices.opens = false;
    EXPECT_EQ(UPSMeter::read(devices), std::nullopt);
    EXPECT_EQ(devices.closes, 3);
}

TEST(UPSMeterTest, ReadTakesFeaturesFirstAndEachUsageOncePerCollection) {
    FakePowerDevices devices;
    auto device = std::make_shared<FakePowerDevice>();
    using Type = PowerDevices::ElementType;
    // Added first, yet it must not win: features are gone through before inputs, and by then 444
    // has already filled active power under Output.
    device->add(U::activePower, U::output, 111, 7, Type::inputMisc);  // after every feature
    device->add(U::activePower, U::output, 222, 7, Type::other);      // neither kind: ignored
    device->add(U::activePower, U::output, 333, 7, Type::feature, 0x85);  // another page
    device->add(U::activePower, U::output, std::nullopt);  // fails: the next one may stand in
    device->add(U::activePower, U::output, 444);
    device->add(U::activePower, U::output, 555);           // same usage and collection: skipped
    device->add(0x30, U::output, 120);                      // a usage the meter does not read
    devices.list = std::vector<std::shared_ptr<PowerDevices::Device>>{device};
    EXPECT_EQ(UPSMeter::read(devices), (Reading{444, true, {}, {}}));
    // The two requests are the failing feature and the 444 one. Elements that are ignored or
    // skipped must be sorted out before their value is requested, since each request would raise
    // this count.
    EXPECT_EQ(device->valueCalls, 2);
}

// A poller whose reads the test answers one at a time.
class PollerTest : public ::testing::Test {
protected:
    // Read durations are measured on this clock, while `latest` gets its uptime as an argument.
    // The two are independent, so a test can make a read slow without moving the polling schedule.
    ManualClock clock{Date::since1970(1'700'000'000), 0};
    UPSMeter::Poller poller{clock};
    // Guards the state shared between the test and the thread running the read. Members are
    // destroyed in reverse order, so this mutex and `changed` go before `poller`; no read may
    // still be running by then.
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    // While false, a read stays blocked inside the callback, which is how the tests imitate a hung
    // device.
    bool release = true;
    double took = 0;
    std::optional<Reading> answer = Reading{300, true, {}, {}};

    void SetUp() override {
        poller.setRead([this]() -> std::optional<Reading> {
            std::unique_lock guard(lock);
            ++started;
            changed.notify_all();
            // Waiting gives up the mutex, so `reads()` and the tests can still take it while a
            // read hangs. The predicate also covers a release that came before the wait began.
            changed.wait(guard, [&] { return release; });
            // Advances the fake clock, so the read seems to last `took` seconds without any real
            // delay.
            clock.advance(took);
            return answer;
        });
    }
    // A test may end with a read still blocked. Releasing it first is necessary, or `waitForReads`
    // would not return; the inner scope drops the mutex before that wait because the read needs it
    // to wake up.
    void TearDown() override {
        {
            std::lock_guard guard(lock);
            release = true;
        }
        changed.notify_all();
        poller.waitForReads();
    }
    // Calls `latest` and waits for any read it started to end.
    std::optional<Reading> look(bool present, double uptime) {
        // The value is taken before the started read has ended, so a fresh result appears only at
        // the next look. It must not be used while `release` is false, as the wait would then
        // hang.
        auto value = poller.latest(present, uptime);
        poller.waitForReads();
        return value;
    }
    int reads() {
        std::lock_guard guard(lock);
        return started;
    }
};

TEST_F(PollerTest, ReadsAfterTenSecondsOfPresenceThenEveryTen) {
    struct Step {
        double at;
        int reads;
    };
    EXPECT_EQ(look(true, 100), std::nullopt);
    // Presence starts at 100, so the first read is due at 110 and the next at 120; at 119.9 only
    // 9.9 seconds have passed.
    for (const auto& [at, count] : std::vector<Step>{{105, 0}, {110, 1}, {115, 1}, {119.9, 1}, {120, 2}, {125, 2}, {130, 3}}) {
        look(true, at);
        EXPECT_EQ(reads(), count) << at;
    }
    EXPECT_EQ(look(true, 131), answer);
}

TEST_F(PollerTest, FailuresBackOffAndAGoodReadResets) {
    answer = std::nullopt;
    // Presence starts at 0 and the first failing read comes at 10. The third failure at 30 sets
    // the wait to 30 s, the fourth at 60 to 120 s, the fifth at 180 to 600 s.
    look(true, 0);
    look(true, 10);
    EXPECT_EQ(reads(), 1);
    struct Step {
        double at;
        int reads;
    };
    // 10 s while fewer than three failures; then 30 s, 120 s, and 600 s from the fifth on.
    for (const auto& [at, count] : std::vector<Step>{{20, 2}, {30, 3}, {59, 3}, {60, 4}, {179, 4}, {180, 5},
                                                     {779, 5}, {780, 6}, {1379, 6}, {1380, 7}}) {
        EXPECT_EQ(look(true, at), std::nullopt) << at;
        EXPECT_EQ(reads(), count) << at;
    }
    answer = Reading{300, true, {}, {}};
    look(true, 1980);
    EXPECT_EQ(reads(), 8);
    EXPECT_EQ(look(true, 1990), answer);  // back to 10 s after a good read
    EXPECT_EQ(reads(), 9);
}

TEST_F(PollerTest, SlowReadsAreDiscardedAndCountAsFailures) {
    look(true, 0);
    took = 2;
    look(true, 10);
    EXPECT_EQ(look(true, 15), answer);
    took = 3.5;
    look(true, 20);
    // The slow read at 20 not only loses its own result but also clears the 300 read at 10. Two
    // seconds is still accepted and 3.5 is not.
    EXPECT_EQ(look(true, 25), std::nullopt);
    // Two more slow reads make three failures: the next read waits 30 s.
    look(true, 30);
    look(true, 40);
    EXPECT_EQ(reads(), 4);
    look(true, 69);
    EXPECT_EQ(reads(), 4);
    took = 0;
    // The fourth read, at 40, was the third failure in a row, so 69 is one second early and 70 is
    // due.
    look(true, 70);
    EXPECT_EQ(reads(), 5);
    EXPECT_EQ(look(true, 71), answer);
}

TEST_F(PollerTest, AHungReadClearsTheValueAfterThirtySeconds) {
    look(true, 90);
    look(true, 100);
    EXPECT_EQ(look(true, 105), answer);
    {
        std::lock_guard guard(lock);
        release = false;
    }
    // `latest` is called directly because `look` would wait for a read that cannot end yet.
    EXPECT_EQ(poller.latest(true, 110), answer);  // starts a read that hangs
    {
        std::unique_lock guard(lock);
        // Makes sure the second read has really entered the callback; otherwise the count checked
        // at the end could depend on thread timing.
        changed.wait(guard, [&] { return started == 2; });
    }
    EXPECT_EQ(poller.latest(true, 130), answer);
    // Exactly 30 seconds after the hanging read was asked for at 110 the old value still stands;
    // one second later it is gone.
    EXPECT_EQ(poller.latest(true, 140), answer);
    EXPECT_EQ(poller.latest(true, 141), std::nullopt);
    EXPECT_EQ(poller.latest(true, 200), std::nullopt);
    EXPECT_EQ(reads(), 2);  // no second read while one hangs
}

TEST_F(PollerTest, AbsenceDropsALateResultAndRestartsTheWait) {
    look(true, 0);
    look(true, 10);
    EXPECT_EQ(look(true, 15), answer);
    {
        std::lock_guard guard(lock);
        release = false;
    }
    poller.latest(true, 20);
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return started == 2; });
    }
    // Absence clears the value at once, while the read asked for at 20 is still blocked. Its
    // answer must not bring the value back once it is released.
    EXPECT_EQ(poller.latest(false, 21), std::nullopt);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    poller.waitForReads();
    EXPECT_EQ(look(true, 22), std::nullopt);  // the late result was dropped
    EXPECT_EQ(look(true, 31), std::nullopt);  // present again for only 9 s
    EXPECT_EQ(reads(), 2);
    // Presence began anew at 22, so ten seconds are full at 32, although the last read was asked
    // for at 20.
    look(true, 32);
    EXPECT_EQ(reads(), 3);
    EXPECT_EQ(look(true, 33), answer);
}

TEST_F(PollerTest, AClockThatWentBackStartsAReadAtOnce) {
    look(true, 490);
    look(true, 500);
    EXPECT_EQ(reads(), 1);
    look(false, 501);  // leaves `asked` at 500
    look(true, 150);
    look(true, 159);
    EXPECT_EQ(reads(), 1);  // presence comes first
    // Ten seconds of presence since 150 are complete. A plain difference would be 160 - 500 = -340
    // and would hold reads back until 510, so an earlier time than the last request counts as due.
    look(true, 160);
    EXPECT_EQ(reads(), 2);  // 160 lies before the read asked at 500
}

}  // namespace
}  // namespace norvo
