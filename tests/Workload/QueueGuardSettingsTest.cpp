#include "NorvoCore/Workload/QueueGuardSettings.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvo {
namespace {

using testing::TempFolder;

QueueGuardSettings loaded(const TempFolder& folder, const std::string& suiteJSON) {
    folder.write("com.plend.KestuNorvo.json", suiteJSON);
    return QueueGuardSettings::load(UserDefaults::suite(QueueGuardSettings::suite, folder.path()));
}

TEST(QueueGuardSettings, DefaultsWhenNothingIsStored) {
    TempFolder folder;
    const QueueGuardSettings defaults(10, 0);
    for (const auto& settings :
         {QueueGuardSettings::load(std::nullopt),
          QueueGuardSettings::load(UserDefaults::suite(QueueGuardSettings::suite, folder.path())),
          loaded(folder, "{}")}) {
        EXPECT_EQ(settings, defaults);
        EXPECT_EQ(settings.silentMinutes, 10);
        EXPECT_EQ(settings.limitMinutes, 0);
        EXPECT_EQ(settings.stopSilentMinutes, 30);
        EXPECT_TRUE(settings.simulatorCheck);
        EXPECT_EQ(settings.simulatorJobs, 0);
        EXPECT_EQ(settings.slotCeiling, 2);
        EXPECT_TRUE(settings.shutDownAfterJob);
        EXPECT_TRUE(settings.shutDownIdleSimulators);
    }
    const QueueGuardSettings given(5, 60);
    EXPECT_EQ(given.silentMinutes, 5);
    EXPECT_EQ(given.limitMinutes, 60);
    EXPECT_EQ(given.slotCeiling, 2);
}

TEST(QueueGuardSettings, StoredValuesTypesAndFloors) {
    TempFolder folder;
    struct Case {
        const char* stored;
        int64_t QueueGuardSettings::*field;
        int64_t expected;
    };
    const Case integers[] = {
        {R"({"queueSlots":0})", &QueueGuardSettings::slotCeiling, 1},
        {R"({"queueSlots":-3})", &QueueGuardSettings::slotCeiling, 1},
        {R"({"queueSlots":1})", &QueueGuardSettings::slotCeiling, 1},
        {R"({"queueSlots":6})", &QueueGuardSettings::slotCeiling, 6},
        {R"({"queueSlots":true})", &QueueGuardSettings::slotCeiling, 2},
        {R"({"queueSilentMinutes":"12"})", &QueueGuardSettings::silentMinutes, 10},
        {R"({"queueSilentMinutes":-5})", &QueueGuardSettings::silentMinutes, 0},
        {R"({"queueSilentMinutes":12.5})", &QueueGuardSettings::silentMinutes, 10},
        {R"({"queueSilentMinutes":12.0})", &QueueGuardSettings::silentMinutes, 12},
        {R"({"queueSilentMinutes":null})", &QueueGuardSettings::silentMinutes, 10},
        {R"({"queueLimitMinutes":240})", &QueueGuardSettings::limitMinutes, 240},
        {R"({"queueLimitMinutes":-1})", &QueueGuardSettings::limitMinutes, 0},
        {R"({"queueStopSilentMinutes":60})", &QueueGuardSettings::stopSilentMinutes, 60},
        {R"({"queueStopSilentMinutes":-60})", &QueueGuardSettings::stopSilentMinutes, 0},
        {R"({"queueSimulatorJobs":3})", &QueueGuardSettings::simulatorJobs, 3},
        {R"({"queueSimulatorJobs":-2})", &QueueGuardSettings::simulatorJobs, 0},
        {R"({"queueSimulatorJobs":[1]})", &QueueGuardSettings::simulatorJobs, 0},
    };
    for (const auto& c : integers) EXPECT_EQ(loaded(folder, c.stored).*c.field, c.expected) << c.stored;

    struct Switch {
        const char* stored;
        bool QueueGuardSettings::*field;
        bool expected;
    };
    const Switch switches[] = {
        {R"({"queueSimulatorCheck":false})", &QueueGuardSettings::simulatorCheck, false},
        {R"({"queueSimulatorCheck":"no"})", &QueueGuardSettings::simulatorCheck, true},
        {R"({"queueSimulatorCheck":0})", &QueueGuardSettings::simulatorCheck, true},
        {R"({"queueShutDownSimulators":false})", &QueueGuardSettings::shutDownAfterJob, false},
        {R"({"queueShutDownIdleSimulators":false})", &QueueGuardSettings::shutDownIdleSimulators, false},
        {R"({"queueShutDownIdleSimulators":true})", &QueueGuardSettings::shutDownIdleSimulators, true},
    };
    for (const auto& c : switches) EXPECT_EQ(loaded(folder, c.stored).*c.field, c.expected) << c.stored;

    // A suite file that is not a JSON object is an empty suite.
    EXPECT_EQ(loaded(folder, "[1,2]"), QueueGuardSettings(10, 0));
    EXPECT_EQ(loaded(folder, "{broken"), QueueGuardSettings(10, 0));
}

TEST(QueueGuardSettings, ParseDuration) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"90", 90},
        {"  90\t", 90},
        {"1h30m", 5400},
        {"1.5h", 5400},
        {"2d", 172800},
        {"30d", 2592000},
        {"31d", std::nullopt},
        {"2592000", 2592000},
        {"2592000.5", std::nullopt},
        {"off", 0},
        {"NONE", 0},
        {"No", 0},
        {"0", 0},
        {"0m", std::nullopt},
        {"1h 30m", std::nullopt},
        {"90x", std::nullopt},
        {"10\n", std::nullopt},
        {"-5", std::nullopt},
        {"+5", 5},
        {"1e3", 1000},
        {"1e", std::nullopt},
        {"1.", 1},
        {".5m", 30},
        {"45S", 45},
        {"1h30", std::nullopt},
        {"h", std::nullopt},
        {"", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"1..5m", std::nullopt},
        {"10s5m", 310},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(QueueGuardSettings::parseDuration(text), expected) << text;
}

TEST(QueueGuardSettings, Spoken) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 s"},     {59.6, "1 min"}, {59.4, "59 s"},  {90, "90 s"},    {120, "2 min"},
        {5400, "90 min"}, {7200, "2 h"}, {86400, "24 h"}, {3600, "1 h"},   {3660, "61 min"},
        {-0.5, "-1 s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(QueueGuardSettings::spoken(seconds), text) << seconds;
}

TEST(QueueGuardSettings, StaticValues) {
    EXPECT_EQ(QueueGuardSettings::suite, "com.plend.KestuNorvo");
    EXPECT_EQ(QueueGuardSettings::slotsKey, "queueSlots");
    EXPECT_EQ(QueueGuardSettings::afterJobKey, "queueShutDownSimulators");
    EXPECT_EQ(QueueGuardSettings::idleKey, "queueShutDownIdleSimulators");
    EXPECT_EQ(QueueGuardSettings::maxLimit, 2592000.0);
    EXPECT_EQ(QueueGuardSettings::slotChoices, (std::array<int64_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(QueueGuardSettings::simulatorJobsChoices, (std::array<int64_t, 3>{1, 2, 3}));
}

}  // namespace
}  // namespace norvo
