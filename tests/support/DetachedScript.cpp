/*
 * Finds a process by scanning /proc and watches it until it ends, by polling, since a process that
 * is not a child cannot be waited for. Both public functions hand a condition to one polling loop,
 * which tries it every 10 ms until it holds or the time is up. Each try reads /proc afresh, so a
 * process that vanishes between two reads just counts as no match or as ended.
 */
#include "tests/support/DetachedScript.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norvo::testing {
namespace {

// The state letter and session id from /proc/<pid>/stat, or nothing when it is gone.
std::optional<std::pair<char, pid_t>> stateAndSession(pid_t pid) {
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The name in parentheses may itself hold spaces or ")", as in "12 (a) b) S 1 12 12", so the
    // fields are counted from the last ")".
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    int parent = 0, group = 0, session = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4)
        return std::nullopt;
    return std::pair{state, static_cast<pid_t>(session)};
}

bool isScript(pid_t pid, const std::string& marker) {
    const auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline) return false;
    std::vector<std::string> arguments;
    // Arguments are separated by NUL bytes. An empty one is kept, and a last one without its NUL
    // still counts.
    for (std::size_t start = 0; start < cmdline->size();) {
        const std::size_t end = cmdline->find('\0', start);
        arguments.push_back(cmdline->substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (arguments.size() < 2 || arguments[0] != "/bin/sh" || arguments[1] != "-c") return false;
    bool named = false;
    for (const auto& argument : arguments) named = named || argument.find(marker) != std::string::npos;
    const auto state = stateAndSession(pid);
    // A session leader's session id is its own pid. This leaves out children the script forks,
    // which can show the same arguments.
    return named && state && state->second == pid;
}

bool within(double seconds, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Tried before the deadline is looked at, so even zero seconds gives one try.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::optional<pid_t> findScript(const std::string& marker, double seconds) {
    std::optional<pid_t> found;
    within(seconds, [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (pid != ::getpid() && isScript(pid, marker)) {
                found = pid;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool waitEnded(pid_t pid, double seconds) {
    return within(seconds, [&] {
        const auto state = stateAndSession(pid);
        return !state || state->first == 'Z' || state->first == 'X';
    });
}

}  // namespace norvo::testing
