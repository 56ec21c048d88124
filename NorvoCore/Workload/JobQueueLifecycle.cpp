// A ticket's life: join, the poll that admits it, its lease, the remote-run bookkeeping
// and its end. Every change is one locked update of "queue.json"; a ticket that leaves
// the queue leaves one history record.
#include "NorvoCore/Workload/JobQueue.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <algorithm>

namespace norvo {
namespace {

using State = QueueTicket::State;
using Result = QueueRecord::Result;

// Gives the start time, in whole seconds, that is stored beside a holder's pid, so that a later
// process with the same pid can be told apart. The result is empty for a pid of 0 or below, or
// when the start time can't be read.
std::optional<int64_t> startOf(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto seconds = ProcFS::startSeconds(pid);
    if (!seconds) return std::nullopt;
    return static_cast<int64_t>(*seconds);
}

// The pointer leads into the vector's own storage, so it holds only until a ticket is added or
// removed. Null means that no ticket has this id.
QueueTicket* findTicket(std::vector<QueueTicket>& tickets, std::string_view id) {
    const auto found = std::find_if(tickets.begin(), tickets.end(), [&](const QueueTicket& t) { return t.id == id; });
    return found == tickets.end() ? nullptr : &*found;
}

// The index comes from the distance to the start of the storage, so `ticket` must point into this
// very vector and not to a copy. The pointer must not be used for the same ticket afterwards.
void removeTicket(std::vector<QueueTicket>& tickets, const QueueTicket* ticket) {
    tickets.erase(tickets.begin() + (ticket - tickets.data()));
}

// Calling an empty std::function throws, so a missing provider answers with a default value
// instead: an empty list, an empty optional or 0.
template <class Provided>
auto ask(const std::function<Provided()>& provider) {
    return provider ? provider() : Provided{};
}

}  // namespace

// Returns the id to poll with `step`. An agent that asks again with `reuseAgentPlace` gets its
// waiting ticket back, refreshed, instead of a second place in the queue; otherwise a new waiting
// ticket goes to the end of the list.
std::optional<std::string> JobQueue::join(int32_t holder, std::optional<int32_t> agent, const std::string& label,
                                          const std::string& folder, bool reuseAgentPlace, bool runsCommand,
                                          std::optional<std::string> guest, bool remoteOK,
                                          std::optional<std::vector<std::string>> needs, bool preferRemote, Date now,
                                          const std::filesystem::path& store, const Clock& clock) {
    // Read before the locked update, so the process lookup doesn't lengthen the time the lock is
    // held.
    const auto holderStart = startOf(holder);
    return update(
        [&](std::vector<QueueTicket>& tickets) {
            // Runs before the search below, so a ticket that is dropped here can't be reused.
            dropStale(tickets, now, store, clock);
            if (agent && reuseAgentPlace) {
                for (QueueTicket& ticket : tickets) {
                    // Only a plain waiting turn of the same agent is taken up again. A ticket that
                    // runs, is cancelled, belongs to a command or has the simulator label stands
                    // for something else and must keep its own id.
                    if (ticket.agent != agent || ticket.state != State::waiting || ticket.cancelled ||
                        ticket.runsCommand == true || ticket.label == simulatorTurnLabel)
                        continue;
                    // The pid and its start time change together; a new pid beside the old start
                    // time would no longer match when the holder is checked before a stop.
                    if (ticket.holder != holder) {
                        ticket.holder = holder;
                        ticket.holderStart = holderStart;
                    }
                    ticket.seen = now;
                    // An empty label keeps the one the ticket already has.
                    if (!label.empty()) ticket.label = label;
                    return ticket.id;
                }
            }
            QueueTicket ticket;
            ticket.id = newUUID();
            ticket.holder = holder;
            ticket.agent = agent;
            ticket.label = label;
            ticket.folder = folder;
            ticket.state = State::waiting;
            ticket.created = now;
            ticket.seen = now;
            // The flags are set only when true and otherwise stay unset, which is why readers
            // compare them with `== true`.
            if (runsCommand) ticket.runsCommand = true;
            if (remoteOK) ticket.remoteOK = true;
            if (needs && !needs->empty()) ticket.needs = std::move(needs);
            ticket.guest = std::move(guest);
            // The preference has no meaning for a ticket that may not leave this Mac, so it is
            // dropped without `remoteOK`.
            if (remoteOK && preferRemote) ticket.preferRemote = true;
            ticket.holderStart = holderStart;
            tickets.push_back(std::move(ticket));
            // Read back from the list, because the local ticket has been moved from.
            return tickets.back().id;
        },
        store, clock);
}

// One poll of a ticket. It answers Cancelled, Go, GoRemote or Wait, and stores the matching change
// in the same update, so two pollers can't both be admitted on the same view of the list.
JobQueue::Step JobQueue::step(std::string_view id, const Assessment& assessment, std::optional<double> lease, Date now,
                              const std::function<std::vector<RunnerOffer>()>& runners,
                              const std::function<std::optional<SimHealth>()>& simulators,
                              const std::function<int64_t()>& simulatorCap,
                              const std::function<std::optional<SimLedger>()>& ledger,
                              const std::function<std::optional<JobLoad>()>& load, const std::filesystem::path& store,
                              const Clock& clock) {
    const auto answer = update(
        [&](std::vector<QueueTicket>& tickets) -> Step {
            dropStale(tickets, now, store, clock);
            QueueTicket* ticket = findTicket(tickets, id);
            // An unknown id, for instance of a ticket just dropped as stale, ends the poller's
            // wait.
            if (!ticket) return Cancelled{};
            // A cancelled ticket is only marked until its own next poll, which removes it here.
            // The record is made first because it reads the ticket.
            if (ticket->cancelled) {
                appendHistory({QueueRecord(*ticket, now, Result::removed)}, store, clock);
                removeTicket(tickets, ticket);
                return Cancelled{};
            }
            ticket->seen = now;
            // A poll repeated after the start gets the same answer, and the start time and lease
            // stay as they were.
            if (ticket->state == State::running) return Go{};

            // Runners are asked only for a ticket that may run elsewhere; for others the list of
            // offers stays empty.
            const std::vector<RunnerOffer> offers = ticket->remoteOK == true ? ask(runners) : std::vector<RunnerOffer>{};
            bool simulatorsDown = false;
            int64_t cap = 0;
            // Looks at the waiting tickets as a whole and not just this one, because `admit` below
            // judges the entire list. Without such a ticket, neither simulator provider is called.
            const bool simulatorWanted = std::any_of(tickets.begin(), tickets.end(), [](const QueueTicket& t) {
                return t.state == State::waiting && t.needsSimulator();
            });
            if (simulatorWanted) {
                const auto health = ask(simulators);
                // Unknown health counts as up: only a reading that believes the service down
                // blocks simulator jobs.
                simulatorsDown = health && health->believedDown(now);
                cap = ask(simulatorCap);
            }

            // The foremost waiting ticket, not the polling one, decides which agent the ledger is
            // asked about, so polls by different tickets of the same list ask the same question.
            // Forced and cancelled tickets are passed over.
            const QueueTicket* head = nullptr;
            for (const QueueTicket& candidate : tickets) {
                if (candidate.state != State::waiting || candidate.cancelled || candidate.forced) continue;
                if (!head || inQueueOrder(candidate, *head)) head = &candidate;
            }
            const int64_t slots = assessment.admissionSlots.value_or(assessment.recommendedParallelJobs);
            int64_t outside = 0;
            if (const auto theLedger = ask(ledger))
                outside = theLedger->takenSlots(head ? head->agent : std::nullopt, now);

            // The decision covers the whole list, but only this ticket's part is carried out.
            // Another ticket that is admitted here learns of it at its own poll.
            const Admission admission = admit(tickets, slots, hardLimit(assessment), now, offers, simulatorsDown, cap,
                                              false, outside, Capacity::of(assessment), WaitReason::ofLoad(assessment));

            if (std::find(admission.local.begin(), admission.local.end(), ticket->id) != admission.local.end()) {
                ticket->state = State::running;
                ticket->started = now;
                ticket->waitReason.reset();
                ticket->waitCount.reset();
                ticket->startLoad = ask(load);
                // Without a lease the ticket gets no end time.
                ticket->leaseUntil = lease ? std::optional<Date>(now.adding(*lease)) : std::nullopt;
                return Go{};
            }

            const auto remote = std::find_if(admission.remote.begin(), admission.remote.end(),
                                             [&](const Admission::Remote& r) { return r.id == ticket->id; });
            if (remote != admission.remote.end()) {
                const auto offer = std::find_if(offers.begin(), offers.end(),
                                                [&](const RunnerOffer& o) { return o.id == remote->runner; });
                // The runner's id stands in when its offer is not in the list.
                const std::string name = offer != offers.end() ? offer->name : remote->runner;
                ticket->state = State::running;
                ticket->started = now;
                ticket->runner = remote->runner;
                ticket->runnerName = name;
                ticket->remoteState = RemoteState::sending;
                // `requeue` leaves this count alone, so a ticket sent, requeued and sent again
                // stands at 2.
                ticket->attempts = ticket->attempts.value_or(0) + 1;
                return GoRemote{remote->runner, name};
            }

            std::optional<std::string> reason;
            std::optional<int64_t> count;
            if (admission.blocked && admission.blocked->id == ticket->id) {
                reason = admission.blocked->reason;
                count = admission.blocked->count;
            }
            // A simulator reason replaces the one from `admit` and clears the count that belonged
            // to it. With a cap of 2 and two simulator jobs running here the reason is the cap;
            // jobs on a runner don't count, and a cap of 0 sets no limit.
            if (ticket->needsSimulator()) {
                const auto simulatorJobsHere = std::count_if(tickets.begin(), tickets.end(), [](const QueueTicket& t) {
                    return t.state == State::running && !t.runner && t.needsSimulator();
                });
                if (simulatorsDown) {
                    reason = std::string(WaitReason::simulatorService);
                    count.reset();
                } else if (cap > 0 && simulatorJobsHere >= cap) {
                    reason = std::string(WaitReason::simulatorCap);
                    count.reset();
                }
            }
            ticket->waitReason = reason;
            ticket->waitCount = reason ? count : std::nullopt;
            if (reason) {
                auto reasons = ticket->waitReasons.value_or(std::vector<std::string>{});
                // `waitReason` holds the present reason only, while this list keeps each reason
                // once, in the order they first appeared.
                if (std::find(reasons.begin(), reasons.end(), *reason) == reasons.end()) reasons.push_back(*reason);
                ticket->waitReasons = std::move(reasons);
            }

            std::vector<const QueueTicket*> waiting;
            int64_t running = 0;
            for (const QueueTicket& t : tickets) {
                if (t.state == State::waiting) waiting.push_back(&t);
                else ++running;
            }
            // Sorting pointers leaves the stored order alone and lets the ticket be found by its
            // address. The position counts from 1, so two tickets ahead give 3.
            std::stable_sort(waiting.begin(), waiting.end(),
                             [](const QueueTicket* a, const QueueTicket* b) { return inQueueOrder(*a, *b); });
            const auto place = std::find(waiting.begin(), waiting.end(), ticket);
            const int64_t position = place == waiting.end() ? 1 : 1 + (place - waiting.begin());
            return Wait{position, static_cast<int64_t>(waiting.size()), running};
        },
        store, clock);
    // A start the queue could not store must not run: no agent may work on a ticket the queue
    // does not know about.
    return answer.value_or(Step{Cancelled{}});
}

// Starts a ticket without asking `admit`, so no slots or limits are checked here.
bool JobQueue::start(std::string_view id, double lease, Date now, const std::filesystem::path& store,
                     const Clock& clock) {
    return editTicket(
        id,
        [&](QueueTicket& ticket) {
            // A ticket that already runs keeps its start and lease, and a cancelled one is left
            // for its next poll to remove.
            if (ticket.state != State::waiting || ticket.cancelled) return;
            ticket.state = State::running;
            ticket.started = now;
            ticket.leaseUntil = now.adding(lease);
            ticket.waitReason.reset();
            ticket.waitCount.reset();
        },
        store, clock);
}

// The new end counts from `now` and not from the old end: at 1000 with a lease of 600 it is 1600,
// even if the old end was 1900. False means that no running ticket has this id or the update gave
// no answer.
bool JobQueue::extend(std::string_view id, double lease, Date now, const std::filesystem::path& store,
                      const Clock& clock) {
    const auto extended = update(
        [&](std::vector<QueueTicket>& tickets) {
            dropStale(tickets, now, store, clock);
            QueueTicket* ticket = findTicket(tickets, id);
            if (!ticket || ticket->state != State::running) return false;
            ticket->leaseUntil = now.adding(lease);
            ticket->seen = now;
            return true;
        },
        store, clock);
    return extended.value_or(false);
}

// For callers that know the label and agent but not the id. Only the first running match in list
// order is renewed.
bool JobQueue::renew(std::string_view label, std::optional<int32_t> agent, double lease, Date now,
                     const std::filesystem::path& store, const Clock& clock) {
    // Two empty optionals compare equal, so without this check a caller with no agent would renew
    // a ticket that has none.
    if (!agent) return false;
    const auto renewed = update(
        [&](std::vector<QueueTicket>& tickets) {
            dropStale(tickets, now, store, clock);
            for (QueueTicket& ticket : tickets) {
                if (ticket.agent != agent || ticket.label != label || ticket.state != State::running) continue;
                ticket.leaseUntil = now.adding(lease);
                ticket.seen = now;
                return true;
            }
            return false;
        },
        store, clock);
    return renewed.value_or(false);
}

// Passes a ticket to another process. The start time is stored with the pid, so a later check
// compares the new holder with itself.
bool JobQueue::hand(std::string_view id, int32_t pid, const std::filesystem::path& store, const Clock& clock) {
    const auto holderStart = startOf(pid);
    return editTicket(
        id,
        [&](QueueTicket& ticket) {
            ticket.holder = pid;
            ticket.holderStart = holderStart;
        },
        store, clock);
}

// Puts a ticket back to waiting after a remote run and clears what belonged to that run. The
// creation time and the number of attempts stay.
bool JobQueue::requeue(std::string_view id, const std::filesystem::path& store, const Clock& clock) {
    return editTicket(
        id,
        [&](QueueTicket& ticket) {
            ticket.state = State::waiting;
            ticket.started.reset();
            ticket.runner.reset();
            ticket.runnerName.reset();
            ticket.remoteState.reset();
            ticket.remotePaused.reset();
            ticket.seen = clock.now();
        },
        store, clock);
}

// Ends a ticket with one history record. An unknown id writes no record and changes nothing, so a
// second call for the same ticket does no harm.
bool JobQueue::finish(std::string_view id, std::optional<int32_t> status, bool timedOut,
                      std::optional<QueueRecord::Result> stopped, Date now, std::optional<JobLoad> endLoad,
                      const std::filesystem::path& store, const Clock& clock) {
    return update(
        [&](std::vector<QueueTicket>& tickets) {
            const QueueTicket* ticket = findTicket(tickets, id);
            if (!ticket) return;
            // A ticket that ends before it ever ran gave up, whatever status or stop reason is
            // passed.
            Result result = Result::gaveUp;
            if (ticket->state == State::running) {
                // The order decides: a given stop reason wins over a timeout, and a timeout over
                // the exit status. A job that timed out with status 15 is recorded as timed out,
                // and a missing status counts as done.
                if (stopped) result = *stopped;
                else if (timedOut) result = Result::timedOut;
                else if (status && *status != 0) result = Result::failed;
                else result = Result::done;
            }
            appendHistory({QueueRecord(*ticket, now, result, status, endLoad)}, store, clock);
            removeTicket(tickets, ticket);
        },
        store, clock);
}

bool JobQueue::markLoadSeen(std::string_view id, const std::filesystem::path& store, const Clock& clock) {
    return editTicket(id, [](QueueTicket& ticket) { ticket.loadSeen = true; }, store, clock);
}

bool JobQueue::notePeak(std::string_view id, const JobLoad& load, const std::filesystem::path& store,
                        const Clock& clock) {
    return editTicket(
        id,
        [&](QueueTicket& ticket) {
            // The first load is taken if its cpu is not negative, later ones only if their cpu is
            // higher: 40, 70, 55 leaves 70. The whole load is replaced, so its figures all come
            // from one moment.
            if (ticket.peakLoad ? load.cpu > ticket.peakLoad->cpu : load.cpu >= 0) ticket.peakLoad = load;
        },
        store, clock);
}

bool JobQueue::markSimulator(std::string_view id, const std::filesystem::path& store, const Clock& clock) {
    return editTicket(
        id,
        [](QueueTicket& ticket) {
            // Keeps a second call from listing the need twice.
            if (ticket.needsSimulator()) return;
            auto needs = ticket.needs.value_or(std::vector<std::string>{});
            needs.emplace_back("simulator");
            ticket.needs = std::move(needs);
        },
        store, clock);
}

bool JobQueue::setRemotePaused(std::string_view id, std::optional<std::string> text,
                               const std::filesystem::path& store, const Clock& clock) {
    return editTicket(
        id,
        [&](QueueTicket& ticket) {
            // `requeue` clears the runner, so a note that arrives after it is ignored.
            if (ticket.runner) ticket.remotePaused = std::move(text);
        },
        store, clock);
}

bool JobQueue::setRemotePaused(int32_t holder, std::optional<std::string> text, const std::filesystem::path& store,
                               const Clock& clock) {
    return update(
        [&](std::vector<QueueTicket>& tickets) {
            for (QueueTicket& ticket : tickets) {
                if (ticket.holder != holder || ticket.state != State::running) continue;
                // The text is moved out, so the loop has to end at this first match.
                ticket.remotePaused = std::move(text);
                return;
            }
        },
        store, clock);
}

bool JobQueue::setRemoteState(std::string_view id, RemoteState state, const std::filesystem::path& store,
                              const Clock& clock) {
    return editTicket(
        id,
        [&](QueueTicket& ticket) {
            // As with the pause text, a report that comes after `requeue` must not mark a waiting
            // ticket as remote.
            if (ticket.runner) ticket.remoteState = state;
        },
        store, clock);
}

// The pids that hold a running turn of this Mac's own. A guest is known by its ticket or by its
// pid in `guests`, and a holder with two tickets appears once.
std::set<int32_t> JobQueue::turnHolders(const std::vector<QueueTicket>& tickets, const std::set<int32_t>& guests) {
    std::set<int32_t> holders;
    for (const QueueTicket& ticket : tickets)
        if (ticket.state == State::running && !ticket.guest && !guests.contains(ticket.holder))
            holders.insert(ticket.holder);
    return holders;
}

// Waiting tickets count as well as running ones, unlike in `turnHolders`.
bool JobQueue::ownWorkBusy(const std::vector<QueueTicket>& tickets, const std::set<int32_t>& guests) {
    return std::any_of(tickets.begin(), tickets.end(), [&](const QueueTicket& ticket) {
        return !ticket.cancelled && !ticket.guest && !guests.contains(ticket.holder);
    });
}

}  // namespace norvo
