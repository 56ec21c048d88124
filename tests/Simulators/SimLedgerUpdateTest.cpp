/*
 * Feeds SimLedger::update with process samples, device names and jobs, and checks which devices it
 * assigns to an agent, which it leaves to the owner and when it forgets them. Most cases are rows
 * built by scenarios(); one loop copies a row's starting ledger, runs a single update at updateNow
 * and calls the row's check. Two further tests cover a holder across successive updates and
 * bootedByJob, which compares device sets from before and after a job. The small builders supply
 * defaults that make a sample look like a running device or an agent's command, so a row spells
 * out mainly what matters to it.
 */
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norvo {
namespace {

const Date updateNow = Date::since1970(1'700'000'000);
// Upper case, as the ledger keys its devices: a process that names the lower-case form still ends
// up under this key.
const std::string fleetA = "ABCDEF01-2345-6789-ABCD-EF0123456789";
const std::string fleetB = "11111111-2222-3333-4444-555555555555";
const std::string devicesFolder = "/Users/me/Library/Developer/CoreSimulator/Devices/";

// Builds the process that shows a device is running: its arguments hold the devices folder
// followed by the UDID. Its pid is what the ledger keeps as root, and rest is the text after the
// UDID, which a case can empty to end the line there.
ProcessSample deviceProcess(int32_t pid, const std::string& udid, uint64_t memory = 0,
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
    // Taken before the move below empties arguments. Without a space, find gives npos and substr
    // returns the whole text, as for "SpringBoard".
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
    // One second is well within the 60 that update tolerates, so a device it has not seen before
    // counts as freshly booted and may still be assigned to an agent.
    ledger.updated = updateNow.adding(-1);
    for (auto& device : devices) ledger.devices[device.udid] = device;
    ledger.claims = std::move(claims);
    return ledger;
}

// A device already assigned to an agent. root defaults to 100, the pid most cases give the
// device's process, so update sees the same boot; another pid would make it a reboot. With seenAgo
// at 300 a changed lastNamed is easy to tell from an untouched one.
SimLedger::Device heldDevice(const std::string& udid, std::optional<int32_t> agent, int32_t root = 100,
                           double seenAgo = 300) {
    return {.udid = udid,
            .name = "Simulator",
            .ai = true,
            .agent = agent,
            .firstSeen = updateNow.adding(-seenAgo),
            .lastNamed = updateNow.adding(-seenAgo),
            .root = root};
}

// atFromNow is negative for the past. Leaving boots unset means the claim may boot a device; only
// an explicit false rules that out.
SimLedger::Claim claim(std::string key, std::optional<int32_t> agent, double atFromNow,
                       std::optional<bool> boots = std::nullopt) {
    return {.key = std::move(key), .agent = agent, .at = updateNow.adding(atFromNow), .boots = boots};
}

// One row of the table: before, all, names and jobs are the inputs of a single update, and check
// inspects the ledger it leaves.
struct Scenario {
    std::string name;
    SimLedger before;
    std::vector<ProcessSample> all;
    std::map<std::string, std::string> names;
    std::vector<SimLedger::Job> jobs;
    std::function<void(const SimLedger&)> check;
};

const SimLedger::Device& at(const SimLedger& ledger, const std::string& udid) {
    // Static because the function returns a reference, which must outlive the call. A missing
    // device is recorded as a failure and the check goes on with this placeholder, instead of
    // ending the run with an exception.
    static const SimLedger::Device missing{.udid = "missing"};
    const auto found = ledger.devices.find(udid);
    EXPECT_NE(found, ledger.devices.end()) << udid;
    return found == ledger.devices.end() ? missing : found->second;
}

void expectAI(const SimLedger& ledger, const std::string& udid, bool ai, std::optional<int32_t> agent = std::nullopt) {
    const auto& device = at(ledger, udid);
    EXPECT_EQ(device.ai, ai);
    // The agent is compared only when the device should be an AI one, so a row that covers both
    // outcomes can pass 501 either way.
    if (ai) {
        EXPECT_EQ(device.agent, agent);
    }
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    // ---- The boot claim's window around the time the device is first seen
    for (const auto& [offset, attributed] : std::vector<std::pair<double, bool>>{
             {-90, true}, {-90.5, false}, {5, true}, {5.5, false}, {0, true}}) {
        // The window around the first sighting runs from 90 seconds before to 5 seconds after,
        // both ends included: -90 and 5 match, -90.5 and 5.5 do not. A device without a match is
        // not yet the owner's, so owners stays unset in both outcomes.
        list.push_back({"boot claim " + std::to_string(offset) + " s from the boot",
                        watched({}, {claim(fleetA, 501, offset)}),
                        {deviceProcess(100, fleetA)},
                        {},
                        {},
                        [attributed](const SimLedger& l) {
                            expectAI(l, fleetA, attributed, 501);
                            EXPECT_FALSE(l.owners);
                            EXPECT_EQ(at(l, fleetA).firstSeen, updateNow);
                        }});
    }
    // The time fits the window, one second before the sighting, so only the false boots flag keeps
    // the claim from assigning the device.
    list.push_back({"a claim that will not boot attributes nothing",
                    watched({}, {claim(fleetA, 501, -1, false)}),
                    {deviceProcess(100, fleetA)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, fleetA, false); }});

    // ---- A ledger that missed the boot
    for (const auto& [age, attributed] : std::vector<std::pair<double, bool>>{{61, false}, {60, true}}) {
        // A ledger more than 60 seconds old cannot tell when the device started. At 61 seconds the
        // device goes straight to owners, even though an agent's boot command for it is running;
        // at exactly 60 that command still decides.
        SimLedger before;
        before.updated = updateNow.adding(-age);
        list.push_back({"ledger " + std::to_string(age) + " s old",
                        before,
                        {deviceProcess(100, fleetA), process(200, 50, "xcrun simctl boot " + fleetA, 501)},
                        {},
                        {},
                        [attributed](const SimLedger& l) {
                            expectAI(l, fleetA, attributed, 501);
                            EXPECT_EQ(l.owners.has_value(), !attributed);
                            if (l.owners) {
                                EXPECT_EQ(l.owners->at(fleetA), updateNow);
                            }
                            EXPECT_EQ(l.updated, updateNow);
                        }});
    }

    // ---- Key-less boot claims join only for a single fresh device
    list.push_back({"one fresh device and a key-less claim",
                    watched({}, {claim("", 501, -10)}),
                    {deviceProcess(100, fleetA)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, fleetA, true, 501); }});
    // With two candidates nothing tells which one the claim meant, so neither is assigned rather
    // than guessing.
    list.push_back({"two fresh devices and a key-less claim",
                    watched({}, {claim("", 501, -10)}),
                    {deviceProcess(100, fleetA), deviceProcess(101, fleetB)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, fleetA, false);
                        expectAI(l, fleetB, false);
                    }});
    {
        // B is known to the ledger, so A is the only fresh one.
        SimLedger::Device known = heldDevice(fleetB, 600, 101);
        list.push_back({"one fresh device beside a known one",
                        watched({known}, {claim("", 501, -10)}),
                        {deviceProcess(100, fleetA), deviceProcess(101, fleetB)},
                        {},
                        {},
                        [](const SimLedger& l) {
                            expectAI(l, fleetA, true, 501);
                            // The claim without a key leaves the known device alone: its holder
                            // stays 600 and does not become 501.
                            expectAI(l, fleetB, true, 600);
                        }});
    }

    // ---- Names: only a name one device bears names it
    const std::map<std::string, std::string> shared{{fleetA, "iPhone 16"}, {fleetB, "iPhone 16"}};
    // Two name tables for the same pair of devices. In the first both are called "iPhone 16", so
    // that name identifies neither; in this one it points to fleetA alone.
    const std::map<std::string, std::string> distinct{{fleetA, "iPhone 16"}, {fleetB, "iPad"}};
    // Two signs from agent 501, a claim and a boot command, both use the shared name and both are
    // ignored. The name is still stored on the device; it just cannot identify it.
    list.push_back({"booted by a shared name",
                    watched({}, {claim("iPhone 16", 501, -1)}),
                    {deviceProcess(100, fleetA), deviceProcess(101, fleetB), process(200, 50, "xcrun simctl boot \"iPhone 16\"", 501)},
                    shared,
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, fleetA, false);
                        expectAI(l, fleetB, false);
                        EXPECT_EQ(at(l, fleetA).name, "iPhone 16");
                    }});
    // The same boot command as above without the claim. With distinct names it is enough to assign
    // fleetA to 501, and fleetB is untouched.
    list.push_back({"booted by a unique name",
                    watched(),
                    {deviceProcess(100, fleetA), deviceProcess(101, fleetB), process(200, 50, "xcrun simctl boot \"iPhone 16\"", 501)},
                    distinct,
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, fleetA, true, 501);
                        expectAI(l, fleetB, false);
                    }});
    list.push_back({"a claim by a unique name",
                    watched({}, {claim("iPad", 502, -3)}),
                    {deviceProcess(100, fleetA), deviceProcess(101, fleetB)},
                    distinct,
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, fleetA, false);
                        expectAI(l, fleetB, true, 502);
                    }});
    // A test run picks its device by name inside the destination argument, and that counts like a
    // boot: the name is unique, so the device goes to the agent of the command.
    list.push_back({"tested by a unique name",
                    watched(),
                    {deviceProcess(100, fleetA),
                     process(200, 50,
                             "xcodebuild -scheme App -destination 'platform=iOS Simulator,name=iPhone 16' test", 501)},
                    distinct,
                    {},
                    [](const SimLedger& l) { expectAI(l, fleetA, true, 501); }});
    // A name assigns a new device only in a command that uses it, such as boot or test. Listing
    // devices by name leaves it unassigned.
    list.push_back({"listed by a unique name: a mention, not a boot",
                    watched(),
                    {deviceProcess(100, fleetA), process(200, 50, "xcrun simctl list devices \"iPhone 16\"", 501)},
                    distinct,
                    {},
                    [](const SimLedger& l) { expectAI(l, fleetA, false); }});
    // A UDID is a stronger sign than a name: here a screenshot command, neither a boot nor a test,
    // is enough to assign the device, and letter case does not matter.
    list.push_back({"a lower-case UDID in a command names the device",
                    watched(),
                    {deviceProcess(100, fleetA), process(200, 50, "xcrun simctl io " + asciiLower(fleetA) + " screenshot x.png", 501)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, fleetA, true, 501); }});
    // The category decides before the agent does: a process marked userApp is no sign of AI use,
    // even though it carries agent 501 and boots the device by its UDID.
    list.push_back({"the owner's processes name nothing",
                    watched(),
                    {deviceProcess(100, fleetA),
                     process(200, 50, "xcrun simctl boot " + fleetA, 501, ProcessCategory::userApp)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, fleetA, false); }});

    // ---- 20 seconds to decide
    {
        // A device seen earlier but not assigned to anyone. It stays open for 20 seconds from
        // firstSeen, the limit included, and only then goes to owners.
        SimLedger::Device undecided{.udid = fleetA, .name = "Simulator", .firstSeen = updateNow.adding(-20), .lastNamed = updateNow.adding(-20), .root = 100};
        list.push_back({"no sign at 20 s: still undecided", watched({undecided}), {deviceProcess(100, fleetA)}, {}, {},
                        [](const SimLedger& l) {
                            expectAI(l, fleetA, false);
                            EXPECT_FALSE(l.owners);
                        }});
        // The row above holds its own copy of the record, so changing it here affects only the
        // next one. At 20.5 seconds the decision falls to the owner even though an agent's boot
        // command is visible in the same update.
        undecided.firstSeen = updateNow.adding(-20.5);
        list.push_back({"a sign after 20 s comes too late: the owner's", watched({undecided}),
                        {deviceProcess(100, fleetA), process(200, 50, "xcrun simctl boot " + fleetA, 501)}, {}, {},
                        [](const SimLedger& l) {
                            expectAI(l, fleetA, false);
                            ASSERT_TRUE(l.owners);
                            EXPECT_EQ(l.owners->at(fleetA), updateNow);
                        }});
    }

    // ---- A new boot starts a new record; a record without root is the same boot
    list.push_back({"a reboot", watched({heldDevice(fleetA, 501, 100)}), {deviceProcess(200, fleetA)}, {}, {},
                    [](const SimLedger& l) {
                        // The stored root is 100 and the device's process is now 200, so this is
                        // another boot. Nothing carries over: agent 501 is gone and firstSeen
                        // starts again at updateNow.
                        const auto& d = at(l, fleetA);
                        EXPECT_FALSE(d.ai);
                        EXPECT_FALSE(d.agent);
                        EXPECT_EQ(d.firstSeen, updateNow);
                        EXPECT_EQ(d.root, 200);
                    }});
    {
        SimLedger::Device older = heldDevice(fleetA, 501, 100);
        // Without a stored root there is nothing to compare, so the record is taken as the same
        // boot. Holder and firstSeen survive and the root is filled in with 200, which lets the
        // next update recognise a reboot.
        older.root.reset();
        list.push_back({"a stored record without root", watched({older}), {deviceProcess(200, fleetA)}, {}, {},
                        [](const SimLedger& l) {
                            const auto& d = at(l, fleetA);
                            EXPECT_TRUE(d.ai);
                            EXPECT_EQ(d.agent, 501);
                            EXPECT_EQ(d.firstSeen, updateNow.adding(-300));
                            EXPECT_EQ(d.root, 200);
                        }});
    }

    // ---- The holder
    list.push_back({"another agent's process mentions the device",
                    watched({heldDevice(fleetA, 501)}),
                    {deviceProcess(100, fleetA), process(200, 50, "xcrun simctl list devices " + fleetA, 502)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        // Once a device is known as an AI one, a mere listing of its UDID by
                        // another agent passes it from 501 to 502.
                        expectAI(l, fleetA, true, 502);
                        EXPECT_EQ(at(l, fleetA).lastNamed, updateNow);
                    }});
    // Two signs meet here. The process has no agent, so the holder comes from the claim of 502,
    // while the running process sets lastNamed to updateNow rather than to the claim's time 100
    // seconds back. The claim is past the 90-second boot window but still counts for the holder.
    list.push_back({"a mention without an agent keeps the holder and moves lastNamed",
                    watched({heldDevice(fleetA, 501)}, {claim(fleetA, 502, -100)}),
                    {deviceProcess(100, fleetA), process(200, 50, "xcrun simctl list devices " + fleetA, std::nullopt)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, fleetA, true, 502);  // the last matching claim's agent
                        EXPECT_EQ(at(l, fleetA).lastNamed, updateNow);
                    }});
    // Of the two claims the later one decides: its lower-case key matches, it names 502, and
    // lastNamed moves from 300 to 40 seconds ago. The boots flag matters only for assigning a new
    // device, not for holding one.
    list.push_back({"a claim that will not boot still sets the holder and lastNamed",
                    watched({heldDevice(fleetA, 501)}, {claim(fleetA, std::nullopt, -50), claim(asciiLower(fleetA), 502, -40, false)}),
                    {deviceProcess(100, fleetA)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, fleetA, true, 502);
                        EXPECT_EQ(at(l, fleetA).lastNamed, updateNow.adding(-40));
                    }});
    // Only the last matching claim is asked for an agent. It has none, so 501 stays; the search
    // does not fall back to the earlier claim of 502.
    list.push_back({"the last matching claim has no agent: the holder stays",
                    watched({heldDevice(fleetA, 501)}, {claim(fleetA, 502, -50), claim(fleetA, std::nullopt, -40)}),
                    {deviceProcess(100, fleetA)},
                    {},
                    {},
                    [](const SimLedger& l) { expectAI(l, fleetA, true, 501); }});
    // The claim is 901 seconds old and so past the 900 limit. It has to be dropped before holders
    // are worked out, or it would hand the device back to 501.
    list.push_back({"no mention, no claim: holder and lastNamed stay",
                    watched({heldDevice(fleetA, 502)}, {claim(fleetA, 501, -901)}),
                    {deviceProcess(100, fleetA)},
                    {},
                    {},
                    [](const SimLedger& l) {
                        expectAI(l, fleetA, true, 502);
                        EXPECT_EQ(at(l, fleetA).lastNamed, updateNow.adding(-300));
                        EXPECT_TRUE(l.claims.empty());
                    }});

    // ---- Jobs
    const SimLedger::Job turnOf501(4000, 501, true);
    // A turn-only job is tied to a device through its agent: job and device both have 501, so the
    // device is in the job. That also counts as a use and moves lastNamed to updateNow.
    list.push_back({"a turn-only job of the holding agent", watched({heldDevice(fleetA, 501)}), {deviceProcess(100, fleetA)}, {},
                    {turnOf501}, [](const SimLedger& l) {
                        EXPECT_TRUE(at(l, fleetA).inJob);
                        EXPECT_EQ(at(l, fleetA).lastNamed, updateNow);
                    }});
    // For a turn-only job one live claim by its agent is enough, even one that is not the latest
    // and will not boot. The 501 claim at 800 seconds puts the device in the job, while the holder
    // stays 502.
    list.push_back({"a turn-only job of an agent with a matching claim",
                    watched({heldDevice(fleetA, 502)}, {claim(fleetA, 501, -800, false), claim(fleetA, std::nullopt, -700, false)}),
                    {deviceProcess(100, fleetA)}, {}, {turnOf501},
                    [](const SimLedger& l) {
                        EXPECT_TRUE(at(l, fleetA).inJob);
                        EXPECT_EQ(at(l, fleetA).agent, 502);  // the last matching claim has no agent
                    }});
    // Neither the holder nor a claim matches agent 501, so the job leaves the device and its
    // lastNamed alone.
    list.push_back({"a turn-only job of another agent", watched({heldDevice(fleetA, 502)}), {deviceProcess(100, fleetA)}, {},
                    {turnOf501}, [](const SimLedger& l) {
                        EXPECT_FALSE(at(l, fleetA).inJob);
                        EXPECT_EQ(at(l, fleetA).lastNamed, updateNow.adding(-300));
                    }});
    // Both the job and the device lack an agent. Two missing agents must not compare as equal, or
    // such a job would take in unassigned holders.
    list.push_back({"a turn-only job without an agent", watched({heldDevice(fleetA, std::nullopt)}), {deviceProcess(100, fleetA)}, {},
                    {SimLedger::Job(4000, std::nullopt, true)},
                    [](const SimLedger& l) { EXPECT_FALSE(at(l, fleetA).inJob); }});
    // A job with its own command is followed through the process tree: 4001 is a child of the
    // job's process 4000. Being in that tree makes its test command a sign although its category
    // is system. The holder comes from the process alone, so the job's 501 is not filled in.
    list.push_back({"a job's command boots and tests on the device",
                    watched(),
                    {deviceProcess(100, fleetA), process(4000, 50, "zsh -c make test", std::nullopt, ProcessCategory::system),
                     process(4001, 4000, "xcodebuild test -destination id=" + fleetA, std::nullopt, ProcessCategory::system)},
                    {},
                    {SimLedger::Job(4000, 501, false)},
                    [](const SimLedger& l) {
                        const auto& d = at(l, fleetA);
                        EXPECT_TRUE(d.ai);
                        EXPECT_TRUE(d.inJob);
                        EXPECT_FALSE(d.agent);  // the process has no agent
                    }});
    // The command is unchanged, but the job's process is 3999 and 4001 does not descend from it.
    // Outside a job's tree a process of category system says nothing about a device.
    list.push_back({"the same command outside any job's tree",
                    watched(),
                    {deviceProcess(100, fleetA),
                     process(4001, 4000, "xcodebuild test -destination id=" + fleetA, std::nullopt, ProcessCategory::system)},
                    {},
                    {SimLedger::Job(3999, 501, false)},
                    [](const SimLedger& l) {
                        EXPECT_FALSE(at(l, fleetA).ai);
                        EXPECT_FALSE(at(l, fleetA).inJob);
                    }});

    // ---- Memory of the device's process tree
    {
        // The tree below 100 adds up to 10 + 20 + 30 = 60. The repeated 101 must count once, Xcode
        // hangs below pid 1 and stays out, and 104 and 105 are each other's parents, so following
        // parents upwards needs a way to stop.
        std::vector<ProcessSample> all{deviceProcess(100, fleetA, 10), process(101, 100, "launchd_sim_child", {}, ProcessCategory::system, 20),
                                       process(102, 101, "SpringBoard", {}, ProcessCategory::system, 30),
                                       process(101, 100, "launchd_sim_child", {}, ProcessCategory::system, 20),  // again
                                       process(103, 1, "Xcode", {}, ProcessCategory::userApp, 1000),
                                       process(104, 105, "a", {}, ProcessCategory::system, 7),
                                       process(105, 104, "b", {}, ProcessCategory::system, 7)};
        // Closes a loop 100, 102, 101, 100. A walk that does not remember visited processes would
        // never end or would add the device's own memory again.
        all[0].ppid = 102;  // a damaged chain back to the device's own process
        list.push_back({"memory of the tree, each process once", watched(), all, {}, {},
                        [](const SimLedger& l) { EXPECT_EQ(at(l, fleetA).bytes, 60u); }});
    }

    // ---- Expiry and what the ledger forgets
    {
        // fleetB has no process in this row, so its record must go. Claims last 900 seconds with
        // the limit included: "x" stays, while 900.5 and 2000 are dropped.
        SimLedger before = watched({heldDevice(fleetB, 501, 101)},
                                   {claim("x", 1, -900), claim("y", 2, -900.5), claim("", 3, -2000)});
        // Owner entries last 600 seconds, again with the limit included. fleetA keeps its old time
        // although it is running, so seeing the device does not renew its entry.
        before.owners = std::map<std::string, Date>{{fleetA, updateNow.adding(-600)}, {"C", updateNow.adding(-600.5)}};
        list.push_back({"owners and claims expire, stopped devices vanish", before, {deviceProcess(100, fleetA)}, {}, {},
                        [](const SimLedger& l) {
                            EXPECT_EQ(l.devices.size(), 1u);
                            EXPECT_FALSE(l.devices.contains(fleetB));
                            ASSERT_TRUE(l.owners);
                            EXPECT_EQ(*l.owners, (std::map<std::string, Date>{{fleetA, updateNow.adding(-600)}}));
                            ASSERT_EQ(l.claims.size(), 1u);
                            EXPECT_EQ(l.claims[0].key, "x");
                        }});
        SimLedger expired = before;
        // When the last entry expires the whole map becomes unset instead of empty, which also
        // keeps the field out of the file.
        expired.owners = std::map<std::string, Date>{{"C", updateNow.adding(-601)}};
        list.push_back({"no owners left: absent", expired, {}, {}, {}, [](const SimLedger& l) {
                            EXPECT_FALSE(l.owners);
                            EXPECT_TRUE(l.devices.empty());
                        }});
    }

    // ---- UDIDs as the device process names them
    list.push_back({"a 36-character non-hex UDID",
                    watched(),
                    {deviceProcess(100, "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"), deviceProcess(101, "abc-def"),
                     deviceProcess(102, "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzz", 0, ""), deviceProcess(103, "zzzzzzzz-zzzz-zzzz-zzzzzzzzzzzzzzzzz")},
                    {},
                    {},
                    [](const SimLedger& l) {
                        // Only the process with pid 100 yields a device: the others have a UDID
                        // that is too short or lacks a hyphen. update checks length and hyphens
                        // but not hex digits, unlike bootedNow, which refuses a "z". With no entry
                        // in the name table the name falls back to "Simulator".
                        ASSERT_EQ(l.devices.size(), 1u);
                        const auto& d = at(l, "ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZZZZZZZZZ");
                        EXPECT_EQ(d.name, "Simulator");
                        EXPECT_EQ(d.root, 100);
                    }});
    // Both the process and the name table use the lower-case form here, yet the record is found
    // under the upper-case key with its name.
    list.push_back({"names by UDID in any case",
                    watched(),
                    {deviceProcess(100, asciiLower(fleetA))},
                    {{asciiLower(fleetA), "iPhone 16"}},
                    {},
                    [](const SimLedger& l) { EXPECT_EQ(at(l, fleetA).name, "iPhone 16"); }});
    return list;
}

TEST(SimLedgerUpdate, Scenarios) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        // Works on a copy because update edits the ledger in place and the row itself is const.
        SimLedger ledger = scenario.before;
        ledger.update(scenario.all, scenario.names, scenario.jobs, updateNow);
        EXPECT_EQ(ledger.updated, updateNow);
        // An ASSERT inside a check leaves only that lambda, so the remaining rows still run; the
        // trace above tells which row failed.
        scenario.check(ledger);
    }
}

// The agent of a device stays with the last sign that named one.
TEST(SimLedgerUpdate, HolderAcrossRuns) {
    // The claim has no agent and lies one second back, so it can change neither the holder nor,
    // later on, move lastNamed backwards.
    SimLedger ledger = watched({heldDevice(fleetA, 501)}, {claim(fleetA, std::nullopt, -1, false)});
    ledger.update({deviceProcess(100, fleetA), process(200, 50, "xcrun simctl list " + fleetA, 502)}, {}, {}, updateNow);
    EXPECT_EQ(ledger.devices.at(fleetA).agent, 502);
    // The process of 502 is gone. The device must not fall back to 501, and lastNamed stays at the
    // first update, since the device's own process is no sign of use.
    ledger.update({deviceProcess(100, fleetA)}, {}, {}, updateNow.adding(5));
    EXPECT_EQ(ledger.devices.at(fleetA).agent, 502);
    EXPECT_EQ(ledger.devices.at(fleetA).lastNamed, updateNow);
}

TEST(SimLedgerBootedByJob, Cases) {
    // The ledger's time is updateNow - 1, which the age checks below have to add to the time they
    // pass.
    SimLedger ledger = watched({heldDevice(fleetB, 501, 101), heldDevice(fleetA, 501, 100)});
    ledger.devices["C"] = {.udid = "C", .name = "c", .ai = false};
    const std::set<std::string> before{fleetA};
    const std::set<std::string> after{fleetA, fleetB, "C", "D"};
    // New since the job began are fleetB, "C" and "D". "C" is not an AI device and the ledger does
    // not know "D", so only fleetB, held by 501, remains.
    EXPECT_EQ(SimLedger::bootedByJob(before, after, {}, ledger, {}, 501, updateNow), (std::vector<std::string>{fleetB}));
    // Without named devices the holder must equal the job's agent. Another agent gets nothing, and
    // neither does a job without one.
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {}, 502, updateNow).empty());
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {}, std::nullopt, updateNow).empty());
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, std::nullopt, {}, 501, updateNow).empty());
    // The ledger may be at most 30 seconds old: 30.5 + 1 = 31.5 is too old and gives nothing,
    // while 29 + 1 = 30 below still counts.
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {}, 501, updateNow.adding(30.5)).empty());
    EXPECT_EQ(SimLedger::bootedByJob(before, after, {}, ledger, {}, 501, updateNow.adding(29)), (std::vector<std::string>{fleetB}));
    // A device listed in the fifth argument is left out even though it meets the other conditions.
    EXPECT_TRUE(SimLedger::bootedByJob(before, after, {}, ledger, {fleetB}, 501, updateNow).empty());
    // Named devices: any agent, but only AI devices that are new.
    EXPECT_EQ(SimLedger::bootedByJob({}, after, {fleetA, fleetB, "C", "D"}, ledger, {}, std::nullopt, updateNow),
              (std::vector<std::string>{fleetB, fleetA}));  // "1…" before "A…"
    // fleetA is named too, but it was already running before the job, and naming does not make it
    // new. Agent 999 holds neither device, which does not matter for named ones.
    EXPECT_EQ(SimLedger::bootedByJob(before, after, {fleetA, fleetB}, ledger, {}, 999, updateNow), (std::vector<std::string>{fleetB}));
}

}  // namespace
}  // namespace norvo
