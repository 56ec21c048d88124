/*
 * Starts a program that can outlive its starter: two forks leave it in a session of its own, with
 * /dev/null as its standard streams. The caller blocks until the program has been loaded or a step
 * has failed, which it learns through a close-on-exec pipe. Whatever allocates memory is prepared
 * before the first fork, because the forked processes may make only async-signal-safe calls.
 */
#include "NorvoCore/Platform/Detached.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvo::Detached {
namespace {

// Only async-signal-safe calls from here on in the forked processes.
[[noreturn]] void reportAndExit(int report, int error) {
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

void closeAllBut(int kept, long openMax) {
    const auto keep = static_cast<unsigned>(kept);
    // For 7 the ranges are 3 to 6 and 8 upward. For 3 the lower range would end before it starts,
    // which close_range refuses, so it is skipped.
    const bool below = keep <= 3 || ::close_range(3, keep - 1, 0) == 0;
    if (below && ::close_range(keep + 1, ~0U, 0) == 0) return;
    for (long fd = 3; fd < openMax; ++fd)  // a kernel without close_range
        if (fd != kept) ::close(static_cast<int>(fd));
}

[[noreturn]] void becomeProgram(const char* executable, char* const argv[], int report, long openMax) {
    if (::setsid() < 0) reportAndExit(report, errno);
    // A blocked signal mask and an ignored SIGPIPE would both pass through execv to the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) reportAndExit(report, errno);
    for (int stream = 0; stream < 3; ++stream)
        if (::dup2(null, stream) < 0) reportAndExit(report, errno);
    // The report pipe closes itself when the program starts.
    closeAllBut(report, openMax);
    ::execv(executable, argv);
    reportAndExit(report, errno);
}

}  // namespace

std::expected<void, std::string> start(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{executable};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // sysconf answers -1 when there is no fixed limit; 1024 then bounds the loop in closeAllBut().
    const long openMax = std::max(::sysconf(_SC_OPEN_MAX), 1024L);

    // The program's start error comes back through this pipe; end of file means it started.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (report[1] < 3) {  // keep it clear of the standard streams about to be replaced
        const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        ::close(report[1]);
        if (moved < 0) {
            const int error = errno;
            ::close(report[0]);
            return std::unexpected(std::string(std::strerror(error)));
        }
        report[1] = moved;
    }

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(std::string(std::strerror(error)));
    }
    if (middle == 0) {
        ::close(report[0]);
        const pid_t program = ::fork();
        if (program < 0) reportAndExit(report[1], errno);
        // The middle process ends at once, so the program is adopted by init or a subreaper and
        // never becomes this process's zombie.
        if (program > 0) ::_exit(0);
        becomeProgram(argv[0], argv.data(), report[1], openMax);
    }
    ::close(report[1]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t count;
    // Ends with 0 bytes once execv has closed the last write end, or with one whole int. This
    // process's own write end has to be closed before, or the end of file would never come.
    while ((count = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (count == static_cast<ssize_t>(sizeof error)) return std::unexpected(std::string(std::strerror(error)));
    return {};
}

}  // namespace norvo::Detached
