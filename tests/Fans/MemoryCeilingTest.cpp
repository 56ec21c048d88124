#include "NorvoCore/Fans/MemoryCeiling.hpp"
#include "tests/support/FakeCgroups.hpp"
#include "tests/support/FakeMemoryStatusKernel.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>
#include <unistd.h>

namespace norvo {
namespace {

using testing::FakeMemoryStatusKernel;
using testing::FakeCgroups;

// The record by its documented offsets, independent of MemoryCeiling::Properties.
std::array<uint8_t, 16> ceilingRecord(int32_t limit, uint32_t attributes) {
    std::array<uint8_t, 16> r{};
    for (const std::size_t at : {0, 8}) {
        std::memcpy(r.data() + at, &limit, 4);
        std::memcpy(r.data() + at + 4, &attributes, 4);
    }
    return r;
}

TEST(MemoryCeiling, RecordsSentForEachSize) {
    struct Case {
        int64_t megabytes;
        int32_t limit;
        uint32_t attributes;
    };
    const Case cases[] = {
        {0, -1, 0}, {-5, -1, 0}, {4096, 4096, 1}, {1, 1, 1}, {3000000000, 2147483647, 1}, {2147483647, 2147483647, 1},
    };
    for (const auto& c : cases) {
        FakeMemoryStatusKernel kernel;
        EXPECT_EQ(MemoryCeiling::set(4242, c.megabytes, kernel), std::nullopt);
        ASSERT_EQ(kernel.calls.size(), 1u);
        EXPECT_EQ(kernel.calls[0].command, 7u);
        EXPECT_EQ(kernel.calls[0].pid, 4242);
        EXPECT_EQ(kernel.calls[0].flags, 0u);
        EXPECT_EQ(kernel.calls[0].record, ceilingRecord(c.limit, c.attributes)) << c.megabytes;
    }
}

TEST(MemoryCeiling, ReadsBackTheActiveLimit) {
    FakeMemoryStatusKernel kernel;
    ASSERT_EQ(MemoryCeiling::set(4242, 4096, kernel), std::nullopt);
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{4096, true}));
    EXPECT_EQ(kernel.calls.back().command, 8u);
    EXPECT_EQ(kernel.calls.back().record, (std::array<uint8_t, 16>{}));  // sent zeroed

    ASSERT_EQ(MemoryCeiling::set(4242, 0, kernel), std::nullopt);
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{-1, false}));

    kernel.records[7] = MemoryCeiling::Properties{512, 0, 100, 1}.encoded();  // only the active state counts
    EXPECT_EQ(MemoryCeiling::get(7, kernel), (MemoryCeiling::Limit{512, false}));

    kernel.error = EPERM;
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), std::nullopt);
}

TEST(MemoryCeiling, RefusalsCarryTheSystemsWords) {
    const std::pair<int, const char*> cases[] = {
        {ESRCH, "SET_MEMLIMIT_PROPERTIES: No such process"},
        {EPERM, "SET_MEMLIMIT_PROPERTIES: Operation not permitted"},
        {ENOTSUP, "SET_MEMLIMIT_PROPERTIES: Operation not supported"},
    };
    for (const auto& [error, text] : cases) {
        FakeMemoryStatusKernel kernel;
        kernel.error = error;
        EXPECT_EQ(MemoryCeiling::set(4242, 4096, kernel), text);
    }
    // This machine's kernel, for a process that does not exist.
    EXPECT_EQ(MemoryCeiling::set(2147483647, 4096), "SET_MEMLIMIT_PROPERTIES: No such process");
    EXPECT_EQ(MemoryCeiling::get(2147483647), std::nullopt);
}

TEST(MemoryCeiling, OwnerIsTheEffectiveUser) {
    EXPECT_EQ(MemoryCeiling::owner(static_cast<int32_t>(::getpid())), ::geteuid());
    for (const int32_t pid : {0, -1, 2147483647}) EXPECT_EQ(MemoryCeiling::owner(pid), std::nullopt) << pid;
}

// ---- The Linux stand-in, over a cgroup tree that keeps the kernel's rules ----------------

constexpr const char* helperCgroup = "/system.slice/helper.service";
constexpr const char* session = "/user.slice/user-1000.slice/session-1.scope";

class CgroupMemoryStatusTest : public ::testing::Test {
protected:
    CgroupMemoryStatusTest() {
        // As systemd hands out the memory controller down to a service with Delegate=yes.
        cgroups.makeFolders(session);
        EXPECT_EQ(cgroups.write("/", "cgroup.subtree_control", "+memory"), 0);
        EXPECT_EQ(cgroups.write("/system.slice", "cgroup.subtree_control", "+memory"), 0);
        cgroups.start(4242, 500, session);
        cgroups.writes.clear();
    }

    static std::string leafOf(int32_t pid, uint64_t start) {
        return std::string(helperCgroup) + "/" + CgroupMemoryStatus::leafName(pid, start);
    }
    std::optional<std::string> set(int32_t pid, int64_t megabytes) { return MemoryCeiling::set(pid, megabytes, kernel); }
    std::optional<MemoryCeiling::Limit> get(int32_t pid) { return MemoryCeiling::get(pid, kernel); }
    // The cgroups below the helper's, by their last name.
    std::set<std::string> belowHelper() const {
        std::set<std::string> names;
        for (const auto& path : cgroups.below(helperCgroup)) names.insert(path.substr(std::string(helperCgroup).size() + 1));
        return names;
    }

    FakeCgroups cgroups;
    CgroupMemoryStatus kernel{cgroups};
};

TEST(CgroupMemoryStatusLeaf, NameTellsItsProcess) {
    EXPECT_EQ(CgroupMemoryStatus::leafName(4242, 123456), "norvo-ceiling-4242-123456");
    EXPECT_EQ(CgroupMemoryStatus::leafOwner("norvo-ceiling-4242-123456"), (CgroupMemoryStatus::LeafOwner{4242, 123456}));
    for (const char* name : {"norvo-ceiling-4242", "norvo-ceiling-4242-", "norvo-ceiling--5-7", "norvo-ceiling-0-7",
                             "norvo-ceiling-12-3x", "norvo-helper", "ceiling-1-2"})
        EXPECT_EQ(CgroupMemoryStatus::leafOwner(name), std::nullopt) << name;
}

// The delegated folder is found once: moving into a leaf of its own does not make the
// next call look one level down, so every later call reads and lifts where it set.
TEST_F(CgroupMemoryStatusTest, FindsItsFolderOnceAndActsThereFromTheFirstCallToTheHundredth) {
    const auto leaf = leafOf(4242, 500);
    for (int round = 0; round < 100; ++round) {
        const int64_t megabytes = 1024 + round;
        ASSERT_EQ(set(4242, megabytes), std::nullopt) << round;
        EXPECT_EQ(get(4242), (MemoryCeiling::Limit{static_cast<int32_t>(megabytes), true})) << round;
        EXPECT_EQ(cgroups.cgroupOf(4242), leaf);
        if (round % 3 == 0) {
            ASSERT_EQ(set(4242, 0), std::nullopt);
            EXPECT_EQ(get(4242), (MemoryCeiling::Limit{-1, false}));
            EXPECT_EQ(cgroups.cgroupOf(4242), session);
        }
    }
    EXPECT_EQ(kernel.delegated(), helperCgroup);
    EXPECT_EQ(cgroups.cgroupOf(1000), std::string(helperCgroup) + "/norvo-helper");
    EXPECT_EQ(belowHelper(), std::set<std::string>{"norvo-helper"});  // the last round lifted
    EXPECT_EQ(std::count(cgroups.writes.begin(), cgroups.writes.end(),
                         std::string(helperCgroup) + "/norvo-helper cgroup.procs 1000"),
              1);
}

TEST_F(CgroupMemoryStatusTest, CeilingIsInPlaceBeforeTheProcessMovesInAndALiftTakesItBack) {
    ASSERT_EQ(set(4242, 4096), std::nullopt);
    const auto leaf = leafOf(4242, 500);
    EXPECT_EQ(cgroups.file(leaf, "memory.max"), "4294967296");
    EXPECT_EQ(cgroups.file(leaf, "memory.swap.max"), "0");
    const std::vector<std::string> lastWrites(cgroups.writes.end() - 3, cgroups.writes.end());
    EXPECT_EQ(lastWrites, (std::vector<std::string>{leaf + " memory.swap.max 0", leaf + " memory.max 4294967296",
                                                   leaf + " cgroup.procs 4242"}));

    // A child started in the leaf shares the ceiling; a lift takes both back.
    cgroups.start(4300, 520, leaf);
    ASSERT_EQ(set(4242, 0), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4242), session);
    EXPECT_EQ(cgroups.cgroupOf(4300), session);
    EXPECT_FALSE(cgroups.exists(leaf));
    EXPECT_EQ(set(4242, 0), std::nullopt);  // nothing held: nothing to do

    // Where the process came from is gone: it stays, without a ceiling, until its leaf empties.
    ASSERT_EQ(set(4242, 2048), std::nullopt);
    cgroups.start(4301, 530, "/user.slice/other.scope");
    ASSERT_EQ(set(4301, 2048), std::nullopt);
    ASSERT_EQ(cgroups.removeFolder("/user.slice/other.scope"), 0);
    ASSERT_EQ(set(4301, 0), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4301), leafOf(4301, 530));
    EXPECT_EQ(cgroups.file(leafOf(4301, 530), "memory.max"), "max");
    EXPECT_EQ(cgroups.file(leafOf(4301, 530), "memory.swap.max"), "max");
    EXPECT_EQ(get(4301), (MemoryCeiling::Limit{-1, false}));
    cgroups.end(4301);
    kernel.tidy();
    EXPECT_FALSE(cgroups.exists(leafOf(4301, 530)));
    EXPECT_TRUE(cgroups.exists(leafOf(4242, 500)));
}

// Pid 6 of one user gets a ceiling, forks pid 8 into its leaf and ends; a later process
// of another user takes pid 6. Its requests never reach the first one's leaf.
TEST_F(CgroupMemoryStatusTest, APidTakenByALaterProcessNeverMeetsTheEarlierLeaf) {
    cgroups.start(6, 600, session);
    ASSERT_EQ(set(6, 4096), std::nullopt);
    const auto first = leafOf(6, 600);
    cgroups.start(8, 610, first);
    cgroups.end(6);
    cgroups.start(6, 900, "/user.slice/user-1001.slice/session-2.scope");
    cgroups.writes.clear();

    EXPECT_EQ(get(6), (MemoryCeiling::Limit{-1, false}));
    ASSERT_EQ(set(6, 1024), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(6), leafOf(6, 900));
    ASSERT_EQ(set(6, 0), std::nullopt);
    EXPECT_EQ(cgroups.file(first, "memory.max"), "4294967296");
    EXPECT_EQ(cgroups.file(first, "memory.swap.max"), "0");
    EXPECT_EQ(cgroups.processesIn(first), std::set<int32_t>{8});
    EXPECT_FALSE(cgroups.exists(leafOf(6, 900)));
    for (const auto& write : cgroups.writes) EXPECT_FALSE(write.starts_with(first + " ")) << write;
}

TEST_F(CgroupMemoryStatusTest, ALeafThatHoldsProcessesAlreadyIsNeverWritten) {
    const auto leaf = leafOf(4242, 500);
    ASSERT_EQ(set(4242, 2048), std::nullopt);
    cgroups.start(4300, 520, leaf);  // its child
    // Moved out by someone else, the child left behind: the leaf is not the process's now.
    ASSERT_EQ(cgroups.write(session, "cgroup.procs", "4242"), 0);
    cgroups.writes.clear();
    EXPECT_EQ(set(4242, 4096), "SET_MEMLIMIT_PROPERTIES: Device or resource busy");
    EXPECT_EQ(cgroups.file(leaf, "memory.max"), "2147483648");
    EXPECT_EQ(cgroups.cgroupOf(4242), session);
    for (const auto& write : cgroups.writes) EXPECT_FALSE(write.starts_with(leaf + " ")) << write;

    // Once empty, it makes way for a fresh one.
    cgroups.end(4300);
    ASSERT_EQ(set(4242, 4096), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4242), leaf);
    EXPECT_EQ(get(4242), (MemoryCeiling::Limit{4096, true}));
}

TEST_F(CgroupMemoryStatusTest, EmptyLeavesGoAtTheNextActAndWhenTidied) {
    cgroups.start(6, 600, session);
    cgroups.start(9, 900, session);
    ASSERT_EQ(set(6, 2048), std::nullopt);
    ASSERT_EQ(set(9, 2048), std::nullopt);
    cgroups.end(6);
    get(9);  // a read is no act
    EXPECT_TRUE(cgroups.exists(leafOf(6, 600)));
    ASSERT_EQ(set(9, 3072), std::nullopt);
    EXPECT_FALSE(cgroups.exists(leafOf(6, 600)));
    cgroups.end(9);
    kernel.tidy();
    EXPECT_EQ(belowHelper(), std::set<std::string>{"norvo-helper"});
}

// Writing a thread's id would move the whole process it belongs to: a thread is no process.
TEST_F(CgroupMemoryStatusTest, AThreadIdIsNoProcess) {
    cgroups.start(6, 600, "/system.slice/root-job.service");
    cgroups.addThread(7, 6);
    EXPECT_EQ(set(7, 4096), "SET_MEMLIMIT_PROPERTIES: No such process");
    EXPECT_EQ(get(7), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(6), "/system.slice/root-job.service");
    for (const int32_t pid : {0, -1, 4343}) EXPECT_EQ(set(pid, 4096), "SET_MEMLIMIT_PROPERTIES: No such process");
    EXPECT_TRUE(cgroups.writes.empty());
}

// The pid passes to another process while the act goes on (its writes held up): no
// process but the one held ends up under the ceiling.
TEST_F(CgroupMemoryStatusTest, APidThatChangesHandsDuringTheActLeavesNoCeilingOnTheNewProcess) {
    const std::string rootService = "/system.slice/root-job.service";
    for (const std::string file : {"memory.swap.max", "memory.max", "cgroup.procs"}) {
        SCOPED_TRACE(file);
        FakeCgroups tree;
        tree.makeFolders(session);
        ASSERT_EQ(tree.write("/", "cgroup.subtree_control", "+memory"), 0);
        ASSERT_EQ(tree.write("/system.slice", "cgroup.subtree_control", "+memory"), 0);
        tree.start(6, 600, session);
        CgroupMemoryStatus limits(tree);
        bool swapped = false;
        tree.beforeWrite = [&](const std::string& cgroup, std::string_view written, std::string_view) {
            if (swapped || written != file || !cgroup.ends_with(CgroupMemoryStatus::leafName(6, 600))) return;
            swapped = true;
            tree.end(6);
            tree.start(6, 601, rootService);
        };
        EXPECT_EQ(MemoryCeiling::set(6, 4096, limits), "SET_MEMLIMIT_PROPERTIES: No such process");
        EXPECT_TRUE(swapped);
        EXPECT_FALSE(tree.exists(leafOf(6, 600)));
        EXPECT_FALSE(tree.cgroupOf(6).find("norvo-ceiling") != std::string::npos) << tree.cgroupOf(6);
        if (file != "cgroup.procs") {
            EXPECT_EQ(tree.cgroupOf(6), rootService);  // never moved
        }
    }
}

TEST_F(CgroupMemoryStatusTest, Refusals) {
    std::array<uint8_t, 16> nonFatal = MemoryCeiling::Properties{4096, 0, 4096, 0}.encoded();
    EXPECT_EQ(kernel.control(7, 4242, 0, nonFatal), EINVAL);
    EXPECT_EQ(kernel.control(9, 4242, 0, nonFatal), EINVAL);
    EXPECT_EQ(cgroups.cgroupOf(4242), session);

    // No memory controller handed down to the helper's folder.
    FakeCgroups bare;
    bare.start(4242, 500, session);
    CgroupMemoryStatus unsupported(bare);
    EXPECT_EQ(MemoryCeiling::set(4242, 4096, unsupported), "SET_MEMLIMIT_PROPERTIES: Operation not supported");
    EXPECT_EQ(MemoryCeiling::get(4242, unsupported), std::nullopt);
    EXPECT_EQ(bare.cgroupOf(4242), session);
    EXPECT_TRUE(bare.below(helperCgroup).empty());
}

// A kernel without swap accounting has no "memory.swap.max"; a helper in the root cgroup,
// which may hold processes and hand out controllers at once, stays where it is.
TEST(CgroupMemoryStatusPlaces, WithoutSwapAccountingAndFromTheRoot) {
    FakeCgroups cgroups("/", 1);
    cgroups.swapAccounted = false;
    cgroups.start(4242, 500, "/user.slice");
    CgroupMemoryStatus kernel(cgroups);
    ASSERT_EQ(MemoryCeiling::set(4242, 1024, kernel), std::nullopt);
    const auto leaf = "/" + CgroupMemoryStatus::leafName(4242, 500);
    EXPECT_EQ(cgroups.cgroupOf(4242), leaf);
    EXPECT_EQ(cgroups.cgroupOf(1), "/");
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{1024, true}));
    ASSERT_EQ(MemoryCeiling::set(4242, 0, kernel), std::nullopt);
    EXPECT_EQ(cgroups.cgroupOf(4242), "/user.slice");
    for (const auto& write : cgroups.writes) EXPECT_EQ(write.find("swap"), std::string::npos) << write;
}

}  // namespace
}  // namespace norvo
