/*
 * Sets fields on three in-memory fakes and checks what LendSensor derives from them: idle time,
 * lock state and its age, lid, display assertion, mains power and a thermal word. Some tests call
 * LendSensor::read for the whole set of readings, others call the function for a single one. The
 * fakes are changed after the sources have been built from them, and the next call has to see the
 * change. The memory passed to each read carries the moment of locking from one read to the next,
 * so the order of reads matters.
 */
#include "NorvoCore/Measure/LendSensor.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakePowerSources.hpp"
#include "tests/support/FakePresenceHost.hpp"
#include "tests/support/FakeSystemHost.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::FakePowerSources;
using testing::FakePresenceHost;
using testing::FakeSystemHost;

// GoogleTest builds a new fixture for each test, so the memory starts blank and no lock time
// passes from one test to another.
class LendSensorTest : public ::testing::Test {
protected:
    FakePresenceHost presence;
    FakePowerSources power;
    FakeSystemHost system;
    LendSensor::Sources sources{presence, power, system};
    LendSensor::Memory memory;
    const Date start = Date::since1970(1'700'000'000);

    // Replaces the whole session, so an IdleSinceHintMonotonic set earlier is gone afterwards.
    void lock(bool locked) { presence.session = {{"LockedHint", locked ? "yes" : "no"}, {"IdleHint", "no"}}; }
};

// The first locked reading gives 0 and later ones the time since it; an unlocked reading clears
// the start. Locked at 0 and 30 gives 30, unlocked at 45 gives nothing, and locked again at 60
// starts over at 0, so 61.5 gives 1.5.
TEST_F(LendSensorTest, SecondsSinceLockCountFromTheFirstLockedReading) {
    struct Step {
        double at;
        bool locked;
        std::optional<double> seconds;
    };
    const std::vector<Step> steps = {
        {0, true, 0}, {30, true, 30}, {45, false, std::nullopt}, {50, false, std::nullopt},
        {60, true, 0}, {61.5, true, 1.5}, {70, false, std::nullopt},
    };
    // The steps share one memory, so they only make sense in this order.
    for (const auto& step : steps) {
        lock(step.locked);
        const auto readings = LendSensor::read(start.adding(step.at), sources, memory);
        EXPECT_EQ(readings.screenLocked, step.locked) << step.at;
        EXPECT_EQ(readings.secondsSinceLock, step.seconds) << step.at;
    }
}

TEST_F(LendSensorTest, EveryAbsentReadingTakesItsDefault) {
    presence.session = std::nullopt;
    power.list = std::nullopt;
    // -1 is outside the states 0 to 3 and stands here for no thermal answer.
    system.thermal = -1;
    const auto readings = LendSensor::read(start, sources, memory);
    EXPECT_EQ(readings, (LendSensor::Readings{0, false, std::nullopt, true, true, false, "nominal"}));
    // secondsSinceLock has no value, so its key is left out instead of being written as null.
    EXPECT_EQ(*NorvoStore::encoder().encode(readings),
              R"({"displayAssertion":false,"idleSeconds":0,"lidOpen":true,"onAC":true,"screenLocked":false,"thermal":"nominal"})");
}

TEST_F(LendSensorTest, ReadingsFromTheSources) {
    system.now = 1000;
    // The hint is in microseconds: 995000000 is 995 s, and with the clock at 1000 s the session
    // has been idle for 5 s.
    presence.session = {{"LockedHint", "yes"}, {"IdleHint", "yes"}, {"IdleSinceHintMonotonic", "995000000"}};
    presence.closed = true;
    presence.levels = Json{{"PreventUserIdleDisplaySleep", 1}};
    power.list = std::vector<Json>{{{"Type", "InternalBattery"}, {"Power Source State", "Battery Power"}}};
    system.thermal = 2;
    const auto readings = LendSensor::read(start, sources, memory);
    // The lock age is 0.0, not absent, because this is the first locked reading in a blank memory.
    EXPECT_EQ(readings, (LendSensor::Readings{5, true, 0.0, false, false, true, "serious"}));
    EXPECT_EQ(NorvoStore::decoder().decode<LendSensor::Readings>(*NorvoStore::encoder().encode(readings)), readings);

    // The source is still a battery; only its state changed, so the state decides onAC.
    power.list = std::vector<Json>{{{"Type", "InternalBattery"}, {"Power Source State", "AC Power"}}};
    EXPECT_TRUE(LendSensor::read(start, sources, memory).onAC);
}

// With the clock at 100 s, a start of 40000000 microseconds gives 100 - 40 = 60 s. A start of 0, a
// word or a missing key counts as no start, and a start at 200 s gives 0 instead of -100.
TEST_F(LendSensorTest, IdleTimeNeedsAnIdleSessionWithAStart) {
    system.now = 100;
    struct Case {
        std::map<std::string, std::string> session;
        double idle;
    };
    for (const auto& [session, idle] : std::vector<Case>{
             {{{"IdleHint", "yes"}, {"IdleSinceHintMonotonic", "40000000"}}, 60},
             {{{"IdleHint", "no"}, {"IdleSinceHintMonotonic", "40000000"}}, 0},
             {{{"IdleHint", "yes"}, {"IdleSinceHintMonotonic", "0"}}, 0},
             {{{"IdleHint", "yes"}, {"IdleSinceHintMonotonic", "soon"}}, 0},
             {{{"IdleHint", "yes"}}, 0},
             {{{"IdleHint", "yes"}, {"IdleSinceHintMonotonic", "200000000"}}, 0},  // clock behind the hint
         }) {
        presence.session = session;
        EXPECT_DOUBLE_EQ(LendSensor::idleSeconds(presence, system), idle);
    }
}

// Only a reported true closes the lid; false and the fake's untouched starting state both read as
// open.
TEST_F(LendSensorTest, LidIsOpenUnlessClosedIsReported) {
    EXPECT_TRUE(LendSensor::lidOpen(presence));
    presence.closed = false;
    EXPECT_TRUE(LendSensor::lidOpen(presence));
    presence.closed = true;
    EXPECT_FALSE(LendSensor::lidOpen(presence));
}

// A level above 0 under either display key is enough. Keeping only the system awake does not
// count, and neither does a level given as text.
TEST_F(LendSensorTest, DisplayAssertionLevels) {
    struct Case {
        std::optional<Json> levels;
        bool asserted;
    };
    for (const auto& [levels, asserted] : std::vector<Case>{
             {std::nullopt, false},
             {Json::array(), false},
             {Json{{"PreventUserIdleDisplaySleep", 1}}, true},
             {Json{{"PreventUserIdleDisplaySleep", 0}, {"NoDisplaySleepAssertion", 2}}, true},
             {Json{{"PreventUserIdleDisplaySleep", 0}, {"PreventUserIdleSystemSleep", 1}}, false},
             {Json{{"PreventUserIdleDisplaySleep", "1"}}, false},
         }) {
        presence.levels = levels;
        EXPECT_EQ(LendSensor::displayAssertion(presence), asserted) << (levels ? levels->dump() : "none");
    }
}

TEST_F(LendSensorTest, DisplayAssertionExcludingProcesses) {
    presence.levels = Json{{"PreventUserIdleDisplaySleep", 1}};
    // Keys are process ids as text. The entry under "x" names no process id and the one under "46"
    // holds no list, so neither may count as an assertion.
    presence.byProcess = Json{
        {"42", {{{"AssertType", "PreventUserIdleDisplaySleep"}, {"AssertLevel", 255}}}},
        {"43", {{{"AssertType", "PreventUserIdleDisplaySleep"}, {"AssertLevel", 0}}}},
        {"44", {{{"AssertType", "PreventUserIdleSystemSleep"}, {"AssertLevel", 255}}}},
        {"45", {{{"AssertType", "NoDisplaySleepAssertion"}}}},
        {"46", "not a list"},
        {"x", {{{"AssertType", "PreventUserIdleDisplaySleep"}}}},
    };
    EXPECT_TRUE(LendSensor::displayAssertion(presence, {}));
    EXPECT_TRUE(LendSensor::displayAssertion(presence, {42}));      // 45 has no level: it counts
    EXPECT_FALSE(LendSensor::displayAssertion(presence, {42, 45}));  // 43 is at level 0, 44 keeps only the system
    presence.byProcess = std::nullopt;  // no answer by process: the levels decide
    EXPECT_TRUE(LendSensor::displayAssertion(presence, {42, 45}));
    // With neither source answering, the result is false.
    presence.levels = std::nullopt;
    EXPECT_FALSE(LendSensor::displayAssertion(presence, {42}));
    // 4294967338 is 2^32 + 42. The expected result is false although the level is 1, so the answer
    // by process outranks the levels whenever there is one.
    presence.byProcess = Json{{"4294967338", {{{"AssertType", "PreventUserIdleDisplaySleep"}}}}};  // 42 in 32 bits
    presence.levels = Json{{"PreventUserIdleDisplaySleep", 1}};
    EXPECT_FALSE(LendSensor::displayAssertion(presence, {42}));
}

TEST_F(LendSensorTest, ThermalWords) {
    for (const auto& [pressure, word] : std::vector<std::pair<uint64_t, std::string>>{
             {0, "nominal"}, {1, "fair"}, {2, "serious"}, {3, "critical"}, {4, "critical"}})
        EXPECT_EQ(LendSensor::thermalWord(pressure), word);
    // The host's state is treated differently from a raw pressure: 4 passed to thermalWord is
    // critical, but a state of 7 has no pressure at all and falls back to nominal.
    for (const auto& [state, word] : std::vector<std::pair<int64_t, std::string>>{
             {0, "nominal"}, {1, "fair"}, {2, "serious"}, {3, "critical"}, {-1, "nominal"}, {7, "nominal"}}) {
        system.thermal = state;
        EXPECT_EQ(LendSensor::thermal(system), word) << state;
        EXPECT_EQ(LendSensor::thermalPressure(system).has_value(), state >= 0 && state <= 3);
    }
}

}  // namespace
}  // namespace norvo
