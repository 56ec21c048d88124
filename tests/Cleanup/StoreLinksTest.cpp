// Links planted in the store by another process of the user, at the name of a lock file, a
// store folder or a file kept under a lock: whatever the library does there, as root and as a
// user, nothing outside the store is made, changed or replaced, and an act that could not be
// done says so.
#include "NorvoCore/Cleanup/RelocationRecords.hpp"
#include "NorvoCore/Disks/DiskHistory.hpp"
#include "NorvoCore/Power/PowerRecorder.hpp"
#include "NorvoCore/Simulators/SimHealth.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"
#include "NorvoCore/Workload/OverloadGuard.hpp"
#include "tests/support/FakeSimulatorControl.hpp"
#include "tests/support/MountNamespace.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/UnprivilegedChild.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

const Date linkNoon = Date::since1970(1715342400);

// Whether an act answered that it was done: true, a value, or (for an act that answers
// nothing) that it returned.
template <class Act>
bool done(Act&& act) {
    if constexpr (std::is_void_v<std::invoke_result_t<Act&>>) {
        act();
        return true;
    } else {
        return static_cast<bool>(act());
    }
}

// Two readings ten seconds apart through a recorder of the store's power folder; whether the
// second was kept.
bool recordTwice(const fs::path& store) {
    const ManualClock clock(linkNoon);
    PowerRecorder::Seams seams;
    seams.chargerWatts = [] { return std::optional<double>(); };
    seams.upsRead = [] { return std::optional<UPSMeter::Reading>(); };
    seams.clock = &clock;
    PowerRecorder recorder(store / "power", true, seams);
    SensorReport report;
    report.systemWatts = 20;
    (void)done([&] { return recorder.record(report, linkNoon, 1000); });
    return done([&] { return recorder.record(report, linkNoon.adding(10), 1010); });
}

struct Case {
    const char* name;                          // where the link stands, below the store
    std::function<bool(const fs::path&)> act;  // whether the act answered that it was done
    bool replaced = false;  // a file written without a lock takes the link's place, never its target's
};

const Case linkCases[] = {
    {"queue.lock", [](const fs::path& store) {
         return done([&] { return JobQueue::update([](std::vector<QueueTicket>& tickets) { tickets.emplace_back(); }, store); });
     }},
    {"queue.json", [](const fs::path& store) {
         return done([&] { return JobQueue::update([](std::vector<QueueTicket>& tickets) { tickets.emplace_back(); }, store); }) ||
                !JobQueue::load(store).empty();
     }},
    {"guard.lock", [](const fs::path& store) {
         return done([&] { return OverloadGuard::update([](std::optional<OverloadGuard>& guard) { guard.emplace().slowing = true; }, store); });
     }},
    {"guard.json", [](const fs::path& store) {
         return done([&] { return OverloadGuard::update([](std::optional<OverloadGuard>& guard) { guard.emplace().slowing = true; }, store); }) ||
                OverloadGuard::load(store).has_value();
     }},
    {"simulators.lock", [](const fs::path& store) {
         return done([&] { return SimLedger::change([](SimLedger& ledger) { ledger.updated = linkNoon; }, store); });
     }},
    {"simulators.json", [](const fs::path& store) {
         return done([&] { return SimLedger::change([](SimLedger& ledger) { ledger.updated = linkNoon; }, store); }) ||
                SimLedger::load(store).has_value();
     }},
    {"sim-probe.lock", [](const fs::path& store) {
         testing::FakeSimulatorControl control;
         const ManualClock clock(linkNoon);
         (void)SimHealth::check({}, true, clock, store, control);
         return !control.calls().empty();  // probed only under the lock
     }},
    {"relocations.lock", [](const fs::path& store) {
         return done([&] { return Relocation::saveRecords({}, store, ManualClock(linkNoon)); });
     }},
    {"relocations.json", [](const fs::path& store) {
         return done([&] { return Relocation::saveRecords({}, store, ManualClock(linkNoon)); });
     }},
    {"power", recordTwice},
    {"power/writer.lock", recordTwice},
    {"power/days", recordTwice},
    {"disk-history", [](const fs::path& store) {
         return done([&] { return DiskHistory::recordFree({{"/", 1000}}, linkNoon, store); }) ||
                !DiskHistory::loadFree(store).empty();
     }},
    {"disk-history/free.json", [](const fs::path& store) {
         return DiskHistory::loadFree(store).empty() &&
                done([&] { return DiskHistory::recordFree({{"/", 1000}}, linkNoon, store); });
     }, true},
};

TEST(StoreLinks, NothingOutsideIsMadeOrChanged) {
    // What the link points to: nothing (a file would be made there), a file, a folder.
    const std::pair<const char*, const char*> targets[] = {
        {"dangling", "missing"}, {"to a file", "precious.txt"}, {"to a folder", "deep"}};
    for (const bool unprivileged : testing::asUsers) {
        for (const Case& c : linkCases) {
            for (const auto& [kind, target] : targets) {
                SCOPED_TRACE(std::string(c.name) + " " + kind + (unprivileged ? " as a user" : " as root"));
                TempFolder temp;
                const uid_t owner = unprivileged ? testing::unprivilegedID : ::geteuid();
                const testing::OutsideFolder outside(temp / "outside", owner);
                const fs::path store = unprivileged ? testing::unprivilegedFolder(temp, "store") : temp / "store";
                fs::create_directories((store / c.name).parent_path());
                fs::create_symlink(outside.path() / target, store / c.name);
                if (unprivileged) testing::giveTo(store, testing::unprivilegedID, true);

                EXPECT_EQ(testing::runAs(unprivileged, [&] { return c.act(store) == c.replaced; }), true)
                    << "the act answered wrongly";
                EXPECT_TRUE(outside.unchanged());
                EXPECT_EQ(fs::is_symlink(store / c.name), !c.replaced);
            }
        }
    }
}

// A store folder that is a mount point (of a folder outside, here) is refused like a link.
TEST(StoreLinks, MountPointsAreRefused) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    for (const Case& c : linkCases) {
        const std::string name = c.name;
        if (name != "power" && name != "power/days" && name != "disk-history") continue;
        SCOPED_TRACE(name);
        TempFolder temp;
        const testing::OutsideFolder outside(temp / "outside");
        const fs::path store = temp / "store";
        fs::create_directories(store / name);
        const auto ran = testing::withBindMounts({{outside.path(), store / name}}, [&] { return !c.act(store); });
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, 0) << "the act said it was done";
        EXPECT_TRUE(outside.unchanged());
    }
}

// Without links, the same acts are done: the cases above fail for the link alone.
TEST(StoreLinks, WithoutALinkEveryActIsDone) {
    for (const Case& c : linkCases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const fs::path store = temp / "store";
        fs::create_directories(store);
        EXPECT_TRUE(c.act(store));
    }
}

}  // namespace
}  // namespace norvo
