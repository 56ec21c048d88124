#include "NorvoCore/Simulators/SimHealth.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::TempFolder;

const Date now = Date::since1970(1'700'000'000);

TEST(SimHealth, AFreshRecordIsOkAndNeverChecked) {
    const SimHealth fresh;
    EXPECT_EQ(fresh.state, SimHealth::State::ok);
    EXPECT_FALSE(fresh.isDown());
    EXPECT_FALSE(fresh.believedDown(now));
    EXPECT_GT(now.since(fresh.checked), 60.0 * 60 * 24 * 365 * 2000);
    const Json json = *parseJson(*JobQueue::encoder().encode(fresh));
    EXPECT_EQ(json, (Json{{"state", "ok"}, {"checked", -62135769600}, {"misses", 0}, {"devices", Json::object()}}));
}

TEST(SimHealth, BelievedDownOnlyWhileTheVerdictIsYoung) {
    const std::tuple<SimHealth::State, double, bool> cases[] = {
        {SimHealth::State::notResponding, 599, true},
        {SimHealth::State::notResponding, 599.999, true},
        {SimHealth::State::notResponding, 600, false},
        {SimHealth::State::notResponding, -10, true},
        {SimHealth::State::unavailable, 0, false},
        {SimHealth::State::ok, 0, false},
    };
    for (const auto& [state, age, expected] : cases) {
        SimHealth health;
        health.state = state;
        health.checked = now.adding(-age);
        EXPECT_EQ(health.believedDown(now), expected) << age;
        EXPECT_EQ(health.isDown(), state == SimHealth::State::notResponding);
    }
    EXPECT_EQ(SimHealth::timeout, 15);
    EXPECT_EQ(SimHealth::reuse, 20);
    EXPECT_EQ(SimHealth::stale, 600);
    EXPECT_EQ(SimHealth::silentBeforeCheck, 180);
}

TEST(SimHealth, LoadReadsTheWholeRecordOrNothing) {
    TempFolder folder;
    EXPECT_FALSE(SimHealth::load(folder.path()));

    SimHealth health;
    health.state = SimHealth::State::notResponding;
    health.since = now.adding(-30.5);
    health.checked = now;
    health.misses = 3;
    health.detail = "simctl list gave no answer in 15 s";
    health.devices["0A1B2C3D-0000-0000-0000-000000000001"] = {
        .name = "iPhone 16", .misses = 2, .down = true, .since = now, .checked = now, .probePID = 321,
        .probeStart = 1'700'000'000'123'456ULL};
    health.probePID = 99;
    health.probeStart = 0;
    folder.write("sim-health.json", *JobQueue::encoder().encode(health));
    EXPECT_EQ(SimHealth::load(folder.path()), health);
    const Json json = *parseJson(*readFile(SimHealth::fileURL(folder.path())));
    EXPECT_TRUE(json["since"].is_number());

    Json device = json["devices"].begin().value();
    EXPECT_EQ(device["probeStart"], 1'700'000'000'123'456ULL);

    const std::pair<const char*, const char*> bad[] = {
        {"no devices", R"({"state":"ok","checked":1,"misses":0})"},
        {"unknown state", R"({"state":"down","checked":1,"misses":0,"devices":{}})"},
        {"checked as text", R"({"state":"ok","checked":"2024-01-01T00:00:00Z","misses":0,"devices":{}})"},
        {"device without down", R"({"state":"ok","checked":1,"misses":0,"devices":{"A":{"name":"x","misses":0,"checked":1}}})"},
        {"bad JSON", "{"},
    };
    for (const auto& [name, text] : bad) {
        folder.write("sim-health.json", text);
        EXPECT_FALSE(SimHealth::load(folder.path())) << name;
    }
    folder.write("sim-health.json", R"({"state":"unavailable","checked":1.5,"misses":0,"devices":{},"extra":1})");
    const auto minimal = SimHealth::load(folder.path());
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->state, SimHealth::State::unavailable);
    EXPECT_EQ(minimal->checked, Date::since1970(1.5));
}

}  // namespace
}  // namespace norvo
