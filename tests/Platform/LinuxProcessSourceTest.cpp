/*
 * Tests the parsers for the files under /proc and the process source built on them. Some tests
 * read live processes, namely this one and spawned children, while others use a fake proc folder
 * whose files can be changed at will. The source is used in a fixed order: list the pids, take the
 * cheap basic record, then pass its counters on to the usage call. A source that reads only what
 * changed keeps earlier results and uses the "stat" line to decide what to read again, so several
 * tests compare it with one that reads everything.
 */
#include "NorvoCore/Platform/Linux/LinuxProcessSource.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/FakeProcFolder.hpp"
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

// POSIX leaves it to the program to declare this variable; posix_spawn below needs it to hand the
// environment on.
extern char** environ;

namespace norvo {
namespace {

TEST(ProcFSParsing, Status) {
    // The Uid line lists real, effective, saved and filesystem ids. The first two differ here, so
    // that taking the real id, 1000, would fail.
    const auto status = ProcFS::parseStatus(
        "Name:\tsleep\nUmask:\t0022\nState:\tR (running)\nTgid:\t5\nPPid:\t1\n"
        "Uid:\t1000\t1001\t1001\t1001\nGid:\t1000\t1000\t1000\t1000\n"
        "VmRSS:\t    2048 kB\nRssAnon:\t     512 kB\nRssFile:\t    1536 kB\nVmSwap:\t      64 kB\nThreads:\t3\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, 'R');
    EXPECT_EQ(status->effectiveUid, 1001u);
    EXPECT_EQ(status->threads, 3);
    // The kernel's kB are units of 1024 bytes, so 2048 kB is 2097152 bytes.
    EXPECT_EQ(status->residentBytes, 2048u * 1024);
    EXPECT_EQ(status->anonymousBytes, 512u * 1024);
    EXPECT_EQ(status->swappedBytes, 64u * 1024);

    // A kernel thread has no memory lines.
    const auto kernel = ProcFS::parseStatus("Name:\tkthreadd\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\nThreads:\t1\n");
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->effectiveUid, 0u);
    // Absent lines leave the fields empty, so that "not reported" can be told from zero bytes.
    EXPECT_FALSE(kernel->residentBytes);
    EXPECT_FALSE(kernel->anonymousBytes);

    EXPECT_FALSE(ProcFS::parseStatus(""));
}

TEST(ProcFSParsing, IOAndPrivateMemory) {
    // The counters wanted are those of storage traffic, not rchar and wchar. The name
    // cancelled_write_bytes ends in write_bytes, and a loose match would replace 8192 with 0.
    const auto io = ProcFS::parseIO("rchar: 100\nwchar: 200\nsyscr: 1\nsyscw: 2\nread_bytes: 4096\n"
                                    "write_bytes: 8192\ncancelled_write_bytes: 0\n");
    ASSERT_TRUE(io);
    EXPECT_EQ(io->readBytes, 4096u);
    EXPECT_EQ(io->writeBytes, 8192u);
    EXPECT_FALSE(ProcFS::parseIO("rchar: 100\n"));

    // Private memory is the clean and dirty parts together, 4 + 8 = 12 kB; Rss also covers shared
    // pages and is not used. With neither line present there is no answer, rather than 0.
    EXPECT_EQ(ProcFS::parsePrivateResidentBytes("Rss:  100 kB\nPrivate_Clean:  4 kB\nPrivate_Dirty:  8 kB\n"),
              12u * 1024);
    EXPECT_FALSE(ProcFS::parsePrivateResidentBytes("Rss:  100 kB\n"));
}

TEST(LinuxProcessSource, ReadsThisProcessAndAChild) {
    LinuxProcessSource source;
    // The child must be started before the pids are listed, and lives until the end of the test.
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
    // A process that reads its own state is running at that moment, so this is not a matter of
    // timing.
    EXPECT_EQ(self->state, 'R');
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    // The start time is in whole seconds since 1970 and may round differently from the clock,
    // hence one second of slack. The lower bound assumes that this test program started within the
    // last hour.
    EXPECT_LE(self->startTime, now + 1);
    EXPECT_GT(self->startTime, now - 3600);
    // One start-time reader: the same key as everyone else's.
    EXPECT_EQ(ProcFS::startSeconds(::getpid()), self->startTime);

    // The cheap record carries processor time and memory; the rest is read with them.
    ASSERT_TRUE(self->counters);
    EXPECT_TRUE(self->counters->cpuNanos);
    EXPECT_GT(self->counters->resident.value_or(0), 0u);
    // Disk counters are not part of the cheap record; usage() has to supply them.
    EXPECT_FALSE(self->counters->diskRead);
    // Usage must be complete both without a cheap record, when it has to find processor time and
    // memory itself, and with one.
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
    // Arguments stay separated and ended by NUL bytes. The literal is split because "\060" would
    // be read as one octal escape, and the length 9 (6 + 3) is given because the string would
    // otherwise end at the first NUL.
    EXPECT_EQ(*commandLine, std::string("sleep\0" "60\0", 9));
    ASSERT_TRUE(source.executablePath(child.pid()));
    EXPECT_TRUE(source.executablePath(child.pid())->ends_with("/sleep"));
}

// Agents update their own program files while they run: the path stays the one started.
TEST(LinuxProcessSource, AProgramWhoseFileWasReplacedKeepsItsPath) {
    const testing::TempFolder folder;
    // A copy is started, so that its file can be removed without touching the system's own sleep.
    const auto program = folder / "agent";
    std::filesystem::copy_file("/bin/sleep", program);
    pid_t pid = 0;
    char* const argv[] = {const_cast<char*>("agent"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Until the child has executed the new program, its path may still be that of this test. The
    // wait is at most 1000 times 5 ms, about five seconds.
    for (int i = 0; i < 1000 && ProcFS::executablePath(pid) != program.string(); ++i) ::usleep(5000);
    std::filesystem::remove(program);

    // Linux appends " (deleted)" to the link of a removed program file, and the result must come
    // without it.
    EXPECT_EQ(ProcFS::executablePath(pid), program.string());

    ::kill(pid, SIGKILL);
    // Reaps the child so that no zombie is left; a signal can interrupt the wait, which is then
    // repeated.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

TEST(LinuxProcessSource, AProcessThatIsGoneReadsAsNothing) {
    pid_t pid = 0;
    {
        const testing::SleepingChild child;
        // Only the number outlives the inner scope; the child itself has ended before the reads
        // below.
        pid = child.pid();
    }
    LinuxProcessSource source;
    EXPECT_FALSE(source.basic(pid));
    EXPECT_FALSE(source.commandLine(pid));
    EXPECT_FALSE(source.executablePath(pid));
    EXPECT_FALSE(source.privateBytes(pid));
    // Usage is returned as a plain record, so a missing process shows as empty fields instead of
    // an empty optional.
    const auto usage = source.usage(pid, std::nullopt);
    EXPECT_FALSE(usage.cpuNanos);
    EXPECT_FALSE(usage.resident);
    EXPECT_FALSE(usage.diskRead);
}

TEST(ProcFSParsing, Stat) {
    // The name may itself contain spaces and parentheses, so it reaches to the last closing
    // parenthesis, and the other fields are counted from there. Splitting at spaces from the start
    // would shift each of them.
    const auto stat = ProcFS::parseStat(
        42, "42 (a (b) c) S 1 42 42 0 -1 4194560 120 0 3 0 250 50 0 0 20 0 4 0 9000 104857600 2560 "
            "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "a (b) c");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->ppid, 1);
    EXPECT_EQ(stat->flags, 4194560u);
    // The zeros after 120 and 3 are the faults of waited-for children, which must not be taken for
    // the process's own.
    EXPECT_EQ(stat->minorFaults, 120u);
    EXPECT_EQ(stat->majorFaults, 3u);
    EXPECT_EQ(stat->userTicks, 250u);
    EXPECT_EQ(stat->systemTicks, 50u);
    EXPECT_EQ(stat->threads, 4);
    EXPECT_EQ(stat->startTicks, 9000u);
    EXPECT_EQ(stat->virtualBytes, 104857600u);
    EXPECT_EQ(stat->residentPages, 2560u);
    // The kernel counts this field in pages: with pages of 4096 bytes, 2560 pages are 10485760
    // bytes.
    EXPECT_EQ(ProcFS::residentBytes(*stat), 2560u * ProcFS::pageSize());
    EXPECT_FALSE(ProcFS::isKernelThread(*stat));

    // A kernel thread: no memory of its own.
    const auto kernel = ProcFS::parseStat(2, "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 1 0 0 20 0 1 0 2 0 0 "
                                             "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 0\n");
    ASSERT_TRUE(kernel);
    EXPECT_TRUE(ProcFS::isKernelThread(*kernel));
    // The zero in the resident field is not passed on as a size; a kernel thread has no answer
    // here.
    EXPECT_FALSE(ProcFS::residentBytes(*kernel));

    // This line stops after the virtual size, so the resident pages are missing. The next one is
    // long enough but has a parent pid that is no number. Either fault rejects the whole line.
    EXPECT_FALSE(ProcFS::parseStat(1, "1 (init) S 0 1 1 0 -1 4194560 120 0 3 0 250 50 0 0 20 0 1 0 9000 1"));
    EXPECT_FALSE(ProcFS::parseStat(1, "1 (init) S x 1 1 0 -1 4194560 120 0 3 0 250 50 0 0 20 0 1 0 9000 1 2"));
    EXPECT_FALSE(ProcFS::parseStat(1, "garbage"));
}

// What a process cannot have changed without running is taken from the last read. The
// files below change behind an unchanged "stat" on purpose, to show what is read again.
TEST(LinuxProcessSource, ReadsWhatCanHaveChanged) {
    testing::FakeProcFolder proc;
    testing::FakeProcFolder::Process process;
    process.otherThreads = {{11, 'R'}};
    proc.write(10, process);
    auto kernel = testing::FakeProcFolder::kernelThread("kworker/1:0");
    proc.write(2, kernel);
    // Both sources look at the same folder. The second one proves that a change really is in the
    // files when the first does not report it.
    LinuxProcessSource changed({.readWhatChanged = true, .root = proc.root().string(), .keptFiles = 32});
    LinuxProcessSource full({.readWhatChanged = false, .root = proc.root().string(), .keptFiles = 32});

    struct Seen {
        uint32_t uid = 0;
        std::optional<uint64_t> footprint, diskRead;
        std::optional<int64_t> running;
    };
    // Goes through one sample in the order the source expects. The early return replaces an
    // ASSERT, which cannot be used in a lambda that returns a value.
    const auto read = [](LinuxProcessSource& source, int32_t pid) {
        EXPECT_EQ(source.allPids(), (std::vector<int32_t>{2, 10}));
        const auto basic = source.basic(pid);
        EXPECT_TRUE(basic);
        if (!basic) return Seen{};
        const auto usage = source.usage(pid, basic->counters);
        return Seen{basic->uid, usage.footprint, usage.diskRead, usage.runningThreads};
    };
    const auto first = read(changed, 10);
    EXPECT_EQ(first.uid, ::getuid());
    EXPECT_EQ(first.footprint, 512u * 1024);
    EXPECT_EQ(first.diskRead, 0u);
    EXPECT_EQ(first.running, 1);
    // Reads the kernel thread once now, so that its owner is already kept when it changes further
    // down.
    EXPECT_EQ(read(changed, 2).uid, 0u);

    // Behind an unchanged "stat": owner, memory, input and output, thread states.
    process.uid += 1;
    process.anonymousKB = 4;
    process.readBytes = 4096;
    process.otherThreads = {{11, 'S'}};
    proc.write(10, process);
    // With the same "stat" as before, the source answers from what it kept, and none of the four
    // changes shows.
    const auto quiet = read(changed, 10);
    EXPECT_EQ(quiet.uid, first.uid);
    EXPECT_EQ(quiet.footprint, first.footprint);
    EXPECT_EQ(quiet.diskRead, first.diskRead);
    EXPECT_EQ(quiet.running, first.running);
    const auto afresh = read(full, 10);
    EXPECT_EQ(afresh.uid, ::getuid() + 1);
    EXPECT_EQ(afresh.diskRead, 4096u);
    EXPECT_EQ(afresh.running, 0);

    // One way to alter "stat". The lambdas capture nothing, so they convert to the plain function
    // pointer.
    struct Move {
        const char* what;
        void (*change)(testing::FakeProcFolder::Process&);
    };
    // Each entry moves one thing that "stat" reports, and each must be enough on its own. Resident
    // memory goes down, which shows that a fall counts as well as a rise.
    const Move moves[] = {
        {"processor time", [](auto& p) { p.systemTicks += 1; }},
        {"minor faults", [](auto& p) { p.minorFaults += 1; }},
        {"major faults", [](auto& p) { p.majorFaults += 1; }},
        {"resident memory", [](auto& p) { p.residentPages -= 1; }},
        {"mappings", [](auto& p) { p.virtualBytes += 4096; }},
        {"threads", [](auto& p) { p.otherThreads.push_back({12, 'S'}); }},
    };
    // The changes add up from round to round, so a value kept from the round before can never pass
    // for the new one. Memory, for instance, goes from 4 kB to 8 kB in the first round and reaches
    // 28 kB in the sixth.
    for (const Move& move : moves) {
        SCOPED_TRACE(move.what);
        process.uid += 1;
        process.anonymousKB += 4;
        process.readBytes += 4096;
        move.change(process);
        proc.write(10, process);
        const auto seen = read(changed, 10);
        EXPECT_EQ(seen.uid, process.uid);
        EXPECT_EQ(seen.footprint, process.anonymousKB * 1024);
        EXPECT_EQ(seen.diskRead, process.readBytes);
        EXPECT_EQ(seen.running, 0);
    }

    // Running or waiting for a device now: input, output and threads are read again,
    // the owner and memory need processor time to change.
    process.state = 'D';
    process.readBytes += 4096;
    // There are still two other threads, so the thread count in "stat" gives no hint that one of
    // them now runs.
    process.otherThreads = {{11, 'R'}, {12, 'S'}};
    process.anonymousKB += 4;
    proc.write(10, process);
    const auto waiting = read(changed, 10);
    EXPECT_EQ(waiting.diskRead, process.readBytes);
    EXPECT_EQ(waiting.running, 1);
    // The file says 32 kB by now, but the source still answers with the 28 kB of the last round.
    EXPECT_EQ(waiting.footprint, (process.anonymousKB - 4) * 1024);

    // A kernel thread's owner is read once, however much it runs.
    kernel.uid = 5;
    kernel.systemTicks += 10;
    proc.write(2, kernel);
    // Ten more ticks would make the source read an ordinary process's owner again, as the rounds
    // above show.
    EXPECT_EQ(read(changed, 2).uid, 0u);
    EXPECT_EQ(read(full, 2).uid, 5u);

    // Another process under the same pid is read whole.
    process = testing::FakeProcFolder::Process{};
    // The start time is what tells two processes with the same pid apart.
    process.startTicks = 7000;
    process.uid = 77;
    proc.write(10, process);
    EXPECT_EQ(read(changed, 10).uid, 77u);
}

// The counters a quiet process's details would read are given without a read; a process
// that ran, runs or waits for a device, or whose counters were never read, gets none.
TEST(LinuxProcessSource, KnownUsageOnlyForAQuietProcess) {
    testing::FakeProcFolder proc;
    testing::FakeProcFolder::Process process;
    process.otherThreads = {{11, 'R'}};
    process.readBytes = 100;
    proc.write(10, process);
    LinuxProcessSource changed({.readWhatChanged = true, .root = proc.root().string(), .keptFiles = 32});
    LinuxProcessSource full({.readWhatChanged = false, .root = proc.root().string(), .keptFiles = 32});
    // Takes a fresh basic record on each call, which is also how the source learns whether "stat"
    // has moved.
    const auto cheap = [&](LinuxProcessSource& source) { return source.basic(10)->counters.value(); };

    (void)changed.allPids();
    // The basic record alone is not enough: disk counters and thread states are first read by
    // usage().
    EXPECT_FALSE(changed.knownUsage(10, cheap(changed))) << "counters never read";
    const auto read = changed.usage(10, cheap(changed));
    // Nothing was written since the usage call, so this second record marks the process as quiet.
    const auto quiet = cheap(changed);
    const auto known = changed.knownUsage(10, quiet);
    ASSERT_TRUE(known);
    const auto again = changed.usage(10, quiet);
    EXPECT_EQ(known->diskRead, again.diskRead);
    EXPECT_EQ(known->diskWrite, again.diskWrite);
    EXPECT_EQ(known->runningThreads, again.runningThreads);
    EXPECT_EQ(known->runningThreads, read.runningThreads);
    // Processor time comes from the record passed in, while the disk counters and threads come
    // from the kept read.
    EXPECT_EQ(known->cpuNanos, quiet.cpuNanos);
    EXPECT_FALSE(full.knownUsage(10, quiet)) << "a source that reads everything knows nothing";

    process.userTicks += 1;
    proc.write(10, process);
    EXPECT_FALSE(changed.knownUsage(10, cheap(changed))) << "it ran";
    (void)changed.usage(10, cheap(changed));
    // The usage call above brought the kept counters up to date again, which leaves the state 'D'
    // as the reason for the refusal below.
    process.state = 'D';
    proc.write(10, process);
    EXPECT_FALSE(changed.knownUsage(10, cheap(changed))) << "it waits for a device";
}

}  // namespace
}  // namespace norvo
