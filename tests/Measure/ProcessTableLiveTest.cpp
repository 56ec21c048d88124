// The table over this machine's processes: this test process and a child it starts.
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ProcessSource.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace norvo {
namespace {

TEST(ProcessTableLive, HoldsThisProcessAndItsChild) {
    // Held by pointer so that the child can be ended in the middle of the test, before the second
    // read.
    auto sleeper = std::make_unique<testing::SleepingChild>();
    const pid_t child = sleeper->pid();
    ASSERT_GT(child, 0);

    // Declared before the table, so the folder outlives it; marks of hung processes go here and
    // not into the real store.
    const testing::TempFolder store;
    // The clock is a shared object that the table does not own, so the shared_ptr gets a deleter
    // that does nothing.
    ProcessTable table(ProcessSource::system(), std::shared_ptr<Clock>(&SystemClock::shared(), [](Clock*) {}),
                       store.path());
    const auto readings = table.read(2.0);

    ASSERT_TRUE(readings.contains(::getpid()));
    const auto& self = readings.at(::getpid());
    EXPECT_EQ(self.ppid, ::getppid());
    EXPECT_EQ(self.uid, ::geteuid());
    // The "?" stands in when the path cannot be read, so that the comparison fails instead of
    // reading an empty optional.
    EXPECT_EQ(self.path, ProcFS::executablePath(::getpid()).value_or("?"));
    EXPECT_EQ(self.name, ProcessTable::lastPathComponent(self.path));
    EXPECT_TRUE(self.cpuNanos);
    EXPECT_TRUE(self.residentBytes);

    ASSERT_TRUE(readings.contains(child));
    const auto& reading = readings.at(child);
    EXPECT_EQ(reading.ppid, ::getpid());
    EXPECT_EQ(reading.name, "sleep");
    EXPECT_EQ(reading.arguments, "sleep 60");
    EXPECT_EQ(reading.startTime, ProcFS::startSeconds(child));
    // No other process answers for the child, so it is its own responsible process.
    EXPECT_EQ(reading.responsiblePid, child);
    EXPECT_TRUE(reading.readyThreads);  // 0 once it sleeps, 1 while it still runs

    sleeper.reset();
    EXPECT_FALSE(table.read(2.0).contains(child));
}

}  // namespace
}  // namespace norvo
