// The runtime pieces that stand in for dispatch queues: a serial queue, an elastic
// concurrent pool, a group wait with a deadline, a concurrent loop and a repeating timer.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norvo {

using Task = std::function<void()>;

// Runs tasks one at a time, in order, on one thread of its own.
class SerialQueue final {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();  // runs what is queued, then stops
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);
    void sync(const Task& task);  // runs inline when called from the queue itself
    bool isCurrent() const;
    const std::string& name() const { return name_; }

private:
    void run();
    std::string name_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs tasks concurrently. A task that blocks for good holds one worker and nothing
// more: when no worker is idle, a new one starts, so later work never starves.
// Idle workers end after a while. Workers hold the pool's state, not the pool, so a
// blocked worker may outlive the pool object safely.
class ElasticPool final {
public:
    explicit ElasticPool(std::string name, double idleSeconds = 10);
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void async(Task task);
    std::size_t workers() const;  // live workers, busy or idle
    const std::string& name() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Counts outstanding work and waits for it with a deadline. Copies share one count, so
// work that outlives a timed-out wait still finds its group.
class Group final {
public:
    Group();
    void enter();
    void leave();
    // Runs `task` on `pool` inside the group.
    void async(ElasticPool& pool, Task task);
    // True when everything left before `seconds` passed (seconds ≤ 0 only looks).
    bool wait(double seconds) const;
    void wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs body(0) … body(count - 1) over the processors and returns when all are done.
void concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body);

// Calls `tick` every `interval` seconds, the first time after `firstDelay`, on a thread
// of its own (zero leeway: each tick is due at start + firstDelay + k × interval).
class RepeatingTimer final {
public:
    RepeatingTimer(double firstDelay, double interval, Task tick);
    ~RepeatingTimer();  // cancels; a tick in progress finishes first
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;
    void cancel();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace norvo
