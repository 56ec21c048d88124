/*
 * Exercises the keeper's two jobs: shutting down simulators that agents left idle, and building
 * the ledger of running devices from process samples, queue tickets and names on disk.
 * `shutDownIdle` picks devices from the ledger it is given, then asks for the newest ledger before
 * each shutdown and drops the pick if the device was touched meanwhile. The work may outlast the
 * call, so tests call `waitForShutdowns` before reading results. The keeper remembers its picks
 * and the names it has read, so calls on one keeper affect each other and their order matters.
 */
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Simulators/SimKeeper.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace norvo {
namespace {

using testing::TempFolder;

const Date keeperNow = Date::since1970(1'700'000'000);
// The letters are upper case on purpose: a claim test below uses the lower-case form and must
// still match this device.
const std::string keptA = "ABCDEF01-2345-6789-ABCD-EF0123456789";
const std::string keptB = "11111111-2222-3333-4444-555555555555";
const std::string keptC = "22222222-3333-4444-5555-666666666666";

// `namedAgo` is the idle time in seconds before `keeperNow`: 900 puts `lastNamed` exactly at the
// limit for being picked, 899 just short of it.
SimLedger::Device idleDevice(const std::string& udid, const std::string& name, double namedAgo) {
    return {.udid = udid, .name = name, .ai = true, .agent = 501, .firstSeen = keeperNow.adding(-5000),
            .lastNamed = keeperNow.adding(-namedAgo), .root = 100};
}

// Devices are keyed by their UDID, so a second device with the same UDID would replace the first.
SimLedger ledgerOf(std::vector<SimLedger::Device> devices, std::vector<SimLedger::Claim> claims = {}) {
    SimLedger ledger;
    ledger.updated = keeperNow;
    for (auto& device : devices) ledger.devices[device.udid] = device;
    ledger.claims = std::move(claims);
    return ledger;
}

// Records the shutdowns asked for; answers true unless told otherwise.
class Shutdowns {
public:
    // The returned function points back to this object, which must therefore outlive the keeper.
    // The tests declare it before the keeper, so it is destroyed after the keeper has waited for
    // its shutdowns.
    SimKeeper::ShutDevice shut() {
        return [this](const std::string& udid) {
            const std::lock_guard hold(lock_);
            asked_.push_back(udid);
            const auto answer = answers_.find(udid);
            return answer == answers_.end() || answer->second;
        };
    }
    // Set answers before the first `shutDownIdle`: this write takes no lock, while the shutdown
    // function may read the map from another thread.
    void answer(const std::string& udid, bool worked) { answers_[udid] = worked; }
    std::vector<std::string> asked() const {
        const std::lock_guard hold(lock_);
        return asked_;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, bool> answers_;
    std::vector<std::string> asked_;
};

// The ledger is copied into the function, so every request for the newest one gives the same
// content, as if nothing had changed since the pick.
SimKeeper::LatestLedger returning(std::optional<SimLedger> ledger) {
    return [ledger] { return ledger; };
}

// ---- Picking idle devices -------------------------------------------------------------------

TEST(SimKeeperShutDown, DisabledOrServiceBelievedDown) {
    const SimLedger ledger = ledgerOf({idleDevice(keptA, "iPhone 16", 900)});
    const auto health = [](SimHealth::State state, double checkedAgo) {
        SimHealth record;
        record.state = state;
        record.checked = keeperNow.adding(-checkedAgo);
        return std::optional(record);
    };
    struct Case {
        const char* name;
        bool enabled;
        std::optional<SimHealth> health;
        bool handled;
    };
    // The device has been idle for 900 s and would be picked in every row; only the switch and the
    // health record decide. A notResponding verdict blocks at 599 s and no longer at 600 s, and
    // unavailable does not block at all.
    const Case cases[] = {
        {"disabled", false, std::nullopt, false},
        {"no health record", true, std::nullopt, true},
        {"not responding, checked 599 s ago", true, health(SimHealth::State::notResponding, 599), false},
        {"not responding, checked 600 s ago", true, health(SimHealth::State::notResponding, 600), true},
        {"unavailable", true, health(SimHealth::State::unavailable, 0), true},
        {"ok", true, health(SimHealth::State::ok, 0), true},
    };
    for (const auto& c : cases) {
        TempFolder store;
        Shutdowns shutdowns;
        SimKeeper keeper;
        keeper.shutDownIdle(ledger, c.enabled, keeperNow, c.health, returning(ledger), shutdowns.shut(), store.path());
        keeper.waitForShutdowns();
        EXPECT_EQ(shutdowns.asked().size(), c.handled ? 1u : 0u) << c.name;
        // A call that did nothing left no pick behind.
        if (!c.handled) {
            // Had the first call remembered a pick, this one, at the same time, would fall within
            // the 600 s in which a device is not picked again, and the list would stay empty.
            keeper.shutDownIdle(ledger, true, keeperNow, std::nullopt, returning(ledger), shutdowns.shut(), store.path());
            keeper.waitForShutdowns();
            EXPECT_EQ(shutdowns.asked(), std::vector<std::string>{keptA}) << c.name;
        }
    }
}

TEST(SimKeeperShutDown, PicksDevicesIdleFor900SecondsAndNotAgainWithin600) {
    TempFolder store;
    Shutdowns shutdowns;
    SimKeeper keeper;
    const SimLedger ledger = ledgerOf({idleDevice(keptA, "iPhone 16", 900), idleDevice(keptC, "iPad", 899)});
    const auto call = [&](Date at) {
        keeper.shutDownIdle(ledger, true, at, std::nullopt, returning(ledger), shutdowns.shut(), store.path());
        // Waiting inside each call keeps the recorded order fixed, so the lists below can be
        // compared as they stand.
        keeper.waitForShutdowns();
    };
    call(keeperNow);
    EXPECT_EQ(shutdowns.asked(), std::vector<std::string>{keptA});
    call(keeperNow.adding(599));  // C is idle now, A was picked 599 s ago
    EXPECT_EQ(shutdowns.asked(), (std::vector<std::string>{keptA, keptC}));
    // A was picked exactly 600 s ago and may be picked again. C was picked 1 s ago, so it stays
    // out although it has been idle for 1499 s.
    call(keeperNow.adding(600));
    EXPECT_EQ(shutdowns.asked(), (std::vector<std::string>{keptA, keptC, keptA}));
}

TEST(SimKeeperShutDown, OverlappingCallsNeverPickADeviceTwice) {
    TempFolder store;
    Shutdowns shutdowns;
    SimKeeper keeper;
    const SimLedger ledger = ledgerOf({idleDevice(keptA, "iPhone 16", 1000), idleDevice(keptB, "iPad", 1000)});
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            keeper.shutDownIdle(ledger, true, keeperNow, std::nullopt, returning(ledger), shutdowns.shut(), store.path());
        });
    // Joining only ends the calls. Shutdowns they started can still be running, hence the wait
    // that follows.
    for (auto& thread : threads) thread.join();
    keeper.waitForShutdowns();
    auto asked = shutdowns.asked();
    // Sorting leaves only which devices were asked for and how often: a device picked by two of
    // the six calls would appear twice.
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<std::string>{keptB, keptA}));
}

// What the newest ledger shows at the time of the shutdown decides whether it happens.
TEST(SimKeeperShutDown, SkippedWhenTouchedSincePicked) {
    const SimLedger::Device picked = idleDevice(keptA, "iPhone 16", 2000);  // last named 2000 s before now
    // Each row starts from the same ledger the pick was made from and applies its edit, so the
    // edit alone explains the result.
    const auto with = [&](std::function<void(SimLedger&)> edit) {
        SimLedger newest = ledgerOf({picked});
        edit(newest);
        return std::optional(newest);
    };
    const auto claimAt = [](std::string key, double ago) {
        return SimLedger::Claim{.key = std::move(key), .agent = 502, .at = keeperNow.adding(-ago), .boots = false};
    };
    struct Case {
        const char* name;
        std::optional<SimLedger> newest;
        bool shut;
    };
    // A claim matches by UDID in either letter case, by the old name or by the name in the newest
    // ledger. A claim with a key stops the shutdown at 5 s but not at 1500 s, past the 900 s
    // limit. One without a key names no device and stops it at both ages, as both came after
    // `lastNamed`, 2000 s ago.
    const Case cases[] = {
        {"unchanged", with([](SimLedger&) {}), true},
        {"no newest ledger", std::nullopt, false},
        {"gone from the newest ledger", with([](SimLedger& l) { l.devices.clear(); }), false},
        {"a job uses it now", with([](SimLedger& l) { l.devices[keptA].inJob = true; }), false},
        {"lastNamed moved", with([](SimLedger& l) { l.devices[keptA].lastNamed = keeperNow.adding(-10); }), false},
        {"claimed by UDID after the pick", with([&](SimLedger& l) { l.claims = {claimAt(asciiLower(keptA), 5)}; }), false},
        {"claimed by name after the pick", with([&](SimLedger& l) { l.claims = {claimAt("iPhone 16", 5)}; }), false},
        {"claimed by its new name", with([&](SimLedger& l) {
             l.devices[keptA].name = "Renamed";
             l.claims = {claimAt("Renamed", 5)};
         }),
         false},
        {"a key-less claim after the pick", with([&](SimLedger& l) { l.claims = {claimAt("", 5)}; }), false},
        {"an old key-less claim after the pick", with([&](SimLedger& l) { l.claims = {claimAt("", 1500)}; }), false},
        {"a claim by UDID more than 900 s old", with([&](SimLedger& l) { l.claims = {claimAt(keptA, 1500)}; }), true},
        {"a claim before the pick's lastNamed", with([&](SimLedger& l) { l.claims = {claimAt(keptA, 2000)}; }), true},
        {"a claim for another device", with([&](SimLedger& l) { l.claims = {claimAt(keptB, 5)}; }), true},
    };
    for (const auto& c : cases) {
        TempFolder store;
        Shutdowns shutdowns;
        SimKeeper keeper;
        keeper.shutDownIdle(ledgerOf({picked}), true, keeperNow, std::nullopt, returning(c.newest), shutdowns.shut(),
                            store.path());
        keeper.waitForShutdowns();
        EXPECT_EQ(shutdowns.asked().size(), c.shut ? 1u : 0u) << c.name;
        // A skipped shutdown must leave no line in the action log either, or the log would report
        // something that never happened.
        EXPECT_EQ(NorvoStore::allActions(10, store.path()).size(), c.shut ? 1u : 0u) << c.name;
    }
}

TEST(SimKeeperShutDown, OneActionLinePerShutdownThatWorked) {
    TempFolder store;
    // This clock is 100,000,000 s ahead of `keeperNow`, so the date check below shows that the log
    // line takes its time from the keeper's clock and not from the time passed to `shutDownIdle`.
    ManualClock clock(Date::since1970(1'800'000'000));  // the log keeps whole seconds
    Shutdowns shutdowns;
    // A's shutdown is asked for but reports failure, so only B may get a line in the log.
    shutdowns.answer(keptA, false);
    SimKeeper keeper(clock);
    const SimLedger ledger = ledgerOf({idleDevice(keptA, "iPhone 16", 1000), idleDevice(keptB, "iPad", 1000)});
    keeper.shutDownIdle(ledger, true, keeperNow, std::nullopt, returning(ledger), shutdowns.shut(), store.path());
    keeper.waitForShutdowns();
    EXPECT_EQ(shutdowns.asked(), (std::vector<std::string>{keptB, keptA}));  // by name: "iPad", "iPhone 16"
    const auto actions = NorvoStore::allActions(10, store.path());
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].date, clock.now());
    EXPECT_EQ(actions[0].actor, "norvo");
    EXPECT_EQ(actions[0].kind, "simulator_shutdown");
    EXPECT_EQ(actions[0].pid, 0);
    EXPECT_EQ(actions[0].name, "iPad");
    // The text gives the limit, 900 s or 15 min, not this device's own idle time of 1000 s, which
    // is over 16 min.
    EXPECT_EQ(actions[0].detail, "unused for 15 min");
}

TEST(SimKeeperShutDown, TheKeeperWaitsForItsShutdownsWhenItEnds) {
    TempFolder store;
    const SimLedger ledger = ledgerOf({idleDevice(keptA, "iPhone 16", 1000)});
    {
        // No `waitForShutdowns` here: leaving the block destroys the keeper, and that alone must
        // wait. The pause of 50 ms makes it likely that the shutdown is still running then, and
        // the log line can only follow once it has returned true.
        SimKeeper keeper;
        keeper.shutDownIdle(ledger, true, keeperNow, std::nullopt, returning(ledger),
                            [](const std::string&) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                return true;
                            },
                            store.path());
    }
    EXPECT_EQ(NorvoStore::allActions(10, store.path()).size(), 1u);
}

// ---- Looking at the processes ---------------------------------------------------------------

ProcessSample keptDeviceProcess(int32_t pid, const std::string& udid) {
    ProcessSample sample;
    sample.pid = pid;
    sample.ppid = 1;
    sample.name = "launchd_sim";
    sample.arguments = "launchd_sim /Users/me/Library/Developer/CoreSimulator/Devices/" + udid +
                       "/data/var/run/launchd_bootstrap.plist";
    return sample;
}

// Calling this again for the same UDID overwrites the file, which is how the tests rename a device
// behind the keeper's back.
void nameDevice(const TempFolder& home, const std::string& udid, const std::string& name) {
    home.write("Library/Developer/CoreSimulator/Devices/" + udid + "/device.plist",
               R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>name</key><string>)" + name +
                   "</string></dict></plist>");
}

TEST(SimKeeperLook, NameCache) {
    TempFolder home;
    TempFolder store;
    SimKeeper keeper;
    nameDevice(home, keptA, "iPhone 16");
    // The two failures come back as text that no test device uses as a name, so a mismatch shows
    // which step went wrong.
    const auto nameAt = [&](std::vector<ProcessSample> all, Date at, const std::string& udid) -> std::string {
        const auto ledger = keeper.look(all, {}, at, home.path().string(), store.path());
        if (!ledger) return "no ledger";
        const auto device = ledger->devices.find(udid);
        return device == ledger->devices.end() ? "no device" : device->second.name;
    };
    EXPECT_EQ(nameAt({keptDeviceProcess(100, keptA)}, keeperNow, keptA), "iPhone 16");

    nameDevice(home, keptA, "Renamed");
    nameDevice(home, keptB, "iPad");
    EXPECT_EQ(nameAt({keptDeviceProcess(100, keptA)}, keeperNow.adding(5), keptA), "iPhone 16");  // every running device known
    // A running device the cache does not know forces a read, seconds after the last one.
    EXPECT_EQ(nameAt({keptDeviceProcess(100, keptA), keptDeviceProcess(101, keptB)}, keeperNow.adding(10), keptB), "iPad");
    // The read forced by the unknown iPad refreshed all names, so A's new one shows up too,
    // although A alone would not have caused a read.
    EXPECT_EQ(nameAt({keptDeviceProcess(100, keptA)}, keeperNow.adding(10), keptA), "Renamed");

    nameDevice(home, keptA, "Third");
    EXPECT_EQ(nameAt({keptDeviceProcess(100, keptA)}, keeperNow.adding(70), keptA), "Renamed");  // 60 s after the read
    // The last read was at +10 s. At +70 s the names are exactly 60 s old and still used; at +70.5
    // s they are over the limit and read again.
    EXPECT_EQ(nameAt({keptDeviceProcess(100, keptA)}, keeperNow.adding(70.5), keptA), "Third");

    // No simulator runs: the reconciliation still runs and forgets the devices.
    const auto empty = keeper.look({}, {}, keeperNow.adding(80), home.path().string(), store.path());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->devices.empty());
    EXPECT_EQ(empty->updated, keeperNow.adding(80));
    // The ledger returned is also the one stored, so a later reader sees the same state.
    EXPECT_EQ(SimLedger::load(store.path()), empty);
}

TEST(SimKeeperLook, WithoutADevicesFolderDevicesAreCalledSimulator) {
    TempFolder home;
    TempFolder store;
    SimKeeper keeper;
    const auto ledger = keeper.look({keptDeviceProcess(100, keptA)}, {}, keeperNow, home.path().string(), store.path());
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->devices.at(keptA).name, "Simulator");
}

TEST(SimKeeperLook, RunningLocalTicketsAreJobs) {
    TempFolder home;
    TempFolder store;
    SimKeeper keeper;
    const auto look = [&](std::vector<ProcessSample> all, std::vector<QueueTicket> tickets, Date at) {
        return keeper.look(all, tickets, at, home.path().string(), store.path());
    };
    ASSERT_TRUE(look({}, {}, keeperNow.adding(-10)));  // the ledger watches from here on
    // The boot command comes from agent 501 and names keptA. Seen in the same look as the running
    // device, it makes the device count as started by that agent, which the ticket rows below
    // build on.
    ProcessSample boot;
    boot.pid = 300;
    boot.ppid = 1;
    boot.name = "xcrun";
    boot.arguments = "xcrun simctl boot " + keptA;
    boot.category = ProcessCategory::aiTask;
    boot.agentPid = 501;
    const auto booted = look({keptDeviceProcess(100, keptA), boot}, {}, keeperNow);
    ASSERT_TRUE(booted);
    ASSERT_TRUE(booted->devices.at(keptA).ai);
    EXPECT_EQ(booted->devices.at(keptA).agent, 501);

    // The ticket carries the same agent as the device, 501. Its copies each change one field, the
    // runner or the state, and either change is enough for the device not to be in a job.
    QueueTicket turn;
    turn.holder = 4000;
    turn.agent = 501;
    turn.state = QueueTicket::State::running;
    QueueTicket remote = turn;
    remote.runner = "studio.local";
    QueueTicket waiting = turn;
    waiting.state = QueueTicket::State::waiting;
    struct Case {
        const char* name;
        QueueTicket ticket;
        bool inJob;
    };
    const Case cases[] = {{"running here", turn, true}, {"running on another Mac", remote, false},
                          {"waiting", waiting, false}};
    double at = 1;
    for (const auto& c : cases) {
        // All rows share one keeper and store, each look 1 s after the last. The running ticket
        // comes first, so the later rows also prove that `inJob` is cleared once no ticket running
        // here supports it.
        const auto ledger = look({keptDeviceProcess(100, keptA)}, {c.ticket}, keeperNow.adding(at++));
        ASSERT_TRUE(ledger) << c.name;
        EXPECT_EQ(ledger->devices.at(keptA).inJob, c.inJob) << c.name;
    }
}

TEST(SimKeeperLook, NothingWhenTheLedgerCannotBeStored) {
    TempFolder home;
    TempFolder store;
    // A folder in the place of the lock file cannot be opened for writing, so the lock cannot be
    // taken. `look` must then return nothing and leave no ledger behind, rather than hand out one
    // that was not stored.
    std::filesystem::create_directory(store / "simulators.lock");
    SimKeeper keeper;
    EXPECT_FALSE(keeper.look({keptDeviceProcess(100, keptA)}, {}, keeperNow, home.path().string(), store.path()));
    EXPECT_FALSE(std::filesystem::exists(store / "simulators.json"));
}

}  // namespace
}  // namespace norvo
