// Finds a detached "/bin/sh -c" script that a test started, by a text that only its
// arguments hold (the test's temporary folder), and waits for it to end. The script is
// not the test's child, so it cannot be waited for the usual way.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

namespace norvo::testing {

// The deadlines only keep a broken case from hanging: both return as soon as the event
// comes, which on a busy machine (two cores, one of them taken) can be many seconds.

// The session leader among the "/bin/sh -c" processes whose arguments hold `marker`,
// waiting up to `seconds` for one to show.
std::optional<pid_t> findScript(const std::string& marker, double seconds = 120);

// Waits until the process is gone or has exited (a zombie of its new parent); false when
// it still runs after `seconds`.
bool waitEnded(pid_t pid, double seconds = 120);

}  // namespace norvo::testing
