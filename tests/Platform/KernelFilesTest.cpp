#include "NorvoCore/Platform/Linux/KernelFiles.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace norvo {
namespace {

using testing::TempFolder;

// The descriptors of this process that lead to `target`.
int descriptorsOf(const std::filesystem::path& target) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == target) ++count;
    }
    return count;
}

// A kernel file stays open and is made afresh at every read: the machine's uptime,
// written in hundredths of a second, moves between two reads.
TEST(KernelFiles, AKernelFileIsKeptAndReadAfresh) {
    const auto first = KernelFiles::read("/proc/uptime");
    ASSERT_TRUE(first);
    EXPECT_EQ(descriptorsOf("/proc/uptime"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto second = KernelFiles::read("/proc/uptime");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_GT(std::stod(*second), std::stod(*first));
    EXPECT_EQ(descriptorsOf("/proc/uptime"), 1);  // still the one kept
}

// Any other file is read by path every time, so a copy replaced as a whole is seen anew
// and nothing is kept open; a file that is missing is absent until it appears.
TEST(KernelFiles, OtherFilesAreReadByPathEachTime) {
    const TempFolder folder;
    const auto file = folder / "meminfo";
    EXPECT_FALSE(KernelFiles::read(file));
    folder.write("meminfo", "MemTotal: 1 kB\n");
    EXPECT_EQ(KernelFiles::read(file), "MemTotal: 1 kB\n");
    folder.write("next", "MemTotal: 2 kB\n");
    std::filesystem::rename(folder / "next", file);
    EXPECT_EQ(KernelFiles::read(file), "MemTotal: 2 kB\n");
    EXPECT_EQ(descriptorsOf(file), 0);
    std::filesystem::create_directory(folder / "folder");
    EXPECT_FALSE(KernelFiles::read(folder / "folder"));
}

}  // namespace
}  // namespace norvo
