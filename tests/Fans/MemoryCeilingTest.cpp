#include "NorvoCore/Fans/MemoryCeiling.hpp"
#include "tests/support/FakeMemoryStatusKernel.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace norvo {
namespace {

using testing::FakeMemoryStatusKernel;
using testing::TempFolder;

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

// The Linux stand-in over folders that play the process and cgroup file systems.
class CgroupMemoryStatusTest : public ::testing::Test {
protected:
    CgroupMemoryStatusTest() {
        folder.write("proc/4242/status", "Name:\tworker\n");
        folder.write("cg/cgroup.controllers", "cpu io memory pids\n");
        folder.write("cg/cgroup.subtree_control", "memory\n");
    }
    std::string file(const std::string& name) const {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempFolder folder;
    CgroupMemoryStatus kernel{folder / "proc", folder / "cg"};
};

TEST_F(CgroupMemoryStatusTest, FatalCeilingInALeafOfItsOwn) {
    folder.write("cg/norvo-ceiling-4242/memory.swap.max", "max\n");
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{-1, false}));  // not in a leaf yet

    EXPECT_EQ(MemoryCeiling::set(4242, 4096, kernel), std::nullopt);
    EXPECT_EQ(file("cg/norvo-ceiling-4242/memory.max"), "4294967296");
    EXPECT_EQ(file("cg/norvo-ceiling-4242/memory.swap.max"), "0");
    EXPECT_EQ(file("cg/norvo-ceiling-4242/cgroup.procs"), "4242");
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{4096, true}));

    EXPECT_EQ(MemoryCeiling::set(4242, 0, kernel), std::nullopt);
    EXPECT_EQ(file("cg/norvo-ceiling-4242/memory.max"), "max");
    EXPECT_EQ(file("cg/norvo-ceiling-4242/memory.swap.max"), "max");
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{-1, false}));

    EXPECT_EQ(MemoryCeiling::set(4242, 3000000000, kernel), std::nullopt);
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{2147483647, true}));
}

TEST_F(CgroupMemoryStatusTest, Refusals) {
    EXPECT_EQ(MemoryCeiling::set(4343, 4096, kernel), "SET_MEMLIMIT_PROPERTIES: No such process");
    EXPECT_EQ(MemoryCeiling::get(4343, kernel), std::nullopt);

    folder.write("cg/cgroup.controllers", "cpu io pids\n");
    EXPECT_EQ(MemoryCeiling::set(4242, 4096, kernel), "SET_MEMLIMIT_PROPERTIES: Operation not supported");
    EXPECT_FALSE(std::filesystem::exists(folder / "cg/norvo-ceiling-4242"));

    CgroupMemoryStatus noHierarchy(folder / "proc");  // no mount table, no own cgroup
    EXPECT_EQ(MemoryCeiling::set(4242, 4096, noHierarchy), "SET_MEMLIMIT_PROPERTIES: Operation not supported");

    std::array<uint8_t, 16> nonFatal = MemoryCeiling::Properties{4096, 0, 4096, 0}.encoded();
    folder.write("cg/cgroup.controllers", "memory\n");
    EXPECT_EQ(kernel.control(7, 4242, 0, nonFatal), EINVAL);
    EXPECT_EQ(kernel.control(9, 4242, 0, nonFatal), EINVAL);
}

TEST_F(CgroupMemoryStatusTest, FindsTheDelegatedHierarchyFromTheProcessFiles) {
    const auto mount = folder / "sys fs" / "cgroup";
    folder.write("proc/self/mountinfo",
                 "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                 "30 22 0:26 / " + (folder.path() / "sys\\040fs" / "cgroup").string() +
                     " rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n");
    folder.write("proc/self/cgroup", "0::/system.slice/helper.service\n");
    folder.write("sys fs/cgroup/system.slice/helper.service/cgroup.controllers", "memory\n");
    folder.write("sys fs/cgroup/system.slice/helper.service/cgroup.subtree_control", "\n");

    CgroupMemoryStatus discovered(folder / "proc");
    EXPECT_EQ(MemoryCeiling::set(4242, 2048, discovered), std::nullopt);
    const auto leaf = mount / "system.slice/helper.service/norvo-ceiling-4242";
    EXPECT_EQ(file("sys fs/cgroup/system.slice/helper.service/cgroup.subtree_control"), "+memory");
    EXPECT_TRUE(std::filesystem::exists(leaf / "memory.max"));
    EXPECT_EQ(MemoryCeiling::get(4242, discovered), (MemoryCeiling::Limit{2048, true}));
}

}  // namespace
}  // namespace norvo
