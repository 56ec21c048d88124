#include "NorvoCore/Workload/QuitWatch.hpp"

#include "NorvoCore/Workload/JobQueue.hpp"

namespace norvo::QuitWatch {

bool isAlive(int32_t pid) { return JobQueue::processAlive(pid); }

bool waitExit(int32_t pid, double timeout, Clock& clock) {
    const double deadline = clock.uptime() + timeout;
    if (pid <= 0) return true;
    for (;;) {
        if (!isAlive(pid)) return true;
        if (clock.uptime() >= deadline) return false;
        clock.sleep(0.2);
    }
}

}  // namespace norvo::QuitWatch
