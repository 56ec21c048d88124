#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;

std::string outputText(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct Expected {
    int32_t status = 0;
    std::optional<std::string> output = std::nullopt;  // unchecked when absent
    std::optional<std::string> errors = std::nullopt;
    bool timedOut = false;
    bool stuck = false;
};

struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> arguments;
    double timeout;
    Expected expected;
    // Extra checks; gets the result and a scratch folder that the command may also use.
    std::function<void(const Bounded::Result&, const TempFolder&)> check = {};
};

std::vector<std::string> shell(const std::string& script) { return {"-c", script}; }

std::string scratchMarker() { return "@SCRATCH@"; }

const Case cases[] = {
    {"ExitCodeAndBothStreams", "/bin/sh", {"-c", "printf '%s|' \"$@\"; printf oops >&2; exit 3", "zero", "a b", "*"}, 5,
     {.status = 3, .output = "a b|*|", .errors = "oops"}},
    {"DeathBySignal", "/bin/sh", shell("kill -TERM $$"), 5, {.status = 143, .output = "", .errors = ""}},
    {"MissingExecutable", "/nonexistent/norvo-tool", {"x"}, 5,
     {.status = -1, .output = "", .errors = "cannot start /nonexistent/norvo-tool"},
     [](const Bounded::Result& result, const TempFolder&) { EXPECT_EQ(result.pid, 0); }},
    {"NotExecutable", "/etc/hostname", {}, 5, {.status = -1, .output = "", .errors = "cannot start /etc/hostname"}},
    {"TimeoutZeroKillsBeforeTheFirstPoll", "/bin/sh", shell("exit 0"), 0,
     {.status = -1, .output = "", .errors = "", .timedOut = true}},
    // Standard output is collected whole only if every process of the group died.
    {"GroupOfSleepersKilledAtTheDeadline", "/bin/sh", shell("sleep 30 & echo $!; sleep 30"), 0.3,
     {.status = -1, .timedOut = true},
     [](const Bounded::Result& result, const TempFolder&) {
         EXPECT_FALSE(outputText(result.output).empty());
         EXPECT_EQ(outputText(result.output).back(), '\n');
     }},
    {"MegabyteOnEachStream", "/bin/sh", shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"), 20,
     {.status = 0},
     [](const Bounded::Result& result, const TempFolder&) {
         EXPECT_EQ(result.output.size(), 1048576u);
         EXPECT_EQ(result.errors.size(), 1048576u);
     }},
    {"StandardInputIsAtItsEnd", "/bin/sh", shell("cat; read line; echo read=$?"), 20,
     {.status = 0, .output = "read=1\n", .errors = ""}},
    // The stray keeps the pipe open past the exit: its output is given up, the status is not.
    {"BackgroundChildKeepsThePipeOpen", "/bin/sh",
     shell("setsid /bin/sh -c 'echo $$ > \"$0\"; echo late; exec sleep 30' " + scratchMarker() + "/stray & exit 0"),
     20, {.status = 0, .output = "", .timedOut = false},
     [](const Bounded::Result&, const TempFolder& scratch) {
         const auto pid = readFile(scratch / "stray");
         ASSERT_TRUE(pid);
         ::kill(std::stoi(*pid), SIGKILL);
     }},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BoundedRun : public ::testing::TestWithParam<Case> {};

TEST_P(BoundedRun, Case) {
    const Case& c = GetParam();
    TempFolder scratch;
    std::vector<std::string> arguments;
    for (auto argument : c.arguments) {
        if (const auto at = argument.find(scratchMarker()); at != std::string::npos)
            argument.replace(at, scratchMarker().size(), scratch.path().string());
        arguments.push_back(argument);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = Bounded::run(c.executable, arguments, c.timeout);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(result.status, c.expected.status);
    if (c.expected.output) {
        EXPECT_EQ(outputText(result.output), *c.expected.output);
    }
    if (c.expected.errors) {
        EXPECT_EQ(outputText(result.errors), *c.expected.errors);
    }
    EXPECT_EQ(result.timedOut, c.expected.timedOut);
    EXPECT_EQ(result.stuck, c.expected.stuck);
    if (c.executable.starts_with("/bin/")) {
        EXPECT_GT(result.pid, 0);
    }
    // Nothing here may wait on its sleepers: the bound is far below their 30 seconds.
    EXPECT_LT(seconds, 15);
    if (c.check) c.check(result, scratch);
}

INSTANTIATE_TEST_SUITE_P(Table, BoundedRun, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Bounded, MergedStreamsKeepTheToolsOrder) {
    const auto result = Bounded::run("/bin/sh", shell("echo a; echo b >&2; echo c; exit 4"), 10, Bounded::Streams::merged);
    EXPECT_EQ(outputText(result.output), "a\nb\nc\n");
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.status, 4);
    EXPECT_TRUE(result.startFailure.empty());
}

TEST(Bounded, AStartFailureCarriesTheSystemsReason) {
    TempFolder folder;
    const auto plain = folder.write("plain", "#!/bin/sh\n");
    std::filesystem::permissions(plain, std::filesystem::perms(0644));
    for (const auto streams : {Bounded::Streams::separate, Bounded::Streams::merged}) {
        const auto missing = Bounded::run("/nonexistent/norvo-tool", {}, 5, streams);
        EXPECT_EQ(missing.status, -1);
        EXPECT_EQ(outputText(missing.errors), "cannot start /nonexistent/norvo-tool");
        EXPECT_EQ(missing.startFailure, "No such file or directory");
        EXPECT_EQ(Bounded::run(plain.string(), {}, 5, streams).startFailure, "Permission denied");
    }
}

TEST(Bounded, ChildInheritsNoDescriptorButTheStandardThree) {
    // Descriptors opened elsewhere without close-on-exec, as a careless library might.
    const int low = ::dup(STDERR_FILENO);
    const int high = ::dup2(STDERR_FILENO, 57);
    int loosePipe[2];
    ASSERT_EQ(::pipe(loosePipe), 0);
    ASSERT_GE(low, 0);
    ASSERT_EQ(high, 57);
    const auto result = Bounded::run("/bin/sh", shell("ls /proc/$$/fd"), 10);
    EXPECT_EQ(outputText(result.output), "0\n1\n2\n");
    EXPECT_EQ(result.status, 0);
    for (const int fd : {low, high, loosePipe[0], loosePipe[1]}) ::close(fd);
}

// Handed descriptors arrive as 3, 4, … in the order given, whatever numbers they have here
// (those very numbers too), and nothing else comes along.
TEST(Bounded, HandedDescriptorsArriveInOrderAndAloneBesideTheStandardThree) {
    TempFolder folder;
    const auto first = folder.write("first", "one");
    const auto second = folder.write("second", "two");
    // Where 3 and 4 are free here, the two are put there the other way round.
    const bool lowFree = ::fcntl(3, F_GETFD) < 0 && ::fcntl(4, F_GETFD) < 0;
    const auto openAt = [&](const std::filesystem::path& file, int number) {
        const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (!lowFree || opened < 0 || opened == number) return opened;
        const int moved = ::dup3(opened, number, O_CLOEXEC);
        ::close(opened);
        return moved;
    };
    const int a = openAt(second, 3);
    const int b = openAt(first, 4);
    const int loose = ::dup2(STDERR_FILENO, 58);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const auto result = Bounded::run("/bin/sh", shell("ls /proc/$$/fd; cat <&3; cat <&4"), 10, std::vector{b, a});
    EXPECT_EQ(outputText(result.output), "0\n1\n2\n3\n4\nonetwo");
    EXPECT_EQ(result.status, 0);
    // The command read the very files open here: they share their offsets.
    EXPECT_EQ(::lseek(a, 0, SEEK_CUR), 3);
    EXPECT_EQ(::lseek(b, 0, SEEK_CUR), 3);
    for (const int fd : {a, b, loose}) ::close(fd);
}

// With SIGCHLD ignored the kernel reaps the child itself, and waiting for it fails.
TEST(Bounded, AFailedWaitIsNoCleanExit) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const auto result = Bounded::run("/bin/sh", shell("echo hi; exit 0"), 10);
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(result.status, -1);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(outputText(result.output), "hi\n");
}

TEST(Bounded, DeadlineFollowsTheGivenClockAndTheKilledChildIsReapedLate) {
    // A clock whose sleeps pass at once: the deadline comes after a few polls, and the
    // reaping polls may well end before the killed child is gone.
    ManualClock clock;
    const auto start = std::chrono::steady_clock::now();
    const auto result = Bounded::run("/bin/sh", shell("sleep 30"), 1, clock);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);

    // Stuck or not, the child is reaped in the end and leaves no zombie.
    const auto stat = "/proc/" + std::to_string(result.pid) + "/stat";
    bool gone = false;
    for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
        gone = !readFile(stat);
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace norvo
