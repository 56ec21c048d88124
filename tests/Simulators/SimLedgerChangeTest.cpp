/*
 * Checks how SimLedger keeps its ledger in a folder: claim and change read, edit and rewrite
 * simulators.json next to simulators.lock, load reads the result back, and the tests compare
 * returned values with what is on disk. A limit of 900 seconds recurs, first as the age past which
 * claims are pruned, later as the wait before a device counts as idle. The query and command tests
 * need no folder: they build a ledger or ticket in memory, or pass in a fake process listing or
 * simulator control and check the exact arguments and time limits it receives. Times derive from
 * fixed instants, so boundary cases do not depend on the clock.
 */
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include "tests/support/FakeSimulatorControl.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvo {
namespace {

using testing::TempFolder;

// A whole number of seconds, so offsets such as 1.5 or -900.5 stay exact in a double and cannot
// drift across a limit by rounding.
const Date changeNow = Date::since1970(1'700'000'000);

// Gives a null Json both when the file is missing and when it does not parse, so a caller has to
// check is_object() before reading fields.
Json fileJson(const TempFolder& folder) {
    const auto bytes = readFile(folder / "simulators.json");
    return bytes ? parseJson(*bytes).value_or(Json()) : Json();
}

// Sorted because directory_iterator promises no order; without it, comparing against a fixed list
// could fail at random.
std::vector<std::string> folderEntries(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// ---- Claims and the file form --------------------------------------------------------------

TEST(SimLedgerClaim, FileForm) {
    // The three calls add 1, 2 and 0 claims. An empty key list with the boot flag true gives one
    // claim with an empty key, two keys give one claim each, and an empty list with the flag false
    // gives none, hence the size of 3 below.
    TempFolder folder;
    ASSERT_TRUE(SimLedger::claim({}, 501, true, changeNow, folder.path()));
    ASSERT_TRUE(SimLedger::claim({"iPhone 16", "abcdef01-2345-6789-abcd-ef0123456789"}, std::nullopt, false,
                                 changeNow.adding(1.5), folder.path()));
    ASSERT_TRUE(SimLedger::claim({}, 502, false, changeNow.adding(2), folder.path()));  // nothing to add

    const Json json = fileJson(folder);
    ASSERT_TRUE(json.is_object());
    EXPECT_FALSE(json.contains("owners"));
    ASSERT_EQ(json["claims"].size(), 3u);
    const Json& bootAny = json["claims"][0];
    EXPECT_EQ(bootAny["key"], "");
    EXPECT_EQ(bootAny["agent"], 501);
    // A true boot flag leaves no trace in the file; only false is written. A reader must therefore
    // take a missing boots as a claim that may boot a device.
    EXPECT_FALSE(bootAny.contains("boots"));
    // Both keys of the second call share its time and flag, and the absent agent is left out
    // rather than written as null. The time is plain seconds since 1970, here 1700000001.5.
    for (const int i : {1, 2}) {
        const Json& uses = json["claims"][i];
        EXPECT_FALSE(uses.contains("agent"));
        EXPECT_EQ(uses["boots"], false);
        EXPECT_DOUBLE_EQ(uses["at"].get<double>(), changeNow.secondsSince1970 + 1.5);
    }
    EXPECT_EQ(json["claims"][1]["key"], "iPhone 16");
    EXPECT_EQ(json["claims"][2]["key"], "abcdef01-2345-6789-abcd-ef0123456789");  // case kept

    // Claims never move the reconciliation's time.
    const auto ledger = SimLedger::load(folder.path());
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->updated, Date::distantPast());
    // The lock file stays behind after the calls, so its existence does not mean that someone
    // holds the lock.
    EXPECT_TRUE(std::filesystem::exists(folder / "simulators.lock"));
}

TEST(SimLedgerClaim, PrunesClaimsMoreThan900SecondsOld) {
    TempFolder folder;
    // Seeds the claims directly through change, so that their ages straddle the limit before claim
    // gets to see them.
    ASSERT_TRUE(SimLedger::change(
        [](SimLedger& ledger) {
            ledger.claims = {{.key = "old", .at = changeNow.adding(-900.5)},
                             {.key = "edge", .at = changeNow.adding(-900)},
                             {.key = "young", .at = changeNow.adding(-1)}};
        },
        folder.path()));
    // An empty key list with the flag false adds nothing, so whatever is missing afterwards was
    // pruned. The cutoff is changeNow - 900 and is inclusive: 900.5 seconds old goes, exactly 900
    // stays.
    ASSERT_TRUE(SimLedger::claim({}, std::nullopt, false, changeNow, folder.path()));
    const auto ledger = SimLedger::load(folder.path());
    ASSERT_TRUE(ledger);
    std::vector<std::string> keys;
    for (const auto& claim : ledger->claims) keys.push_back(claim.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"edge", "young"}));
}

TEST(SimLedgerChange, AnswersTheStoredLedgerAndKeepsInstantsExact) {
    TempFolder folder;
    // Fractions a text form could round: the keeper compares a read-back `lastNamed` exactly.
    const Date instants[] = {Date::since1970(1'700'000'000.123456789), Date::since1970(0.1 + 0.2),
                             Date::since1970(1'699'999'999.9999998), Date::distantPast()};
    // Doubles near 1.7 billion lie about 0.00000024 apart, so 1699999999.9999998 written with six
    // decimals would come back as 1700000000. The same instant goes into devices, claims and
    // updated to cover each place a time is stored.
    const auto changed = SimLedger::change(
        [&](SimLedger& ledger) {
            int i = 0;
            for (const Date at : instants) {
                const std::string udid = "D" + std::to_string(i++);
                ledger.devices[udid] = {.udid = udid, .name = "n", .firstSeen = at, .lastNamed = at};
                ledger.claims.push_back({.key = udid, .at = at});
            }
            ledger.updated = instants[0];
        },
        folder.path());
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->devices.size(), 4u);
    // Compares whole ledgers, so a single time that changed on its way through the file makes them
    // unequal.
    EXPECT_EQ(SimLedger::load(folder.path()), changed);
}

TEST(SimLedgerChange, AnUndecodableLedgerIsReplacedByANewOne) {
    TempFolder folder;
    // Valid JSON, but updated is text where the ledger expects a number, so parsing succeeds and
    // decoding fails.
    folder.write("simulators.json", R"({"devices":{},"claims":[],"updated":"2024-01-01T00:00:00Z"})");
    EXPECT_FALSE(SimLedger::load(folder.path()));
    // Starts at -1 so that a callback that never ran can be told from one that ran and saw 0
    // claims.
    int seen = -1;
    const auto changed = SimLedger::change(
        [&](SimLedger& ledger) {
            seen = static_cast<int>(ledger.claims.size());
            EXPECT_EQ(ledger, SimLedger{});
        },
        folder.path());
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(changed, SimLedger{});
    EXPECT_EQ(SimLedger::load(folder.path()), SimLedger{});
    // Nothing kept aside: the next reconciliation rebuilds every field.
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"simulators.json", "simulators.lock"}));
}

TEST(SimLedgerChange, WithoutTheLockNothingRunsAndNothingIsStored) {
    TempFolder folder;
    ASSERT_TRUE(SimLedger::claim({"kept"}, 501, false, changeNow, folder.path()));
    const auto before = readFile(folder / "simulators.json");
    // Puts a directory where the lock file belongs. Removing write permission would not hold back
    // a process running as root, but opening a directory for writing fails for any user.
    std::filesystem::remove(folder / "simulators.lock");
    std::filesystem::create_directory(folder / "simulators.lock");  // cannot be opened for writing

    bool ran = false;
    // Without the lock, change must answer empty and must not call the edit at all, since an edit
    // with side effects would otherwise run with nothing stored to match it.
    EXPECT_FALSE(SimLedger::change([&](SimLedger&) { ran = true; }, folder.path()));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(SimLedger::claim({"lost"}, 502, true, changeNow, folder.path()));
    EXPECT_EQ(readFile(folder / "simulators.json"), before);
}

TEST(SimLedgerChange, AFailedWriteIsNotReportedAsStored) {
    TempFolder folder;
    // Unlike the case above, the lock can be taken here; only storing fails, as a plain file can
    // neither be written into nor renamed over a directory. The result has to be empty, or a
    // caller would rely on a change that is not on disk.
    std::filesystem::create_directory(folder / "simulators.json");  // nothing can take its place
    EXPECT_FALSE(SimLedger::change([](SimLedger& ledger) { ledger.updated = changeNow; }, folder.path()));
    EXPECT_FALSE(SimLedger::claim({"x"}, 501, true, changeNow, folder.path()));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "simulators.json"));
}

// Several processes record many claims at once: no claim may be lost, and a reader must
// never find a file it cannot decode.
TEST(SimLedgerChange, ConcurrentProcessesLoseNoClaim) {
    TempFolder folder;
    // 4 processes with 60 rounds each make 240 claims. They all carry the time changeNow, so none
    // can expire during the run and a missing one can only be a lost update.
    constexpr int processes = 4;
    constexpr int rounds = 60;
    int reads = 0;
    int undecodable = 0;
    const int failed = testing::inChildProcesses(
        processes,
        [&](int i) {
            // A child's variables are not shared with the parent, so its outcome travels back only
            // as the returned bool. claim stands left of && so that it still runs after an earlier
            // failure; the other way round, one failure would skip the remaining rounds.
            bool ok = true;
            for (int round = 0; round < rounds; ++round)
                ok = SimLedger::claim({"P" + std::to_string(i) + "-" + std::to_string(round)}, 500 + i, round % 2 == 0,
                                      changeNow, folder.path()) &&
                     ok;
            return ok;
        },
        [&] {
            // Reads without taking the lock while the children write, so it can only succeed if a
            // reader sees either the old or the new file and never a half-written one.
            const auto bytes = readFile(folder / "simulators.json");
            if (!bytes) return;  // not written yet
            ++reads;
            if (!NorvoStore::epochDecoder().decode<SimLedger>(*bytes)) ++undecodable;
        });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(undecodable, 0) << "of " << reads << " reads";
    const auto ledger = SimLedger::load(folder.path());
    ASSERT_TRUE(ledger);
    std::set<std::string> keys;
    for (const auto& claim : ledger->claims) keys.insert(claim.key);
    // Both counts are needed: 240 distinct keys show that nothing was lost, and 240 entries show
    // that nothing was recorded twice.
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(processes * rounds));
    EXPECT_EQ(ledger->claims.size(), static_cast<std::size_t>(processes * rounds));
}

// ---- Queries --------------------------------------------------------------------------------

TEST(SimLedgerQueries, IdleDevicesAreOutsideAndUnnamedFor900Seconds) {
    SimLedger ledger;
    // namedAgo is how many seconds before changeNow the device was last named. A at exactly 900 is
    // idle, C at 899.9 is not yet.
    const auto add = [&](std::string udid, std::string name, bool ai, bool inJob, double namedAgo) {
        ledger.devices[udid] = {.udid = udid, .name = name, .ai = ai, .lastNamed = changeNow.adding(-namedAgo), .inJob = inJob};
    };
    add("A", "b-phone", true, false, 900);
    add("B", "a-phone", true, false, 5000);
    add("C", "c-phone", true, false, 899.9);
    add("D", "d-phone", true, true, 5000);   // a job uses it
    add("E", "e-phone", false, false, 5000);  // the owner's
    std::vector<std::string> idle;
    for (const auto& device : ledger.idle(changeNow)) idle.push_back(device.udid);
    // Ordered by name, not by UDID: "a-phone" belongs to B and so comes before A's "b-phone".
    EXPECT_EQ(idle, (std::vector<std::string>{"B", "A"}));
}

TEST(SimLedgerQueries, JobFromATicket) {
    // The third field of a Job is the opposite of the ticket's runsCommand: a ticket that runs no
    // command becomes a turn-only job. The holder becomes the job's process, and a missing agent
    // stays missing.
    QueueTicket ticket;
    ticket.holder = 4000;
    ticket.agent = 501;
    EXPECT_EQ(SimLedger::Job(ticket), SimLedger::Job(4000, 501, true));
    ticket.runsCommand = true;
    EXPECT_EQ(SimLedger::Job(ticket), SimLedger::Job(4000, 501, false));
    ticket.runsCommand = false;
    ticket.agent.reset();
    EXPECT_EQ(SimLedger::Job(ticket), SimLedger::Job(4000, std::nullopt, true));
}

// ---- The two commands -----------------------------------------------------------------------

TEST(SimLedgerCommands, BootedNowFromTheProcessList) {
    const std::string root = "/Users/me/Library/Developer/CoreSimulator/Devices/";
    const std::string lower = "abcdef01-2345-6789-abcd-ef0123456789";
    const std::string upper = "ABCDEF01-2345-6789-ABCD-EF0123456789";
    const std::string other = "11111111-2222-3333-4444-555555555555";
    // Each listing imitates the process list, one process per line. Only a line whose command is
    // launchd_sim, bare or as the last part of a path, may name a booted device.
    struct Case {
        const char* name;
        std::string listing;
        std::set<std::string> booted;
    };
    const Case cases[] = {
        {"lower case upper-cased", "launchd_sim " + root + lower + "/data/var/run/launchd_bootstrap.plist\n",
         {upper}},
        {"the path form of the command",
         "/Library/Developer/launchd_sim " + root + other + "/data/x\nlaunchd_sim " + root + lower + "\n",
         {other, upper}},
        {"repeats once", "launchd_sim " + root + lower + "/a\nlaunchd_sim " + root + upper + "/b\n", {upper}},
        {"fewer than 36 characters", "launchd_sim " + root + lower.substr(0, 35) + "\n", {}},
        {"not UUID-shaped", "launchd_sim " + root + "abcdef01-2345-6789-abcd-ef012345678z/x\n", {}},
        {"hyphens misplaced", "launchd_sim " + root + "abcdef0-12345-6789-abcd-ef0123456789/x\n", {}},
        {"no devices folder", "launchd_sim /tmp/" + lower + "\n", {}},
        {"not a device process", "bash " + root + lower + "/x\nxlaunchd_sim " + root + lower + "\n", {}},
        {"nothing runs", "", {}},
        {"invalid bytes elsewhere", "launchd_sim \xff\xfe " + root + lower + "\n\n\n", {upper}},
    };
    for (const auto& c : cases) {
        // Records what was asked, so the test also pins that the list is fetched once per call,
        // with exactly these arguments and a limit of 10 seconds.
        std::vector<std::vector<std::string>> asked;
        const auto booted = SimLedger::bootedNow([&](const std::vector<std::string>& arguments, double timeout) {
            asked.push_back(arguments);
            EXPECT_EQ(timeout, 10);
            return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(c.listing.begin(), c.listing.end()));
        });
        ASSERT_TRUE(booted) << c.name;
        EXPECT_EQ(*booted, c.booted) << c.name;
        EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"-axo", "comm=,args="}})) << c.name;
    }
    // A command that gives no output at all answers empty, which differs from the empty set of
    // "nothing runs": a caller must not take an unknown state for no booted devices.
    const auto failed = SimLedger::bootedNow([](const std::vector<std::string>&, double) {
        return std::optional<std::vector<uint8_t>>();
    });
    EXPECT_FALSE(failed);
}

TEST(SimLedgerCommands, ShutDownOnlyForACleanExitInTime) {
    const std::string udid = "ABCDEF01-2345-6789-ABCD-EF0123456789";
    const std::vector<std::string> arguments{"shutdown", udid};
    // Until an answer is set for these arguments the fake reports that the command cannot start,
    // which is the first of the four outcomes tried.
    testing::FakeSimulatorControl control;
    EXPECT_FALSE(SimLedger::shutDown(udid, control));  // cannot start
    control.answer(arguments, 0, "");
    EXPECT_TRUE(SimLedger::shutDown(udid, control));
    // A non-zero exit counts as failure even though the message says the device is already shut
    // down; the text is not consulted.
    control.answer(arguments, 164, "", "Unable to shutdown device in current state: Shutdown");
    EXPECT_FALSE(SimLedger::shutDown(udid, control));
    Bounded::Result late;
    late.status = -1;
    late.timedOut = true;
    late.pid = 99;
    control.answer(arguments, late);
    EXPECT_FALSE(SimLedger::shutDown(udid, control));
    const auto calls = control.calls();
    // All four attempts reached the control, the failing ones included, and each was made once,
    // without a retry.
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.arguments, arguments);
        EXPECT_EQ(call.timeout, 15);
    }
}

}  // namespace
}  // namespace norvo
