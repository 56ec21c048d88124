// The heavy-job queue's files: "queue.json" (the tickets), changed only through one
// locked read-modify-write under an exclusive flock on "queue.lock", and "runners.json"
// (other Macs' runner offers). No server and no state in memory: the files are the state.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/LockedFile.hpp"
#include "NorvoCore/Snapshot/Assessment.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Workload/QueueTicket.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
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
    // since 1970, compact text.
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
    // The tickets whose holder passes `alive` and that are not stale at `now`, in their order.
    static std::vector<QueueTicket> prune(const std::vector<QueueTicket>& tickets, Date now,
                                          const std::function<bool(int32_t)>& alive);
    // The process exists (a signal 0 is accepted, or refused only for lack of permission).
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

    // Every stored offer, whatever its age; empty when missing or undecodable. No lock.
    static std::vector<RunnerOffer> loadRunners(Date now, const std::filesystem::path& store = NorvoStore::root());
    // Replaces "runners.json" atomically; failures leave the old file. No lock.
    static void saveRunners(const std::vector<RunnerOffer>& offers,
                            const std::filesystem::path& store = NorvoStore::root());

};

}  // namespace norvo
