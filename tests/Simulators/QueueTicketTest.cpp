/*
 * Checks how queue tickets, load readings and runner offers are turned into JSON and back, and how
 * the values derived from them are worked out. The JSON tests send a value through NorvoStore's
 * epoch encoder, then either parse the text to look at its keys or decode it again. Tests of
 * rejected input start from a valid encoding and damage one key at a time, so a failure points to
 * that key. The remaining tests are mostly tables of input and expected result, chosen around the
 * edges of a rule. The tests share only stateless helpers, so they can run in any order.
 */
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvo {
namespace {

// Sets just the plain fields and leaves the rest at their defaults, so tests can see which keys a
// minimal ticket writes. The fractions .25 and .5 have exact binary forms, which lets a date be
// compared after a trip through JSON without rounding doubts.
QueueTicket plainTicket() {
    QueueTicket ticket;
    ticket.id = "A1";
    ticket.holder = 4242;
    ticket.label = "swift build";
    ticket.folder = "/Users/me/Projects/App";
    ticket.created = Date::since1970(1'700'000'000.25);
    ticket.seen = Date::since1970(1'700'000'100.5);
    return ticket;
}

// Parses the encoder's text again, so tests look at what is really written and not at the struct.
// Both results are dereferenced without a check: the ticket must be one that encodes.
Json encoded(const QueueTicket& ticket) { return *parseJson(*NorvoStore::epochEncoder().encode(ticket)); }

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

TEST(QueueTicketJSON, APlainTicketHasTheNineRequiredKeysAndNumericDates) {
    const Json json = encoded(plainTicket());
    // The whole key set is compared, so an unset optional written as null would fail here just as
    // a lost key would.
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"id", "holder", "label", "folder", "state", "created", "forced",
                                                   "cancelled", "seen"}));
    EXPECT_TRUE(json["created"].is_number());
    EXPECT_DOUBLE_EQ(json["created"].get<double>(), 1'700'000'000.25);
    EXPECT_EQ(json["state"], "waiting");
    // The encoder escapes a slash as \/ inside strings. A parser gives the same text either way,
    // so this shows only in the raw bytes.
    EXPECT_EQ(*NorvoStore::epochEncoder().encode(std::string("/a")), R"("\/a")");
}

TEST(QueueTicketJSON, SwitchesWrittenOnlyAsTrue) {
    QueueTicket ticket = plainTicket();
    ticket.runsCommand = false;
    ticket.remoteOK = false;
    ticket.preferRemote = false;
    ticket.loadSeen = false;  // an ordinary optional: false is written
    // For the three switches false and unset look the same in the JSON, so a decoded ticket can't
    // tell them apart. loadSeen keeps the difference: false is a value of its own there.
    Json json = encoded(ticket);
    EXPECT_FALSE(json.contains("runsCommand"));
    EXPECT_FALSE(json.contains("remoteOK"));
    EXPECT_FALSE(json.contains("preferRemote"));
    EXPECT_EQ(json["loadSeen"], false);

    ticket.runsCommand = ticket.remoteOK = ticket.preferRemote = true;
    json = encoded(ticket);
    EXPECT_EQ(json["runsCommand"], true);
    EXPECT_EQ(json["remoteOK"], true);
    EXPECT_EQ(json["preferRemote"], true);
}

// Zero and false are put into fields on purpose, such as swapMB = 0 and loadSeen = false: they
// must come back as values and not as absent ones. The unknown code "fromTheFuture" must survive
// as well, since wait reasons are kept as plain texts.
TEST(QueueTicketJSON, EveryFieldRoundTrips) {
    QueueTicket ticket = plainTicket();
    ticket.agent = 77;
    ticket.state = QueueTicket::State::running;
    ticket.started = Date::since1970(1'700'000'200.125);
    ticket.leaseUntil = Date::since1970(1'700'000'500);
    ticket.forced = true;
    ticket.runsCommand = true;
    ticket.silentSeconds = 120;
    ticket.limitSeconds = 3600;
    ticket.rank = 12.5;
    ticket.remoteOK = true;
    ticket.needs = std::vector<std::string>{"simulator"};
    ticket.runner = "R1";
    ticket.runnerName = "Studio";
    ticket.remoteState = RemoteState::returning;
    ticket.attempts = 2;
    ticket.guest = "G1";
    ticket.preferRemote = true;
    ticket.remotePaused = "owner is back";
    ticket.waitReason = "cpu";
    ticket.waitCount = 3;
    ticket.waitReasons = std::vector<std::string>{"cpu", "fromTheFuture"};
    ticket.loadSeen = false;
    ticket.startLoad = JobLoad{.cpu = 40, .performance = 55, .level = "busy", .pressure = "normal", .swapMB = 0};
    ticket.peakLoad = JobLoad{.cpu = 90, .level = "overloaded", .pressure = "warning", .swapMB = 512,
                              .simulators = 2, .outsideSimulators = 1};
    const auto back = NorvoStore::epochDecoder().decode<QueueTicket>(*NorvoStore::epochEncoder().encode(ticket));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ticket);
    // The inner object follows the same rule as the ticket: an unset optional leaves no key.
    EXPECT_FALSE(encoded(ticket)["peakLoad"].contains("performance"));
}

TEST(QueueTicketJSON, DecodingRules) {
    const std::string base = *NorvoStore::epochEncoder().encode(plainTicket());
    // Parses the base text afresh for each case, so a change made for one case can't reach the
    // next.
    const auto with = [&](const char* key, Json value) {
        Json json = *parseJson(base);
        if (value.is_discarded()) json.erase(key);
        else json[key] = value;
        return json;
    };
    // A discarded value is the signal to erase the key. Null can't serve for that, because null is
    // itself an input under test and is treated differently from a missing key in some readers.
    const Json removed(Json::value_t::discarded);
    struct Case {
        const char* name;
        Json json;
        bool decodes;
    };
    // Null is accepted for optional fields but not for required ones: "started" may be null,
    // "seen" may not. Types are strict too: 0 is no Boolean, 1.5 is no count of attempts, and
    // 4294967296 is 2^32, one more than even an unsigned 32-bit number can hold.
    const Case cases[] = {
        {"plain", *parseJson(base), true},
        {"unknown keys ignored", with("fromTheFuture", 1), true},
        {"null needs is absent", with("needs", nullptr), true},
        {"null optional date", with("started", nullptr), true},
        {"runsCommand false read", with("runsCommand", false), true},
        {"no forced", with("forced", removed), false},
        {"null seen", with("seen", nullptr), false},
        {"no folder", with("folder", removed), false},
        {"state outside its texts", with("state", "paused"), false},
        {"remoteState outside its texts", with("remoteState", "gone"), false},
        {"date as text", with("created", "2023-11-14T22:13:20Z"), false},
        {"holder beyond 32 bits", with("holder", 4294967296LL), false},
        {"Boolean as number", with("cancelled", 0), false},
        {"fractional attempts", with("attempts", 1.5), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NorvoStore::epochDecoder().fromJson<QueueTicket>(c.json).has_value(), c.decodes) << c.name;
    // The table shows only that a null "needs" decodes; this shows that it decodes to an unset
    // field and not to an empty list.
    EXPECT_FALSE(NorvoStore::epochDecoder().fromJson<QueueTicket>(with("needs", nullptr))->needs);
}

TEST(QueueTicketJSON, OneBadElementFailsTheWholeList) {
    Json list = Json::array({encoded(plainTicket()), encoded(plainTicket())});
    EXPECT_TRUE(NorvoStore::epochDecoder().fromJson<std::vector<QueueTicket>>(list));
    // Only the second ticket is damaged, so the good first one must not be returned as a partial
    // result.
    list[1].erase("forced");
    EXPECT_FALSE(NorvoStore::epochDecoder().fromJson<std::vector<QueueTicket>>(list));
}

TEST(QueueTicket, DerivedValues) {
    QueueTicket ticket = plainTicket();
    // Without a rank the creation time is the order; a rank replaces it outright and is not added
    // to it. A rank of 5.0 therefore gives 5.0, far below any recent creation time.
    EXPECT_DOUBLE_EQ(ticket.order(), 1'700'000'000.25);
    ticket.rank = 5.0;
    EXPECT_DOUBLE_EQ(ticket.order(), 5.0);

    // The match is on a whole element and its exact case, at any place in the list: "simulators"
    // and "Simulator" don't count. Unset and empty both mean no need.
    const std::pair<std::optional<std::vector<std::string>>, bool> needs[] = {
        {std::nullopt, false},
        {std::vector<std::string>{}, false},
        {std::vector<std::string>{"gpu", "simulator"}, true},
        {std::vector<std::string>{"simulators"}, false},
        {std::vector<std::string>{"Simulator"}, false},
    };
    for (const auto& [value, expected] : needs) {
        ticket.needs = value;
        EXPECT_EQ(ticket.needsSimulator(), expected);
    }

    // The project is the last part of the path, and a slash at the end is ignored, so both forms
    // of the App folder give "App". The root has no other part and stays "/".
    const std::pair<const char*, const char*> projects[] = {
        {"", ""}, {"/Users/me/App", "App"}, {"/Users/me/App/", "App"}, {"App", "App"}, {"/", "/"}};
    for (const auto& [folder, project] : projects) {
        ticket.folder = folder;
        EXPECT_EQ(ticket.project(), project) << folder;
    }

    // Division drops the rest towards zero: 59 s gives 0 and -61 s gives -1, where rounding down
    // would give -2. An unset time stays unset and does not become 0.
    const std::pair<std::optional<int64_t>, std::optional<int64_t>> minutes[] = {
        {std::nullopt, std::nullopt}, {0, 0}, {59, 0}, {60, 1}, {600, 10}, {-61, -1}};
    for (const auto& [seconds, expected] : minutes) {
        ticket.silentSeconds = seconds;
        EXPECT_EQ(ticket.silentMinutes(), expected);
    }
}

TEST(WaitReason, EnglishTexts) {
    // Only a count of exactly 1 takes the singular, and an unset count reads as 0. Codes whose
    // text has no number ignore the count, and an unknown code falls back to the text for general
    // load.
    const std::tuple<std::string_view, std::optional<int64_t>, const char*> cases[] = {
        {WaitReason::running, 1, "1 job running"},
        {WaitReason::running, 3, "3 jobs running"},
        {WaitReason::running, std::nullopt, "0 jobs running"},
        {WaitReason::outsideSimulators, 1, "1 simulator outside the queue"},
        {WaitReason::outsideSimulators, 2, "2 simulators outside the queue"},
        {WaitReason::settling, std::nullopt, "the job just started has not shown in the load yet"},
        {WaitReason::cpu, 4, "the CPU is full"},
        {WaitReason::thermal, std::nullopt, "the Mac is hot"},
        {WaitReason::memory, std::nullopt, "memory is short"},
        {WaitReason::disk, std::nullopt, "the disk is almost full"},
        {WaitReason::simulatorService, std::nullopt, "the simulator service is not responding"},
        {WaitReason::simulatorCap, 2, "the limit of simulator jobs is reached"},
        {WaitReason::load, std::nullopt, "the Mac is busy"},
        {"fromTheFuture", 3, "the Mac is busy"},
    };
    for (const auto& [code, count, text] : cases) EXPECT_EQ(WaitReason::english(code, count), text) << code;
}

// The order of the rules decides, not the order of the reasons: in the first case the CPU text
// comes first, yet memory wins. Matching is by part of the text and respects case, so "high CPU
// use" matches while "cpu" falls through to load.
TEST(WaitReason, OfLoadTakesTheFirstRuleAnyReasonMatches) {
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"CPU saturated", "memory pressure critical"}, WaitReason::memory},
        {{"boot disk low"}, WaitReason::disk},
        {{"the disk almost full now"}, WaitReason::disk},
        {{"thermal state serious", "CPU busy"}, WaitReason::thermal},
        {{"Thermal state serious"}, WaitReason::load},
        {{"high CPU use"}, WaitReason::cpu},
        {{"cpu"}, WaitReason::load},
        {{}, WaitReason::load},
    };
    for (const auto& [reasons, code] : cases) {
        Assessment assessment;
        assessment.reasons = reasons;
        EXPECT_EQ(WaitReason::ofLoad(assessment), code);
    }
}

TEST(RunnerOffer, FreeOnlyWhileFresh) {
    const Date now = Date::since1970(1'700'000'000);
    // Each row holds the free flag, the age in seconds and the expected answer. The limit includes
    // 45 itself, and a negative age, a time of seeing that lies in the future, still counts as
    // fresh.
    const std::tuple<bool, double, bool> cases[] = {
        {true, 45, true}, {true, 45.5, false}, {true, 0, true}, {true, -100, true}, {false, 0, false}, {true, 3600, false}};
    for (const auto& [free, age, expected] : cases) {
        const RunnerOffer offer{.id = "R", .name = "Studio", .free = free, .seen = now.adding(-age)};
        EXPECT_EQ(offer.isFree(now), expected) << free << " " << age;
    }
    EXPECT_DOUBLE_EQ(RunnerOffer::staleAfter, 45);
    EXPECT_EQ(RunnerOffer::noLink, "no link");
}

TEST(RunnerOffer, JSONKeysAndOptionals) {
    const RunnerOffer offer{.id = "R", .name = "Studio", .free = true, .capabilities = {"simulator"},
                            .seen = Date::since1970(1'700'000'000.5)};
    const Json json = *parseJson(*NorvoStore::epochEncoder().encode(offer));
    // Reason and guest ceiling are unset here and leave no key, whereas an empty or filled
    // capability list must be present for decoding to succeed.
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"id", "name", "free", "capabilities", "seen"}));
    EXPECT_DOUBLE_EQ(json["seen"].get<double>(), 1'700'000'000.5);
    Json missing = json;
    missing.erase("capabilities");
    EXPECT_FALSE(NorvoStore::epochDecoder().fromJson<RunnerOffer>(missing));
    Json full = json;
    full["reason"] = "owner active";
    full["guestCeilingMB"] = 8192;
    const auto back = NorvoStore::epochDecoder().fromJson<RunnerOffer>(full);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->reason, "owner active");
    EXPECT_EQ(back->guestCeilingMB, 8192);
}

TEST(JobLoad, FromSnapshotFigures) {
    // Fractions become whole percents with halves rounded up: 0.125 is 12.5 %, so 13. Swap goes
    // the other way: 1,572,864 bytes are 1.5 MiB and are cut to 1. A null ledger gives zero for
    // both simulator counts.
    const auto load = JobLoad::reading(0.125, 0.5, std::nullopt, LoadLevel::busy, "warning", 1'572'864, nullptr);
    EXPECT_EQ(load, (JobLoad{.cpu = 13, .performance = 50, .efficiency = std::nullopt, .level = "busy",
                             .pressure = "warning", .swapMB = 1, .simulators = 0, .outsideSimulators = 0}));
    const Json json = *parseJson(*NorvoStore::epochEncoder().encode(load));
    EXPECT_FALSE(json.contains("efficiency"));
    EXPECT_EQ(json["performance"], 50);

    // Figures that are not finite can't become a percent. The required cpu falls back to 0, while
    // the optional performance is left unset.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto odd = JobLoad::reading(nan, std::numeric_limits<double>::infinity(), 0.005, LoadLevel::critical,
                                      "critical", 0, nullptr);
    EXPECT_EQ(odd.cpu, 0);
    EXPECT_FALSE(odd.performance);
    EXPECT_EQ(odd.efficiency, 1);  // 0.5 % rounds away from zero

    // Three devices with different flags: the three count as simulators but just one as outside,
    // so the second figure depends on the flags and not only on the number of devices.
    SimLedger ledger;
    ledger.devices["A"] = {.udid = "A", .name = "iPhone", .ai = true};
    ledger.devices["B"] = {.udid = "B", .name = "iPad", .ai = true, .inJob = true};
    ledger.devices["C"] = {.udid = "C", .name = "Watch"};
    const auto counted = JobLoad::reading(0, std::nullopt, std::nullopt, LoadLevel::ok, "normal", 0, &ledger);
    EXPECT_EQ(counted.simulators, 3);
    EXPECT_EQ(counted.outsideSimulators, 1);
}

TEST(JobLoad, RequiredKeys) {
    const JobLoad load{.cpu = 1, .level = "ok", .pressure = "normal"};
    const Json json = *parseJson(*NorvoStore::epochEncoder().encode(load));
    // The keys that must be present, left out one at a time from a fresh copy. Even swapMB and the
    // counts, which the struct fills with defaults when built in code, are not filled in when
    // decoding.
    for (const char* key : {"cpu", "level", "pressure", "swapMB", "simulators", "outsideSimulators"}) {
        Json without = json;
        without.erase(key);
        EXPECT_FALSE(NorvoStore::epochDecoder().fromJson<JobLoad>(without)) << key;
    }
}

TEST(Capacity, FromAnAssessment) {
    // A capacity needs both figures. Each one is left out in turn, so neither can be replaced by a
    // silent default.
    Assessment assessment;
    assessment.freeCores = 3.5;
    EXPECT_FALSE(Capacity::of(assessment));
    assessment.freeMemoryBytes = 8e9;
    EXPECT_EQ(Capacity::of(assessment), (Capacity{3.5, 8e9}));
    assessment.freeCores.reset();
    EXPECT_FALSE(Capacity::of(assessment));
}

}  // namespace
}  // namespace norvo
