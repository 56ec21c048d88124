#include "NorvoCore/Platform/Bounded.hpp"

#include "NorvoCore/Foundation/Dispatch.hpp"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvo::Bounded {
namespace {

constexpr double pollInterval = 0.05;
constexpr int reapPollCount = 20;
constexpr double exitedGroupWait = 2;
constexpr double killedGroupWait = 1;

// Pipe readers and late reapers may block for as long as a stray process lives, so they
// run on an elastic pool that never lets them hold up later work.
ElasticPool& backgroundPool() {
    static ElasticPool pool("norvo.bounded");
    return pool;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Reads until the end of the pipe, then closes it.
std::vector<uint8_t> readToEnd(int fd) {
    std::vector<uint8_t> data;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        data.insert(data.end(), buffer, buffer + count);
    }
    ::close(fd);
    return data;
}

// waitpid, with an interrupted call tried again.
pid_t waitForChild(pid_t pid, int& statusWord, int options) {
    for (;;) {
        const pid_t result = ::waitpid(pid, &statusWord, options);
        if (result >= 0 || errno != EINTR) return result;
    }
}

int32_t exitStatus(int statusWord) {
    if (WIFSIGNALED(statusWord)) return 128 + WTERMSIG(statusWord);
    return WEXITSTATUS(statusWord);
}

void closeBoth(const int (&ends)[2]) {
    ::close(ends[0]);
    ::close(ends[1]);
}

// Spawns the child with the descriptors and process group it needs; 0 on success,
// else an error number.
// `err` is null when standard error shares the output pipe.
// `handed` are descriptors numbered above 2 + their count, placed at 3, 4, … in the child.
int spawnChild(pid_t& pid, const std::string& executable, const std::vector<std::string>& arguments,
               const int (&out)[2], const int (*err)[2], const std::vector<int>& handed) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int failure = ::posix_spawn_file_actions_init(&actions)) return failure;
    if (int failure = ::posix_spawnattr_init(&attributes)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return failure;
    }
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err ? (*err)[1] : out[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    if (err) ::posix_spawn_file_actions_addclose(&actions, (*err)[0]);
    // None of the handed descriptors lies at a number they are placed at, so none is
    // overwritten before its own turn; dup2 clears close-on-exec on the copy.
    const int firstFree = 3 + static_cast<int>(handed.size());
    for (std::size_t index = 0; index < handed.size(); ++index)
        ::posix_spawn_file_actions_adddup2(&actions, handed[index], 3 + static_cast<int>(index));
    // Descriptors that another part of the process opened without close-on-exec must not
    // leak into the command either (and keep a pipe open past its end).
    ::posix_spawn_file_actions_addclosefrom_np(&actions, firstFree);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> copies;
    copies.reserve(arguments.size() + 1);
    copies.push_back(executable);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (auto& copy : copies) argv.push_back(copy.data());
    argv.push_back(nullptr);

    const int failure = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return failure;
}

Result runHanding(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
                  Streams streams, const std::vector<int>& given, Clock& clock) {
    // Copies of the handed descriptors above the numbers they take in the child, closed here
    // once it has started.
    std::vector<int> handed;
    const auto closeHanded = [&] {
        for (const int copy : handed) ::close(copy);
    };
    for (const int descriptor : given) {
        const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3 + static_cast<int>(given.size()));
        if (copy < 0) {
            const int code = errno;
            closeHanded();
            Result result;
            result.errors = bytes("cannot start " + executable);
            result.startFailure = std::strerror(code);
            return result;
        }
        handed.push_back(copy);
    }
    const bool merged = streams == Streams::merged;
    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        closeHanded();
        return {};
    }
    if (!merged && ::pipe2(err, O_CLOEXEC) != 0) {
        closeBoth(out);
        closeHanded();
        return {};
    }

    pid_t pid = 0;
    const int failure = spawnChild(pid, executable, arguments, out, merged ? nullptr : &err, handed);
    closeHanded();
    ::close(out[1]);
    if (!merged) ::close(err[1]);
    if (failure != 0) {
        ::close(out[0]);
        if (!merged) ::close(err[0]);
        Result result;
        result.errors = bytes("cannot start " + executable);
        result.startFailure = std::strerror(failure);
        return result;
    }

    // Both pipes are read while the child runs, so that a full pipe never blocks it.
    auto collected = std::make_shared<Collected>();
    Group readers;
    readers.async(backgroundPool(), [fd = out[0], collected] {
        auto data = readToEnd(fd);
        std::lock_guard guard(collected->lock);
        collected->o = std::move(data);
    });
    if (!merged) {
        readers.async(backgroundPool(), [fd = err[0], collected] {
            auto data = readToEnd(fd);
            std::lock_guard guard(collected->lock);
            collected->e = std::move(data);
        });
    }
    const auto finish = [&](int32_t status, bool timedOut, bool stuck) {
        std::lock_guard guard(collected->lock);
        return Result{.status = status, .output = collected->o, .errors = collected->e, .startFailure = {},
                      .timedOut = timedOut, .stuck = stuck, .pid = pid};
    };

    const double deadline = clock.uptime() + timeout;
    while (clock.uptime() < deadline) {
        int statusWord = 0;
        const pid_t polled = waitForChild(pid, statusWord, WNOHANG);
        if (polled == pid || polled < 0) {
            readers.wait(exitedGroupWait);
            // A child that cannot be waited for has no known status: never report success.
            return finish(polled < 0 ? -1 : exitStatus(statusWord), false, false);
        }
        clock.sleep(pollInterval);
    }

    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    bool reaped = false;
    for (int poll = 0; poll < reapPollCount && !reaped; ++poll) {
        int statusWord = 0;
        reaped = waitForChild(pid, statusWord, WNOHANG) == pid;
        if (!reaped) clock.sleep(pollInterval);
    }
    readers.wait(killedGroupWait);
    if (!reaped) {
        // Reap it whenever it finally dies, so that it never lingers as a zombie.
        backgroundPool().async([pid] {
            int statusWord = 0;
            waitForChild(pid, statusWord, 0);
        });
    }
    return finish(-1, true, !reaped);
}

}  // namespace

Result run(const std::string& executable, const std::vector<std::string>& arguments, double timeout, Clock& clock) {
    return run(executable, arguments, timeout, Streams::separate, clock);
}

Result run(const std::string& executable, const std::vector<std::string>& arguments, double timeout, Streams streams,
           Clock& clock) {
    return runHanding(executable, arguments, timeout, streams, {}, clock);
}

Result run(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
           const std::vector<int>& handed, Clock& clock) {
    return runHanding(executable, arguments, timeout, Streams::separate, handed, clock);
}

}  // namespace norvo::Bounded
