// Admission: which waiting tickets may start now, here or on a runner of another Mac.
// Pure: it reads only its arguments, never a file or a clock.
#include "NorvoCore/Workload/JobQueue.hpp"

#include <algorithm>
#include <set>

namespace norvo {
namespace {

using State = QueueTicket::State;

// Bytes charged per job when admit compares the head and the recently started jobs with
// capacity->memoryBytes.
constexpr double simulatorJobMemory = 4'294'967'296;  // 4 GiB
constexpr double otherJobMemory = 2'684'354'560;      // 2.5 GiB

double jobMemory(const QueueTicket& ticket) {
    return ticket.needsSimulator() ? simulatorJobMemory : otherJobMemory;
}

// Seconds since the ticket last started; one without a start counts as started long ago.
double sinceStart(const QueueTicket& ticket, Date now) {
    return now.since(ticket.started.value_or(Date::distantPast()));
}

// A ticket goes to a runner only with remoteOK set to true and no earlier attempt, so one that has
// been tried before stays local. Every need must appear among the offer's capabilities; a ticket
// without a needs list fits any offer.
bool fits(const QueueTicket& ticket, const RunnerOffer& offer) {
    if (ticket.remoteOK != true || ticket.attempts.value_or(0) > 0) return false;
    if (!ticket.needs) return true;
    return std::all_of(ticket.needs->begin(), ticket.needs->end(), [&](const std::string& need) {
        return std::find(offer.capabilities.begin(), offer.capabilities.end(), need) != offer.capabilities.end();
    });
}

}  // namespace

// One round starts all forced tickets plus at most one other ticket here, and hands at most one
// ticket to each free runner. Blocked is filled in only when there is a local head that may not
// start, and it names that head and the reason.
Admission JobQueue::admit(const std::vector<QueueTicket>& tickets, int64_t slots, bool hardLimit, Date now,
                          const std::vector<RunnerOffer>& runners, bool simulatorsDown, int64_t simulatorCap,
                          bool ignoreSpacing, int64_t outsideSimulators, std::optional<Capacity> capacity,
                          std::string_view loadReason) {
    std::vector<const QueueTicket*> localRunning;
    std::vector<const QueueTicket*> waiting;
    std::set<std::string> busyRunners;
    // A job running on a runner occupies that runner and takes no local slot. Cancellation is
    // checked only for tickets that are not running, so a cancelled job that still runs keeps
    // counting.
    for (const QueueTicket& ticket : tickets) {
        if (ticket.state == State::running) {
            if (ticket.runner) busyRunners.insert(*ticket.runner);
            else localRunning.push_back(&ticket);
        } else if (!ticket.cancelled) {
            waiting.push_back(&ticket);
        }
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const QueueTicket* a, const QueueTicket* b) { return inQueueOrder(*a, *b); });

    // Forced tickets skip the slot, spacing and memory tests below, but they do use up slots for
    // the others.
    std::vector<const QueueTicket*> forced;
    std::vector<const QueueTicket*> unforced;
    for (const QueueTicket* ticket : waiting) (ticket->forced ? forced : unforced).push_back(ticket);

    std::vector<const RunnerOffer*> live;
    for (const RunnerOffer& offer : runners)
        if (offer.isFree(now) && !busyRunners.contains(offer.id)) live.push_back(&offer);

    const auto localSimulatorJobs = std::count_if(localRunning.begin(), localRunning.end(),
                                                  [](const QueueTicket* t) { return t->needsSimulator(); });
    // A cap below 1 means no cap. Blocked simulator tickets are passed over rather than holding up
    // the queue, so a later ticket without that need can become the head.
    const bool simulatorBlocked = simulatorsDown || (simulatorCap >= 1 && localSimulatorJobs >= simulatorCap);

    std::vector<const QueueTicket*> candidates;
    for (const QueueTicket* ticket : unforced) {
        // A ticket that prefers a runner leaves the local line as soon as one live runner fits it,
        // even if an earlier ticket then takes that runner this round.
        const bool goesRemote = ticket->preferRemote == true &&
                                std::any_of(live.begin(), live.end(), [&](const RunnerOffer* o) { return fits(*ticket, *o); });
        if (goesRemote || (simulatorBlocked && ticket->needsSimulator())) continue;
        candidates.push_back(ticket);
    }

    // Forced tickets count as running already, because they start in this same round.
    const auto running = static_cast<int64_t>(localRunning.size() + forced.size());  // R
    // Simulators started elsewhere can fill at most all slots but one, so they alone never block
    // the queue: with 3 slots and 5 outside simulators, 2 are counted and one slot stays open.
    const int64_t outside = std::min(outsideSimulators, std::max<int64_t>(0, slots - 1));  // O
    int64_t busy = running + outside;  // B

    Admission admission;
    for (const QueueTicket* ticket : forced) admission.local.push_back(ticket->id);

    if (!candidates.empty()) {
        const QueueTicket& head = *candidates.front();
        Date lastStart = Date::distantPast();
        for (const QueueTicket* ticket : localRunning)
            lastStart = std::max(lastStart, ticket->started.value_or(Date::distantPast()));
        Date oldestWait = head.created;
        for (const QueueTicket* ticket : candidates) oldestWait = std::min(oldestWait, ticket->created);

        // Patience lets the head start despite full slots, for instance with 0 slots, but only
        // under a soft limit and with nothing running here. The longest wait of any candidate
        // counts, not just the head's.
        const bool patient = !hardLimit && running == 0 && now.since(oldestWait) >= patience;
        // A recent start holds back the next one until its load has been seen or the settling time
        // is over.
        const bool settled = std::none_of(localRunning.begin(), localRunning.end(), [&](const QueueTicket* t) {
            return t->loadSeen != true && sinceStart(*t, now) < settling;
        });
        const bool spaced = ignoreSpacing || (settled && now.since(lastStart) >= spacing);
        // Jobs started within the reservation time are charged against the measured capacity in
        // addition to the head.
        std::vector<const QueueTicket*> recent;
        for (const QueueTicket* ticket : localRunning)
            if (sinceStart(*ticket, now) < reservation) recent.push_back(ticket);

        enum class Outcome { admit, roomTest, spacingWait, full, settlingWait };
        const auto decide = [&]() {
            if (ignoreSpacing) return Outcome::roomTest;
            // Without recent starts or a measured capacity, only spacing and free slots decide.
            if (recent.empty() || !capacity) return spaced ? Outcome::roomTest : Outcome::spacingWait;
            // A comparison with a capacity that is not a number counts as enough room.
            const auto coresNeeded = static_cast<double>(2 * recent.size() + 2);
            // Two recent jobs ask for 2 * 2 + 2 = 6 cores, so with 4 cores the head has to wait.
            if (coresNeeded > capacity->cores) return spaced && patient ? Outcome::admit : Outcome::spacingWait;
            if (!spaced) return Outcome::spacingWait;
            if (busy >= slots) return patient ? Outcome::admit : Outcome::full;
            // A simulator head with one recent job of the other kind needs 4 + 2.5 = 6.5 GiB; with
            // 6 GiB measured it waits as settling.
            double memoryNeeded = jobMemory(head);
            for (const QueueTicket* ticket : recent) memoryNeeded += jobMemory(*ticket);
            if (!(memoryNeeded > capacity->memoryBytes) || patient) return Outcome::admit;
            return Outcome::settlingWait;
        };
        Outcome outcome = decide();
        if (outcome == Outcome::roomTest) outcome = busy < slots || patient ? Outcome::admit : Outcome::full;
        // When the slots are taken as well, the ticket reports that instead of settling, since
        // more time alone would not let it start.
        if (outcome == Outcome::spacingWait) outcome = busy >= slots ? Outcome::full : Outcome::settlingWait;

        switch (outcome) {
            case Outcome::admit:
                admission.local.push_back(head.id);
                // The remote pass below must see this slot as used: with 2 slots and 1 busy, the
                // count is now 2, and further tickets may go to runners without preferring them.
                ++busy;
                break;
            case Outcome::settlingWait:
                admission.blocked = Admission::Blocked{head.id, std::string(WaitReason::settling), std::nullopt};
                break;
            case Outcome::full:
                // Outside simulators are named only when the local jobs alone would leave room: 3
                // slots, 1 running and 2 outside gives the outside reason with the number 2. With
                // 0 slots the caller's load reason is used, even if something runs.
                if (running < slots && outside > 0)
                    admission.blocked = Admission::Blocked{head.id, std::string(WaitReason::outsideSimulators), outside};
                else if (slots != 0 && running != 0)
                    admission.blocked = Admission::Blocked{head.id, std::string(WaitReason::running), running};
                else
                    admission.blocked = Admission::Blocked{head.id, std::string(loadReason), std::nullopt};
                break;
            case Outcome::roomTest:
            case Outcome::spacingWait: break;  // resolved above
        }
    }

    // Seeded with the local starts so that no ticket is started both here and on a runner.
    std::set<std::string> taken(admission.local.begin(), admission.local.end());
    // Each runner takes the first ticket in queue order that fits. This goes through unforced, not
    // candidates, so tickets held back here for lack of simulators can still run elsewhere.
    for (const RunnerOffer* offer : live) {
        for (const QueueTicket* ticket : unforced) {
            if (taken.contains(ticket->id) || !fits(*ticket, *offer)) continue;
            // While slots are free, only tickets that prefer a runner leave; a head that is merely
            // settling stays here.
            if (!(busy >= slots || ticket->preferRemote == true)) continue;
            admission.remote.push_back(Admission::Remote{ticket->id, offer->id});
            taken.insert(ticket->id);
            break;
        }
    }
    return admission;
}

std::vector<std::string> JobQueue::admit(const std::vector<QueueTicket>& tickets, int64_t slots, bool hardLimit,
                                         Date now) {
    return admit(tickets, slots, hardLimit, now, {}, false, 0, false, 0, std::nullopt, WaitReason::load).local;
}

// Replays admission as if the job were gone and asks whether another ticket would then start.
// Spacing is ignored, so the answer depends on room and not on how recently something started.
bool JobQueue::blocks(std::string_view id, const std::vector<QueueTicket>& tickets, int64_t slots, bool hardLimit,
                      Date now, bool simulatorsDown, int64_t simulatorCap, int64_t outsideSimulators) {
    const bool runs = std::any_of(tickets.begin(), tickets.end(),
                                  [&](const QueueTicket& t) { return t.id == id && t.state == State::running; });
    if (!runs) return false;
    std::vector<QueueTicket> others;
    for (const QueueTicket& ticket : tickets)
        if (ticket.id != id) others.push_back(ticket);
    const Admission admission = admit(others, slots, hardLimit, now, {}, simulatorsDown, simulatorCap, true,
                                      outsideSimulators, std::nullopt, WaitReason::load);
    // Forced tickets would start in any case, so they do not count as blocked by this job.
    return std::any_of(admission.local.begin(), admission.local.end(), [&](const std::string& admitted) {
        return std::none_of(others.begin(), others.end(), [&](const QueueTicket& t) {
            return t.id == admitted && t.state == State::waiting && t.forced;
        });
    });
}

bool JobQueue::waitsForSimulators(const QueueTicket& ticket, const std::optional<SimHealth>& health, Date now) {
    return ticket.state == State::waiting && ticket.needsSimulator() && health && health->believedDown(now);
}

// Forced tickets are included in the count.
int64_t JobQueue::waitingBehind(const std::vector<QueueTicket>& tickets) {
    return std::count_if(tickets.begin(), tickets.end(),
                         [](const QueueTicket& t) { return t.state == State::waiting && !t.cancelled; });
}

}  // namespace norvo
