/*
 * Checks how power source descriptions, given as JSON dictionaries, become a PowerReading.
 * descriptions() keeps the dictionaries of the source list, fromDescription() reads one of them,
 * main() picks one from a list with a UPS first, and current() gives the pick together with the
 * shutdown settings when it is a UPS. Those settings are parsed by UPSShutdown from the text of
 * the power tool, and its cache limits how often that tool runs. Callbacks that count their calls
 * stand in for the tool, so the tests can tell a cached answer from a fresh one.
 */
#include "NorvoCore/Measure/PowerReading.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakePowerSources.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace norvo {
namespace {

using testing::FakePowerSources;
using PowerKind = PowerReading::Kind;

// update() replaces members by key, so extra can both add a member and override one of the four
// set here.
Json ups(Json extra = Json::object()) {
    Json description = {{"Type", "UPS"}, {"Name", "Back-UPS"}, {"Current Capacity", 80}, {"Max Capacity", 100}};
    description.update(extra);
    return description;
}

// There is no maximum here, so the capacity counts against 100 and the reading is 55 percent.
Json internalBattery(Json extra = Json::object()) {
    Json description = {{"Type", "InternalBattery"}, {"Name", "InternalBattery-0"}, {"Current Capacity", 55}};
    description.update(extra);
    return description;
}

TEST(PowerReading, FromDescription) {
    // An empty expected value means that the description gives no reading at all, as opposed to a
    // reading filled with fallback values.
    struct Case {
        const char* name;
        Json description;
        std::optional<PowerReading> expected;
    };
    // The percentage is current * 100 / maximum, cut toward zero: 45 of 90 gives 50, 2 of 3 gives
    // 66 and -2 of 3 gives -66. A maximum of 0 cannot divide, so the current value of 80 is taken
    // as it is. A missing or mistyped maximum counts as 100, and a missing or mistyped current
    // value as 0. The time left is kept only when the state is "Battery Power" and the number is
    // not negative. A missing or mistyped "Is Present" counts as present; a plain false drops the
    // source.
    const Case cases[] = {
        {"UPS on battery",
         {{"Type", "UPS"}, {"Current Capacity", 45}, {"Max Capacity", 90}, {"Power Source State", "Battery Power"},
          {"Time to Empty", 12}},
         PowerReading{PowerKind::ups, "", 50, true, false, 12, std::nullopt}},
        {"max 0 keeps current", {{"Type", "UPS"}, {"Current Capacity", 80}, {"Max Capacity", 0}},
         PowerReading{PowerKind::ups, "", 80, false, false, std::nullopt, std::nullopt}},
        {"missing max is 100", {{"Type", "InternalBattery"}, {"Current Capacity", 73}},
         PowerReading{PowerKind::battery, "", 73, false, false, std::nullopt, std::nullopt}},
        {"truncates", {{"Type", "UPS"}, {"Current Capacity", 2}, {"Max Capacity", 3}},
         PowerReading{PowerKind::ups, "", 66, false, false, std::nullopt, std::nullopt}},
        {"negative truncates toward zero", {{"Type", "UPS"}, {"Current Capacity", -2}, {"Max Capacity", 3}},
         PowerReading{PowerKind::ups, "", -66, false, false, std::nullopt, std::nullopt}},
        {"over 100 not clamped", {{"Type", "UPS"}, {"Current Capacity", 150}, {"Max Capacity", 100}},
         PowerReading{PowerKind::ups, "", 150, false, false, std::nullopt, std::nullopt}},
        {"time left only on battery",
         {{"Type", "UPS"}, {"Time to Empty", 25}, {"Power Source State", "AC Power"}, {"Is Charging", true}},
         PowerReading{PowerKind::ups, "", 0, false, true, std::nullopt, std::nullopt}},
        {"negative time left", {{"Type", "UPS"}, {"Time to Empty", -1}, {"Power Source State", "Battery Power"}},
         PowerReading{PowerKind::ups, "", 0, true, false, std::nullopt, std::nullopt}},
        {"name and present", {{"Type", "InternalBattery"}, {"Name", "B"}, {"Is Present", true}},
         PowerReading{PowerKind::battery, "B", 0, false, false, std::nullopt, std::nullopt}},
        {"values of the wrong type fall back",
         {{"Type", "UPS"}, {"Name", 7}, {"Current Capacity", "9"}, {"Max Capacity", 2.5}, {"Is Charging", 1},
          {"Is Present", "no"}},
         PowerReading{PowerKind::ups, "", 0, false, false, std::nullopt, std::nullopt}},
        {"not present", {{"Type", "UPS"}, {"Is Present", false}}, std::nullopt},
        {"other type", {{"Type", "Mains"}}, std::nullopt},
        {"no type", {{"Current Capacity", 3}}, std::nullopt},
        {"type not text", {{"Type", 1}}, std::nullopt},
        {"not a dictionary", Json::array({1, 2}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PowerReading::fromDescription(c.description), c.expected) << c.name;
}

TEST(PowerReading, HugeCapacitiesDoNotOverflow) {
    const auto big = std::numeric_limits<int64_t>::max();
    const Json description = {{"Type", "UPS"}, {"Current Capacity", big}, {"Max Capacity", 1}};
    // The true result, a hundred times the largest signed value, does not fit in 64 bits, so the
    // percentage stops at that largest value instead of wrapping.
    EXPECT_EQ(PowerReading::fromDescription(description)->percent, big);
    // The largest value is odd, so big / 2 rounds down to slightly less than half. The exact share
    // is just below 50 and is cut to 49; multiplying by 100 in 64 bits would overflow on the way.
    const Json half = {{"Type", "UPS"}, {"Current Capacity", big / 2}, {"Max Capacity", big}};
    EXPECT_EQ(PowerReading::fromDescription(half)->percent, 49);
    // An unsigned value past the signed range is no integer here.
    const Json unsignedHuge = {{"Type", "UPS"}, {"Current Capacity", std::numeric_limits<uint64_t>::max()}};
    // The capacity falls back to 0, as it does for a value of the wrong type.
    EXPECT_EQ(PowerReading::fromDescription(unsignedHuge)->percent, 0);
}

TEST(PowerReading, MainPrefersTheFirstUPS) {
    const auto first = [](std::vector<Json> list) { return PowerReading::main(list); };
    EXPECT_EQ(first({internalBattery(), ups()})->kind, PowerKind::ups);
    EXPECT_EQ(first({ups(), internalBattery()})->kind, PowerKind::ups);
    EXPECT_EQ(first({ups({{"Name", "A"}}), ups({{"Name", "B"}})})->name, "A");
    // A UPS that is not present gives no reading, so it cannot win over the battery.
    EXPECT_EQ(first({ups({{"Is Present", false}}), internalBattery()})->kind, PowerKind::battery);
    // Entries that give no reading are passed over, and among batteries the first in the list
    // wins.
    EXPECT_EQ(first({Json("junk"), internalBattery({{"Name", "one"}}), internalBattery({{"Name", "two"}})})->name,
              "one");
    EXPECT_FALSE(first({}));
    EXPECT_FALSE(first({Json{{"Type", "Mains"}}}));
}

TEST(PowerReading, CurrentReadsShutdownOnlyForUPS) {
    FakePowerSources sources;
    int lookups = 0;
    // Counts its calls, so that the test sees whether the shutdown settings were looked up and not
    // only whether they ended up in the reading.
    const auto shutdown = [&]() -> std::optional<UPSShutdown> {
        ++lookups;
        return UPSShutdown{20, std::nullopt, 5};
    };

    // For a battery the lookup must not run at all, since it can mean starting the power tool.
    sources.list = std::vector<Json>{internalBattery()};
    auto reading = PowerReading::current(sources, shutdown);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->kind, PowerKind::battery);
    EXPECT_FALSE(reading->shutdown);
    EXPECT_EQ(lookups, 0);

    // The UPS is second in the list and is still chosen, which brings one lookup.
    sources.list = std::vector<Json>{internalBattery(), ups({{"Power Source State", "Battery Power"}})};
    reading = PowerReading::current(sources, shutdown);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->shutdown, (UPSShutdown{20, std::nullopt, 5}));
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(PowerReading::upsOnBattery(sources));
    EXPECT_EQ(lookups, 1);

    // An absent list, unlike an empty one, stands for power sources that gave no answer; both
    // functions treat it as nothing found.
    sources.list = std::nullopt;
    EXPECT_FALSE(PowerReading::current(sources, shutdown));
    EXPECT_FALSE(PowerReading::upsOnBattery(sources));
    // A UPS without a power source state counts as not on battery.
    sources.list = std::vector<Json>{ups()};
    EXPECT_FALSE(PowerReading::upsOnBattery(sources));
    // An internal battery that is discharging does not count, as the question is about a UPS.
    sources.list = std::vector<Json>{internalBattery({{"Power Source State", "Battery Power"}})};
    EXPECT_FALSE(PowerReading::upsOnBattery(sources));
}

TEST(PowerReading, DescriptionsKeepOnlyDictionaries) {
    FakePowerSources sources;
    sources.list = std::vector<Json>{Json(3), ups(), Json::array(), internalBattery()};
    // The number and the empty array are dropped and the order of the rest is kept, so the UPS
    // moves to the front.
    const auto list = PowerReading::descriptions(sources);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["Type"], "UPS");
    sources.list = std::nullopt;
    EXPECT_TRUE(PowerReading::descriptions(sources).empty());
}

TEST(PowerReading, JSONForm) {
    const auto& coder = NorvoStore::encoder();
    // Both optional values are empty here, so minutesLeft and shutdown must be left out of the
    // text and not written as null. The exact text also pins the order of the keys, which is
    // alphabetical.
    const PowerReading plain{PowerKind::battery, "InternalBattery-0", 87, false, true, std::nullopt, std::nullopt};
    const auto text = coder.encode(plain);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"charging":true,"kind":"battery","name":"InternalBattery-0","onBattery":false,"percent":87})");
    EXPECT_EQ(NorvoStore::decoder().decode<PowerReading>(*text), plain);

    // The middle value of the shutdown settings is absent and is left out of the nested object in
    // the same way.
    const PowerReading full{PowerKind::ups, "UPS", 40, true, false, 9, UPSShutdown{10, std::nullopt, 3}};
    EXPECT_EQ(*coder.encode(full),
              R"({"charging":false,"kind":"ups","minutesLeft":9,"name":"UPS","onBattery":true,"percent":40,)"
              R"("shutdown":{"afterMinutes":3,"percent":10}})");
    EXPECT_EQ(NorvoStore::decoder().decode<PowerReading>(*coder.encode(full)), full);

    // One fault in each text: an unknown kind, a missing name, and a percentage that is not whole.
    // Decoding is strict, unlike fromDescription(), which falls back for a wrong type.
    const char* bad[] = {
        R"({"charging":false,"kind":"mains","name":"","onBattery":false,"percent":1})",
        R"({"charging":false,"kind":"ups","onBattery":false,"percent":1})",
        R"({"charging":false,"kind":"ups","name":"","onBattery":false,"percent":1.5})",
    };
    for (const char* text : bad) EXPECT_FALSE(NorvoStore::decoder().decode<PowerReading>(text)) << text;
}

TEST(UPSShutdown, Parse) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<UPSShutdown> expected;
    };
    // haltlevel fills the first value (percent), haltremain the second (minutesLeft) and haltafter
    // the third (afterMinutes). A line counts when its second word is exactly "on" and its third
    // is a whole number above zero; a setting that is off stays absent. When no line counts, the
    // result is absent as a whole. In "later wins" the 30 replaces the 10, and the closing "off"
    // line does not clear it.
    const Case cases[] = {
        {"three settings", "haltlevel on 20\nhaltafter off 0\nhaltremain on 5\n", UPSShutdown{20, 5, std::nullopt}},
        {"pmset layout",
         "UPS settings:\n  haltlevel\t\ton\t15\n  haltafter\t\ton\t30\n  haltremain\t\toff\t10\n",
         UPSShutdown{15, std::nullopt, 30}},
        {"zero", "haltlevel on 0", std::nullopt},
        {"negative", "haltlevel on -3", std::nullopt},
        {"not a number", "haltlevel on 20x", std::nullopt},
        {"two signs", "haltlevel on +-4", std::nullopt},
        {"plus sign", "haltlevel on +4", UPSShutdown{4, std::nullopt, std::nullopt}},
        {"beyond 64 bits", "haltlevel on 99999999999999999999", std::nullopt},
        {"later wins", "haltlevel on 10\nhaltlevel on 30\nhaltlevel off 50", UPSShutdown{30, std::nullopt, std::nullopt}},
        {"nothing on", "haltlevel off 10\nhaltafter off 3", std::nullopt},
        {"empty", "", std::nullopt},
        {"two words", "haltlevel on", std::nullopt},
        {"upper-case On", "haltlevel On 10", std::nullopt},
        {"unknown setting", "haltsoon on 10", std::nullopt},
        {"extra words ignored", "haltafter on 7 minutes", UPSShutdown{std::nullopt, std::nullopt, 7}},
        {"unicode spaces split words", "haltremain\u00a0on\u20037", UPSShutdown{std::nullopt, 7, std::nullopt}},
        {"carriage returns", "haltlevel on 12\r\n", UPSShutdown{12, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(UPSShutdown::parse(c.text), c.expected) << c.name;
}

TEST(UPSShutdown, CacheRunsThePowerToolOncePerFiveMinutesOfUptime) {
    // The first argument of lookup() is the uptime in seconds, passed in by hand, so the test
    // needs no waiting.
    UPSShutdown::Cache cache;
    int runs = 0;
    std::string output = "haltlevel on 20\n";
    const auto pmset = [&] {
        ++runs;
        return output;
    };
    EXPECT_EQ(cache.lookup(1000, pmset), (UPSShutdown{20, std::nullopt, std::nullopt}));
    output = "haltlevel on 40\n";
    // 299 seconds after the run at 1000 the old answer still holds, though the tool would now say
    // 40. At 1300, after a full 300 seconds, the tool runs again.
    EXPECT_EQ(cache.lookup(1299, pmset)->percent, 20);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(cache.lookup(1300, pmset)->percent, 40);
    EXPECT_EQ(runs, 2);

    // Nothing usable is cached like a result.
    output = "";
    // 1600 is 300 seconds after the run at 1300, so this is the third run. Its empty result is
    // held until 1900, and at 1899 the usable text is not yet seen.
    EXPECT_FALSE(cache.lookup(1600, pmset));
    output = "haltlevel on 60\n";
    EXPECT_FALSE(cache.lookup(1899, pmset));
    EXPECT_EQ(runs, 3);
}

TEST(UPSShutdown, ConcurrentLookupsRunThePowerToolOnce) {
    UPSShutdown::Cache cache;
    std::atomic<int> runs = 0;
    const auto pmset = [&] {
        ++runs;
        // The pause keeps the first run open long enough for the other threads to arrive during
        // it. They must wait for its result and not start a run of their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("haltremain on 8");
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(cache.lookup(50, pmset)->minutesLeft, 8); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(runs, 1);
}

// Expects a machine without the power tool: its absence gives empty text and no failure, which
// parse() turns into no settings.
TEST(UPSShutdown, NoPowerToolHereGivesEmptyText) {
    EXPECT_EQ(UPSShutdown::pmsetOutput(), "");
}

}  // namespace
}  // namespace norvo
