/*
 * Rations log lines by time window: the first refusal opens a window, those past its budget are
 * only counted, and each count is handed out once.
 */
#include "KestuNorvoFanHelper/RefusalLog.hpp"

#include <utility>

namespace norvo {

void RefusalLog::roll(Time now) {
    if (windowStart_ && now - *windowStart_ < limits_.window) return;
    // Adds, since an earlier window's count may still be untold.
    untold_ += unlogged_;
    unlogged_ = 0;
    logged_ = 0;
    windowStart_.reset();
}

bool RefusalLog::take(Time now) {
    roll(now);
    if (!windowStart_) windowStart_ = now;
    if (logged_ < limits_.lines) {
        ++logged_;
        return true;
    }
    ++unlogged_;
    return false;
}

std::optional<std::size_t> RefusalLog::overdue(Time now) {
    roll(now);
    if (untold_ == 0) return std::nullopt;
    return std::exchange(untold_, 0);
}

std::optional<std::size_t> RefusalLog::remaining() {
    const std::size_t count = std::exchange(untold_, 0) + std::exchange(unlogged_, 0);
    if (count == 0) return std::nullopt;
    return count;
}

std::optional<RefusalLog::Time> RefusalLog::due() const {
    // The clock's epoch, already past, so a wait computed from it is zero.
    if (untold_ != 0) return Time{};
    if (unlogged_ == 0 || !windowStart_) return std::nullopt;
    return *windowStart_ + limits_.window;
}

}  // namespace norvo
