// How refused connections reach the log: each with a line of its own, but at most a few
// lines a window, so that a flood of clients cannot fill the log. The refusals beyond
// those are counted, and the count is told in one line once their window is over, or
// when serving ends first.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace norvo {

struct RefusalLogLimits {
    std::size_t lines = 5;  // refusals with a line of their own, per window
    std::chrono::steady_clock::duration window = std::chrono::minutes(1);
};

class RefusalLog final {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Limits = RefusalLogLimits;

    explicit RefusalLog(Limits limits = {}) : limits_(limits) {}

    // Counts a refusal at `now`; true when it gets a line of its own.
    bool take(Time now);
    // How many refusals went unlogged in windows that are over at `now`, to be told in one
    // line; each is counted once.
    std::optional<std::size_t> overdue(Time now);
    // When `overdue` will have a count, if it will.
    std::optional<Time> due() const;
    // How many refusals went unlogged and are not yet told, those of the window still open
    // too: the last count, once serving ends. Each is counted once.
    std::optional<std::size_t> remaining();

private:
    // Ends the window when it is over at `now`: its unlogged refusals wait to be told.
    void roll(Time now);

    Limits limits_;
    std::optional<Time> windowStart_;  // from the first refusal after the last window
    std::size_t logged_ = 0;           // in the window
    std::size_t unlogged_ = 0;         // in the window
    std::size_t untold_ = 0;           // unlogged in windows that are over
};

}  // namespace norvo
