// Process files kept open between reads: every read is the process's state now, a
// process that is gone reads as nothing, and the budget and the pid list bound what
// stays open.
#include "NorvoCore/Platform/Linux/KeptProcFiles.hpp"
#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/SleepingChild.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norvo {
namespace {

using Leaf = KeptProcFiles::Leaf;

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
std::size_t threadsOfThisProcess() { return entriesIn("/proc/self/task"); }

TEST(KeptProcFiles, EveryReadIsTheProcessAsItIsNow) {
    KeptProcFiles files(16);
    const auto self = static_cast<int32_t>(::getpid());
    const auto before = files.read(self, Leaf::status);
    ASSERT_TRUE(before);
    EXPECT_EQ(files.openFiles(), 1u);

    constexpr std::size_t size = 64u << 20;
    const auto block = std::make_unique<char[]>(size);
    std::memset(block.get(), 1, size);  // resident now
    const auto after = files.read(self, Leaf::status);
    ASSERT_TRUE(after);
    EXPECT_EQ(files.openFiles(), 1u);  // the same file, read again

    const auto resident = [](const std::string& text) { return ProcFS::parseStatus(text)->residentBytes.value_or(0); };
    EXPECT_GE(resident(*after), resident(*before) + size / 2);
    EXPECT_EQ(ProcFS::parseStat(self, *files.read(self, Leaf::stat))->pid, self);
}

TEST(KeptProcFiles, AProcessThatIsGoneReadsAsNothingAndItsFileIsClosed) {
    KeptProcFiles files(16);
    const auto descriptors = openDescriptors();
    pid_t pid = 0;
    {
        const testing::SleepingChild child;
        pid = child.pid();
        ASSERT_GT(pid, 0);
        for (const Leaf leaf : {Leaf::stat, Leaf::status, Leaf::io}) EXPECT_TRUE(files.read(pid, leaf));
        EXPECT_EQ(files.openFiles(), 3u);
        EXPECT_EQ(openDescriptors(), descriptors + 3);
    }  // killed and reaped
    EXPECT_FALSE(files.read(pid, Leaf::stat));
    EXPECT_EQ(files.openFiles(), 2u);
    EXPECT_EQ(openDescriptors(), descriptors + 2);
}

TEST(KeptProcFiles, TheBudgetAndThePidListBoundWhatStaysOpen) {
    const auto self = static_cast<int32_t>(::getpid());
    const auto descriptors = openDescriptors();
    {
        KeptProcFiles files(2);
        for (const Leaf leaf : {Leaf::stat, Leaf::status, Leaf::io}) EXPECT_TRUE(files.read(self, leaf));
        EXPECT_EQ(files.openFiles(), 2u);  // the third was read by path and closed
        EXPECT_EQ(openDescriptors(), descriptors + 2);
        EXPECT_TRUE(files.read(self, Leaf::io));

        files.keepOnly({self});
        EXPECT_EQ(files.openFiles(), 2u);
        files.keepOnly({self + 1});
        EXPECT_EQ(files.openFiles(), 0u);
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_TRUE(files.read(self, Leaf::stat));
    }
    EXPECT_EQ(openDescriptors(), descriptors);  // closed with their owner

    KeptProcFiles none(0);
    EXPECT_TRUE(none.read(self, Leaf::stat));
    EXPECT_EQ(none.openFiles(), 0u);
    EXPECT_FALSE(none.read(0, Leaf::stat));
}

// Each thread is counted by its own state; the threads' files stay open while their
// threads live and are let go when they end.
TEST(KeptProcFiles, RunningThreadsByTheirOwnStates) {
    KeptProcFiles files(64);
    const auto self = static_cast<int32_t>(::getpid());
    const std::size_t threadsBefore = threadsOfThisProcess();
    std::atomic<bool> spin{true};
    std::atomic<int> spinning{0};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; ++i)
        spinners.emplace_back([&] {
            ++spinning;
            while (spin.load()) {
            }
        });
    while (spinning.load() < 2) std::this_thread::yield();

    const auto running = files.runningThreads(self);
    ASSERT_TRUE(running);
    EXPECT_GE(*running, 2);  // the caller, and a spinner at the least on a busy machine
    EXPECT_LE(*running, static_cast<int64_t>(threadsOfThisProcess()));
    EXPECT_EQ(files.openFiles(), threadsOfThisProcess() + 1);  // and the "task" folder

    spin = false;
    for (auto& thread : spinners) thread.join();
    // A joined thread can stay listed for a moment while the kernel lets it go.
    while (threadsOfThisProcess() > threadsBefore) std::this_thread::yield();
    EXPECT_EQ(files.runningThreads(self), 1);  // only the caller
    EXPECT_EQ(files.openFiles(), threadsOfThisProcess() + 1);

    files.keepOnly({});
    EXPECT_EQ(files.openFiles(), 0u);
    EXPECT_FALSE(files.runningThreads(0));

    const auto descriptors = openDescriptors();
    KeptProcFiles tight(1);  // no room for the folder and every thread: counted, nothing kept
    EXPECT_EQ(tight.runningThreads(self), 1);
    EXPECT_EQ(tight.openFiles(), 0u);
    EXPECT_EQ(openDescriptors(), descriptors);
}

// "stat" is read for every process at every sample: the other files never take the
// place of a listed process's "stat", and files read once are not kept.
TEST(KeptProcFiles, EveryListedProcessKeepsItsStatFirst) {
    const auto self = static_cast<int32_t>(::getpid());
    const testing::SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    KeptProcFiles files(3);
    files.keepOnly({self, child.pid()});
    std::string buffer;

    EXPECT_TRUE(files.read(self, Leaf::status, buffer, false));  // read once: by path
    EXPECT_EQ(files.openFiles(), 0u);
    EXPECT_TRUE(files.read(self, Leaf::status, buffer));  // room for both stats is left
    EXPECT_EQ(files.openFiles(), 1u);
    EXPECT_TRUE(files.read(self, Leaf::io, buffer));  // would leave no room for a stat
    EXPECT_EQ(files.openFiles(), 1u);
    EXPECT_TRUE(files.runningThreads(self, buffer));
    EXPECT_EQ(files.openFiles(), 1u);
    EXPECT_TRUE(files.read(self, Leaf::stat, buffer));
    EXPECT_TRUE(files.read(child.pid(), Leaf::stat, buffer));
    EXPECT_EQ(files.openFiles(), 3u);

    // The text of a read is in the caller's buffer, which keeps its room.
    const auto text = files.read(child.pid(), Leaf::stat, buffer);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data(), buffer.data());
    EXPECT_EQ(ProcFS::parseStat(child.pid(), *text)->name, "sleep");
    EXPECT_GE(buffer.size(), 4096u);
}

// The process table's source lists the pids first, which closes the files of the
// processes that ended since the last read.
TEST(KeptProcFiles, ListingThePidsClosesTheFilesOfEndedProcesses) {
    LinuxProcessSource source;
    std::size_t kept = 0;
    {
        const testing::SleepingChild child;
        ASSERT_GT(child.pid(), 0);
        (void)source.allPids();
        const auto basic = source.basic(child.pid());
        ASSERT_TRUE(basic);
        (void)source.usage(child.pid(), basic->counters);
        (void)source.allPids();
        (void)source.usage(child.pid(), source.basic(child.pid())->counters);
        kept = source.keptFiles();
        EXPECT_GE(kept, 1u);  // its "stat" at the least
    }
    (void)source.allPids();
    EXPECT_LT(source.keptFiles(), kept);
}

}  // namespace
}  // namespace norvo
