#include "tests/support/FreshProcess.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace norvo::testing {
namespace {

// Names the test and the call a copy runs `body` for: "Suite.Name#2".
constexpr char caseVariable[] = "NORVO_FRESH_PROCESS_CASE";
constexpr auto copyDeadline = std::chrono::minutes(2);

// Numbers the calls within one run of one test, from 0; gtest says when each test starts.
class Calls final : public ::testing::EmptyTestEventListener {
public:
    static int next() {
        static Calls* calls = [] {
            auto* made = new Calls;
            ::testing::UnitTest::GetInstance()->listeners().Append(made);  // gtest owns it
            return made;
        }();
        return calls->count_++;
    }

private:
    void OnTestStart(const ::testing::TestInfo&) override { count_ = 0; }
    int count_ = 0;
};

std::string currentTest() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name();
}

// This program again, running `test` alone, with `variable` set to `value` and its output and
// errors into `output`. The environment's gtest settings stay behind: the copy runs the test
// once and writes no report of its own. The copy's pid, or -1. Everything the child needs is
// made before the fork: a child of a process with threads may only make system calls.
pid_t startCopy(const std::string& test, const std::string& variable, const std::string& value,
                const std::function<bool()>& beforeStart, int output) {
    const std::string assignment = variable + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("GTEST_") && !text.starts_with(assignment)) environment.emplace_back(text);
    }
    environment.push_back(assignment + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {program.data(), filter.data(), nullptr};

    const pid_t copy = ::fork();
    if (copy != 0) return copy;
    if (beforeStart && !beforeStart()) ::_exit(1);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
}

// Collects the copy's output until it ends, or kills it at the deadline. Its exit status as
// a shell gives it (128 + the signal that ended it).
int awaitCopy(pid_t copy, int output, std::string& collected) {
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, copy, 0));
    const auto deadline = std::chrono::steady_clock::now() + copyDeadline;
    bool outputOpen = true;
    bool ended = false;
    while (!ended && exited >= 0) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            collected += "\n(the copy did not end within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(copyDeadline).count()) +
                         " s and was killed)\n";
            ::kill(copy, SIGKILL);
            break;
        }
        pollfd events[2] = {{exited, POLLIN, 0}, {outputOpen ? output : -1, POLLIN, 0}};
        if (::poll(events, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        ended = events[0].revents != 0;
        // Once the copy has ended, only what it wrote is read: a program it left running may
        // keep the pipe open.
        if (ended) ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
        while (outputOpen && (ended || events[1].revents != 0)) {
            char buffer[4096];
            const ssize_t count = ::read(output, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count > 0) collected.append(buffer, static_cast<std::size_t>(count));
            if (count == 0) outputOpen = false;
            if (count <= 0 || !ended) break;
        }
    }
    if (exited >= 0) ::close(exited);
    else  // no way to watch for the end: the end of its output stands for it
        for (char buffer[4096]; outputOpen;) {
            const ssize_t count = ::read(output, buffer, sizeof buffer);
            if (count > 0) collected.append(buffer, static_cast<std::size_t>(count));
            outputOpen = count > 0 || (count < 0 && errno == EINTR);
        }
    int status = 0;
    while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int inFreshProcess(const std::function<bool()>& body) {
    const std::string test = currentTest();
    const std::string caseName = test + "#" + std::to_string(Calls::next());
    // In the copy: the one call it was started for runs here, the others are passed over.
    const char* wanted = std::getenv(caseVariable);
    if (wanted && std::string_view(wanted).starts_with(test + "#")) return wanted == caseName ? (body() ? 0 : 1) : 0;
    return runTestAgain(caseVariable, caseName);
}

int runTestAgain(const std::string& variable, const std::string& value, const std::function<bool()>& beforeStart) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    const pid_t copy = startCopy(currentTest(), variable, value, beforeStart, ends[1]);
    ::close(ends[1]);
    if (copy < 0) {
        ::close(ends[0]);
        return -1;
    }
    std::string output;
    const int status = awaitCopy(copy, ends[0], output);
    ::close(ends[0]);
    if (status != 0)
        std::cerr << "---- " << currentTest() << " again, with " << variable << "=" << value << ", exit status "
                  << status << ":\n"
                  << output << "----\n";
    return status;
}

}  // namespace norvo::testing
