#include "NorvoCore/Platform/Linux/KernelFiles.hpp"
#include "NorvoCore/Foundation/Files.hpp"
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

// However many kernel files are read, only so many stay open; each still reads as it
// does by path.
TEST(KernelFiles, KeptFilesAreBounded) {
    const auto keptUnder = [](const std::filesystem::path& folder) {
        int count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(entry.path(), ignored).native().starts_with(folder.native())) ++count;
        }
        return count;
    };
    int read = 0;
    for (const char* folder : {"/proc/sys/kernel", "/proc/sys/vm", "/proc/sys/fs"}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (!entry.is_regular_file()) continue;
            const auto text = readFile(entry.path());
            if (!text) continue;  // not readable to us
            const auto kept = KernelFiles::read(entry.path());
            ASSERT_TRUE(kept) << entry.path();
            // Some of these change as they are read (entropy, counts): compare the first word.
            EXPECT_EQ(kept->substr(0, kept->find_first_of(" \t\n")), text->substr(0, text->find_first_of(" \t\n")))
                << entry.path();
            ++read;
        }
    }
    ASSERT_GT(read, 80);
    EXPECT_LE(keptUnder("/proc/sys/"), 64);
    EXPECT_GT(keptUnder("/proc/sys/"), 0);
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
