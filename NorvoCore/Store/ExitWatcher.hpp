// Tells its owner when watched processes end: one kernel event queue for all of them,
// no polling and no thread per process. Linux: a process descriptor (pidfd_open) per
// pid in one epoll set; one thread waits on the set and hands each batch of exits to the
// owner's serial queue.
#pragma once
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Platform/ExitDetails.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace norvo {

class ExitWatcher final {
public:
    // pid, and the exit-detail word: `ExitDetails::memoryKill` for a process that sat in
    // its memory-ceiling leaf when its watch began and was ended there for passing its
    // ceiling; 0 otherwise.
    using OnExit = std::function<void(int32_t pid, int64_t data)>;

    // `queue` must outlive the watcher.
    ExitWatcher(SerialQueue& queue, OnExit onExit, ExitDetails details = ExitDetails());
    // Pending exits are not reported after this.
    ~ExitWatcher();
    ExitWatcher(const ExitWatcher&) = delete;
    ExitWatcher& operator=(const ExitWatcher&) = delete;

    // The rest runs on the watcher's queue only.

    // True when the pid is being watched after the call. Watch a limited pid once its
    // ceiling is set: where it sits is read here. A process that has already
    // ended (a zombie included) is not watched; neither are pids of 0 or below. A second
    // watch of a watched pid registers nothing.
    bool watch(int32_t pid);
    bool watching(int32_t pid) const;
    OnExit onExit() const;
    void setOnExit(OnExit onExit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvo
