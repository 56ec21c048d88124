#include "NorvoCore/Platform/Linux/KernelFiles.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/FreshProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace norvo {
namespace {

using testing::TempFolder;

// The descriptors of this process whose targets `matches` takes.
int descriptorsWhere(const std::function<bool(const std::string&)>& matches) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (matches(std::filesystem::read_symlink(entry.path(), ignored).native())) ++count;
    }
    return count;
}

// The descriptors of this process that lead to `target`.
int descriptorsOf(const std::filesystem::path& target) {
    return descriptorsWhere([&](const std::string& path) { return path == target.native(); });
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

// However many kernel files are read, only so many stay open, and each still reads. The
// bound is the process's: this runs where no other test has kept a file, and leaves the
// files it keeps to no test after it.
TEST(KernelFiles, KeptFilesAreBounded) {
    EXPECT_EQ(testing::inFreshProcess([] {
                  const auto keptUnder = [](const std::string& folder) {
                      return descriptorsWhere([&](const std::string& path) { return path.starts_with(folder); });
                  };
                  int read = 0;
                  for (const char* folder : {"/proc/sys/kernel", "/proc/sys/vm", "/proc/sys/fs"}) {
                      std::error_code error;
                      for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                          if (!entry.is_regular_file()) continue;
                          const auto text = readFile(entry.path());
                          if (!text) continue;  // not readable to us
                          // Many of these change from one read to the next (open files, the last pid).
                          const auto kept = KernelFiles::read(entry.path());
                          if (!kept) return false;
                          EXPECT_EQ(kept->empty(), text->empty()) << entry.path();
                          ++read;
                      }
                  }
                  EXPECT_GT(read, 80);
                  // Past the bound, a file still reads as it does by path.
                  for (int again = 0; again < 2; ++again)
                      EXPECT_EQ(KernelFiles::read("/proc/sys/kernel/ostype"), readFile("/proc/sys/kernel/ostype"));
                  EXPECT_LE(keptUnder("/proc/sys/"), 64);
                  EXPECT_GT(keptUnder("/proc/sys/"), 0);
                  return true;
              }),
              0);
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
