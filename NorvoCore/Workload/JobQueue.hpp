// The heavy-job queue's files: "queue.json" (the tickets), changed only through one
// locked read-modify-write under an exclusive flock on "queue.lock", and "runners.json"
// (other Macs' runner offers). No server and no state in memory: the files are the state.
#pragma once
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/LockedFile.hpp"
#include "NorvoCore/Platform/ProcessActions.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Simulators/SimHealth.hpp"
#include "NorvoCore/Simulators/SimLedger.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Workload/QueueRecord.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvo {

struct JobQueue {
    // The owner's moves of a waiting job.
    enum class Move { first, up, down, last };
    friend constexpr RawTable<Move, 4> rawValues(Move) {
        return {{{Move::first, "first"}, {Move::up, "up"}, {Move::down, "down"}, {Move::last, "last"}}};
    }
    static constexpr std::array<Move, 4> allMoves{Move::first, Move::up, Move::down, Move::last};

    // Seconds.
    static constexpr double spacing = 20;       // least time between two starts here
    static constexpr double settling = 90;      // a just-started job may hold back the next one this long
    static constexpr double reservation = 180;  // memory stays reserved for a job this long after its start
    static constexpr double patience = 600;     // the line waits at most this long on the load
    static constexpr double abandoned = 600;    // a waiting ticket not seen for longer is stale
    static constexpr std::string_view simulatorTurnLabel = "Simulator (Claude)";

    // The coders of the queue's files (and of the simulator-care files): dates as seconds
    // since 1970, compact text (`NorvoStore::epochEncoder`, `epochDecoder`).
    static const Coder& encoder();
    static const Coder& decoder();

    static std::filesystem::path queueURL(const std::filesystem::path& store = NorvoStore::root());
    static std::filesystem::path lockURL(const std::filesystem::path& store = NorvoStore::root());
    static std::filesystem::path runnersURL(const std::filesystem::path& store = NorvoStore::root());

    // The one locked read-modify-write of "queue.json": takes the lock, reads the tickets,
    // runs `change` on them, writes them back atomically and releases the lock.
    //
    // The answer says whether the changed list was stored: the change's value (or true
    // for a change without one) when it was, nothing (or false) when it was not. Without
    // the lock the change does not run at all and nothing is written. A "queue.json" that
    // is there but cannot be read or decoded is moved aside as
    // "queue.json.damaged-<seconds since 1970>" before it is first written over.
    //
    // The lock is not re-entrant: a change must not use the queue itself.
    template <class Change>
    static auto update(Change&& change, const std::filesystem::path& store = NorvoStore::root(),
                       const Clock& clock = SystemClock::shared()) {
        return updateLocked<std::vector<QueueTicket>>(lockedQueue(store), decoder(), encoder(),
                                                      std::forward<Change>(change), clock);
    }
    // "queue.json" with its lock file "queue.lock"; a change without the lock is refused.
    static LockedFile lockedQueue(const std::filesystem::path& store = NorvoStore::root());

    // The tickets as stored, without the lock; empty when the file is missing or undecodable.
    static std::vector<QueueTicket> load(const std::filesystem::path& store = NorvoStore::root());
    // The stored tickets that still count at `now` (staleness rule, live holders), in queue order.
    static std::vector<QueueTicket> current(Date now, const std::filesystem::path& store = NorvoStore::root());
    // The list as the owner sees it: without cancelled tickets, forced ones shown running
    // since `now`, in queue order.
    static std::vector<QueueTicket> shown(std::vector<QueueTicket> tickets, Date now);
    // Running before waiting; running by `created`, waiting by `order()`; then by id.
    static bool inQueueOrder(const QueueTicket& a, const QueueTicket& b);
    // The ticket's holder passes `alive` and the ticket is not stale at `now`.
    static bool stillCounts(const QueueTicket& ticket, Date now, const std::function<bool(int32_t)>& alive);
    // The tickets whose holder passes `alive` and that are not stale at `now`, in their order.
    static std::vector<QueueTicket> prune(const std::vector<QueueTicket>& tickets, Date now,
                                          const std::function<bool(int32_t)>& alive);
    // The process exists (a signal 0 is accepted, or refused only for lack of permission):
    // `Processes::alive`.
    static bool processAlive(int32_t pid);

    // Moves a waiting ticket within the waiting line by handing the line's order values out
    // again in the new order; true when the order changed.
    static bool reorder(std::vector<QueueTicket>& tickets, std::string_view id, Move to);
    // Whether `reorder` would change the order; changes nothing.
    static bool canMove(const std::vector<QueueTicket>& tickets, std::string_view id, Move to);

    // The owner's changes, each one locked update. True when the order changed and was
    // stored (`move`), or when the changed list was stored (the others); an unknown id
    // changes nothing.
    static bool move(std::string_view id, Move to, const std::filesystem::path& store = NorvoStore::root());
    static bool runNow(std::string_view id, const std::filesystem::path& store = NorvoStore::root());
    static bool remove(std::string_view id, const std::filesystem::path& store = NorvoStore::root());
    static bool report(std::string_view id, std::optional<int64_t> silentSeconds, std::optional<int64_t> limitSeconds,
                       const std::filesystem::path& store = NorvoStore::root());

    // Whether the assessment's reasons name a hard limit of the load.
    static bool hardLimit(const Assessment& assessment);

    // ---- Admission: pure decisions over one picture of the queue ----------------------------

    // Which waiting tickets may start here now, which go to which runner, and why the head
    // of the line waits. `slots` is how many jobs may run here at once; a `simulatorCap` of
    // 0 or less is no cap; without `capacity` there is no reservation test.
    static Admission admit(const std::vector<QueueTicket>& tickets, int64_t slots, bool hardLimit, Date now,
                           const std::vector<RunnerOffer>& runners, bool simulatorsDown, int64_t simulatorCap,
                           bool ignoreSpacing, int64_t outsideSimulators, std::optional<Capacity> capacity,
                           std::string_view loadReason);
    // The ids that may start here now: no runners, no simulator limits, spacing kept.
    static std::vector<std::string> admit(const std::vector<QueueTicket>& tickets, int64_t slots, bool hardLimit,
                                          Date now);
    // The running ticket `id` holds back a waiting one: without it, admission would start
    // a ticket that is not already forced.
    static bool blocks(std::string_view id, const std::vector<QueueTicket>& tickets, int64_t slots, bool hardLimit,
                       Date now, bool simulatorsDown, int64_t simulatorCap, int64_t outsideSimulators);
    // The ticket waits only because the simulator service does not answer.
    static bool waitsForSimulators(const QueueTicket& ticket, const std::optional<SimHealth>& health, Date now);
    // How many tickets wait and are not cancelled.
    static int64_t waitingBehind(const std::vector<QueueTicket>& tickets);

    // ---- A ticket's life ----------------------------------------------------------------------

    // The answers of one poll.
    struct Wait {  // keep waiting: number `position` of `of` waiting tickets, `running` jobs run
        int64_t position = 0;
        int64_t of = 0;
        int64_t running = 0;
        friend bool operator==(const Wait&, const Wait&) = default;
    };
    struct GoRemote {  // run the job on that runner of another Mac
        std::string runner{};
        std::string name{};
        friend bool operator==(const GoRemote&, const GoRemote&) = default;
    };
    struct Go {  // run the job here now
        friend bool operator==(const Go&, const Go&) = default;
    };
    struct Cancelled {  // the ticket is gone, or the queue could not store the answer: do not run
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    using Step = std::variant<Wait, GoRemote, Go, Cancelled>;

    // Joins the queue, or with `reuseAgentPlace` takes over the agent's waiting ticket.
    // The ticket id, or nothing when the queue could not store it.
    static std::optional<std::string> join(int32_t holder, std::optional<int32_t> agent, const std::string& label,
                                           const std::string& folder, bool reuseAgentPlace, bool runsCommand,
                                           std::optional<std::string> guest, bool remoteOK,
                                           std::optional<std::vector<std::string>> needs, bool preferRemote, Date now,
                                           const std::filesystem::path& store = NorvoStore::root(),
                                           const Clock& clock = SystemClock::shared());

    // One poll of ticket `id`. The providers are asked only where the decision needs them,
    // each at most once, in the order runners, simulators, simulatorCap, ledger, load (the
    // last only when the ticket starts here). They run while the queue lock is held, so
    // they must not use the queue themselves (the lock is not re-entrant). An empty
    // provider gives nothing. `Cancelled` also when the answer could not be stored.
    static Step step(std::string_view id, const Assessment& assessment, std::optional<double> lease, Date now,
                     const std::function<std::vector<RunnerOffer>()>& runners,
                     const std::function<std::optional<SimHealth>()>& simulators,
                     const std::function<int64_t()>& simulatorCap,
                     const std::function<std::optional<SimLedger>()>& ledger,
                     const std::function<std::optional<JobLoad>()>& load,
                     const std::filesystem::path& store = NorvoStore::root(),
                     const Clock& clock = SystemClock::shared());

    // The changes of a ticket's life, each one locked update. `extend` and `renew` answer
    // whether a running ticket's lease was moved and stored; the others whether the list
    // was stored (an unknown id changes nothing). Only `join`, `step`, `extend` and
    // `renew` drop stale tickets first.
    static bool start(std::string_view id, double lease, Date now,
                      const std::filesystem::path& store = NorvoStore::root(),
                      const Clock& clock = SystemClock::shared());
    static bool extend(std::string_view id, double lease, Date now,
                       const std::filesystem::path& store = NorvoStore::root(),
                       const Clock& clock = SystemClock::shared());
    static bool renew(std::string_view label, std::optional<int32_t> agent, double lease, Date now,
                      const std::filesystem::path& store = NorvoStore::root(),
                      const Clock& clock = SystemClock::shared());
    static bool hand(std::string_view id, int32_t pid, const std::filesystem::path& store = NorvoStore::root(),
                     const Clock& clock = SystemClock::shared());
    // Back to waiting, seen now (by `clock`); attempts and the wait and load fields stay.
    static bool requeue(std::string_view id, const std::filesystem::path& store = NorvoStore::root(),
                        const Clock& clock = SystemClock::shared());
    // Records the ticket in the history and removes it.
    static bool finish(std::string_view id, std::optional<int32_t> status, bool timedOut,
                       std::optional<QueueRecord::Result> stopped, Date now, std::optional<JobLoad> endLoad,
                       const std::filesystem::path& store = NorvoStore::root(),
                       const Clock& clock = SystemClock::shared());
    static bool markLoadSeen(std::string_view id, const std::filesystem::path& store = NorvoStore::root(),
                             const Clock& clock = SystemClock::shared());
    // Keeps the load with the highest `cpu`; an equal one does not replace it.
    static bool notePeak(std::string_view id, const JobLoad& load,
                         const std::filesystem::path& store = NorvoStore::root(),
                         const Clock& clock = SystemClock::shared());
    static bool markSimulator(std::string_view id, const std::filesystem::path& store = NorvoStore::root(),
                              const Clock& clock = SystemClock::shared());
    // On the ticket `id` when it was sent to a runner.
    static bool setRemotePaused(std::string_view id, std::optional<std::string> text,
                                const std::filesystem::path& store = NorvoStore::root(),
                                const Clock& clock = SystemClock::shared());
    // On the first running ticket of `holder`, wherever it runs.
    static bool setRemotePaused(int32_t holder, std::optional<std::string> text,
                                const std::filesystem::path& store = NorvoStore::root(),
                                const Clock& clock = SystemClock::shared());
    static bool setRemoteState(std::string_view id, RemoteState state,
                               const std::filesystem::path& store = NorvoStore::root(),
                               const Clock& clock = SystemClock::shared());

    // The holders of the Mac's own running turns: no guest ticket, no guest pid.
    static std::set<int32_t> turnHolders(const std::vector<QueueTicket>& tickets, const std::set<int32_t>& guests);
    // Some ticket of the Mac's own work is in the queue and not cancelled.
    static bool ownWorkBusy(const std::vector<QueueTicket>& tickets, const std::set<int32_t>& guests);

    // ---- Stopping a running job and its process tree ----------------------------------------

    // Takes the running ticket `id` out of the queue with a "removed" history record and,
    // when the queue runs its command, ends the holder's process tree: SIGTERM (descendants
    // first), SIGCONT, and after `grace` seconds SIGKILL to whatever of the tree still is
    // the same process. The tree is walked down from the holder (`Processes::treeOf`), so
    // its cost is the tree's own, however many other processes the machine has. The
    // signals go after the lock, and only while the holder still has the start time stored
    // with the ticket (whole seconds: within that second, only the user's own process
    // passes the seam's check), each process only while it has the start time read just
    // before. True when a running ticket was removed and the removal was stored; does not
    // wait for the grace time. The delayed kill runs on a thread of its own and uses
    // `clock` and `actions` then: they must outlive the grace (the shared ones do).
    static bool stop(std::string_view id, double grace, Date now,
                     const std::filesystem::path& store = NorvoStore::root(), Clock& clock = SystemClock::shared(),
                     ProcessActions& actions = ProcessActions::system());

    // Everything "/bin/ps" with these arguments wrote to its standard output (possibly
    // nothing), or none when it could not be started or did not end within `timeout`
    // seconds (it is then killed and reaped). Its exit status is not looked at:
    // `Processes::ps`.
    static std::optional<std::vector<uint8_t>> ps(const std::vector<std::string>& arguments, double timeout,
                                                  Clock& clock = SystemClock::shared());
    // The same run under its other name.
    static std::optional<std::vector<uint8_t>> runPS(const std::vector<std::string>& arguments, double timeout,
                                                     Clock& clock = SystemClock::shared()) {
        return ps(arguments, timeout, clock);
    }
    // pid → parent pid of every process `ps` lists; empty when `ps` fails. It lists the
    // whole machine (about a second with 20,000 processes): one process's tree is
    // `Processes::treeOf`.
    static std::map<int32_t, int32_t> parentTable(Clock& clock = SystemClock::shared());
    // The root, then its descendants breadth first, each pid once (a cycle cannot loop).
    static std::vector<int32_t> processTree(int32_t root, const std::map<int32_t, int32_t>& parents);
    // SIGTERM from the last pid to the first (descendants before ancestors), then SIGCONT
    // from the first to the last, so that a stopped process wakes to its termination.
    // Pids of 1 or less are never signalled; failures are ignored. A pid with a non-zero
    // start time in `starts` (microseconds, `Processes::startTime`) is signalled only while
    // it is that process.
    static void terminate(const std::vector<int32_t>& pids, ProcessActions& actions = ProcessActions::system(),
                          const std::map<int32_t, uint64_t>& starts = {});

    // ---- History --------------------------------------------------------------------------------

    static std::filesystem::path historyURL(const std::filesystem::path& store = NorvoStore::root());
    static std::filesystem::path historyWeekURL(const std::filesystem::path& store = NorvoStore::root());

    // Puts the records in front of the stored history and rewrites both files whole; the
    // week's file keeps 1000 records of 7 days, the short one 100 of 48 hours. Called
    // under the queue lock. The age limits count from `clock`'s now.
    static void appendHistory(const std::vector<QueueRecord>& records,
                              const std::filesystem::path& store = NorvoStore::root(),
                              const Clock& clock = SystemClock::shared());
    // The records of the last 7 days before `now`, newest first. No lock.
    static std::vector<QueueRecord> history(Date now, const std::filesystem::path& store = NorvoStore::root());
    // Drops the tickets of dead holders and stale tickets, and records each of them.
    static void dropStale(std::vector<QueueTicket>& tickets, Date now,
                          const std::filesystem::path& store = NorvoStore::root(),
                          const Clock& clock = SystemClock::shared());

    // Every stored offer, whatever its age; empty when missing or undecodable. No lock.
    static std::vector<RunnerOffer> loadRunners(Date now, const std::filesystem::path& store = NorvoStore::root());
    // Replaces "runners.json" atomically; failures leave the old file. No lock.
    static void saveRunners(const std::vector<RunnerOffer>& offers,
                            const std::filesystem::path& store = NorvoStore::root());

private:
    // Runs `edit` on the first ticket with `id`, if any, inside one locked update; true when
    // the list was stored.
    template <class Edit>
    static bool editTicket(std::string_view id, Edit&& edit, const std::filesystem::path& store,
                           const Clock& clock = SystemClock::shared()) {
        return update(
            [&](std::vector<QueueTicket>& tickets) {
                for (QueueTicket& ticket : tickets) {
                    if (ticket.id != id) continue;
                    edit(ticket);
                    return;
                }
            },
            store, clock);
    }
};

}  // namespace norvo
