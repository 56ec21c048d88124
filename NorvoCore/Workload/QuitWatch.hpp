// Whether a process is still there, and waiting for one to go.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"

#include <cstdint>

namespace norvo::QuitWatch {

// What callers give an app to quit, in seconds.
inline constexpr double grace = 6;

// The process exists (also when it is another user's). False for a pid of 0 or less.
bool isAlive(int32_t pid);

// True as soon as the process is gone (at once for a pid of 0 or less); false once
// `timeout` seconds have passed with it still there. Looks every 0.2 seconds.
bool waitExit(int32_t pid, double timeout, Clock& clock = SystemClock::shared());

}  // namespace norvo::QuitWatch
