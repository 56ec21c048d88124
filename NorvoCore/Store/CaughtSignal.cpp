/*
 * Carries a signal out of its handler to ordinary code: the handler writes a byte to a pipe, a
 * detached thread reads it, and the matching sources get a call on their queues. The registry,
 * guarded by its lock, is where that thread finds the sources. Watching sets up the pipe before
 * installing the action, so the handler has somewhere to write. Absorbing a signal installs the
 * action alone.
 */
#include "NorvoCore/Store/CaughtSignal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norvo::CaughtSignal {

// Shared by the source, the registry and any queued call, so a call still waiting after the source
// is gone finds its state alive.
struct Source::State {
    int signal = 0;
    SerialQueue* queue = nullptr;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> queued{false};  // a call is queued and has not started
};

namespace {

std::atomic<int> notifyWrite{-1};

extern "C" void noteSignal(int signal) {
    // The write may change errno, and the interrupted code may be about to read its own value.
    const int saved = errno;
    const int descriptor = notifyWrite.load(std::memory_order_relaxed);
    if (descriptor >= 0) {
        const auto number = static_cast<unsigned char>(signal);
        [[maybe_unused]] const auto written = ::write(descriptor, &number, 1);
    }
    errno = saved;
}

struct Registry {
    std::mutex lock;
    std::vector<std::shared_ptr<Source::State>> sources;
};

Registry& registry() {
    static Registry* shared = new Registry;  // lives as long as its listening thread
    return *shared;
}

void listen(int readEnd) {
    for (;;) {
        unsigned char numbers[64];
        const ssize_t count = ::read(readEnd, numbers, sizeof numbers);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        // Repeats within one read collapse: the bytes 1, 1, 15 give the set 1 and 15.
        const std::set<int> arrived(numbers, numbers + count);
        auto& shared = registry();
        std::lock_guard guard(shared.lock);
        for (const auto& source : shared.sources) {
            // The flag is set only for a matching signal; if it was already set, the waiting call
            // covers this delivery too.
            if (!arrived.contains(source->signal) || source->queued.exchange(true)) continue;
            source->queue->async([source] {
                // Cleared before the handler runs, so a signal arriving during the handler queues
                // another call.
                source->queued = false;
                if (!source->cancelled) source->handler();
            });
        }
    }
}

// The pipe and its listening thread, set up once, before any action is installed.
void startListening() {
    static std::once_flag once;
    std::call_once(once, [] {
        int ends[2];
        // On failure the write end stays -1, and the handler then drops signals without writing.
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        // A full pipe drops the byte rather than blocking inside the handler.
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        registry();
        std::thread(listen, ends[0]).detach();
        notifyWrite.store(ends[1]);
    });
}

void install(int signal) {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

Source::Source(std::shared_ptr<State> state) : state_(std::move(state)) {}

Source::~Source() { cancel(); }

// May be called repeatedly, as the destructor does after an explicit cancel. The flag stops calls
// already queued, and the removal prevents new ones; a handler already running is not waited for.
void Source::cancel() {
    state_->cancelled = true;
    auto& shared = registry();
    std::lock_guard guard(shared.lock);
    std::erase(shared.sources, state_);
}

std::unique_ptr<Source> watch(int signal, SerialQueue& queue, std::function<void()> handler) {
    startListening();
    install(signal);
    auto state = std::make_shared<Source::State>();
    state->signal = signal;
    state->queue = &queue;
    state->handler = std::move(handler);
    {
        auto& shared = registry();
        std::lock_guard guard(shared.lock);
        shared.sources.push_back(state);
    }
    return std::make_unique<Source>(std::move(state));
}

void catchQuietly(int signal) {
    install(signal);
}

}  // namespace norvo::CaughtSignal
