/*
 * Pins the JSON form of a snapshot: which keys are written, what survives a round trip and which
 * input is refused. Each test starts from minimal(), changes the snapshot or its JSON object, and
 * passes it through json() and decoded() or through the text calls encode and decode. Together
 * they hold one rule: an optional may be missing or null, but a malformed one, or a missing
 * required key, makes the whole decode yield nothing.
 */
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

const Date snapshotTime = *Date::fromISO8601("2026-03-01T14:00:00Z");

// Leaves every optional unset, so its JSON holds the required keys alone. The tests rely on this
// as a valid starting point.
NorvoSnapshot minimal() {
    NorvoSnapshot snapshot;
    snapshot.metrics.timestamp = snapshotTime;
    snapshot.metrics.cpu.usage = 0.5;
    ProcessSample sample;
    sample.pid = 42;
    sample.name = "clang";
    snapshot.processes = {sample};
    snapshot.aiTasks = {sample};
    return snapshot;
}

Json json(const NorvoSnapshot& snapshot) { return NorvoStore::encoder().toJson(snapshot); }
std::optional<NorvoSnapshot> decoded(const Json& json) { return NorvoStore::decoder().fromJson<NorvoSnapshot>(json); }

TEST(NorvoSnapshot, AbsentOptionalsAreLeftOut) {
    const auto object = json(minimal());
    // The exact size also catches an optional written as null, which the key checks below would
    // let through.
    EXPECT_EQ(object.size(), 5u);
    for (const char* key : {"metrics", "assessment", "processes", "apps", "aiTasks"}) EXPECT_TRUE(object.contains(key));
}

TEST(NorvoSnapshot, EveryFieldRoundTrips) {
    auto snapshot = minimal();
    snapshot.sensors = SensorReport{};
    snapshot.sensors->cpuCelsius = 51;
    snapshot.health = Health{.score = 95, .deductions = {{.points = 5, .reason = "warm", .reasonRu = "тёплый",
                                                         .reasonHe = "חמים"}}};
    snapshot.zombies = ZombieReport{.count = 1, .parents = {{.pid = 7, .name = "make", .count = 1}}};
    snapshot.longCPU = std::vector<LongCPUProcess>{{.pid = 42, .name = "clang", .averageCPU = 99.5, .minutes = 6}};
    snapshot.extras = MonitorExtras{};
    snapshot.extras->noSMART = std::vector<std::string>{"disk4"};
    const auto text = NorvoStore::encoder().encode(snapshot);
    ASSERT_TRUE(text);
    const auto back = NorvoStore::decoder().decode<NorvoSnapshot>(*text);
    ASSERT_TRUE(back);
    // Comparing the texts covers the fields that get no comparison of their own below, such as
    // processes and aiTasks.
    EXPECT_EQ(NorvoStore::encoder().encode(*back), text);
    EXPECT_EQ(back->metrics.timestamp, snapshotTime);
    EXPECT_EQ(back->health, snapshot.health);
    EXPECT_EQ(back->zombies, snapshot.zombies);
    EXPECT_EQ(back->longCPU, snapshot.longCPU);
    EXPECT_EQ(back->extras, snapshot.extras);
    EXPECT_EQ(back->sensors, snapshot.sensors);
}

TEST(NorvoSnapshot, AnEmptyLongCPUListIsWrittenAndReadBackAsEmpty) {
    auto snapshot = minimal();
    snapshot.longCPU = std::vector<LongCPUProcess>{};
    const auto object = json(snapshot);
    // An empty list must stay distinct from an absent one, so it is written as [] and not left
    // out.
    EXPECT_EQ(object.at("longCPU"), Json::array());
    const auto back = decoded(object);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->longCPU);
    EXPECT_TRUE(back->longCPU->empty());
}

TEST(NorvoSnapshot, MissingOrNullOptionalsAreAbsent) {
    auto object = json(minimal());
    auto back = decoded(object);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->extras);
    EXPECT_FALSE(back->longCPU);
    // The first decode had these keys missing; now they are present as null, and the result must
    // be the same.
    for (const char* key : {"sensors", "health", "zombies", "longCPU", "extras"}) object[key] = nullptr;
    back = decoded(object);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->sensors || back->health || back->zombies || back->longCPU || back->extras);
}

TEST(NorvoSnapshot, AMissingRequiredOrAMalformedOptionalFailsTheWholeRecord) {
    for (const char* key : {"metrics", "assessment", "processes", "apps", "aiTasks"}) {
        auto object = json(minimal());
        object.erase(key);
        EXPECT_FALSE(decoded(object)) << key;
        // operator[] puts the erased key back, this time with a value of the wrong type.
        object[key] = "oops";
        EXPECT_FALSE(decoded(object)) << key;
    }
    const std::pair<const char*, Json> malformed[] = {
        {"sensors", Json::array()},
        {"health", Json{{"score", "high"}, {"deductions", Json::array()}}},
        {"zombies", Json{{"count", 1}}},
        {"longCPU", Json{{"pid", 1}}},
        {"extras", 5},
    };
    for (const auto& [key, value] : malformed) {
        // A fresh object each time, so the one bad optional is the only possible cause of the
        // failure.
        auto object = json(minimal());
        object[key] = value;
        EXPECT_FALSE(decoded(object)) << key;
    }
}

}  // namespace
}  // namespace norvo
