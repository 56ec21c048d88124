/*
 * Checks the simulator health record: how long a verdict is believed, how the record is stored as
 * JSON, and how the outcome of a check turns one record into the next. The table tests feed
 * outcomes through `after` one by one, each result being the input of the next call, so a row
 * shows a whole run and not a single step. `after` has one form for the service and one for a
 * single device, and each must leave the other's fields alone. Times are offsets from a fixed
 * `now`, which makes ages and limits exact.
 */
#include "NorvoCore/Simulators/SimHealth.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

namespace norvo {
namespace {

using testing::TempFolder;

const Date now = Date::since1970(1'700'000'000);

TEST(SimHealth, AFreshRecordIsOkAndNeverChecked) {
    const SimHealth fresh;
    EXPECT_EQ(fresh.state, SimHealth::State::ok);
    EXPECT_FALSE(fresh.isDown());
    EXPECT_FALSE(fresh.believedDown(now));
    // An unchecked record has a `checked` time of -62135769600, far before 1970. Against `now`
    // that gives an age of 63,835,769,600 s, just over the 63,072,000,000 s of 2000 years of 365
    // days.
    EXPECT_GT(now.since(fresh.checked), 60.0 * 60 * 24 * 365 * 2000);
    const Json json = *parseJson(*NorvoStore::epochEncoder().encode(fresh));
    // The comparison is exact, so unset fields such as `since`, `detail` and the probe's must be
    // left out of the JSON, not written as null. An empty device map is still written, because
    // loading requires the key.
    EXPECT_EQ(json, (Json{{"state", "ok"}, {"checked", -62135769600}, {"misses", 0}, {"devices", Json::object()}}));
}

TEST(SimHealth, BelievedDownOnlyWhileTheVerdictIsYoung) {
    // The second column is the age of the verdict in seconds. The limit is exclusive: 599.999 is
    // still believed, 600 is not. An age of -10 means a check time 10 s ahead of `now`, as after a
    // clock was set back, and it counts as young.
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
        // `isDown` goes by the state alone, so it stays true in the row aged 600 s, where
        // `believedDown` has already turned false.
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
    // Zero is a real value here, not a missing one. If saving or loading took 0 for unset, the
    // comparison after the load would fail.
    health.probeStart = 0;
    folder.write("sim-health.json", *NorvoStore::epochEncoder().encode(health));
    EXPECT_EQ(SimHealth::load(folder.path()), health);
    // A round trip alone would also pass if writer and reader agreed on dates as text, so the raw
    // JSON is read as well to pin the stored form.
    const Json json = *parseJson(*readFile(SimHealth::fileURL(folder.path())));
    EXPECT_TRUE(json["since"].is_number());

    Json device = json["devices"].begin().value();
    // All sixteen digits must survive the file; a rounded value would no longer equal the start it
    // was recorded with.
    EXPECT_EQ(device["probeStart"], 1'700'000'000'123'456ULL);

    // One flaw anywhere, even inside a single device, rejects the whole record. Nothing is filled
    // in with a default or loaded in part.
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
    // The counterpart of the bad rows: optional keys may be absent and an unknown key is ignored.
    // The fraction in 1.5 must be kept.
    folder.write("sim-health.json", R"({"state":"unavailable","checked":1.5,"misses":0,"devices":{},"extra":1})");
    const auto minimal = SimHealth::load(folder.path());
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->state, SimHealth::State::unavailable);
    EXPECT_EQ(minimal->checked, Date::since1970(1.5));
}

using Outcome = SimHealth::Outcome;
using State = SimHealth::State;

const std::string noAnswerDetail = "simctl list gave no answer in 15 s";

TEST(SimHealth, OutcomesAreEqualByCaseAndFailureText) {
    EXPECT_EQ(Outcome::failed("a"), Outcome::failed("a"));
    EXPECT_NE(Outcome::failed("a"), Outcome::failed("b"));
    // A failure without text is still a failure, so the case has to be compared as well as the
    // text.
    EXPECT_NE(Outcome::failed(""), Outcome::answered());
    EXPECT_EQ(Outcome::answered(), Outcome::answered());
    EXPECT_NE(Outcome::answered(), Outcome::noAnswer());
}

// One outcome per second from a starting record; `since` is the index of the outcome whose
// time it should hold (-1: none, -2: the starting record's own).
TEST(SimHealth, TheServiceCountsAsDownOnlyFromTheSecondMissInARow) {
    // The starting record's time lies 1000 s before the first outcome, so a `since` that was kept
    // cannot be mistaken for one set during the run. Take "two misses after a failure": the
    // failure at `now` gives unavailable, the miss at +1 s only raises `misses` to 1 and replaces
    // the detail, and the miss at +2 s gives notResponding with `since` at +2 s.
    const Date start = now.adding(-1000);
    const struct {
        const char* name;
        State from;
        std::vector<Outcome> outcomes;
        State state;
        int64_t misses;
        int since;
        std::optional<std::string> detail;
    } cases[] = {
        {"one miss", State::ok, {Outcome::noAnswer()}, State::ok, 1, -1, noAnswerDetail},
        {"two misses", State::ok, {Outcome::noAnswer(), Outcome::noAnswer()}, State::notResponding, 2, 1, noAnswerDetail},
        {"three misses keep the first since",
         State::ok,
         {Outcome::noAnswer(), Outcome::noAnswer(), Outcome::noAnswer()},
         State::notResponding,
         3,
         1,
         noAnswerDetail},
        {"an answer clears all", State::notResponding, {Outcome::answered()}, State::ok, 0, -1, std::nullopt},
        {"miss, answer, miss", State::ok, {Outcome::noAnswer(), Outcome::answered(), Outcome::noAnswer()}, State::ok, 1, -1,
         noAnswerDetail},
        {"a failure", State::ok, {Outcome::failed("boom")}, State::unavailable, 0, 0, "boom"},
        {"a failure while down", State::notResponding, {Outcome::failed("boom")}, State::unavailable, 0, 0, "boom"},
        {"failures keep the first since", State::ok, {Outcome::failed("a"), Outcome::failed("b")}, State::unavailable, 0, 0,
         "b"},
        {"failed on unavailable keeps its since", State::unavailable, {Outcome::failed("b")}, State::unavailable, 0, -2, "b"},
        {"a miss after a failure", State::ok, {Outcome::failed("a"), Outcome::noAnswer()}, State::unavailable, 1, 0,
         noAnswerDetail},
        {"two misses after a failure",
         State::ok,
         {Outcome::failed("a"), Outcome::noAnswer(), Outcome::noAnswer()},
         State::notResponding,
         2,
         2,
         noAnswerDetail},
        {"a failure resets the misses", State::ok, {Outcome::noAnswer(), Outcome::failed("x")}, State::unavailable, 0, 1,
         "x"},
    };
    for (const auto& c : cases) {
        SimHealth health;
        health.state = c.from;
        // An ok record has no `since`; the other states start with one, so that a row can tell
        // keeping it from replacing it.
        if (c.from != State::ok) health.since = start;
        health.devices["A"] = {.name = "iPhone", .checked = start};
        // The probe's fields and the device entry are set only to prove that the service rule
        // carries them over unchanged.
        health.probePID = 7;
        health.probeStart = 8;
        const SimHealth before = health;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i)
            health = health.after(c.outcomes[i], now.adding(static_cast<double>(i)));
        EXPECT_EQ(health.state, c.state) << c.name;
        EXPECT_EQ(health.misses, c.misses) << c.name;
        EXPECT_EQ(health.detail, c.detail) << c.name;
        // `checked` follows the latest outcome whatever it was: after three outcomes it is `now`
        // plus 2 s.
        EXPECT_EQ(health.checked, now.adding(static_cast<double>(c.outcomes.size() - 1))) << c.name;
        const std::optional<Date> since = c.since == -1   ? std::nullopt
                                          : c.since == -2 ? std::optional<Date>(start)
                                                          : std::optional<Date>(now.adding(c.since));
        EXPECT_EQ(health.since, since) << c.name;
        EXPECT_EQ(health.devices, before.devices) << c.name;
        EXPECT_EQ(health.probePID, 7) << c.name;
        EXPECT_EQ(health.probeStart, 8u) << c.name;
    }
}

TEST(SimHealth, ADeviceCountsAsDownFromItsSecondMissAndAnyReplyClearsIt) {
    // Unlike the service, a device that reports a failure has replied, so its misses return to 0
    // and it is not down. `since` is the time of the second miss, and a third does not move it.
    const struct {
        const char* name;
        std::vector<Outcome> outcomes;
        int64_t misses;
        bool down;
        int since;  // index of the outcome, -1: none
    } cases[] = {
        {"one miss", {Outcome::noAnswer()}, 1, false, -1},
        {"two misses", {Outcome::noAnswer(), Outcome::noAnswer()}, 2, true, 1},
        {"three misses", {Outcome::noAnswer(), Outcome::noAnswer(), Outcome::noAnswer()}, 3, true, 1},
        {"a failure is an answer", {Outcome::noAnswer(), Outcome::noAnswer(), Outcome::failed("x")}, 0, false, -1},
        {"an answer", {Outcome::noAnswer(), Outcome::noAnswer(), Outcome::answered()}, 0, false, -1},
        {"answer then miss", {Outcome::answered(), Outcome::noAnswer()}, 1, false, -1},
    };
    for (const auto& c : cases) {
        SimHealth health;
        health.state = State::unavailable;
        health.detail = "kept";
        // The name changes with each call, so the last check below can tell the newest name from
        // the first: three outcomes must leave "name 2".
        for (std::size_t i = 0; i < c.outcomes.size(); ++i)
            health = health.after("UDID-1", "name " + std::to_string(i), c.outcomes[i], now.adding(static_cast<double>(i)));
        ASSERT_EQ(health.devices.size(), 1u) << c.name;
        const SimHealth::Device& device = health.devices.at("UDID-1");
        EXPECT_EQ(device.misses, c.misses) << c.name;
        EXPECT_EQ(device.down, c.down) << c.name;
        EXPECT_EQ(device.since, c.since < 0 ? std::nullopt : std::optional<Date>(now.adding(c.since))) << c.name;
        EXPECT_EQ(device.name, "name " + std::to_string(c.outcomes.size() - 1)) << c.name;  // the newest name
        EXPECT_EQ(device.checked, now.adding(static_cast<double>(c.outcomes.size() - 1))) << c.name;
        EXPECT_EQ(health.deviceDown("UDID-1").has_value(), c.down) << c.name;
        // The service's fields are not the device rule's business.
        EXPECT_EQ(health.state, State::unavailable) << c.name;
        EXPECT_EQ(health.detail, "kept") << c.name;
        EXPECT_EQ(health.checked, Date::distantPast()) << c.name;
    }
}

TEST(SimHealth, TheDeviceRuleKeepsTheStuckChildAndOtherDevices) {
    SimHealth health;
    health.devices["A"] = {.name = "old", .misses = 1, .checked = now.adding(-50), .probePID = 12, .probeStart = 34};
    health.devices["B"] = {.name = "other", .checked = now.adding(-50)};
    const SimHealth next = health.after("A", "new", Outcome::noAnswer(), now);
    EXPECT_EQ(next.devices.at("A"), (SimHealth::Device{.name = "new", .misses = 2, .down = true, .since = now,
                                                       .checked = now, .probePID = 12, .probeStart = 34}));
    EXPECT_EQ(next.devices.at("B"), health.devices.at("B"));
    // `after` returns a new record and leaves the one it was called on as it was, so the old count
    // is still 1 while the new one is 2.
    EXPECT_EQ(health.devices.at("A").misses, 1);

    // A new entry starts from the given name and `now`; UDIDs are matched exactly.
    const SimHealth created = health.after("a", "lower", Outcome::answered(), now);
    EXPECT_EQ(created.devices.at("a"), (SimHealth::Device{.name = "lower", .checked = now}));
    EXPECT_EQ(created.devices.at("A"), health.devices.at("A"));
    // "a" has no entry in `next`, "B" has one that is not down, and "unknown" was never recorded;
    // all three give an empty result.
    EXPECT_FALSE(next.deviceDown("a"));
    EXPECT_FALSE(next.deviceDown("B"));
    EXPECT_FALSE(next.deviceDown("unknown"));
    EXPECT_EQ(next.deviceDown("A"), next.devices.at("A"));
}

TEST(SimHealth, SaveWritesOnlyWhatIsThereAndKeepsFractionsOfSeconds) {
    TempFolder folder;
    const auto store = folder / "nested" / "store";
    SimHealth health;
    // Doubles of this size are about 0.24 microseconds apart, so six decimals survive only if the
    // number is written with all its digits.
    health.checked = Date::since1970(1'700'000'000.123456);
    health.devices["A"] = {.name = "iPhone", .checked = Date::since1970(1'700'000'001.5)};
    health.save(store);

    const Json json = *parseJson(*readFile(SimHealth::fileURL(store)));
    EXPECT_EQ(json, (Json{{"state", "ok"},
                          {"checked", 1'700'000'000.123456},
                          {"misses", 0},
                          {"devices", {{"A", {{"name", "iPhone"}, {"misses", 0}, {"down", false}, {"checked", 1'700'000'001.5}}}}}}));
    EXPECT_EQ(SimHealth::load(store), health);
    struct stat info {};
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    // The mask drops the file type bits. The folder that `save` created must be open to its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A store that cannot be a folder: nothing is written and nothing is reported.
    folder.write("blocked", "a file");
    health.save(folder / "blocked");
    EXPECT_EQ(*readFile(folder / "blocked"), "a file");

    // The old file stays whole when a newer record replaces it.
    SimHealth newer = health.after(Outcome::failed("gone"), now);
    newer.save(store);
    EXPECT_EQ(SimHealth::load(store), newer);
    // Exactly one entry may remain in the folder, so replacing the record must leave no helper
    // file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace norvo
