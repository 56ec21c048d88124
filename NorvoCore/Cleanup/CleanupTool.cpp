// The clean-up's tool runner. The tool gets a process group of its own, and at the deadline
// the whole group is terminated and then killed: the shells and helpers a tool starts would
// otherwise go on deleting after the run was reported as failed, and one of them that holds
// the output pipe would keep the reader waiting for ever. The leader is left unreaped until
// the group has been signalled, so its id cannot name another process's group meanwhile.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvo {
namespace {

constexpr int reapPolls = 20;

// A leader that outlives SIGKILL (stuck in the kernel) is reaped whenever it finally dies.
ElasticPool& lateReapers() {
    static ElasticPool pool("norvo.cleanup-tool");
    return pool;
}

pid_t waitFor(pid_t pid, int& statusWord, int options) {
    for (;;) {
        const pid_t result = ::waitpid(pid, &statusWord, options);
        if (result >= 0 || errno != EINTR) return result;
    }
}

// The caller's environment with `extra` added; given values win.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        const std::string name(text.substr(0, equals));
        if (!extra.contains(name)) merged.emplace_back(text);
    }
    for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);
    return merged;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// 0 on success, else an error number.
int spawn(pid_t& pid, const std::string& path, const std::vector<std::string>& arguments, int outputEnd,
          const std::map<std::string, std::string>& environment) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int failure = ::posix_spawn_file_actions_init(&actions)) return failure;
    if (const int failure = ::posix_spawnattr_init(&attributes)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return failure;
    }
    ::posix_spawn_file_actions_adddup2(&actions, outputEnd, 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Standard input stays the caller's; nothing else is handed down.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The tool starts with no signal blocked and the default action for the ones it is ended
    // with, whatever the calling thread had: a blocked or ignored SIGTERM would turn every
    // time-out into a kill.
    sigset_t none;
    sigset_t defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGTERM);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> argumentTexts{path};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    auto argv = pointers(argumentTexts);
    std::vector<std::string> environmentTexts;
    std::vector<char*> envp;
    if (!environment.empty()) {
        environmentTexts = mergedEnvironment(environment);
        envp = pointers(environmentTexts);
    }
    const int failure = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(),
                                      environment.empty() ? environ : envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return failure;
}

// The path, one space, and the arguments joined by single spaces.
std::string commandText(const std::string& path, const std::vector<std::string>& arguments) {
    return path + " " + joined(arguments, " ");
}

}  // namespace

std::optional<std::string> Cleanup::runTool(const std::string& path, const std::vector<std::string>& arguments,
                                            std::vector<uint8_t>* output,
                                            const std::map<std::string, std::string>& environment, double deadline) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return path + " did not start";
    pid_t pid = 0;
    const int failure = spawn(pid, path, arguments, pipeEnds[1], environment);
    ::close(pipeEnds[1]);
    int reading = pipeEnds[0];
    if (failure != 0) {
        ::close(reading);
        return path + " did not start";
    }

    Clock& clock = SystemClock::shared();
    const double end = clock.uptime() + deadline;
    std::vector<uint8_t> data;
    bool exited = false;
    bool waitable = true;
    for (;;) {
        const double left = end - clock.uptime();
        if (left <= 0) break;
        const double wait = std::min(toolPollInterval, left);
        if (reading >= 0) {
            pollfd watched{reading, POLLIN, 0};
            const int ready = ::poll(&watched, 1, std::max(1, static_cast<int>(std::ceil(wait * 1000))));
            if (ready > 0) {
                uint8_t buffer[65536];
                const ssize_t count = ::read(reading, buffer, sizeof buffer);
                if (count > 0) data.insert(data.end(), buffer, buffer + count);
                else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(reading);
                    reading = -1;
                }
            }
        }
        if (!exited) {
            siginfo_t info{};
            // WNOWAIT: the leader stays a zombie, keeping its group id ours until we are done.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno != EINTR) {
                    exited = true;
                    waitable = false;
                }
            } else if (info.si_pid == pid) {
                exited = true;
            }
        }
        if (exited && reading < 0) break;
        if (reading < 0) clock.sleep(wait);
    }

    if (exited && reading < 0) {
        int statusWord = 0;
        // A child that cannot be waited for has no known status: never report success.
        int32_t status = -1;
        if (waitable && waitFor(pid, statusWord, 0) == pid)
            status = WIFSIGNALED(statusWord) ? 128 + WTERMSIG(statusWord) : WEXITSTATUS(statusWord);
        if (output) *output = std::move(data);
        if (status != 0) return commandText(path, arguments) + " failed (" + std::to_string(status) + ")";
        return std::nullopt;
    }

    // The deadline passed: stop reading, and end the whole group.
    if (reading >= 0) ::close(reading);
    ::kill(-pid, SIGTERM);
    clock.sleep(toolTerminateGrace);
    ::kill(-pid, SIGKILL);
    bool reaped = false;
    for (int poll = 0; poll < reapPolls && !reaped; ++poll) {
        int statusWord = 0;
        const pid_t result = waitFor(pid, statusWord, WNOHANG);
        reaped = result == pid || result < 0;
        if (!reaped) clock.sleep(toolPollInterval);
    }
    if (!reaped) {
        lateReapers().async([pid] {
            int statusWord = 0;
            waitFor(pid, statusWord, 0);
        });
    }
    return commandText(path, arguments) + " timed out";
}

}  // namespace norvo
