// Memory ceilings over the two kinds of place: transient scopes of a service manager and
// leaves of our own cgroup tree, each over fakes that keep the kernel's and the manager's
// rules. What both must do is tested on both.
#include "NorvoCore/Fans/MemoryCeiling.hpp"
#include "tests/support/FakeCgroups.hpp"
#include "tests/support/FakeUnitManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace norvo {
namespace {

using testing::FakeCgroups;
using testing::FakeUnitManager;

constexpr uint64_t mib = 1048576;
constexpr const char* helperCgroup = "/system.slice/helper.service";
constexpr const char* session = "/user.slice/user-1000.slice/session-1.scope";

enum class Kind { scopes, tree };

// A memory limit that someone else set on a cgroup, the memory controller handed down to
// it as a service manager hands it.
void limit(FakeCgroups& cgroups, const std::string& cgroup, const std::string& file, const std::string& value) {
    cgroups.makeFolders(cgroup);
    for (std::size_t slash = 0; slash != std::string::npos;) {
        const auto above = slash == 0 ? std::string("/") : cgroup.substr(0, slash);
        slash = cgroup.find('/', slash + 1);
        ASSERT_EQ(cgroups.write(above, "cgroup.subtree_control", "+memory"), 0) << above;
    }
    ASSERT_EQ(cgroups.write(cgroup, file, value), 0) << cgroup << " " << file;
}

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::scopes ? "Scopes" : "Tree";
}

class CeilingPlaces : public ::testing::TestWithParam<Kind> {
protected:
    CeilingPlaces() {
        units.load("helper.service", helperCgroup);
        units.load("session-1.scope", session);
        cgroups.start(4242, 500, session);
        kernel = fresh();
    }

    // A kernel as a helper started now has it: the places and the manager outlive it.
    std::unique_ptr<CeilingMemoryStatus> fresh() {
        std::unique_ptr<CeilingMemoryStatus> made;
        if (GetParam() == Kind::scopes) made = std::make_unique<ScopeMemoryStatus>(units, cgroups);
        else made = std::make_unique<CgroupMemoryStatus>(cgroups);
        made->log = [this](const std::string& line) { told.push_back(line); };
        return made;
    }

    std::string placeOf(int32_t pid, uint64_t start, uint32_t uid = 1000) const {
        const auto name = CeilingMemoryStatus::leafName(pid, start);
        if (GetParam() == Kind::scopes) return "/user.slice/user-" + std::to_string(uid) + ".slice/" + name + ".scope";
        return "/norvo-ceilings/" + name;
    }
    std::optional<std::string> set(int32_t pid, int64_t megabytes) { return MemoryCeiling::set(pid, megabytes, *kernel); }
    std::optional<MemoryCeiling::Limit> get(int32_t pid) { return MemoryCeiling::get(pid, *kernel); }
    // The limit the kernel holds on the cgroup the process is in ("max" for none).
    std::string limitOver(int32_t pid) const { return cgroups.file(cgroups.cgroupOf(pid), "memory.max"); }
    bool scopes() const { return GetParam() == Kind::scopes; }
    bool alive(int32_t pid) { return cgroups.hold(pid) != nullptr; }

    FakeCgroups cgroups{helperCgroup, 1000};
    FakeUnitManager units{cgroups};
    std::vector<std::string> told;
    std::unique_ptr<CeilingMemoryStatus> kernel;
    const MemoryCeiling::Limit none{-1, false};
};

INSTANTIATE_TEST_SUITE_P(Both, CeilingPlaces, ::testing::Values(Kind::scopes, Kind::tree), kindName);

// From the first act to the hundredth every one lands in the same place, and the helper
// itself never moves.
TEST_P(CeilingPlaces, SetReadBackChangeLiftAndSetAgain) {
    const auto place = placeOf(4242, 500);
    for (int round = 0; round < 100; ++round) {
        const int64_t megabytes = 1024 + round;
        ASSERT_EQ(set(4242, megabytes), std::nullopt) << round;
        EXPECT_EQ(cgroups.cgroupOf(4242), place);
        EXPECT_EQ(cgroups.file(place, "memory.max"), std::to_string(megabytes * mib)) << round;
        EXPECT_EQ(cgroups.file(place, "memory.swap.max"), "0");
        EXPECT_EQ(get(4242), (MemoryCeiling::Limit{static_cast<int32_t>(megabytes), true})) << round;
        if (round % 3 == 0) {
            ASSERT_EQ(set(4242, 0), std::nullopt);
            EXPECT_EQ(get(4242), none);
            EXPECT_EQ(limitOver(4242), "max");
            EXPECT_EQ(cgroups.file(cgroups.cgroupOf(4242), "memory.swap.max"), "max");
        }
    }
    EXPECT_EQ(cgroups.cgroupOf(1000), helperCgroup);
    // A lifted scope keeps its process; a lifted leaf sends it back where it came from.
    ASSERT_EQ(set(4242, 0), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4242), scopes() ? place : session);
    EXPECT_EQ(set(4242, 0), std::nullopt);  // nothing held: nothing to do
    EXPECT_TRUE(told.empty());
}

// Memory the process held before its ceiling stays charged where it was; the ceiling
// still bounds its whole footprint, and gives back the room it frees.
TEST_P(CeilingPlaces, WhatTheProcessHeldBeforeCounts) {
    // 600 MB held, 1024 allowed: 424 more, not 425.
    ASSERT_TRUE(cgroups.touch(4242, 600 * mib));
    ASSERT_EQ(set(4242, 1024), std::nullopt);
    EXPECT_EQ(cgroups.file(placeOf(4242, 500), "memory.max"), std::to_string(424 * mib));
    EXPECT_EQ(get(4242), (MemoryCeiling::Limit{1024, true}));  // the ceiling asked for
    EXPECT_TRUE(cgroups.touch(4242, 400 * mib));
    EXPECT_FALSE(cgroups.touch(4242, 25 * mib));
    EXPECT_TRUE(cgroups.killed(4242));

    // Past its ceiling already: ended at the next touch, however small.
    cgroups.start(4300, 700, session);
    ASSERT_TRUE(cgroups.touch(4300, 1280 * mib));
    ASSERT_EQ(set(4300, 1024), std::nullopt);
    EXPECT_EQ(cgroups.file(placeOf(4300, 700), "memory.max"), "0");
    EXPECT_FALSE(cgroups.touch(4300, 4096));

    // Past it, then freeing most of what it held: the room comes back at the next follow.
    cgroups.start(4301, 710, session);
    ASSERT_TRUE(cgroups.touch(4301, 1280 * mib));
    ASSERT_EQ(set(4301, 1024), std::nullopt);
    cgroups.release(4301, session, 1200 * mib);
    kernel->follow();
    EXPECT_EQ(cgroups.file(placeOf(4301, 710), "memory.max"), std::to_string(944 * mib));
    EXPECT_TRUE(cgroups.touch(4301, 512 * mib));
    // What it uses inside counts inside only: the limit stays where it is.
    const auto writes = cgroups.writes.size();
    kernel->follow();
    EXPECT_EQ(cgroups.writes.size(), writes);
    EXPECT_EQ(get(4301), (MemoryCeiling::Limit{1024, true}));
    // A change counts what is held outside now.
    ASSERT_EQ(set(4301, 2048), std::nullopt);
    EXPECT_EQ(cgroups.file(placeOf(4301, 710), "memory.max"), std::to_string((2048 - 80) * mib));
}

// A child born under its parent's ceiling, its parent gone: the owner's lift on the
// child leaves it under no ceiling of ours, and other children keep theirs.
TEST_P(CeilingPlaces, AChildLeftUnderItsEndedParentsCeilingIsLifted) {
    ASSERT_EQ(set(4242, 2048), std::nullopt);
    const auto parentPlace = placeOf(4242, 500);
    cgroups.start(4300, 520, parentPlace);
    cgroups.start(4301, 530, parentPlace);
    EXPECT_EQ(get(4300), (MemoryCeiling::Limit{2048, true}));  // it shares its parent's
    cgroups.end(4242);
    ASSERT_EQ(set(4300, 0), std::nullopt);
    EXPECT_EQ(get(4300), none);
    EXPECT_EQ(limitOver(4300), "max");
    EXPECT_NE(cgroups.cgroupOf(4300), parentPlace);
    if (!scopes()) {
        EXPECT_EQ(cgroups.cgroupOf(4300), session);  // back where its parent came from
    }
    EXPECT_EQ(cgroups.cgroupOf(4301), parentPlace);
    EXPECT_EQ(get(4301), (MemoryCeiling::Limit{2048, true}));

    // A child whose parent lives gets out from under it; the parent keeps its ceiling.
    cgroups.start(4400, 800, session);
    ASSERT_EQ(set(4400, 3072), std::nullopt);
    cgroups.start(4401, 810, placeOf(4400, 800));
    ASSERT_EQ(set(4401, 0), std::nullopt);
    EXPECT_EQ(get(4401), none);
    EXPECT_EQ(get(4400), (MemoryCeiling::Limit{3072, true}));
    EXPECT_EQ(cgroups.cgroupOf(4400), placeOf(4400, 800));

    // And a child may get a ceiling of its own.
    cgroups.start(4402, 820, placeOf(4400, 800));
    ASSERT_EQ(set(4402, 1024), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4402), placeOf(4402, 820));
    EXPECT_EQ(get(4402), (MemoryCeiling::Limit{1024, true}));
    ASSERT_EQ(set(4402, 0), std::nullopt);
    EXPECT_EQ(get(4402), none);
    if (!scopes()) {
        EXPECT_EQ(cgroups.cgroupOf(4402), session);  // where its parent came from
    }
}

// A helper started later (after a crash, say) finds every ceiling an earlier one set,
// lifts one at its owner's word and all of them at once.
TEST_P(CeilingPlaces, AHelperStartedLaterFindsAndLiftsTheCeilings) {
    cgroups.start(6, 600, session);
    cgroups.start(9, 900, session);
    ASSERT_EQ(set(4242, 2048), std::nullopt);
    ASSERT_EQ(set(6, 4096), std::nullopt);
    ASSERT_EQ(set(9, 1024), std::nullopt);
    ASSERT_EQ(set(9, 0), std::nullopt);
    cgroups.start(8, 610, placeOf(6, 600));
    cgroups.end(6);  // its child keeps the ceiling

    kernel = fresh();
    auto found = kernel->holders();
    std::ranges::sort(found, {}, &MemoryStatusKernel::Holder::pid);
    EXPECT_EQ(found, (std::vector<MemoryStatusKernel::Holder>{{6, 600}, {4242, 500}}));
    EXPECT_EQ(get(4242), (MemoryCeiling::Limit{2048, true}));
    ASSERT_EQ(set(4242, 0), std::nullopt);
    EXPECT_EQ(get(4242), none);
    if (!scopes()) {
        EXPECT_EQ(cgroups.cgroupOf(4242), session);
    }

    ASSERT_EQ(set(4242, 3072), std::nullopt);
    kernel = fresh();
    EXPECT_EQ(kernel->liftAll(), 2u);
    for (const int32_t pid : {4242, 8}) {
        EXPECT_EQ(get(pid), none) << pid;
        EXPECT_EQ(limitOver(pid), "max") << pid;
    }
    EXPECT_TRUE(kernel->holders().empty());
    EXPECT_EQ(kernel->liftAll(), 0u);
}

// The pid passes to another process (of root's, in a service) while the act goes on:
// the process moved may not be the one checked, so the place keeps no ceiling and
// nothing in it is moved anywhere else, the caller's cgroup least of all.
TEST_P(CeilingPlaces, APidThatChangesHandsWhileItMovesLeavesNoCeiling) {
    const std::string rootService = "/system.slice/root-job.service";
    cgroups.start(6, 600, session);
    const auto place = placeOf(6, 600);
    bool swapped = false;
    cgroups.beforeWrite = [&](const std::string& cgroup, std::string_view file, std::string_view) {
        if (swapped || file != "cgroup.procs" || cgroup != place) return;
        swapped = true;
        cgroups.end(6);
        cgroups.start(6, 601, rootService, 0);
    };
    EXPECT_EQ(set(6, 4096), "SET_MEMLIMIT_PROPERTIES: No such process");
    ASSERT_TRUE(swapped);
    EXPECT_NE(cgroups.cgroupOf(6), session);
    EXPECT_EQ(limitOver(6), "max");
    EXPECT_EQ(get(6), none);
    ASSERT_EQ(told.size(), 1u);
    // Neither a lift nor a later helper's lift of all sends it to the caller's cgroup.
    EXPECT_EQ(kernel->liftAll(), 0u);
    fresh()->liftAll();
    EXPECT_NE(cgroups.cgroupOf(6), session);
    if (!scopes()) {
        EXPECT_NE(told[0].find("whatever took the pid stays where it is"), std::string::npos) << told[0];
        return;
    }
    // Moved in by its number, it is set apart, so that nothing of the caller's reaches it:
    // not the end of the caller's session, which the scope was part of, nor the caller's slice.
    const std::string apart = "/system.slice/norvo-set-apart-6-601.scope";
    EXPECT_EQ(cgroups.cgroupOf(6), apart);
    EXPECT_EQ(units.started.back().scope.partOf, std::vector<std::string>{});
    EXPECT_EQ(units.unit(CeilingMemoryStatus::leafName(6, 600) + ".scope"), std::nullopt);
    EXPECT_NE(told[0].find("pid 6 (uid 0), which took the pid, is set apart in system.slice/norvo-set-apart-6-601.scope, "
                           "part of nothing"),
              std::string::npos)
        << told[0];
    units.stop("session-1.scope");
    units.stop("user-1000.slice");
    ASSERT_TRUE(alive(6));
    EXPECT_EQ(cgroups.cgroupOf(6), apart);
    EXPECT_EQ(limitOver(6), "max");
}

TEST_P(CeilingPlaces, RefusalsLeaveEverythingWhereItWas) {
    cgroups.start(6, 600, "/system.slice/root-job.service", 0);
    cgroups.addThread(7, 6);
    for (const int32_t pid : {7, 0, -1, 4343}) {
        EXPECT_EQ(set(pid, 4096), "SET_MEMLIMIT_PROPERTIES: No such process") << pid;
        EXPECT_EQ(get(pid), std::nullopt) << pid;
    }
    std::array<uint8_t, 16> nonFatal = MemoryCeiling::Properties{4096, 0, 4096, 0}.encoded();
    EXPECT_EQ(kernel->control(7, 4242, 0, nonFatal), EINVAL);
    EXPECT_EQ(kernel->control(9, 4242, 0, nonFatal), EINVAL);
    EXPECT_EQ(cgroups.cgroupOf(6), "/system.slice/root-job.service");
    EXPECT_EQ(cgroups.cgroupOf(4242), session);
    EXPECT_TRUE(cgroups.writes.empty());

    // Its place's name taken by a place it is not in (its child's, after someone moved it out).
    ASSERT_EQ(set(4242, 2048), std::nullopt);
    cgroups.start(4300, 520, placeOf(4242, 500));
    ASSERT_EQ(cgroups.write(session, "cgroup.procs", "4242"), 0);
    EXPECT_EQ(set(4242, 4096), "SET_MEMLIMIT_PROPERTIES: Device or resource busy");
    EXPECT_EQ(cgroups.cgroupOf(4242), session);
    EXPECT_EQ(cgroups.file(placeOf(4242, 500), "memory.max"), std::to_string(2048 * mib));
    cgroups.end(4300);  // once it has gone, the name is free again
    ASSERT_EQ(set(4242, 4096), std::nullopt);
    EXPECT_EQ(get(4242), (MemoryCeiling::Limit{4096, true}));
}

// A limit that someone else set between the process and where its ceiling would put it
// stays in force: the request is refused and says why. The user's own slice stays above
// a scope, so its limit keeps applying there; the tree sits at the top, above every limit.
TEST_P(CeilingPlaces, AProcessUnderALimitSomeoneElseSetIsRefused) {
    const std::string slice = "/user.slice/user-1000.slice";
    const std::string manager = slice + "/user@1000.service";
    const std::string apps = manager + "/app.slice";
    const std::string app = apps + "/app-editor-7.scope";
    struct Case {
        std::string cgroup;  // where the limit is
        std::string file;
        bool refusedUnderScopes;
    } cases[] = {
        {app, "memory.max", true},
        {apps, "memory.high", true},
        {manager, "memory.swap.max", true},
        {slice, "memory.max", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.cgroup + " " + each.file);
        FakeCgroups tree{helperCgroup, 1000};
        FakeUnitManager units{tree};
        units.load("user@1000.service", manager);
        tree.start(7000, 900, app);
        limit(tree, each.cgroup, each.file, "314572800");
        std::unique_ptr<CeilingMemoryStatus> kernel;
        if (scopes()) kernel = std::make_unique<ScopeMemoryStatus>(units, tree);
        else kernel = std::make_unique<CgroupMemoryStatus>(tree);
        const auto answer = MemoryCeiling::set(7000, 2048, *kernel);
        if (!scopes() || each.refusedUnderScopes) {
            EXPECT_EQ(answer, "SET_MEMLIMIT_PROPERTIES: the process is under a memory limit that a ceiling would take it "
                              "out from under: " + each.file + " 314572800 of " + each.cgroup);
            EXPECT_EQ(tree.cgroupOf(7000), app);
            EXPECT_EQ(tree.file(each.cgroup, each.file), "314572800");
        } else {
            EXPECT_EQ(answer, std::nullopt);
            EXPECT_EQ(tree.cgroupOf(7000), placeOf(7000, 900));
            EXPECT_EQ(tree.file(each.cgroup, each.file), "314572800");
        }
    }
}

// A child forked by a large process shares its parent's memory until it writes it: that
// memory is its parent's, charged to its parent, and leaves the child all of its ceiling.
TEST_P(CeilingPlaces, OnlyTheProcesssOwnMemoryCounts) {
    ASSERT_TRUE(cgroups.touch(4242, 1100 * mib));
    cgroups.fork(4242, 4300, 520);
    ASSERT_EQ(set(4300, 1024), std::nullopt);
    EXPECT_EQ(cgroups.file(placeOf(4300, 520), "memory.max"), std::to_string(1024 * mib));
    EXPECT_TRUE(cgroups.touch(4300, 1000 * mib));
    kernel->follow();
    EXPECT_EQ(cgroups.file(placeOf(4300, 520), "memory.max"), std::to_string(1024 * mib));
    EXPECT_TRUE(cgroups.touch(4300, 20 * mib));
    EXPECT_FALSE(cgroups.touch(4300, 8 * mib));  // but no more than that
}

// Shared memory written under the ceiling is charged there, and counts once, whether the
// process maps it (a memfd) or not (a file in /dev/shm).
TEST_P(CeilingPlaces, SharedMemoryWrittenUnderTheCeilingCountsOnce) {
    ASSERT_TRUE(cgroups.touch(4242, 300 * mib));
    ASSERT_EQ(set(4242, 1024), std::nullopt);
    const auto place = placeOf(4242, 500);
    EXPECT_EQ(cgroups.file(place, "memory.max"), std::to_string(724 * mib));
    ASSERT_TRUE(cgroups.touch(4242, 500 * mib, FakeCgroups::Memory::sharedMapped));
    kernel->follow();
    EXPECT_EQ(cgroups.file(place, "memory.max"), std::to_string(724 * mib));
    ASSERT_TRUE(cgroups.touch(4242, 200 * mib, FakeCgroups::Memory::sharedWritten));
    kernel->follow();
    EXPECT_EQ(cgroups.file(place, "memory.max"), std::to_string(724 * mib));
    EXPECT_TRUE(cgroups.touch(4242, 20 * mib));
    EXPECT_FALSE(cgroups.touch(4242, 8 * mib, FakeCgroups::Memory::sharedWritten));
}

// ---- Scopes ------------------------------------------------------------------------------

class CeilingScopes : public CeilingPlaces {};
INSTANTIATE_TEST_SUITE_P(Only, CeilingScopes, ::testing::Values(Kind::scopes), kindName);

// What a desktop starts lives in an app scope that goes once its process leaves: the
// ceiling's scope is the process's home from then on, unlimited after the lift.
TEST_P(CeilingScopes, AProcessFromAnAppScopeKeepsItsOwnScope) {
    ASSERT_EQ(units.startScope({.name = "app-editor-1.scope", .slice = "user-1001.slice", .description = "", .pid = 0}).error, ESRCH);
    cgroups.start(5000, 900, "/user.slice/user-1001.slice/session-2.scope", 1001);
    ASSERT_EQ(units.startScope({.name = "app-editor-1.scope", .slice = "user-1001.slice", .description = "", .pid = 5000}),
              UnitManager::Answer{});
    ASSERT_EQ(set(5000, 2048), std::nullopt);
    const auto place = placeOf(5000, 900, 1001);
    EXPECT_EQ(cgroups.cgroupOf(5000), place);  // in its own user's slice
    const auto made = units.started.back().scope;
    EXPECT_EQ(made.slice, "user-1001.slice");
    EXPECT_EQ(made.memoryMax, 2048 * mib);
    EXPECT_EQ(made.description, "Memory ceiling of 2048 MB, set by the KestuNorvo fan helper");
    // Part of the app's scope, which stays loaded without processes for as long.
    EXPECT_EQ(made.partOf, std::vector<std::string>{"app-editor-1.scope"});
    EXPECT_EQ(units.unit("app-editor-1.scope")->controlGroup, "");

    ASSERT_EQ(set(5000, 0), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(5000), place);
    EXPECT_EQ(units.unit(made.name)->memoryMax, UnitManager::infinity);
    cgroups.end(5000);
    EXPECT_EQ(units.unit(made.name), std::nullopt);  // gone with its process
    EXPECT_EQ(units.unit("app-editor-1.scope"), std::nullopt);  // and nothing holds the app's any longer
}

// Whatever would have stopped the process where it was stops it in its ceiling's scope,
// before and after a lift, and its children with it; the helper's own stop does not.
TEST_P(CeilingScopes, TheScopeIsPartOfTheUnitTheProcessWasIn) {
    const std::string slice = "/user.slice/user-1000.slice";
    struct Case {
        std::string unit;  // what the process is in, as its own manager names it
        std::string cgroup;
        std::string partOf;  // as this manager names it
    } cases[] = {
        {"session-1.scope", session, "session-1.scope"},
        {"two.service", slice + "/two.service", "two.service"},
        // Only the user's own manager knows the app's scope.
        {"app-editor-7.scope", slice + "/user@1000.service/app.slice/app-editor-7.scope", "user@1000.service"},
    };
    units.load("two.service", slice + "/two.service");
    units.load("user@1000.service", slice + "/user@1000.service");
    int32_t pid = 5000;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.unit);
        const int32_t limited = ++pid, lifted = ++pid, child = ++pid, left = ++pid;
        for (const int32_t one : {limited, lifted, left}) cgroups.start(one, 900, each.cgroup);
        ASSERT_EQ(set(limited, 2048), std::nullopt);
        EXPECT_EQ(units.started.back().scope.partOf, std::vector<std::string>{each.partOf});
        ASSERT_EQ(set(lifted, 2048), std::nullopt);
        ASSERT_EQ(set(lifted, 0), std::nullopt);
        // A child under the ceiling, given one of its own: its scope is part of the same unit.
        cgroups.fork(limited, child, 910);
        ASSERT_EQ(set(child, 1024), std::nullopt);
        EXPECT_EQ(units.started.back().scope.partOf, std::vector<std::string>{each.partOf});

        units.stop("helper.service");
        for (const int32_t one : {limited, lifted, child, left}) EXPECT_TRUE(alive(one)) << one;
        units.stop(each.partOf);
        for (const int32_t one : {limited, lifted, child, left}) EXPECT_FALSE(alive(one)) << one;
    }
}

// A child lifted out from under its parent's ceiling gets a scope of its own that is part
// of what its parent's was part of.
TEST_P(CeilingScopes, AChildLiftedFromUnderItsParentsCeilingStaysPartOfItsUnit) {
    ASSERT_EQ(set(4242, 2048), std::nullopt);
    cgroups.fork(4242, 4300, 520);
    ASSERT_EQ(set(4300, 0), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4300), placeOf(4300, 520));
    EXPECT_EQ(units.started.back().scope.partOf, std::vector<std::string>{"session-1.scope"});
    units.stop("session-1.scope");
    EXPECT_FALSE(alive(4300));
    EXPECT_FALSE(alive(4242));
}

// Only a process in its user's own slice is given a ceiling there; one of a system service
// stays under its service's limit, and one in another user's slice stays where it is.
TEST_P(CeilingScopes, AProcessOutsideItsUsersSliceIsRefused) {
    const std::string capped = "/system.slice/capped.service";
    units.load("capped.service", capped);
    cgroups.start(6000, 900, capped);
    limit(cgroups, capped, "memory.max", "314572800");
    cgroups.start(6001, 910, "/user.slice/user-1001.slice/session-3.scope");
    for (const int32_t pid : {6000, 6001}) {
        const auto where = cgroups.cgroupOf(pid);
        EXPECT_EQ(set(pid, 2048), "SET_MEMLIMIT_PROPERTIES: the process is in " + where +
                                      ", not in its user's slice user-1000.slice");
        EXPECT_EQ(cgroups.cgroupOf(pid), where);
    }
    EXPECT_EQ(cgroups.file(capped, "memory.max"), "314572800");
    EXPECT_TRUE(units.started.empty());
}

// The manager's own words for a refusal reach the caller.
TEST_P(CeilingScopes, ARefusalOfTheManagerSaysWhy) {
    units.masked.insert("user-1000.slice");
    EXPECT_EQ(set(4242, 2048), "SET_MEMLIMIT_PROPERTIES: org.freedesktop.systemd1.UnitMasked: Unit user-1000.slice is masked.");
    EXPECT_EQ(cgroups.cgroupOf(4242), session);
    EXPECT_TRUE(kernel->holders().empty());
}

TEST_P(CeilingScopes, TheManagerNeverGetsACeilingOfNothing) {
    ASSERT_TRUE(cgroups.touch(4242, 4096 * mib));
    ASSERT_EQ(set(4242, 1024), std::nullopt);
    EXPECT_EQ(units.started.back().scope.memoryMax, 1u);  // 0 would be refused
    EXPECT_EQ(get(4242), (MemoryCeiling::Limit{1024, true}));
}

TEST_P(CeilingScopes, AProcessGoesByPidfdWhereTheManagerTakesOne) {
    cgroups.pidfds = true;
    ASSERT_EQ(set(4242, 1024), std::nullopt);
    EXPECT_FALSE(units.started.back().byPidfd);  // systemd 252
    EXPECT_GE(units.started.back().scope.pidfd, 0);

    FakeUnitManager newer(cgroups, 253);
    ScopeMemoryStatus kernel253(newer, cgroups);
    cgroups.start(4300, 520, session);
    ASSERT_EQ(MemoryCeiling::set(4300, 1024, kernel253), std::nullopt);
    EXPECT_TRUE(newer.started.back().byPidfd);
}

TEST_P(CeilingScopes, AManagerOutOfReachIsAFailure) {
    units.reachable = false;
    EXPECT_EQ(set(4242, 1024), "SET_MEMLIMIT_PROPERTIES: Connection refused");
    EXPECT_EQ(cgroups.cgroupOf(4242), session);
    EXPECT_TRUE(kernel->holders().empty());
}

TEST(ScopeDescription, CarriesTheCeiling) {
    EXPECT_EQ(ScopeMemoryStatus::ceilingIn(ScopeMemoryStatus::description(2048)), 2048);
    EXPECT_EQ(ScopeMemoryStatus::ceilingIn(ScopeMemoryStatus::description(std::nullopt)), std::nullopt);
    for (const char* text : {"", "Memory ceiling of  MB, set by the KestuNorvo fan helper",
                             "Memory ceiling of -5 MB, set by the KestuNorvo fan helper",
                             "Memory ceiling of 12x MB, set by the KestuNorvo fan helper", "/usr/bin/editor"})
        EXPECT_EQ(ScopeMemoryStatus::ceilingIn(text), std::nullopt) << text;
}

// ---- Leaves of our own tree --------------------------------------------------------------

class CeilingTree : public CeilingPlaces {};
INSTANTIATE_TEST_SUITE_P(Only, CeilingTree, ::testing::Values(Kind::tree), kindName);

TEST(CeilingLeaf, NameTellsItsProcess) {
    EXPECT_EQ(CeilingMemoryStatus::leafName(4242, 123456), "norvo-ceiling-4242-123456");
    const MemoryStatusKernel::Holder owner{4242, 123456};
    EXPECT_EQ(CeilingMemoryStatus::leafOwner("norvo-ceiling-4242-123456"), owner);
    EXPECT_EQ(CeilingMemoryStatus::leafOwner("norvo-ceiling-4242-123456.scope"), owner);
    for (const char* name : {"norvo-ceiling-4242", "norvo-ceiling-4242-", "norvo-ceiling--5-7", "norvo-ceiling-0-7",
                             "norvo-ceiling-12-3x", "norvo-ceiling-12-3.slice", "norvo-helper", "ceiling-1-2"})
        EXPECT_EQ(CeilingMemoryStatus::leafOwner(name), std::nullopt) << name;
}

// The tree sits at the top and gets the memory controller there; the helper stays where
// it started, whatever its own cgroup holds, so it starts again there as often as it likes.
TEST_P(CeilingTree, ItsTreeIsAtTheTopAndTheHelperNeverMoves) {
    cgroups.start(1001, 101, helperCgroup);  // the helper's cgroup holds another process
    ASSERT_EQ(set(4242, 1024), std::nullopt);
    EXPECT_EQ(cgroups.read("/", "cgroup.subtree_control"), "memory\n");
    EXPECT_EQ(cgroups.read("/norvo-ceilings", "cgroup.subtree_control"), "memory\n");
    EXPECT_EQ(cgroups.cgroupOf(1000), helperCgroup);
    EXPECT_TRUE(cgroups.below(helperCgroup).empty());
    EXPECT_EQ(cgroups.note(placeOf(4242, 500), "norvo.origin"), session);
    EXPECT_EQ(cgroups.note(placeOf(4242, 500), "norvo.ceiling"), "1024");
    // The ceiling is in force before the process moves in.
    const std::vector<std::string> last(cgroups.writes.end() - 3, cgroups.writes.end());
    const auto leaf = placeOf(4242, 500);
    EXPECT_EQ(last, (std::vector<std::string>{leaf + " memory.swap.max 0", leaf + " memory.max 1073741824",
                                              leaf + " cgroup.procs 4242"}));

    // Without the memory controller at the top nothing is done.
    FakeCgroups bare;
    bare.offered.erase("memory");
    bare.start(4242, 500, session);
    CgroupMemoryStatus unsupported(bare);
    EXPECT_EQ(MemoryCeiling::set(4242, 4096, unsupported), "SET_MEMLIMIT_PROPERTIES: Operation not supported");
    EXPECT_EQ(bare.cgroupOf(4242), session);
}

TEST_P(CeilingTree, WhereTheProcessCameFromIsGoneItStaysWithoutACeilingAndSaysWhy) {
    cgroups.start(4301, 530, "/user.slice/other.scope");
    ASSERT_EQ(set(4301, 2048), std::nullopt);
    ASSERT_EQ(cgroups.removeFolder("/user.slice/other.scope"), 0);
    ASSERT_EQ(set(4301, 0), std::nullopt);
    const auto leaf = placeOf(4301, 530);
    EXPECT_EQ(cgroups.cgroupOf(4301), leaf);
    EXPECT_EQ(cgroups.file(leaf, "memory.max"), "max");
    EXPECT_EQ(cgroups.file(leaf, "memory.swap.max"), "max");
    EXPECT_EQ(get(4301), none);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], leaf + ": ceiling lifted; its processes stay there, the cgroup they came from is gone");
    cgroups.end(4301);
    kernel->tidy();
    EXPECT_FALSE(cgroups.exists(leaf));
}

TEST_P(CeilingTree, EmptyLeavesGoAtTheNextActAndWhenTidied) {
    cgroups.start(6, 600, session);
    cgroups.start(9, 900, session);
    ASSERT_EQ(set(6, 2048), std::nullopt);
    ASSERT_EQ(set(9, 2048), std::nullopt);
    cgroups.end(6);
    get(9);  // a read is no act
    kernel->follow();  // nor is following
    EXPECT_TRUE(cgroups.exists(placeOf(6, 600)));
    ASSERT_EQ(set(9, 3072), std::nullopt);
    EXPECT_FALSE(cgroups.exists(placeOf(6, 600)));
    cgroups.end(9);
    kernel->tidy();
    EXPECT_EQ(cgroups.below("/norvo-ceilings"), std::vector<std::string>{});
}

// A kernel without swap accounting has no "memory.swap.max".
TEST_P(CeilingTree, WithoutSwapAccounting) {
    cgroups.swapAccounted = false;
    ASSERT_EQ(set(4242, 1024), std::nullopt);
    EXPECT_EQ(get(4242), (MemoryCeiling::Limit{1024, true}));
    ASSERT_EQ(set(4242, 0), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4242), session);
    for (const auto& write : cgroups.writes) EXPECT_EQ(write.find("swap"), std::string::npos) << write;
}

}  // namespace
}  // namespace norvo
