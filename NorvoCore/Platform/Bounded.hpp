// Runs a system command that may hang, with a hard deadline: both output streams are
// collected while it runs, and at the deadline the command is killed together with
// every process of its process group.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace norvo::Bounded {

struct Result {
    // The exit code (0 to 255); 128 + the signal that ended it; -1 when it could not be
    // started, could not be waited for, or was killed at the deadline.
    int32_t status = -1;
    std::vector<uint8_t> output;
    std::vector<uint8_t> errors;  // holds "cannot start <path>" when it could not be started
    std::string startFailure;     // the system's reason it could not be started; empty when it was
    bool timedOut = false;        // killed at the deadline
    bool stuck = false;           // killed, and not reaped within about a second
    int32_t pid = 0;              // 0 when it could not be started
};

// What the two pipe readers collect: each stream is stored once, whole, when its pipe
// ends. Shared by the call and its readers, which may outlive the call.
struct Collected {
    std::mutex lock;
    std::vector<uint8_t> o;
    std::vector<uint8_t> e;
};

// Where the command's standard error goes: its own pipe (`Result::errors`), or the same pipe as
// standard output, so that a tool that writes to both keeps its text in order in `output`.
enum class Streams { separate, merged };

// Starts `executable` by its path (no search, no shell) with `arguments`, the caller's
// environment, standard input from /dev/null and no other inherited descriptor, in a
// process group of its own. Returns when it ends, or after killing it at `timeout`
// seconds on the clock's monotonic time; blocks at most about 2 seconds longer.
Result run(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
           Clock& clock = SystemClock::shared());
Result run(const std::string& executable, const std::vector<std::string>& arguments, double timeout, Streams streams,
           Clock& clock = SystemClock::shared());

// `run`, handing the command the open descriptors `handed` as its own descriptors 3, 4, … in
// this order (a folder among them it reaches as "/proc/self/fd/3"): for a command that must act
// on exactly what this process holds open, whatever the names leading there become meanwhile.
// Unlike "/proc/<this pid>/fd", its own descriptors need no access to this process, which a
// process that is not dumpable denies even to its children.
Result run(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
           const std::vector<int>& handed, Clock& clock = SystemClock::shared());

}  // namespace norvo::Bounded
