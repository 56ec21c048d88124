/*
 * Checks the ledger as a value and as a file: what an empty one holds, which devices count as
 * outside a job, how many slots those take, and which JSON fields may be absent. Most tests start
 * from sample(), whose five devices cover the combinations of ai, inJob and agent that the queries
 * tell apart. Freshness is tested at two limits, 30 seconds for takenSlots and 60 seconds for
 * current, always against the fixed ledgerNow.
 */
#include "NorvoCore/Simulators/SimLedger.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::TempFolder;

const Date ledgerNow = Date::since1970(1'700'000'000);

SimLedger::Device device(std::string udid, std::string name, bool ai, bool inJob, std::optional<int32_t> agent) {
    return {.udid = udid, .name = name, .ai = ai, .agent = agent, .firstSeen = ledgerNow, .lastNamed = ledgerNow, .inJob = inJob};
}

// D1 to D3 are AI devices outside a job, D4 is in a job and D5 is not an AI device, so three of
// the five count as outside. The expected numbers below rest on this mix.
SimLedger sample() {
    SimLedger ledger;
    ledger.updated = ledgerNow;
    for (const auto& d : {device("D1", "iPhone 16", true, false, 501), device("D2", "iPad", true, false, 502),
                          device("D3", "Apple Watch", true, false, std::nullopt),
                          device("D4", "iPhone 15", true, true, 503), device("D5", "Owner's", false, false, std::nullopt)})
        ledger.devices[d.udid] = d;
    return ledger;
}

std::vector<std::string> names(const std::vector<SimLedger::Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name);
    return out;
}

TEST(SimLedger, ANewLedgerIsEmptyAndOld) {
    const SimLedger ledger;
    EXPECT_TRUE(ledger.devices.empty());
    EXPECT_FALSE(ledger.owners);
    EXPECT_TRUE(ledger.claims.empty());
    EXPECT_EQ(ledger.updated, Date::distantPast());
    EXPECT_EQ(ledger.takenSlots(std::nullopt, ledgerNow), 0);
    // The encoded text shows what a reader can count on: claims and devices are present even when
    // empty, while an unset owners is left out.
    EXPECT_EQ(*NorvoStore::epochEncoder().encode(ledger), R"({"claims":[],"devices":{},"updated":-62135769600})");
}

TEST(SimLedger, OutsideDevicesByName) {
    const SimLedger ledger = sample();
    // The order follows the names, which is the reverse of the UDIDs D1 to D3 here.
    EXPECT_EQ(names(ledger.outside()), (std::vector<std::string>{"Apple Watch", "iPad", "iPhone 16"}));
    EXPECT_TRUE(ledger.devices.at("D2").outside());
    EXPECT_FALSE(ledger.devices.at("D4").outside());
    EXPECT_FALSE(ledger.devices.at("D5").outside());
}

TEST(SimLedger, TakenSlots) {
    const SimLedger ledger = sample();
    // An agent's own outside devices do not count against it: 501 sees 3 - 1 = 2. Agent 503 still
    // sees 3, because its only device is in a job and was never counted.
    const std::pair<std::optional<int32_t>, int64_t> byAgent[] = {
        {std::nullopt, 3}, {501, 2}, {502, 2}, {503, 3}, {999, 3}};
    for (const auto& [agent, count] : byAgent)
        EXPECT_EQ(ledger.takenSlots(agent, ledgerNow), count) << agent.value_or(0);

    // A ledger older than 30 seconds reports no taken slots instead of stale ones. One dated 5
    // seconds in the future still counts as fresh.
    const std::pair<double, int64_t> byAge[] = {{0, 3}, {30, 3}, {30.001, 0}, {3600, 0}, {-5, 3}};
    for (const auto& [age, count] : byAge) EXPECT_EQ(ledger.takenSlots(std::nullopt, ledgerNow.adding(age)), count) << age;
}

TEST(SimLedger, CurrentOnlyWhenReconciledWithinAMinute) {
    TempFolder folder;
    EXPECT_FALSE(SimLedger::load(folder.path()));
    EXPECT_FALSE(SimLedger::current(ledgerNow, folder.path()));
    folder.write("simulators.json", *NorvoStore::epochEncoder().encode(sample()));
    EXPECT_EQ(SimLedger::load(folder.path()), sample());
    EXPECT_TRUE(SimLedger::current(ledgerNow.adding(60), folder.path()));
    EXPECT_FALSE(SimLedger::current(ledgerNow.adding(60.001), folder.path()));
    EXPECT_TRUE(SimLedger::current(ledgerNow.adding(-100), folder.path()));

    // An empty ledger decodes, so load answers it, but its updated is distantPast and current
    // refuses it. Having a file is not the same as having been reconciled.
    folder.write("simulators.json", *NorvoStore::epochEncoder().encode(SimLedger{}));
    EXPECT_TRUE(SimLedger::load(folder.path()));
    EXPECT_FALSE(SimLedger::current(ledgerNow, folder.path()));
}

TEST(SimLedger, FileFormat) {
    SimLedger ledger = sample();
    ledger.devices.at("D1").root = 777;
    // Too large for 32 bits, so the round trip below would expose a narrower type.
    ledger.devices.at("D1").bytes = 5'000'000'000ULL;
    ledger.owners = std::map<std::string, Date>{{"D5", ledgerNow.adding(-1.25)}};
    ledger.claims = {{.key = "iPhone 16", .agent = 501, .at = ledgerNow}, {.key = "", .at = ledgerNow, .boots = false}};
    const Json json = *parseJson(*NorvoStore::epochEncoder().encode(ledger));
    EXPECT_EQ(json["devices"]["D1"]["root"], 777);
    EXPECT_FALSE(json["devices"]["D3"].contains("agent"));
    EXPECT_FALSE(json["devices"]["D3"].contains("root"));
    EXPECT_DOUBLE_EQ(json["owners"]["D5"].get<double>(), ledgerNow.secondsSince1970 - 1.25);
    EXPECT_FALSE(json["claims"][0].contains("boots"));
    EXPECT_EQ(json["claims"][1]["boots"], false);
    EXPECT_FALSE(json["claims"][1].contains("agent"));
    EXPECT_EQ(NorvoStore::epochDecoder().fromJson<SimLedger>(json), ledger);

    TempFolder folder;
    // Applies one edit to a fresh copy of the valid JSON and tells whether load still accepts the
    // result. Since each edit starts from the same good file, a refusal can only come from that
    // edit.
    const auto without = [&](auto edit) {
        Json copy = json;
        edit(copy);
        folder.write("simulators.json", *writeJson(copy));
        return SimLedger::load(folder.path()).has_value();
    };
    EXPECT_FALSE(without([](Json& j) { j["updated"] = "2024-01-01T00:00:00Z"; }));
    EXPECT_FALSE(without([](Json& j) { j.erase("claims"); }));
    EXPECT_FALSE(without([](Json& j) { j["devices"]["D1"].erase("bytes"); }));
    EXPECT_FALSE(without([](Json& j) { j["claims"][0].erase("at"); }));
    EXPECT_TRUE(without([](Json& j) { j.erase("owners"); }));
    EXPECT_TRUE(without([](Json& j) { j["claims"][0].erase("agent"); }));
}

}  // namespace
}  // namespace norvo
