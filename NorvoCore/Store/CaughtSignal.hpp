// POSIX signals as ordinary events on a queue instead of ending the process. The action
// installed stays for the life of the process; ending a source only stops its calls.
//
// Linux: the installed handler only writes the signal's number to a pipe that one
// listening thread reads; the listening thread queues the handlers of the sources of that
// signal. Several deliveries before a handler runs may arrive as one event.
#pragma once
#include "NorvoCore/Foundation/Dispatch.hpp"

#include <functional>
#include <memory>

namespace norvo::CaughtSignal {

// A running signal source; dropping or cancelling it ends the calls.
class Source final {
public:
    struct State;
    explicit Source(std::shared_ptr<State> state);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    void cancel();

private:
    std::shared_ptr<State> state_;
};

// Installs the catching action for `signal` (restarting interrupted system calls) and
// calls `handler` on `queue` for its deliveries. `queue` must outlive the source.
std::unique_ptr<Source> watch(int signal, SerialQueue& queue, std::function<void()> handler);

// Installs the same action and nothing else: the signal is absorbed.
void catchQuietly(int signal);

}  // namespace norvo::CaughtSignal
