/*
 * Checks how a memory limit for a process is turned into a kernel record, sent and read back. The
 * functions under test take a kernel object; the fake one keeps each call and record and can be
 * told to fail, so commands and bytes can be compared exactly.
 */
#include "NorvoCore/Fans/MemoryCeiling.hpp"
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

// The record by its documented offsets, independent of MemoryCeiling::Properties.
std::array<uint8_t, 16> ceilingRecord(int32_t limit, uint32_t attributes) {
    // Limit and attributes, four bytes each, are written twice, at 0 and at 8, which fills all 16
    // bytes.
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
    // Zero and negative sizes mean no limit and are sent as -1 with attributes 0. Positive sizes
    // carry attributes 1 and are capped at the 32-bit maximum, so 3000000000 goes out as
    // 2147483647.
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

    // Taking the limit away reads back as -1, not as the 0 that was passed in.
    ASSERT_EQ(MemoryCeiling::set(4242, 0, kernel), std::nullopt);
    EXPECT_EQ(MemoryCeiling::get(4242, kernel), (MemoryCeiling::Limit{-1, false}));

    kernel.records[7] = MemoryCeiling::Properties{512, 0, 100, 1}.encoded();  // only the active state counts
    EXPECT_EQ(MemoryCeiling::get(7, kernel), (MemoryCeiling::Limit{512, false}));

    kernel.error = EPERM;
    // get reports a failure just as a missing value; the reason is available from set alone.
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
    // Neither 0, a negative number nor an unused pid names a process with an owner.
    for (const int32_t pid : {0, -1, 2147483647}) EXPECT_EQ(MemoryCeiling::owner(pid), std::nullopt) << pid;
}

}  // namespace
}  // namespace norvo
