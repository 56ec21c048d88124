/*
 * Reads the queue's tickets from disk, filters and orders them, and carries out the owner's edits.
 * The readers take no lock and turn a missing or undecodable file into an empty list. Edits go
 * through update, which reads the tickets again under the lock, so a list loaded earlier is never
 * written back over newer tickets. Listing and moving share one comparison, inQueueOrder, so a job
 * moves past the same neighbours the owner sees. Runner offers are read and replaced as a whole,
 * without that lock.
 */
#include "NorvoCore/Workload/JobQueue.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Processes.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace norvo {

const Coder& JobQueue::encoder() { return NorvoStore::epochEncoder(); }

const Coder& JobQueue::decoder() { return NorvoStore::epochDecoder(); }

std::filesystem::path JobQueue::queueURL(const std::filesystem::path& store) { return store / "queue.json"; }
std::filesystem::path JobQueue::lockURL(const std::filesystem::path& store) { return store / "queue.lock"; }
std::filesystem::path JobQueue::runnersURL(const std::filesystem::path& store) { return store / "runners.json"; }

LockedFile JobQueue::lockedQueue(const std::filesystem::path& store) {
    // The lock sits on a file of its own: an atomic write replaces "queue.json", and a lock held
    // on that would stay with the replaced file.
    return {.file = queueURL(store), .lockFile = lockURL(store)};
}

// ---- Readers ------------------------------------------------------------------------------

std::vector<QueueTicket> JobQueue::load(const std::filesystem::path& store) {
    const auto bytes = readFileItself(queueURL(store));
    if (!bytes) return {};
    auto tickets = decoder().decode<std::vector<QueueTicket>>(*bytes);
    return tickets ? std::move(*tickets) : std::vector<QueueTicket>{};
}

std::vector<QueueTicket> JobQueue::current(Date now, const std::filesystem::path& store) {
    // Only the loaded copy is filtered; stale tickets stay in the file.
    auto tickets = prune(load(store), now, &processAlive);
    std::stable_sort(tickets.begin(), tickets.end(), &inQueueOrder);
    return tickets;
}

std::vector<QueueTicket> JobQueue::shown(std::vector<QueueTicket> tickets, Date now) {
    std::erase_if(tickets, [](const QueueTicket& ticket) { return ticket.cancelled; });
    // The state has to change before the sort, so that a forced ticket takes its place among the
    // running ones, by its creation time.
    for (QueueTicket& ticket : tickets) {
        if (ticket.state == QueueTicket::State::waiting && ticket.forced) {
            ticket.state = QueueTicket::State::running;
            ticket.started = now;
        }
    }
    std::stable_sort(tickets.begin(), tickets.end(), &inQueueOrder);
    return tickets;
}

bool JobQueue::inQueueOrder(const QueueTicket& a, const QueueTicket& b) {
    using State = QueueTicket::State;
    if (a.state != b.state) return a.state == State::running;
    // A running ticket ignores order(), so the ranks that reorder hands out place only waiting
    // tickets.
    const double left = a.state == State::running ? a.created.secondsSince1970 : a.order();
    const double right = b.state == State::running ? b.created.secondsSince1970 : b.order();
    if (left != right) return left < right;
    // Equal times fall back to the id, so the order does not depend on how the file lists the
    // tickets.
    return compareCanonically(a.id, b.id) < 0;
}

bool JobQueue::stillCounts(const QueueTicket& ticket, Date now, const std::function<bool(int32_t)>& alive) {
    // Both bounds are inclusive: a waiting ticket seen exactly 600 s ago still counts, and so does
    // a lease that ends right now. A running ticket without a lease does not go stale with time,
    // only with its holder.
    const bool fresh = ticket.state == QueueTicket::State::waiting ? now.since(ticket.seen) <= abandoned
                                                                   : !ticket.leaseUntil || *ticket.leaseUntil >= now;
    return fresh && alive(ticket.holder);
}

std::vector<QueueTicket> JobQueue::prune(const std::vector<QueueTicket>& tickets, Date now,
                                         const std::function<bool(int32_t)>& alive) {
    std::vector<QueueTicket> kept;
    for (const QueueTicket& ticket : tickets)
        if (stillCounts(ticket, now, alive)) kept.push_back(ticket);
    return kept;
}

bool JobQueue::processAlive(int32_t pid) { return Processes::alive(pid); }

// ---- Moves --------------------------------------------------------------------------------

bool JobQueue::reorder(std::vector<QueueTicket>& tickets, std::string_view id, Move to) {
    // Indices are collected rather than tickets, because the list keeps its stored sequence and
    // only ranks change. Cancelled and forced tickets are left out, so a move does not spend a
    // step on passing them.
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        const QueueTicket& ticket = tickets[i];
        if (ticket.state == QueueTicket::State::waiting && !ticket.cancelled && !ticket.forced) movable.push_back(i);
    }
    std::stable_sort(movable.begin(), movable.end(),
                     [&](std::size_t a, std::size_t b) { return inQueueOrder(tickets[a], tickets[b]); });
    const auto found = std::find_if(movable.begin(), movable.end(), [&](std::size_t i) { return tickets[i].id == id; });
    if (found == movable.end()) return false;
    // The ticket was found, so n is at least 1 and n - 1 cannot wrap. In a line of three, moving
    // the last one down gives min(3, 2) = 2, its own place, and the answer is false.
    const std::size_t n = movable.size();
    const std::size_t p = static_cast<std::size_t>(found - movable.begin());
    std::size_t target = p;
    switch (to) {
        case Move::first: target = 0; break;
        case Move::up: target = p == 0 ? 0 : p - 1; break;
        case Move::down: target = std::min(p + 1, n - 1); break;
        case Move::last: target = n - 1; break;
    }
    if (target == p) return false;

    // The order values stay in place while the ids move past them. With A 10, B 20 and C 30,
    // moving C first gives C 10, A 20 and B 30.
    std::vector<std::string> ids;
    std::vector<double> orders;
    for (std::size_t i : movable) {
        ids.push_back(tickets[i].id);
        orders.push_back(tickets[i].order());
    }
    std::string moved = std::move(ids[p]);
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(p));
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
    // Equal values would leave the decision to the ids and could undo the move, so each value is
    // lifted above the one before it: 10, 10, 10 becomes 10, 10.001, 10.002.
    for (std::size_t i = 1; i < orders.size(); ++i)
        if (!(orders[i] > orders[i - 1])) orders[i] = orders[i - 1] + 0.001;

    // Each id names the first ticket that has it: found once for all, not searched for each.
    std::unordered_map<std::string_view, std::size_t> firstWithID;
    // The keys are views into the tickets' own ids. They stay valid because the loop below writes
    // only ranks and neither adds nor removes tickets.
    firstWithID.reserve(tickets.size());
    for (std::size_t i = 0; i < tickets.size(); ++i) firstWithID.emplace(tickets[i].id, i);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (const auto ticket = firstWithID.find(ids[i]); ticket != firstWithID.end())
            tickets[ticket->second].rank = orders[i];
    return true;
}

bool JobQueue::canMove(const std::vector<QueueTicket>& tickets, std::string_view id, Move to) {
    std::vector<QueueTicket> copy = tickets;
    return reorder(copy, id, to);
}

// ---- The owner's changes ------------------------------------------------------------------

bool JobQueue::move(std::string_view id, Move to, const std::filesystem::path& store) {
    const auto changed = update([&](std::vector<QueueTicket>& tickets) { return reorder(tickets, id, to); }, store);
    // No value means the list was not stored, which is answered like a move that changed nothing.
    return changed.value_or(false);
}

bool JobQueue::runNow(std::string_view id, const std::filesystem::path& store) {
    // The stored ticket stays waiting; the flag makes shown present it as running and takes it out
    // of reorder's line.
    return editTicket(id, [](QueueTicket& ticket) { ticket.forced = true; }, store);
}

bool JobQueue::remove(std::string_view id, const std::filesystem::path& store) {
    return editTicket(id, [](QueueTicket& ticket) { ticket.cancelled = true; }, store);
}

bool JobQueue::report(std::string_view id, std::optional<int64_t> silentSeconds, std::optional<int64_t> limitSeconds,
                      const std::filesystem::path& store) {
    return editTicket(
        id,
        [&](QueueTicket& ticket) {
            // Both values are replaced together, so passing none clears what was stored before.
            ticket.silentSeconds = silentSeconds;
            ticket.limitSeconds = limitSeconds;
        },
        store);
}

bool JobQueue::hardLimit(const Assessment& assessment) {
    // The phrases are searched for within each reason, case included. They must follow the wording
    // of the assessment's reasons, since a reworded one would silently stop counting as a hard
    // limit.
    static constexpr std::string_view phrases[] = {"memory pressure critical", "disk almost full", "CPU saturated",
                                                   "thermal state critical", "thermal state serious"};
    return std::any_of(assessment.reasons.begin(), assessment.reasons.end(), [](const std::string& reason) {
        return std::any_of(std::begin(phrases), std::end(phrases),
                           [&](std::string_view phrase) { return reason.find(phrase) != std::string::npos; });
    });
}

// ---- Runner offers ------------------------------------------------------------------------

std::vector<RunnerOffer> JobQueue::loadRunners(Date, const std::filesystem::path& store) {
    const auto bytes = readFileItself(runnersURL(store));
    if (!bytes) return {};
    auto offers = decoder().decode<std::vector<RunnerOffer>>(*bytes);
    return offers ? std::move(*offers) : std::vector<RunnerOffer>{};
}

void JobQueue::saveRunners(const std::vector<RunnerOffer>& offers, const std::filesystem::path& store) {
    makeFolders(store);
    if (const auto bytes = encoder().encode(offers)) writeFileAtomically(runnersURL(store), *bytes);
}

}  // namespace norvo
