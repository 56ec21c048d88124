#include "NorvoCore/Foundation/Dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <pthread.h>
#include <set>
#include <vector>

namespace norvo {

// ---- SerialQueue -------------------------------------------------------------------------

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

// ---- ElasticPool -------------------------------------------------------------------------

struct ElasticPool::State {
    State(std::string name, double idleSeconds);
    ~State();

    std::string name;
    double idleSeconds;
    std::mutex lock;
    // Replaced in a forked child (see ForkedPools), so reached through the pointer, under the lock.
    std::unique_ptr<std::condition_variable> wake = std::make_unique<std::condition_variable>();
    std::deque<Task> tasks;
    std::size_t idle = 0;
    std::size_t starting = 0;  // started, not yet waiting for work
    std::size_t workers = 0;
};

namespace {

// A forked child has none of its parent's threads, so a pool must not count on the workers
// it had: the child would queue work for idle workers that are not there, and the waits
// they were in leave the condition variable's own count of waiters wrong for good (a later
// notify can block forever on them). Before a fork every pool's lock is taken, so that no
// thread the child lacks holds one; in the child each pool forgets its workers, gets a fresh
// condition variable and leaves its parent's queued work behind. What is left behind is
// kept and never touched: destroying the old condition variable would wait for the waiters
// that are gone, and the parent's tasks are the parent's to run.
class ForkedPools {
public:
    static ForkedPools& shared() {
        // Never destroyed: pools in statics may end after it.
        static ForkedPools* pools = [] {
            auto* made = new ForkedPools;
            ::pthread_atfork(&ForkedPools::prepare, &ForkedPools::resumeParent, &ForkedPools::resumeChild);
            return made;
        }();
        return *pools;
    }

    void add(ElasticPool::State* state) {
        std::lock_guard guard(lock_);
        states_.insert(state);
    }

    void remove(ElasticPool::State* state) {
        std::lock_guard guard(lock_);
        states_.erase(state);
    }

private:
    struct LeftBehind {
        std::unique_ptr<std::condition_variable> wake;
        std::deque<Task> tasks;
    };

    static void prepare() {
        auto& pools = shared();
        pools.lock_.lock();
        for (auto* state : pools.states_) state->lock.lock();
    }

    static void resumeParent() {
        auto& pools = shared();
        for (auto* state : pools.states_) state->lock.unlock();
        pools.lock_.unlock();
    }

    static void resumeChild() {
        auto& pools = shared();
        for (auto* state : pools.states_) {
            pools.leftBehind_.push_back({std::move(state->wake), std::move(state->tasks)});
            state->wake = std::make_unique<std::condition_variable>();
            state->tasks.clear();
            state->idle = 0;
            state->starting = 0;
            state->workers = 0;
            state->lock.unlock();
        }
        pools.lock_.unlock();
    }

    std::mutex lock_;
    std::set<ElasticPool::State*> states_;
    std::vector<LeftBehind> leftBehind_;
};

void poolWorker(std::shared_ptr<ElasticPool::State> state) {
    std::unique_lock guard(state->lock);
    --state->starting;
    for (;;) {
        if (state->tasks.empty()) {
            ++state->idle;
            const bool woke = state->wake->wait_for(guard, std::chrono::duration<double>(state->idleSeconds),
                                                    [&] { return !state->tasks.empty(); });
            --state->idle;
            if (!woke) {
                --state->workers;
                return;
            }
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        guard.unlock();
        task();
        guard.lock();
    }
}

}  // namespace

ElasticPool::State::State(std::string name, double idleSeconds) : name(std::move(name)), idleSeconds(idleSeconds) {
    ForkedPools::shared().add(this);
}

ElasticPool::State::~State() { ForkedPools::shared().remove(this); }

ElasticPool::ElasticPool(std::string name, double idleSeconds)
    : state_(std::make_shared<State>(std::move(name), idleSeconds)) {}

void ElasticPool::async(Task task) {
    {
        std::lock_guard guard(state_->lock);
        state_->tasks.push_back(std::move(task));
        // Every queued task needs an idle worker of its own; start one for each it lacks.
        if (state_->tasks.size() <= state_->idle + state_->starting) {
            state_->wake->notify_one();
            return;
        }
        ++state_->starting;
        ++state_->workers;
    }
    std::thread(poolWorker, state_).detach();
}

std::size_t ElasticPool::workers() const {
    std::lock_guard guard(state_->lock);
    return state_->workers;
}

const std::string& ElasticPool::name() const { return state_->name; }

// ---- Group -------------------------------------------------------------------------------

struct Group::State {
    std::mutex lock;
    std::condition_variable done;
    std::size_t outstanding = 0;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() {
    std::lock_guard guard(state_->lock);
    ++state_->outstanding;
}

void Group::leave() {
    std::lock_guard guard(state_->lock);
    if (state_->outstanding > 0 && --state_->outstanding == 0) state_->done.notify_all();
}

void Group::async(ElasticPool& pool, Task task) {
    enter();
    pool.async([state = state_, task = std::move(task)] {
        task();
        std::lock_guard guard(state->lock);
        if (state->outstanding > 0 && --state->outstanding == 0) state->done.notify_all();
    });
}

bool Group::wait(double seconds) const {
    std::unique_lock guard(state_->lock);
    if (!(seconds > 0)) return state_->outstanding == 0;
    const double capped = std::min(seconds, 1e9);
    return state_->done.wait_for(guard, std::chrono::duration<double>(capped), [&] { return state_->outstanding == 0; });
}

void Group::wait() const {
    std::unique_lock guard(state_->lock);
    state_->done.wait(guard, [&] { return state_->outstanding == 0; });
}

// ---- concurrentPerform -------------------------------------------------------------------

void concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) body(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (auto& helper : helpers) helper.join();
}

// ---- RepeatingTimer ----------------------------------------------------------------------

RepeatingTimer::RepeatingTimer(double firstDelay, double interval, Task tick) {
    thread_ = std::thread([this, firstDelay, interval, tick = std::move(tick)] {
        using clock = std::chrono::steady_clock;
        const auto step = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(interval));
        auto due = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(firstDelay));
        std::unique_lock guard(lock_);
        while (!wake_.wait_until(guard, due, [&] { return cancelled_; })) {
            guard.unlock();
            tick();
            guard.lock();
            due += step;
        }
    });
}

RepeatingTimer::~RepeatingTimer() {
    cancel();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else if (thread_.joinable()) thread_.detach();
}

void RepeatingTimer::cancel() {
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

}  // namespace norvo
