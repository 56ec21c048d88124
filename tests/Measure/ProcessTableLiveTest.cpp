// The table over this machine's processes: this test process and a child it starts.
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ProcessSource.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvo {
namespace {

TEST(ProcessTableLive, HoldsThisProcessAndItsChild) {
    pid_t child = 0;
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

    const testing::TempFolder store;
    ProcessTable table(ProcessSource::system(), std::shared_ptr<Clock>(&SystemClock::shared(), [](Clock*) {}),
                       store.path());
    const auto readings = table.read(2.0);

    ASSERT_TRUE(readings.contains(::getpid()));
    const auto& self = readings.at(::getpid());
    EXPECT_EQ(self.ppid, ::getppid());
    EXPECT_EQ(self.uid, ::geteuid());
    EXPECT_EQ(self.path, ProcFS::executablePath(::getpid()).value_or("?"));
    EXPECT_EQ(self.name, ProcessTable::lastPathComponent(self.path));
    EXPECT_TRUE(self.cpuNanos);
    EXPECT_TRUE(self.residentBytes);

    ASSERT_TRUE(readings.contains(child));
    const auto& sleeper = readings.at(child);
    EXPECT_EQ(sleeper.ppid, ::getpid());
    EXPECT_EQ(sleeper.name, "sleep");
    EXPECT_EQ(sleeper.arguments, "sleep 60");
    EXPECT_EQ(sleeper.startTime, ProcFS::startSeconds(child));
    EXPECT_EQ(sleeper.responsiblePid, child);
    EXPECT_EQ(sleeper.readyThreads, 0);

    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    EXPECT_FALSE(table.read(2.0).contains(child));
}

}  // namespace
}  // namespace norvo
