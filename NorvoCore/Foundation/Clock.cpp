/*
 * Supplies time from the machine's clocks or from a pair of stored values that move only on
 * request, with a mutex guarding that pair.
 */
#include "NorvoCore/Foundation/Clock.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace norvo {

Date SystemClock::now() const { return Date::now(); }

double SystemClock::uptime() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Zero, negative, NaN and infinite waits return at once.
void SystemClock::sleep(double seconds) {
    if (std::isfinite(seconds) && seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(Date start, double uptime) : now_(start), uptime_(uptime) {}

Date ManualClock::now() const {
    std::lock_guard guard(lock_);
    return now_;
}

double ManualClock::uptime() const {
    std::lock_guard guard(lock_);
    return uptime_;
}

void ManualClock::sleep(double seconds) {
    // Takes no lock here: `advance` locks the same non-recursive mutex.
    if (seconds > 0) advance(seconds);
}

void ManualClock::advance(double seconds) {
    std::lock_guard guard(lock_);
    now_ = now_.adding(seconds);
    uptime_ += seconds;
}

// Moves the wall clock alone; uptime, and ages measured by it, stay unchanged.
void ManualClock::setNow(Date date) {
    std::lock_guard guard(lock_);
    now_ = date;
}

}  // namespace norvo
