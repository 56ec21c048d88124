#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norvo {
namespace {

const Date now = Date::since1970(1'700'000'000);
const std::string A = "ABCDEF01-2345-6789-ABCD-EF0123456789";
const std::string B = "11111111-2222-3333-4444-555555555555";
const std::string devicesFolder = "/Users/me/Library/Developer/CoreSimulator/Devices/";

ProcessSample launchd(int32_t pid, const std::string& udid, uint64_t memory = 0,
                      const std::string& rest = "/data/var/run/launchd_bootstrap.plist") {
    ProcessSample sample;
    sample.pid = pid;
    sample.ppid = 1;
    sample.name = "launchd_sim";
    sample.arguments = "launchd_sim " + devicesFolder + udid + rest;
    sample.memoryBytes = memory;
    return sample;
}

ProcessSample process(int32_t pid, int32_t ppid, std::string arguments, std::optional<int32_t> agent = std::nullopt,
                      ProcessCategory category = ProcessCategory::aiTask, uint64_t memory = 0) {
    ProcessSample sample;
    sample.pid = pid;
    sample.ppid = ppid;
    sample.name = arguments.substr(0, arguments.find(' '));
    sample.arguments = std::move(arguments);
    sample.agentPid = agent;
    sample.category = category;
    sample.memoryBytes = memory;
    return sample;
}

// A ledger reconciled a second ago, with the given devices.
SimLedger watched(std::vector<SimLedger::Device> devices = {}, std::vector<SimLedger::Claim> claims = {}) {
    SimLedger ledger;
    ledger.updated = now.adding(-1);
    for (auto& device : devices) ledger.devices[device.udid] = device;
    ledger.claims = std::move(claims);
    return ledger;
}

SimLedger::Device aiDevice(const std::string& udid, std::optional<int32_t> agent, int32_t root = 100,
                           double seenAgo = 300) {
    return {.udid = udid,
            .name = "Simulator",
            .ai = true,
            .agent = agent,
            .firstSeen = now.adding(-seenAgo),
            .lastNamed = now.adding(-seenAgo),
            .root = root};
}

SimLedger::Claim claim(std::string key, std::optional<int32_t> agent, double atFromNow,
                       std::optional<bool> boots = std::nullopt) {
    return {.key = std::move(key), .agent = agent, .at = now.adding(atFromNow), .boots = boots};
}

struct Scenario {
    std::string name;
    SimLedger before;
    std::vector<ProcessSample> all;
    std::map<std::string, std::string> names;
    std::vector<SimLedger::Job> jobs;
    std::function<void(const SimLedger&)> check;
};

const SimLedger::Device& at(const SimLedger& ledger, const std::string& udid) {
    static const SimLedger::Device missing{.udid = "missing"};
    const auto found = ledger.devices.find(udid);
    EXPECT_NE(found, ledger.devices.end()) << udid;
    return found == ledger.devices.end() ? missing : found->second;
}

void expectAI(const SimLedger& ledger, const std::string& udid, bool ai, std::optional<int32_t> agent = std::nullopt) {
    const auto& device = at(ledger, udid);
    EXPECT_EQ(device.ai, ai);
    if (ai) {
        EXPECT_EQ(device.agent, agent);
    }
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    // ---- The boot claim's window around the time the device is first seen
    for (const auto& [offset, attributed] : std::vector<std::pair<double, bool>>{
             {-90, true}, {-90.5, false}, {5, true}, {5.5, false}, {0, true}}) {
        list.push_back({"boot claim " + std::to_string(offset) + " s from the boot",
                        watched({}, {claim(A, 501, offset)}),
                        {launchd(100, A)},
                        {},
                        {},
                        [attributed](const SimLedger& l) {
                            expectAI(l, A, attributed, 501);
                            EXPECT_FALSE(l.owners);
                            EXPECT_EQ(at(l, A).firstSeen, now);
                        }});
    }
    list.push_back({"a claim that will not boot attributes nothing",
                    watched({}, {claim(A, 501, -1, false)}),
                    {launchd(100, A)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, A, false); }});

    // ---- A ledger that missed the boot
    for (const auto& [age, attributed] : std::vector<std::pair<double, bool>>{{61, false}, {60, true}}) {
        SimLedger before;
        before.updated = now.adding(-age);
        list.push_back({"ledger " + std::to_string(age) + " s old",
                        before,
                        {launchd(100, A), process(200, 50, "xcrun simctl boot " + A, 501)},
                        {},
                        {},
                        [attributed](const SimLedger& l) {
                            expectAI(l, A, attributed, 501);
                            EXPECT_EQ(l.owners.has_value(), !attributed);
                            if (l.owners) {
                                EXPECT_EQ(l.owners->at(A), now);
                            }
                            EXPECT_EQ(l.updated, now);
                        }});
    }

    // ---- Key-less boot claims join only for a single fresh device
    list.push_back({"one fresh device and a key-less claim",
                    watched({}, {claim("", 501, -10)}),
                    {launchd(100, A)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, A, true, 501); }});
    list.push_back({"two fresh devices and a key-less claim",
                    watched({}, {claim("", 501, -10)}),
                    {launchd(100, A), launchd(101, B)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, false);
                        expectAI(l, B, false);
                    }});
    {
        // B is known to the ledger, so A is the only fresh one.
        SimLedger::Device known = aiDevice(B, 600, 101);
        list.push_back({"one fresh device beside a known one",
                        watched({known}, {claim("", 501, -10)}),
                        {launchd(100, A), launchd(101, B)},
                        {},
                        {},
                        [](const SimLedger& l) {
                            expectAI(l, A, true, 501);
                            expectAI(l, B, true, 600);
                        }});
    }

    // ---- Names: only a name one device bears names it
    const std::map<std::string, std::string> shared{{A, "iPhone 16"}, {B, "iPhone 16"}};
    const std::map<std::string, std::string> distinct{{A, "iPhone 16"}, {B, "iPad"}};
    list.push_back({"booted by a shared name",
                    watched({}, {claim("iPhone 16", 501, -1)}),
                    {launchd(100, A), launchd(101, B), process(200, 50, "xcrun simctl boot \"iPhone 16\"", 501)},
                    shared,
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, false);
                        expectAI(l, B, false);
                        EXPECT_EQ(at(l, A).name, "iPhone 16");
                    }});
    list.push_back({"booted by a unique name",
                    watched(),
                    {launchd(100, A), launchd(101, B), process(200, 50, "xcrun simctl boot \"iPhone 16\"", 501)},
                    distinct,
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, true, 501);
                        expectAI(l, B, false);
                    }});
    list.push_back({"a claim by a unique name",
                    watched({}, {claim("iPad", 502, -3)}),
                    {launchd(100, A), launchd(101, B)},
                    distinct,
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, false);
                        expectAI(l, B, true, 502);
                    }});
    list.push_back({"tested by a unique name",
                    watched(),
                    {launchd(100, A),
                     process(200, 50,
                             "xcodebuild -scheme App -destination 'platform=iOS Simulator,name=iPhone 16' test", 501)},
                    distinct,
                    {},
                    [](const SimLedger& l) { expectAI(l, A, true, 501); }});
    list.push_back({"listed by a unique name: a mention, not a boot",
                    watched(),
                    {launchd(100, A), process(200, 50, "xcrun simctl list devices \"iPhone 16\"", 501)},
                    distinct,
                    {},
                    [](const SimLedger& l) { expectAI(l, A, false); }});
    list.push_back({"a lower-case UDID in a command names the device",
                    watched(),
                    {launchd(100, A), process(200, 50, "xcrun simctl io " + asciiLower(A) + " screenshot x.png", 501)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, A, true, 501); }});
    list.push_back({"the owner's processes name nothing",
                    watched(),
                    {launchd(100, A),
                     process(200, 50, "xcrun simctl boot " + A, 501, ProcessCategory::userApp)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, A, false); }});

    // ---- 20 seconds to decide
    {
        SimLedger::Device undecided{.udid = A, .name = "Simulator", .firstSeen = now.adding(-20), .lastNamed = now.adding(-20), .root = 100};
        list.push_back({"no sign at 20 s: still undecided", watched({undecided}), {launchd(100, A)}, {}, {},
                        [](const SimLedger& l) {
                            expectAI(l, A, false);
                            EXPECT_FALSE(l.owners);
                        }});
        undecided.firstSeen = now.adding(-20.5);
        list.push_back({"a sign after 20 s comes too late: the owner's", watched({undecided}),
                        {launchd(100, A), process(200, 50, "xcrun simctl boot " + A, 501)}, {}, {},
                        [](const SimLedger& l) {
                            expectAI(l, A, false);
                            ASSERT_TRUE(l.owners);
                            EXPECT_EQ(l.owners->at(A), now);
                        }});
    }

    // ---- A new boot starts a new record; a record without root is the same boot
    list.push_back({"a reboot", watched({aiDevice(A, 501, 100)}), {launchd(200, A)}, {}, {},
                    [](const SimLedger& l) {
                        const auto& d = at(l, A);
                        EXPECT_FALSE(d.ai);
                        EXPECT_FALSE(d.agent);
                        EXPECT_EQ(d.firstSeen, now);
                        EXPECT_EQ(d.root, 200);
                    }});
    {
        SimLedger::Device older = aiDevice(A, 501, 100);
        older.root.reset();
        list.push_back({"a stored record without root", watched({older}), {launchd(200, A)}, {}, {},
                        [](const SimLedger& l) {
                            const auto& d = at(l, A);
                            EXPECT_TRUE(d.ai);
                            EXPECT_EQ(d.agent, 501);
                            EXPECT_EQ(d.firstSeen, now.adding(-300));
                            EXPECT_EQ(d.root, 200);
                        }});
    }

    // ---- The holder
    list.push_back({"another agent's process mentions the device",
                    watched({aiDevice(A, 501)}),
                    {launchd(100, A), process(200, 50, "xcrun simctl list devices " + A, 502)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, true, 502);
                        EXPECT_EQ(at(l, A).lastNamed, now);
                    }});
    list.push_back({"a mention without an agent keeps the holder and moves lastNamed",
                    watched({aiDevice(A, 501)}, {claim(A, 502, -100)}),
                    {launchd(100, A), process(200, 50, "xcrun simctl list devices " + A, std::nullopt)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, true, 502);  // the last matching claim's agent
                        EXPECT_EQ(at(l, A).lastNamed, now);
                    }});
    list.push_back({"a claim that will not boot still sets the holder and lastNamed",
                    watched({aiDevice(A, 501)}, {claim(A, std::nullopt, -50), claim(asciiLower(A), 502, -40, false)}),
                    {launchd(100, A)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, true, 502);
                        EXPECT_EQ(at(l, A).lastNamed, now.adding(-40));
                    }});
    list.push_back({"the last matching claim has no agent: the holder stays",
                    watched({aiDevice(A, 501)}, {claim(A, 502, -50), claim(A, std::nullopt, -40)}),
                    {launchd(100, A)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, A, true, 501); }});
    list.push_back({"no mention, no claim: holder and lastNamed stay",
                    watched({aiDevice(A, 502)}, {claim(A, 501, -901)}),
                    {launchd(100, A)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, A, true, 502);
                        EXPECT_EQ(at(l, A).lastNamed, now.adding(-300));
                        EXPECT_TRUE(l.claims.empty());
                    }});

    // ---- Jobs
    const SimLedger::Job turnOf501(4000, 501, true);
    list.push_back({"a turn-only job of the holding agent", watched({aiDevice(A, 501)}), {launchd(100, A)}, {},
                    {turnOf501}, [](const SimLedger& l) {
                        EXPECT_TRUE(at(l, A).inJob);
                        EXPECT_EQ(at(l, A).lastNamed, now);
                    }});
    list.push_back({"a turn-only job of an agent with a matching claim",
                    watched({aiDevice(A, 502)}, {claim(A, 501, -800, false), claim(A, std::nullopt, -700, false)}),
                    {launchd(100, A)}, {}, {turnOf501},
                    [](const SimLedger& l) {
                        EXPECT_TRUE(at(l, A).inJob);
                        EXPECT_EQ(at(l, A).agent, 502);  // the last matching claim has no agent
                    }});
    list.push_back({"a turn-only job of another agent", watched({aiDevice(A, 502)}), {launchd(100, A)}, {},
                    {turnOf501}, [](const SimLedger& l) {
                        EXPECT_FALSE(at(l, A).inJob);
                        EXPECT_EQ(at(l, A).lastNamed, now.adding(-300));
                    }});
    list.push_back({"a turn-only job without an agent", watched({aiDevice(A, std::nullopt)}), {launchd(100, A)}, {},
                    {SimLedger::Job(4000, std::nullopt, true)},
                    [](const SimLedger& l) { EXPECT_FALSE(at(l, A).inJob); }});
    list.push_back({"a job's command boots and tests on the device",
                    watched(),
                    {launchd(100, A), process(4000, 50, "zsh -c make test", std::nullopt, ProcessCategory::system),
                     process(4001, 4000, "xcodebuild test -destination id=" + A, std::nullopt, ProcessCategory::system)},
                    {},
                    {SimLedger::Job(4000, 501, false)},
                    [](const SimLedger& l) {
                        const auto& d = at(l, A);
                        EXPECT_TRUE(d.ai);
                        EXPECT_TRUE(d.inJob);
                        EXPECT_FALSE(d.agent);  // the process has no agent
                    }});
    list.push_back({"the same command outside any job's tree",
                    watched(),
                    {launchd(100, A),
                     process(4001, 4000, "xcodebuild test -destination id=" + A, std::nullopt, ProcessCategory::system)},
                    {},
                    {SimLedger::Job(3999, 501, false)},
                    [](const SimLedger& l) {
                        EXPECT_FALSE(at(l, A).ai);
                        EXPECT_FALSE(at(l, A).inJob);
                    }});

    // ---- Memory of the device's process tree
    {
        std::vector<ProcessSample> all{launchd(100, A, 10), process(101, 100, "launchd_sim_child", {}, ProcessCategory::system, 20),
                                       process(102, 101, "SpringBoard", {}, ProcessCategory::system, 30),
                                       process(101, 100, "launchd_sim_child", {}, ProcessCategory::system, 20),  // again
                                       process(103, 1, "Xcode", {}, ProcessCategory::userApp, 1000),
                                       process(104, 105, "a", {}, ProcessCategory::system, 7),
                                       process(105, 104, "b", {}, ProcessCategory::system, 7)};
        all[0].ppid = 102;  // a damaged chain back to the device's own process
        list.push_back({"memory of the tree, each process once", watched(), all, {}, {},
                        [](const SimLedger& l) { EXPECT_EQ(at(l, A).bytes, 60u); }});
    }

    // ---- Expiry and what the ledger forgets
    {
        SimLedger before = watched({aiDevice(B, 501, 101)},
                                   {claim("x", 1, -900), claim("y", 2, -900.5), claim("", 3, -2000)});
        before.owners = std::map<std::string, Date>{{A, now.adding(-600)}, {"C", now.adding(-600.5)}};
        list.push_back({"owners and claims expire, stopped devices vanish", before, {launchd(100, A)}, {}, {},
                        [](const SimLedger& l) {
                            EXPECT_EQ(l.devices.size(), 1u);
                            EXPECT_FALSE(l.devices.contains(B));
                            ASSERT_TRUE(l.owners);
                            EXPECT_EQ(*l.owners, (std::map<std::string, Date>{{A, now.adding(-600)}}));
                            ASSERT_EQ(l.claims.size(), 1u);
                            EXPECT_EQ(l.claims[0].key, "x");
                        }});
        SimLedger expired = before;
        expired.owners = std::map<std::string, Date>{{"C", now.adding(-601)}};
        list.push_back({"no owners left: absent", expired, {}, {}, {}, [](const SimLedger& l) {
                            EXPECT_FALSE(l.owners);
                            EXPECT_TRUE(l.devices.empty());
                        }});
    }

    // ---- UDIDs as the device process names them
    list.push_back({"a 36-character non-hex UDID",
                    watched(),
                    {launchd(100, "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"), launchd(101, "abc-def"),
                     launchd(102, "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzz", 0, ""), launchd(103, "zzzzzzzz-zzzz-zzzz-zzzzzzzzzzzzzzzzz")},
                    {},
                    {},
                    [](const SimLedger& l) {
                        ASSERT_EQ(l.devices.size(), 1u);
                        const auto& d = at(l, "ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZZZZZZZZZ");
                        EXPECT_EQ(d.name, "Simulator");
                        EXPECT_EQ(d.root, 100);
                    }});
    list.push_back({"names by UDID in any case",
                    watched(),
                    {launchd(100, asciiLower(A))},
                    {{asciiLower(A), "iPhone 16"}},
                    {},
                    [](const SimLedger& l) { EXPECT_EQ(at(l, A).name, "iPhone 16"); }});
    return list;
}

TEST(SimLedgerUpdate, Scenarios) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        SimLedger ledger = scenario.before;
        ledger.update(scenario.all, scenario.names, scenario.jobs, now);
        EXPECT_EQ(ledger.updated, now);
        scenario.check(ledger);
    }
}

// The agent of a device stays with the last sign that named one.
TEST(SimLedgerUpdate, HolderAcrossRuns) {
    SimLedger ledger = watched({aiDevice(A, 501)}, {claim(A, std::nullopt, -1, false)});
    ledger.update({launchd(100, A), process(200, 50, "xcrun simctl list " + A, 502)}, {}, {}, now);
    EXPECT_EQ(ledger.devices.at(A).agent, 502);
    ledger.update({launchd(100, A)}, {}, {}, now.adding(5));
    EXPECT_EQ(ledger.devices.at(A).agent, 502);
    EXPECT_EQ(ledger.devices.at(A).lastNamed, now);
}

TEST(SimLedgerBootedByJob, Cases) {
    SimLedger ledger = watched({aiDevice(B, 501, 101), aiDevice(A, 501, 100)});
    ledger.devices["C"] = {.udid = "C", .name = "c", .ai = false};
    const std::set<std::string> before{A};
    const std::set<std::string> after{A, B, "C", "D"};
    EXPECT_EQ(SimLedger::bootedByJob(before, after, {}, ledger, {}, 501, now), (std::vector<std::string>{B}));
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {}, 502, now).empty());
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {}, std::nullopt, now).empty());
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, std::nullopt, {}, 501, now).empty());
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {}, 501, now.adding(30.5)).empty());
    EXPECT_EQ(SimLedger::bootedByJob(before, after, {}, ledger, {}, 501, now.adding(29)), (std::vector<std::string>{B}));
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {B}, 501, now).empty());
    // Named devices: any agent, but only AI devices that are new.
    EXPECT_EQ(SimLedger::bootedByJob({}, after, {A, B, "C", "D"}, ledger, {}, std::nullopt, now),
              (std::vector<std::string>{B, A}));  // "1…" before "A…"
    EXPECT_EQ(SimLedger::bootedByJob(before, after, {A, B}, ledger, {}, 999, now), (std::vector<std::string>{B}));
}

}  // namespace
}  // namespace norvo
