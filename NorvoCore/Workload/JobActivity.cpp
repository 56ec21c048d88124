/*
 * Turns successive readings into two clocks, observed running time and unbroken silence, and
 * separately keeps a mutex-guarded run time that leaves out held seconds.
 */
#include "NorvoCore/Workload/JobActivity.hpp"

#include <algorithm>
#include <cmath>

namespace norvo {

void JobActivity::add(const JobActivitySample& sample) {
    const std::optional<JobActivitySample> previous = last;
    last = sample;
    if (!previous) return;
    double step = sample.uptime - previous->uptime;
    if (!(step > 0) || previous->stopped || sample.stopped) return;
    // After a 300 s gap only 120 s count, so more than 1.2 s of processor time makes the step
    // busy.
    step = std::min(step, maxStep);
    running += step;

    // A falling total counts as activity and skips the unsigned subtraction below, which would
    // wrap.
    const bool treeChanged = sample.cpuNanos < previous->cpuNanos;
    const bool outputChanged = sample.outputBytes.value_or(0) != previous->outputBytes.value_or(0);
    const bool busy = !treeChanged && static_cast<double>(sample.cpuNanos - previous->cpuNanos) / 1e9 > cpuShare * step;
    const bool disk = sample.diskBytes > previous->diskBytes &&
                      static_cast<double>(sample.diskBytes - previous->diskBytes) > diskPerSecond * step;
    if (treeChanged || outputChanged || busy || disk) silent = 0;
    else silent += step;
}

void JobClock::addHeld(double seconds) {
    std::lock_guard guard(lock_);
    held_ += seconds;
}

double JobClock::running(double at) const {
    std::lock_guard guard(lock_);
    const double value = at - start - held_;
    return value < 0 ? 0 : value;
}

}  // namespace norvo
