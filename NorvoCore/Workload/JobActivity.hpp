// How busy a queued job is: one reading of its process tree, the silence clock fed with
// those readings, and the run-time clock that leaves out the time the job was held.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

namespace norvo {

// One reading of a job's process tree.
struct JobActivitySample {
    double uptime = 0;      // awake seconds since boot when taken
    uint64_t cpuNanos = 0;  // processor time of the tree, finished children included
    uint64_t diskBytes = 0; // bytes read plus bytes written by the tree
    std::optional<uint64_t> outputBytes;  // size of the job's output files; none without any
    bool stopped = false;   // held by a pause

    friend bool operator==(const JobActivitySample&, const JobActivitySample&) = default;
};

// The silence clock: how long the job has run and how long it has done nothing worth
// counting (processor, disk or output growth under small thresholds).
struct JobActivity {
    static constexpr double cpuShare = 0.01;        // of one processor
    static constexpr double diskPerSecond = 4096;   // bytes
    static constexpr double maxStep = 120;          // seconds: a longer gap was not watched

    double silent = 0;   // seconds of silence; 0 after any activity
    double running = 0;  // seconds of observed running time

    // Counts the step from the previous sample to `sample`. A step that is not positive,
    // or that starts or ends in a pause, moves neither clock.
    void add(const JobActivitySample& sample);

private:
    std::optional<JobActivitySample> last;
};

// A job's run time without the time it was held; shared between threads.
class JobClock final {
public:
    explicit JobClock(double start) : start(start) {}
    JobClock(const JobClock&) = delete;
    JobClock& operator=(const JobClock&) = delete;

    const double start;  // on the caller's clock, in seconds

    void addHeld(double seconds);
    // t − start − held, or 0 when that is negative.
    double running(double at) const;

private:
    mutable std::mutex lock_;
    double held_ = 0;
};

}  // namespace norvo
