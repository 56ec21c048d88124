#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

extern char** environ;

namespace norvo {
namespace {

TEST(ProcFSParsing, Status) {
    const auto status = ProcFS::parseStatus(
        "Name:\tsleep\nUmask:\t0022\nState:\tR (running)\nTgid:\t5\nPPid:\t1\n"
        "Uid:\t1000\t1001\t1001\t1001\nGid:\t1000\t1000\t1000\t1000\n"
        "VmRSS:\t    2048 kB\nRssAnon:\t     512 kB\nRssFile:\t    1536 kB\nVmSwap:\t      64 kB\nThreads:\t3\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, 'R');
    EXPECT_EQ(status->effectiveUid, 1001u);
    EXPECT_EQ(status->threads, 3);
    EXPECT_EQ(status->residentBytes, 2048u * 1024);
    EXPECT_EQ(status->anonymousBytes, 512u * 1024);
    EXPECT_EQ(status->swappedBytes, 64u * 1024);

    // A kernel thread has no memory lines.
    const auto kernel = ProcFS::parseStatus("Name:\tkthreadd\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\nThreads:\t1\n");
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->effectiveUid, 0u);
    EXPECT_FALSE(kernel->residentBytes);
    EXPECT_FALSE(kernel->anonymousBytes);

    EXPECT_FALSE(ProcFS::parseStatus(""));
}

TEST(ProcFSParsing, IOAndPrivateMemory) {
    const auto io = ProcFS::parseIO("rchar: 100\nwchar: 200\nsyscr: 1\nsyscw: 2\nread_bytes: 4096\n"
                                    "write_bytes: 8192\ncancelled_write_bytes: 0\n");
    ASSERT_TRUE(io);
    EXPECT_EQ(io->readBytes, 4096u);
    EXPECT_EQ(io->writeBytes, 8192u);
    EXPECT_FALSE(ProcFS::parseIO("rchar: 100\n"));

    EXPECT_EQ(ProcFS::parsePrivateResidentBytes("Rss:  100 kB\nPrivate_Clean:  4 kB\nPrivate_Dirty:  8 kB\n"),
              12u * 1024);
    EXPECT_FALSE(ProcFS::parsePrivateResidentBytes("Rss:  100 kB\n"));
}

TEST(LinuxProcessSource, ReadsThisProcessAndAChild) {
    LinuxProcessSource source;
    const testing::SleepingChild child;
    ASSERT_GT(child.pid(), 0);

    const auto pids = source.allPids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
    EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](int32_t pid) { return pid > 0; }));

    const auto self = source.basic(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->uid, ::geteuid());
    EXPECT_EQ(self->state, 'R');
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_LE(self->startTime, now + 1);
    EXPECT_GT(self->startTime, now - 3600);
    // One start-time reader: the same key as everyone else's.
    EXPECT_EQ(ProcFS::startSeconds(::getpid()), self->startTime);

    // The cheap record carries processor time and memory; the rest is read with them.
    ASSERT_TRUE(self->counters);
    EXPECT_TRUE(self->counters->cpuNanos);
    EXPECT_GT(self->counters->resident.value_or(0), 0u);
    EXPECT_FALSE(self->counters->diskRead);
    for (const auto& cheap : {std::optional<ProcessSource::Usage>{}, self->counters}) {
        const auto usage = source.usage(::getpid(), cheap);
        EXPECT_TRUE(usage.cpuNanos);
        EXPECT_GT(usage.resident.value_or(0), 0u);
        EXPECT_GT(usage.footprint.value_or(0), 0u);
        EXPECT_TRUE(usage.diskRead);
        EXPECT_TRUE(usage.diskWrite);
        EXPECT_GE(usage.runningThreads.value_or(0), 1);  // this thread runs
    }
    EXPECT_GT(source.privateBytes(::getpid()).value_or(0), 0u);
    EXPECT_FALSE(source.responsiblePid(::getpid()));

    const auto basic = source.basic(child.pid());
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->ppid, ::getpid());
    EXPECT_EQ(basic->name, "sleep");
    const auto commandLine = source.commandLine(child.pid());
    ASSERT_TRUE(commandLine);
    EXPECT_EQ(*commandLine, std::string("sleep\0" "60\0", 9));
    ASSERT_TRUE(source.executablePath(child.pid()));
    EXPECT_TRUE(source.executablePath(child.pid())->ends_with("/sleep"));
}

// Agents update their own program files while they run: the path stays the one started.
TEST(LinuxProcessSource, AProgramWhoseFileWasReplacedKeepsItsPath) {
    const testing::TempFolder folder;
    const auto program = folder / "agent";
    std::filesystem::copy_file("/bin/sleep", program);
    pid_t pid = 0;
    char* const argv[] = {const_cast<char*>("agent"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 1000 && ProcFS::executablePath(pid) != program.string(); ++i) ::usleep(5000);
    std::filesystem::remove(program);

    EXPECT_EQ(ProcFS::executablePath(pid), program.string());

    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

TEST(LinuxProcessSource, AProcessThatIsGoneReadsAsNothing) {
    pid_t pid = 0;
    {
        const testing::SleepingChild child;
        pid = child.pid();
    }
    LinuxProcessSource source;
    EXPECT_FALSE(source.basic(pid));
    EXPECT_FALSE(source.commandLine(pid));
    EXPECT_FALSE(source.executablePath(pid));
    EXPECT_FALSE(source.privateBytes(pid));
    const auto usage = source.usage(pid, std::nullopt);
    EXPECT_FALSE(usage.cpuNanos);
    EXPECT_FALSE(usage.resident);
    EXPECT_FALSE(usage.diskRead);
}

}  // namespace
}  // namespace norvo
