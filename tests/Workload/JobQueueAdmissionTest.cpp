/*
 * Checks which waiting tickets may start now, which go to a remote runner and why the head of the
 * line is held back. The decision is worked out from the arguments alone: tickets, slots, runner
 * offers, simulator state, capacity and the current date. Most rules therefore sit in one table
 * whose rows change a few values around a limit. The other tests cover the short form of admit,
 * whether a running job is what holds the line up, and the smaller helpers for simulators and for
 * counting the line.
 */
#include "NorvoCore/Workload/JobQueue.hpp"

#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace norvo {
namespace {

using State = QueueTicket::State;

// Ages are all taken back from this date, so the limits can be hit to the second.
const Date admissionNow = Date::since1970(1'700'000'000);
using testing::GiB;

// A ticket that has waited createdAgo seconds and was seen just now. The tweak runs last, so it
// can override any field set before it.
QueueTicket waiting(std::string id, double createdAgo = 10, std::function<void(QueueTicket&)> tweak = {}) {
    QueueTicket t;
    t.id = std::move(id);
    t.holder = 1;
    t.label = t.id;
    t.state = State::waiting;
    t.created = admissionNow.adding(-createdAgo);
    t.seen = admissionNow;
    if (tweak) tweak(t);
    return t;
}

// Created 5 s before it started. With loadSeen false the job's load does not show in the
// measurements yet, and the longer settling time applies.
QueueTicket running(std::string id, double startedAgo, bool loadSeen = true,
                    std::function<void(QueueTicket&)> tweak = {}) {
    // The tweak is not passed on to waiting; it runs once, after the running fields are set.
    QueueTicket t = waiting(std::move(id), startedAgo + 5);
    t.state = State::running;
    t.started = admissionNow.adding(-startedAgo);
    if (loadSeen) t.loadSeen = true;
    if (tweak) tweak(t);
    return t;
}

const auto needsSimulator = [](QueueTicket& t) { t.needs = std::vector<std::string>{"simulator"}; };
const auto remoteOK = [](QueueTicket& t) { t.remoteOK = true; };
// Preferring a runner is set together with the permission to use one.
const auto prefersRemote = [](QueueTicket& t) {
    t.remoteOK = true;
    t.preferRemote = true;
};

// Free and seen 1 s ago, so live by default; an offer counts up to an age of 45 s.
RunnerOffer offer(std::string id, double seenAgo = 1, std::vector<std::string> capabilities = {},
                  bool free = true) {
    return RunnerOffer{.id = std::move(id), .name = "Mac", .free = free, .capabilities = std::move(capabilities),
                       .seen = admissionNow.adding(-seenAgo)};
}

Admission::Blocked blocked(std::string id, std::string reason, std::optional<int64_t> count = std::nullopt) {
    return {std::move(id), std::move(reason), count};
}

// The defaults describe a Mac with nothing in the way: four slots, no runners, no simulator
// trouble and no measured capacity, so a row names only what differs. Designated initializers must
// follow the order of declaration, so moving a field breaks the rows.
struct Row {
    const char* name;
    std::vector<QueueTicket> tickets;
    Admission expected;
    int64_t slots = 4;
    bool hardLimit = false;
    std::vector<RunnerOffer> runners{};
    bool simulatorsDown = false;
    int64_t simulatorCap = 0;
    bool ignoreSpacing = false;
    int64_t outsideSimulators = 0;
    std::optional<Capacity> capacity{};
};

// Shows that a capacity which cannot be compared does not block the line.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Forced tickets all start, but at most one ordinary ticket starts in a call, even with more free
// slots. What is admitted counts at once: in the row where F takes the only slot, A is reported as
// blocked by 1 running job although F has only just been let in.
TEST(JobQueueAdmission, DecisionTable) {
    // Rows often come in pairs on both sides of a limit. Cores: two recent jobs and the head need
    // 2 * 2 + 2 = 6, so 5 blocks and 6 admits. Outside simulators: with 3 slots, 5 of them count
    // as min(5, 2) = 2, and with one running job that fills the slots; a single one gives 1 + 1 =
    // 2 and leaves room. With 1 slot they count min(5, 0) = 0, so they cannot shut the queue
    // completely.
    const std::vector<Row> rows{
        {.name = "empty queue", .tickets = {}, .expected = {}},
        {.name = "a free slot admits the head", .tickets = {waiting("A")}, .expected = {.local = {"A"}}},
        // Patience: nothing may run, yet the line waits at most 600 s; never under the hard limit.
        {.name = "patience at 599 s", .tickets = {waiting("A", 599)},
         .expected = {.blocked = blocked("A", "cpu")}, .slots = 0},
        {.name = "patience at 600 s", .tickets = {waiting("A", 600), waiting("B", 10)},
         .expected = {.local = {"A"}}, .slots = 0},
        {.name = "no patience under the hard limit", .tickets = {waiting("A", 5000)},
         .expected = {.blocked = blocked("A", "cpu")}, .slots = 0, .hardLimit = true},
        {.name = "no patience while a job runs", .tickets = {running("X", 1000), waiting("A", 5000)},
         .expected = {.blocked = blocked("A", "running", 1)}, .slots = 1},
        // Forced tickets start whatever the slots, the limit or the simulators, and count in R.
        {.name = "forced starts whatever",
         .tickets = {waiting("F", 1, needsSimulator), waiting("A", 50)},
         .expected = {.local = {"F"}, .blocked = blocked("A", "running", 1)},
         .slots = 1, .hardLimit = true, .simulatorsDown = true},
        {.name = "forced with no slots",
         .tickets = {waiting("F2", 1), waiting("F1", 2), waiting("A", 50)},
         .expected = {.local = {"F1", "F2"}, .blocked = blocked("A", "cpu")}, .slots = 0},
        // Settling and spacing.
        {.name = "settling: started 30 s ago, load not seen", .tickets = {running("X", 30, false), waiting("A")},
         .expected = {.blocked = blocked("A", "settling")}},
        {.name = "settling over at 90 s", .tickets = {running("X", 90, false), waiting("A")},
         .expected = {.local = {"A"}}},
        {.name = "load seen: spacing 19 s", .tickets = {running("X", 19), waiting("A")},
         .expected = {.blocked = blocked("A", "settling")}},
        {.name = "load seen: spacing 20 s", .tickets = {running("X", 20), waiting("A")},
         .expected = {.local = {"A"}}},
        {.name = "not spaced and full", .tickets = {running("X", 5, false), waiting("A")},
         .expected = {.blocked = blocked("A", "running", 1)}, .slots = 1},
        {.name = "ignoring spacing leaves the slots", .tickets = {running("X", 5, false), waiting("A")},
         .expected = {.local = {"A"}}, .ignoreSpacing = true},
        {.name = "ignoring spacing, full", .tickets = {running("X", 5, false), waiting("A")},
         .expected = {.blocked = blocked("A", "running", 1)}, .slots = 1, .ignoreSpacing = true},
        // Reservation: two cores per recent job plus two for the head, and memory.
        {.name = "two recent jobs against 5 free cores",
         .tickets = {running("X", 100), running("Y", 100), waiting("A")},
         .expected = {.blocked = blocked("A", "settling")}, .capacity = Capacity{5, 100 * GiB}},
        {.name = "two recent jobs against 6 free cores",
         .tickets = {running("X", 100), running("Y", 100), waiting("A")},
         .expected = {.local = {"A"}}, .capacity = Capacity{6, 100 * GiB}},
        {.name = "too few cores and full", .tickets = {running("X", 100), running("Y", 100), waiting("A")},
         .expected = {.blocked = blocked("A", "running", 2)}, .slots = 2, .capacity = Capacity{5, 100 * GiB}},
        {.name = "jobs older than 180 s reserve nothing",
         .tickets = {running("X", 180), running("Y", 180), waiting("A")},
         .expected = {.local = {"A"}}, .capacity = Capacity{0, 0}},
        {.name = "enough room but all slots busy", .tickets = {running("X", 100), running("Y", 100), waiting("A")},
         .expected = {.blocked = blocked("A", "running", 2)}, .slots = 2, .capacity = Capacity{64, 100 * GiB}},
        {.name = "memory: simulator head behind two recent jobs, 9 GiB",
         .tickets = {running("X", 100), running("Y", 100), waiting("A", 10, needsSimulator)},
         .expected = {.local = {"A"}}, .capacity = Capacity{64, 9 * GiB}},
        {.name = "memory: simulator head behind two recent jobs, 9 GiB - 1 byte",
         .tickets = {running("X", 100), running("Y", 100), waiting("A", 10, needsSimulator)},
         .expected = {.blocked = blocked("A", "settling")}, .capacity = Capacity{64, 9 * GiB - 1}},
        {.name = "a capacity that is not a number is enough room",
         .tickets = {running("X", 100), running("Y", 100), waiting("A", 10, needsSimulator)},
         .expected = {.local = {"A"}}, .capacity = Capacity{nan, nan}},
        // Outside simulators count min(O, slots - 1).
        {.name = "5 outside with 3 slots count 2", .tickets = {running("X", 1000), waiting("A")},
         .expected = {.blocked = blocked("A", "outsideSimulators", 2)}, .slots = 3, .outsideSimulators = 5},
        {.name = "1 outside with 3 slots leaves room", .tickets = {running("X", 1000), waiting("A")},
         .expected = {.local = {"A"}}, .slots = 3, .outsideSimulators = 1},
        {.name = "outside counts nothing with 1 slot", .tickets = {waiting("A")},
         .expected = {.local = {"A"}}, .slots = 1, .outsideSimulators = 5},
        {.name = "one free slot taken by an outside simulator", .tickets = {running("X", 1000), waiting("A")},
         .expected = {.blocked = blocked("A", "outsideSimulators", 1)}, .slots = 2, .outsideSimulators = 1},
        // Simulators: cap and service down; the remote pass still sends, with B after the head.
        {.name = "simulator cap skips simulator tickets, B grows with the head",
         .tickets = {running("S", 1000, true, needsSimulator),
                     waiting("A", 20, [](QueueTicket& t) {
                         // S already uses up the cap of one simulator, so A is passed over here
                         // and B becomes the head. S and B then fill both slots, which opens the
                         // way to the runner for A.
                         needsSimulator(t);
                         remoteOK(t);
                     }), waiting("B", 10)},
         .expected = {.local = {"B"}, .remote = {{"A", "O1"}}},
         .slots = 2, .runners = {offer("O1", 1, {"simulator"})}, .simulatorCap = 1},
        {.name = "below the cap a simulator ticket is the head",
         .tickets = {running("S", 1000, true, needsSimulator), waiting("A", 20, needsSimulator), waiting("B", 10)},
         .expected = {.local = {"A"}}, .simulatorCap = 2},
        {.name = "service down, still sent to a runner",
         .tickets = {running("X", 1000), waiting("A", 10, [](QueueTicket& t) {
                         // With the simulators down A cannot start here, but that state concerns
                         // only this Mac: the one slot is busy, so A goes to the runner that
                         // offers a simulator.
                         needsSimulator(t);
                         remoteOK(t);
                     })},
         .expected = {.remote = {{"A", "O1"}}},
         .slots = 1, .runners = {offer("O1", 1, {"simulator", "xcode"})}, .simulatorsDown = true},
        {.name = "a runner without the capability gets nothing",
         .tickets = {running("X", 1000), waiting("A", 10, [](QueueTicket& t) {
                         // The same ticket with a runner that has only xcode. A is neither sent
                         // nor reported as blocked, because a ticket that waits for simulators is
                         // not the head of the line.
                         needsSimulator(t);
                         remoteOK(t);
                     })},
         .expected = {},
         .slots = 1, .runners = {offer("O1", 1, {"xcode"})}, .simulatorsDown = true},
        // Runners.
        {.name = "preferRemote is never the head and goes even with free slots",
         .tickets = {waiting("P", 100, prefersRemote), waiting("A", 50)},
         .expected = {.local = {"A"}, .remote = {{"P", "O1"}}}, .runners = {offer("O1", 45)}},
        {.name = "an offer seen 46 s ago is not live",
         .tickets = {waiting("P", 100, prefersRemote), waiting("A", 50)},
         .expected = {.local = {"P"}}, .runners = {offer("O1", 46)}},
        {.name = "an offer that is not free is not live", .tickets = {waiting("P", 100, prefersRemote)},
         .expected = {.local = {"P"}}, .runners = {offer("O1", 1, {}, false)}},
        {.name = "an offer already running a ticket is not live",
         .tickets = {running("R", 10, true, [](QueueTicket& t) { t.runner = "O1"; }),
                     waiting("P", 100, prefersRemote)},
         .expected = {.local = {"P"}}, .runners = {offer("O1")}},
        {.name = "a ticket sent once is never sent again",
         .tickets = {waiting("P", 100, [](QueueTicket& t) {
                         // The attempt already made rules out the runner although its offer is
                         // live. The preference no longer keeps the ticket back, so it starts
                         // here.
                         prefersRemote(t);
                         t.attempts = 1;
                     })},
         .expected = {.local = {"P"}}, .runners = {offer("O1")}},
        {.name = "remote only when full, one ticket per offer, in queue order",
         .tickets = {running("X", 1000), waiting("A", 30, remoteOK), waiting("B", 20, remoteOK),
                     waiting("C", 10, remoteOK)},
         .expected = {.remote = {{"A", "O1"}, {"B", "O2"}}, .blocked = blocked("A", "running", 1)},
         .slots = 1, .runners = {offer("O1"), offer("O2")}},
        {.name = "with free slots, plain remoteOK tickets stay", .tickets = {waiting("A", 30, remoteOK)},
         .expected = {.local = {"A"}}, .slots = 2, .runners = {offer("O1")}},
        // Order: equal creation falls to the id; rank takes the place of creation.
        {.name = "equal order decided by id", .tickets = {waiting("B", 10), waiting("A", 10)},
         .expected = {.local = {"A"}}},
        {.name = "rank before creation",
         .tickets = {waiting("A", 100), waiting("B", 10, [](QueueTicket& t) { t.rank = 0; })},
         .expected = {.local = {"B"}}},
        {.name = "cancelled tickets are not in the line",
         .tickets = {waiting("A", 100, [](QueueTicket& t) {
                         // Cancelling wins over both the older date and the forced mark.
                         t.cancelled = true;
                         t.forced = true;
                     }), waiting("B")},
         .expected = {.local = {"B"}}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because the rows are constant and the forced mark is set on the tickets below.
        std::vector<QueueTicket> tickets = row.tickets;
        // An id that begins with F means a forced ticket throughout the table, so an ordinary
        // ticket in a new row needs another first letter.
        for (QueueTicket& t : tickets)
            if (t.id.starts_with("F")) t.forced = true;
        // The last argument is the reason reported when there are no slots at all, which is why
        // the rows with 0 slots expect cpu.
        const Admission admission =
            JobQueue::admit(tickets, row.slots, row.hardLimit, admissionNow, row.runners, row.simulatorsDown, row.simulatorCap,
                            row.ignoreSpacing, row.outsideSimulators, row.capacity, "cpu");
        // Order matters in both lists: forced tickets start oldest first, and tickets are matched
        // with offers in queue order.
        EXPECT_EQ(admission.local, row.expected.local);
        EXPECT_EQ(admission.remote, row.expected.remote);
        EXPECT_EQ(admission.blocked.has_value(), row.expected.blocked.has_value());
        // The check above goes on after a failure, so both sides must hold a value before they are
        // read.
        if (admission.blocked && row.expected.blocked) {
            EXPECT_EQ(admission.blocked->id, row.expected.blocked->id);
            EXPECT_EQ(admission.blocked->reason, row.expected.blocked->reason);
            EXPECT_EQ(admission.blocked->count, row.expected.blocked->count);
        }
    }
}

TEST(JobQueueAdmission, ShortFormKeepsSpacingAndReportsOnlyLocalStarts) {
    const std::vector<QueueTicket> tickets{running("X", 5, false), waiting("A")};
    // Slots are free, but X started 5 s ago, so spacing still holds A back.
    EXPECT_TRUE(JobQueue::admit(tickets, 4, false, admissionNow).empty());
    // Only the older of the two starts, whatever their order in the list and although four slots
    // are free.
    EXPECT_EQ(JobQueue::admit({waiting("B"), waiting("A", 20)}, 4, false, admissionNow), std::vector<std::string>{"A"});
    // Patience works here as well: after 600 s A starts even with 0 slots.
    EXPECT_EQ(JobQueue::admit({waiting("A", 600)}, 0, false, admissionNow), std::vector<std::string>{"A"});
}

// A running ticket blocks the line only if an ordinary waiting ticket could start once it is gone.
// Each case below removes one part of that condition.
TEST(JobQueueAdmission, Blocks) {
    const std::vector<QueueTicket> tickets{running("X", 5, false), waiting("A")};
    EXPECT_TRUE(JobQueue::blocks("X", tickets, 1, false, admissionNow, false, 0, 0));   // without X, A starts (spacing ignored)
    EXPECT_FALSE(JobQueue::blocks("X", tickets, 0, true, admissionNow, false, 0, 0));    // no slot, hard limit: A stays anyway
    EXPECT_FALSE(JobQueue::blocks("A", tickets, 1, false, admissionNow, false, 0, 0));   // waiting
    EXPECT_FALSE(JobQueue::blocks("Z", tickets, 1, false, admissionNow, false, 0, 0));   // absent
    // A forced ticket starts with X in place too, so X is not what holds it up.
    auto forced = waiting("F");
    forced.forced = true;
    EXPECT_FALSE(JobQueue::blocks("X", {running("X", 5), forced}, 1, false, admissionNow, false, 0, 0));
    // The simulators are down, so S would stay where it is even without X.
    EXPECT_FALSE(JobQueue::blocks("X", {running("X", 5), waiting("S", 10, needsSimulator)}, 1, false, admissionNow, true, 0, 0));
}

TEST(JobQueueAdmission, WaitsForSimulatorsAndWaitingBehind) {
    SimHealth down;
    down.state = SimHealth::State::notResponding;
    // A report counts for less than 600 s. At 599 s it still holds the ticket back; at exactly 600
    // s it is too old to do so.
    down.checked = admissionNow.adding(-599);
    SimHealth old = down;
    old.checked = admissionNow.adding(-600);
    const QueueTicket sim = waiting("S", 10, needsSimulator);
    EXPECT_TRUE(JobQueue::waitsForSimulators(sim, down, admissionNow));
    EXPECT_FALSE(JobQueue::waitsForSimulators(sim, old, admissionNow));
    // Without a health report nothing is held back.
    EXPECT_FALSE(JobQueue::waitsForSimulators(sim, std::nullopt, admissionNow));
    EXPECT_FALSE(JobQueue::waitsForSimulators(waiting("A"), down, admissionNow));
    // The ticket is already running, so it no longer waits for anything.
    EXPECT_FALSE(JobQueue::waitsForSimulators(running("S", 10, true, needsSimulator), down, admissionNow));

    auto cancelled = waiting("C");
    cancelled.cancelled = true;
    // Only A and B count; the running ticket and the cancelled one are not in the line.
    EXPECT_EQ(JobQueue::waitingBehind({waiting("A"), running("X", 10), cancelled, waiting("B")}), 2);
}

}  // namespace
}  // namespace norvo
