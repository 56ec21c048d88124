// The object every connection talks to. Its serial queue "fan-helper" owns all of its
// state, the fan engine, the controller and the memory-ceiling calls; the protocol
// methods only take what must be read during delivery (the caller's user id, whether the
// connection has ended) and queue the work. Replies are sent from the queue.
//
// What clients do can neither pile up on the queue nor hold off the watchdog: heartbeats,
// arrivals and departures are noted at once and folded into the state before the next
// piece of work, arrivals and departures in the order they happened, so that a last
// departure is never hidden by an arrival behind it; a watchdog tick runs before any
// request still waiting, so it waits only for the work already running; and a request
// whose connection ended before it ran is dropped.
//
// A memory ceiling is set, changed or lifted only on a whole process of the caller's
// own: the pid must name a process (not one of its threads), and every user id (real,
// effective, saved, file system) of every one of its threads must be the caller's, as
// the kernel asks of a process that may trace another. The process is looked at again
// after the act: when it is no longer the same process of the same owner, a ceiling just
// set is lifted again and the request refused.
#pragma once
#include "NorvoCore/Fans/FanEngine.hpp"
#include "NorvoCore/Fans/FanHelperProtocol.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Platform/MemoryStatus.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvo {

class Service final : public FanHelperProtocol {
public:
    // What the service works with; every part that reaches the machine can be replaced.
    struct Parts {
        std::shared_ptr<FanEngine> engine;
        Clock* clock = &SystemClock::shared();  // ages use its monotonic uptime
        // 0 nominal, 1 fair, 2 serious, 3 critical.
        std::function<int64_t()> thermalState = liveThermalState;
        MemoryStatusKernel* kernel = &MemoryStatusKernel::system();
        // The process a pid names: its start, its thread group and its threads' user ids;
        // absent when it is gone.
        std::function<std::optional<ProcFS::Identity>(int32_t pid)> identify;
        std::function<void(const std::string& line)> log = [](const std::string&) {};
        std::function<void(int status)> exit;
    };

    // A process holding a ceiling that this helper set, as it was when the ceiling was set:
    // a pid whose start or owner no longer matches belongs to another process. A ceiling
    // found from an earlier run is kept with both 0.
    struct Held {
        uint64_t startMicroseconds = 0;
        uint32_t owner = 0;
        bool operator==(const Held&) const = default;
    };

    struct State {
        int64_t clients = 0;              // connections accepted and not yet invalidated
        std::map<int32_t, Held> limited;  // processes holding a ceiling set here
        double lastHeartbeat = 0;         // uptime of the last heartbeat or fan request
        double lastActivity = 0;          // uptime of the last fan or ceiling request, or busy tick
    };

    explicit Service(Parts parts);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void statusWithReply(TextReply reply) override;
    void setFan(int64_t fan, std::string mode, double rpm, FlagTextReply reply) override;
    void resetAllWithReply(FlagReply reply) override;
    void heartbeat() override;
    void setMemoryLimit(int32_t pid, int64_t megabytes, FlagTextReply reply) override;

    // A connection accepted, a connection gone, a watchdog tick: noted at once, carried out
    // on the queue.
    void clientArrived();
    void clientDeparted();
    void watchdogTick();

    SerialQueue& queue() { return queue_; }
    // A copy of the state, read on the queue after the work queued before it.
    State state();

    // The host's thermal state on the scale above; an unknown state counts as nominal.
    static int64_t liveThermalState();
    static int64_t thermalLevel(int64_t hostState);

private:
    double now() const { return parts_.clock->uptime(); }
    // Queues a request; it is dropped when `ended` is set by the time it would run.
    void request(CurrentConnection::Ended ended, Task work);
    // The rest runs on the queue.
    // Folds in what was noted since the last work (a last departure leads to `lastClientLeft`).
    void takeNotes();
    // The notes, then a tick that is waiting.
    void catchUp();
    std::string statusText() const;
    void memoryCeiling(int32_t pid, int64_t megabytes, std::optional<uint32_t> uid, const FlagTextReply& reply);
    void withdraw(int32_t pid, Held held);
    bool stillHeld(int32_t pid, const Held& held) const;
    void lastClientLeft();
    void liftAll();
    void tick();

    Parts parts_;
    State state_;
    bool exited_ = false;  // the idle exit has come: no tick exits again
    // Noted off the queue. Arrivals and departures are kept as the change of the count
    // and the lowest change right after a departure: from any count at the start, that
    // tells whether a departure took it to 0, in constant room however many come and go.
    struct Comings {
        int64_t change = 0;
        std::optional<int64_t> lowestAfterDeparture;
    };
    std::mutex comingsLock_;
    Comings comings_;
    std::atomic<double> heartbeatAt_;  // uptime of the latest heartbeat
    std::atomic<bool> notesQueued_{false}, tickWaiting_{false};
    SerialQueue queue_{"fan-helper"};  // last: it finishes its work before the rest goes
};

}  // namespace norvo
