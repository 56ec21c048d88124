/*
 * Checks how successive looks at the tunnels become sessions, and how an ended session becomes a
 * drop with a cause. Scenarios replay timed steps through one `VPNWatch`: sleep and wake reports
 * go in first, then `update` gets tunnels, underlay, earlier drops and the time. A missing tunnel
 * is kept for a debounce period, and only then is its drop reported, dated to the first look
 * without it. Further tests look into the sessions directly and check a drop's identifier and JSON
 * form. Times are seconds relative to one fixed start, so steps have to be given in ascending
 * order.
 */
#include "NorvoCore/Measure/VPNWatch.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norvo {
namespace {

using Cause = VPNDrop::Cause;

const Date start = Date::since2001(788918400);
const std::set<std::string> home = {"en0 192.168.1.1"};

Date at(double seconds) { return start.adding(seconds); }

// Each tunnel made here sits on utun3, so scenarios with several tunnels also require sessions to
// be told apart by name and not by interface.
VPNTunnel tunnel(const std::string& name, uint64_t in = 0, uint64_t out = 0) { return {"utun3", name, in, out}; }

// One step of a scenario: an optional sleep or wake report, then a look.
struct Step {
    double time = 0;
    std::vector<VPNTunnel> tunnels;
    std::set<std::string> underlay = home;
    std::optional<double> sleepAt = std::nullopt;
    std::optional<double> wakeAt = std::nullopt;
};

struct ExpectedDrop {
    std::string name;
    double date = 0;
    double lasted = 0;
    Cause cause = Cause::unknown;
    // Left empty, the byte count of the drop is not compared at all; 0 does demand a count of
    // zero.
    std::optional<uint64_t> recentBytes = std::nullopt;
    int64_t sameLength = 0;
};

struct VPNScenario {
    std::string title;
    std::vector<Step> steps;
    std::vector<std::string> upAtLast;         // `up` of the last look
    std::vector<std::string> upBefore;         // every `up` of the looks before it, joined
    std::vector<ExpectedDrop> drops;           // every drop of the whole run
    std::vector<VPNDrop> history;
};

// Looks every `step` seconds from `from` to `to` with the same tunnels.
std::vector<Step> every(double from, double to, double step, std::vector<VPNTunnel> tunnels,
                        std::set<std::string> underlay = home) {
    std::vector<Step> steps;
    // `to` is included, so equal bounds give exactly one look. `step` must be above zero or the
    // loop does not end; the whole seconds used here add up without rounding error.
    for (double time = from; time <= to; time += step) steps.push_back({time, tunnels, underlay});
    return steps;
}

// Keeps the parts in the order given and does not sort them, so each part has to begin later than
// the one before it ends.
std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

VPNDrop earlier(const std::string& name, double lasted, Cause cause = Cause::unknown) {
    // Dated long before the scenarios, with zero bytes and zero matches. Name, length and cause
    // are what the scenarios vary to see which earlier drops count.
    return {name, at(-100000), lasted, cause, 0, 0};
}

std::vector<VPNScenario> scenarios() {
    // Its counters stay at zero, so drops of this tunnel carry 0 recent bytes. The first counter
    // seen is only a baseline: from 1000000, a rise to 1030000 in and 10000 out makes 40000. A
    // wrap from 4294967000 to 500 adds 296 + 500 = 796, as 2^32 is 4294967296. The jump from 500
    // to 4294967000 equals 796 backwards in 32 bits and adds nothing.
    const auto office = tunnel("Office");
    return {
        {"first look starts sessions quietly; a later tunnel is up",
         {{0, {tunnel("A"), tunnel("B")}}, {5, {tunnel("A"), tunnel("B"), tunnel("C")}}},
         {"C"}, {}, {}, {}},
        {"a tunnel missing for one look within the debounce comes back unnoticed",
         {{0, {office}}, {5, {}}, {10, {office}}, {15, {office}}}, {}, {}, {}, {}},
        {"a tunnel gone for good drops at the look eight seconds after it went, dated then",
         {{0, {office}}, {5, {office}}, {10, {}}, {15, {}}, {20, {}}}, {}, {},
         {{"Office", 10, 10, Cause::unknown, 0, 0}}, {}},
        {"a tunnel that comes back after its drop is up again",
         {{0, {office}}, {10, {}}, {20, {}}, {25, {office}}}, {"Office"}, {},
         {{"Office", 10, 10, Cause::unknown, 0, 0}}, {}},
        {"a long pause between looks is taken as sleep",
         {{0, {office}}, {5, {office}}, {905, {}}, {915, {}}}, {}, {},
         {{"Office", 905, 5, Cause::sleep, 0, 0}}, {}},
        {"reported sleep ends the session at the sleep start",
         {{0, {office}}, {36000, {office}, home, 3600, 36000}, {36030, {}}, {36040, {}}}, {}, {},
         {{"Office", 36030, 3600, Cause::sleep, std::nullopt, 0}}, {}},
        {"an underlay change just before the tunnel went is a network drop",
         joined({every(0, 600, 30, {office}), {{610, {office}, {"en0 10.0.0.1"}}, {620, {}, {"en0 10.0.0.1"}},
                                               {630, {}, {"en0 10.0.0.1"}}}}),
         {}, {}, {{"Office", 620, 620, Cause::network, 0, 0}}, {}},
        {"an underlay change 45 seconds before falls to the quiet test",
         joined({every(0, 570, 30, {office}), {{575, {office}, {"en0 10.0.0.1"}}, {620, {}, {"en0 10.0.0.1"}},
                                               {630, {}, {"en0 10.0.0.1"}}}}),
         {}, {}, {{"Office", 620, 620, Cause::quiet, 0, 0}}, {}},
        {"no underlay at all makes it a network drop",
         {{0, {office}}, {10, {}, {}}, {20, {}, {}}}, {}, {}, {{"Office", 10, 10, Cause::network, 0, 0}}, {}},
        {"20 minutes with 40000 bytes lately: quiet",
         joined({every(0, 1170, 30, {tunnel("Office", 1000000, 0)}), every(1200, 1200, 30, {tunnel("Office", 1030000, 10000)}),
                 {{1230, {}}, {1260, {}}}}),
         {}, {}, {{"Office", 1230, 1230, Cause::quiet, 40000, 0}}, {}},
        {"20 minutes with 60000 bytes lately: unknown",
         joined({every(0, 1170, 30, {tunnel("Office", 1000000, 0)}), every(1200, 1200, 30, {tunnel("Office", 1050000, 10000)}),
                 {{1230, {}}, {1260, {}}}}),
         {}, {}, {{"Office", 1230, 1230, Cause::unknown, 60000, 0}}, {}},
        {"bytes older than ten minutes are forgotten",
         joined({every(0, 0, 30, {tunnel("Office", 0, 0)}), every(30, 30, 30, {tunnel("Office", 900000, 0)}),
                 every(60, 1200, 30, {tunnel("Office", 900000, 0)}), {{1230, {}}, {1260, {}}}}),
         {}, {}, {{"Office", 1230, 1230, Cause::quiet, 0, 0}}, {}},
        {"a 32-bit counter wrap counts what moved",
         {{0, {tunnel("Office", 4294967000, 0)}}, {5, {tunnel("Office", 500, 0)}}, {10, {}}, {20, {}}}, {}, {},
         {{"Office", 10, 10, Cause::unknown, 796, 0}}, {}},
        {"a counter that went back is a reset and adds nothing",
         {{0, {tunnel("Office", 500, 0)}}, {5, {tunnel("Office", 4294967000, 0)}}, {10, {}}, {20, {}}}, {}, {},
         {{"Office", 10, 10, Cause::unknown, 0, 0}}, {}},
        {"earlier long drops of about the same length are counted",
         joined({every(0, 3480, 60, {office}), {{3500, {}}, {3510, {}}}}), {}, {},
         {{"Office", 3500, 3500, Cause::quiet, 0, 2}},
         {earlier("Office", 3600), earlier("Office", 3700), earlier("Office", 3801), earlier("Office", 3500, Cause::sleep),
          earlier("Home", 3500), earlier("Office", 1700)}},
        {"an earlier drop of 1700 seconds never counts, one of 1900 does",
         joined({every(0, 1680, 60, {office}), {{1700, {}}, {1710, {}}}}), {}, {},
         {{"Office", 1700, 1700, Cause::quiet, 0, 1}}, {earlier("Office", 1700), earlier("Office", 1900)}},
    };
}

TEST(VPNWatchTest, Scenarios) {
    // For a 3500 second drop, earlier ones of 3600 and 3700 count and 3801 does not, which is 301
    // away. Another name or the cause sleep also rules an earlier drop out, leaving 2.
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.title);
        VPNWatch watch;
        std::vector<std::string> upBefore;
        std::vector<VPNDrop> drops;
        VPNWatch::Update last;
        for (std::size_t index = 0; index < scenario.steps.size(); ++index) {
            const Step& step = scenario.steps[index];
            // Sleep and wake are reported before the look of the same step, because `update` needs
            // them to explain a tunnel that is missing in it.
            if (step.sleepAt) watch.willSleep(at(*step.sleepAt));
            if (step.wakeAt) watch.didWake(at(*step.wakeAt));
            last = watch.update({step.tunnels, step.underlay}, scenario.history, at(step.time));
            // The last look is kept apart, so a scenario can tell a tunnel that came up at the end
            // from one announced too early.
            if (index + 1 < scenario.steps.size()) upBefore.insert(upBefore.end(), last.up.begin(), last.up.end());
            drops.insert(drops.end(), last.drops.begin(), last.drops.end());
        }
        EXPECT_EQ(last.up, scenario.upAtLast);
        EXPECT_EQ(upBefore, scenario.upBefore);
        // The loop below indexes both lists by the same position, so unequal sizes have to stop
        // the test here.
        ASSERT_EQ(drops.size(), scenario.drops.size());
        for (std::size_t index = 0; index < drops.size(); ++index) {
            const auto& expected = scenario.drops[index];
            EXPECT_EQ(drops[index].name, expected.name);
            EXPECT_EQ(drops[index].date, at(expected.date));
            EXPECT_DOUBLE_EQ(drops[index].lasted, expected.lasted);
            EXPECT_EQ(drops[index].cause, expected.cause);
            if (expected.recentBytes) {
                EXPECT_EQ(drops[index].recentBytes, *expected.recentBytes);
            }
            EXPECT_EQ(drops[index].sameLength, expected.sameLength);
        }
    }
}

TEST(VPNWatchTest, SessionsKeepTheirStartAndMarkTheirAbsence) {
    VPNWatch watch;
    watch.update({{tunnel("Office")}, home}, {}, at(0));
    watch.update({{}, home}, {}, at(5));
    // Indexing the map would create an empty session if there were none, so its presence is
    // settled first.
    ASSERT_TRUE(watch.sessions.contains("Office"));
    EXPECT_EQ(watch.sessions["Office"].missingSince, at(5));
    watch.update({{tunnel("Office")}, home}, {}, at(10));
    EXPECT_EQ(watch.sessions["Office"].since, at(0));
    EXPECT_FALSE(watch.sessions["Office"].missingSince);
    // Equal although {9, 9} and at(3) match nothing in this run, where the counters were zero and
    // no look took place at 3. Those two values therefore do not take part in the comparison.
    EXPECT_EQ(watch.sessions["Office"], (VPNWatch::Session{"Office", at(0), {9, 9}, {}, at(3)}));

    // A forgotten session leaves nothing behind to miss, so the tunnel's absence at 30 yields no
    // drop.
    watch.forget("Office");
    EXPECT_TRUE(watch.sessions.empty());
    const auto update = watch.update({{}, home}, {}, at(30));
    EXPECT_TRUE(update.drops.empty());
}

TEST(VPNWatchTest, SleepReportedWithoutWakeCoversTheTimeUntilNow) {
    VPNWatch watch;
    watch.update({{tunnel("Office")}, home}, {}, at(0));
    watch.update({{tunnel("Office")}, home}, {}, at(30));
    // No wake report follows, so the sleep is still open when the tunnel is missed at 55. The
    // session then counts as ended at 50, when the sleep began, and not at 55.
    watch.willSleep(at(50));
    watch.update({{}, home}, {}, at(55));
    const auto update = watch.update({{}, home}, {}, at(65));
    ASSERT_EQ(update.drops.size(), 1u);
    EXPECT_EQ(update.drops[0].cause, Cause::sleep);
    EXPECT_DOUBLE_EQ(update.drops[0].lasted, 50);

    // A sleep that began before the session does not explain its end.
    VPNWatch later;
    // This sleep lies wholly before the first look at 0. Going by the latest sleep alone, without
    // comparing it to the session's start, would give the wrong cause.
    later.willSleep(at(-10));
    later.didWake(at(-5));
    later.update({{tunnel("Office")}, home}, {}, at(0));
    later.update({{}, home}, {}, at(5));
    const auto drop = later.update({{}, home}, {}, at(15));
    ASSERT_EQ(drop.drops.size(), 1u);
    EXPECT_EQ(drop.drops[0].cause, Cause::unknown);
}

TEST(VPNDropTest, IdIsTheDateSince2001AndTheName) {
    VPNDrop drop{"Office", start, 10, Cause::quiet, 5, 1};
    // Whole seconds keep their ".0" and fractions appear only as far as needed, so a change in
    // number formatting would change the identifiers.
    EXPECT_EQ(drop.id(), "788918400.0 Office");
    drop.date = Date::since2001(788918400.25);
    EXPECT_EQ(drop.id(), "788918400.25 Office");
    drop.date = Date::since2001(0);
    EXPECT_EQ(drop.id(), "0.0 Office");
}

TEST(VPNDropTest, JSONCarriesAllSixKeysAndRequiresThem) {
    const VPNDrop drop{"Office", Date::since1970(1700000000), 3600.5, Cause::network, 123, 2};
    const auto text = NorvoStore::encoder().encode(drop);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"cause":"network","date":"2023-11-14T22:13:20Z","lasted":3600.5,"name":"Office","recentBytes":123,"sameLength":2})");
    // The date is written without fractions of a second, so the round trip is exact only because
    // this one is a whole second.
    EXPECT_EQ(NorvoStore::decoder().decode<VPNDrop>(*text), drop);

    auto json = *parseJson(*text);
    // A cause outside the known ones makes decoding fail; it is not turned into `unknown`.
    json["cause"] = "vanished";
    EXPECT_FALSE(NorvoStore::decoder().fromJson<VPNDrop>(json));
    for (const auto* key : {"name", "date", "lasted", "cause", "recentBytes", "sameLength"}) {
        // Parsed afresh for each key, so exactly one key is missing at a time and a failure can be
        // put down to it.
        auto missing = *parseJson(*text);
        missing.erase(key);
        EXPECT_FALSE(NorvoStore::decoder().fromJson<VPNDrop>(missing)) << key;
    }
}

}  // namespace
}  // namespace norvo
