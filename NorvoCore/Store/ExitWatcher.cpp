#include "NorvoCore/Store/ExitWatcher.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace norvo {

struct ExitWatcher::State {
    SerialQueue* queue = nullptr;
    OnExit onExit;
    int events = -1;  // the epoll set
    int stop = -1;    // eventfd that ends the waiting thread
    ExitDetails details;
    std::map<int32_t, int> watched;  // pid → its process descriptor; on the queue only
    std::map<int32_t, ExitDetails::Mark> marks;  // pid → its ceiling leaf at the watch; on the queue only

    std::mutex lock;
    std::condition_variable drained;
    bool draining = false;  // a drain is queued and has not finished
    bool stopping = false;
    std::thread waiter;

    ~State() {
        for (const auto& [pid, descriptor] : watched) ::close(descriptor);
        if (events >= 0) ::close(events);
        if (stop >= 0) ::close(stop);
    }

    // Up to 16 events at a time, until the set has none ready.
    void drain() {
        std::array<epoll_event, 16> ready{};
        for (;;) {
            const int count = ::epoll_wait(events, ready.data(), static_cast<int>(ready.size()), 0);
            if (count <= 0) break;
            for (int i = 0; i < count; ++i) {
                const auto pid = static_cast<int32_t>(ready[static_cast<std::size_t>(i)].data.u32);
                const auto found = watched.find(pid);
                if (found == watched.end()) continue;
                ::epoll_ctl(events, EPOLL_CTL_DEL, found->second, nullptr);
                ::close(found->second);
                watched.erase(found);
                std::optional<ExitDetails::Mark> mark;
                if (const auto marked = marks.find(pid); marked != marks.end()) {
                    mark = std::move(marked->second);
                    marks.erase(marked);
                }
                const int64_t word = details.word(mark);
                if (onExit) onExit(pid, word);
            }
        }
    }
};

namespace {

// Waits for the set to have events and queues one drain at a time, so that one firing
// empties the set however many processes ended.
void waitForExits(std::shared_ptr<ExitWatcher::State> state) {
    for (;;) {
        std::array<pollfd, 2> wait{{{state->events, POLLIN, 0}, {state->stop, POLLIN, 0}}};
        const int ready = ::poll(wait.data(), wait.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || wait[1].revents != 0) return;
        std::unique_lock guard(state->lock);
        if (state->stopping) return;
        state->draining = true;
        std::weak_ptr<ExitWatcher::State> weak = state;
        state->queue->async([weak] {
            const auto alive = weak.lock();
            if (!alive) return;
            alive->drain();
            std::lock_guard done(alive->lock);
            alive->draining = false;
            alive->drained.notify_all();
        });
        state->drained.wait(guard, [&] { return !state->draining || state->stopping; });
        if (state->stopping) return;
    }
}

}  // namespace

ExitWatcher::ExitWatcher(SerialQueue& queue, OnExit onExit, ExitDetails details)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->details = std::move(details);
    state_->onExit = std::move(onExit);
    state_->events = ::epoll_create1(EPOLL_CLOEXEC);
    state_->stop = ::eventfd(0, EFD_CLOEXEC);
    if (state_->events < 0 || state_->stop < 0) return;  // inert: nothing is ever watched
    state_->waiter = std::thread(waitForExits, state_);
}

ExitWatcher::~ExitWatcher() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->drained.notify_all();
    if (state_->stop >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(state_->stop, &one, sizeof one);
    }
    // The descriptors close with the state, as soon as a drain running elsewhere lets go.
    if (state_->waiter.joinable()) state_->waiter.join();
}

bool ExitWatcher::watch(int32_t pid) {
    if (pid <= 0) return false;
    if (state_->watched.contains(pid)) return true;
    if (state_->events < 0 || state_->stop < 0) return false;
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by design
    if (descriptor < 0) return false;
    // A process that has ended but not been reaped still has a descriptor, already readable.
    pollfd ended{descriptor, POLLIN, 0};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(pid);
    if (::poll(&ended, 1, 0) != 0 || ::epoll_ctl(state_->events, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        ::close(descriptor);
        return false;
    }
    state_->watched.emplace(pid, descriptor);
    if (auto mark = state_->details.mark(pid)) state_->marks.insert_or_assign(pid, std::move(*mark));
    return true;
}

bool ExitWatcher::watching(int32_t pid) const { return state_->watched.contains(pid); }

ExitWatcher::OnExit ExitWatcher::onExit() const { return state_->onExit; }

void ExitWatcher::setOnExit(OnExit onExit) { state_->onExit = std::move(onExit); }

}  // namespace norvo
