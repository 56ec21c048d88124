/*
 * Drives job tickets through their whole life against a queue folder on disk: join, repeated
 * polls, start, lease changes, remote start, requeue and finish. The tests then read the queue and
 * history files back, because the stored state is what later calls work from. Most calls take
 * their time as an argument, so waiting is played out with larger offsets and not with sleeps.
 * Polls mostly go through a helper that logs which providers were asked, so a test can check both
 * the answer and what was consulted to reach it. The last test uses real time and lets several
 * processes share one folder.
 */
#include "NorvoCore/Workload/JobQueue.hpp"

#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;
using State = QueueTicket::State;
using Result = QueueRecord::Result;
using Step = JobQueue::Step;

// The single-process tests count their offsets from this fixed date, so expected times are exact:
// a lease of 300 seconds taken at offset 3 must end at 303.
const Date lifecycleStart = Date::since1970(1'700'000'000);
using testing::GiB;

// Only the slot count varies between callers. Cores and memory stay the same, so a changed answer
// comes from the slots, the time or the tickets themselves.
Assessment withSlots(int64_t slots) {
    Assessment assessment;
    // Nine is above every slot count the tests pass in. If admission used it, one running job
    // would not fill the line and the "running" wait reason would not appear.
    assessment.recommendedParallelJobs = 9;  // admissionSlots takes its place
    assessment.admissionSlots = slots;
    assessment.freeCores = 16;
    assessment.freeMemoryBytes = 64 * GiB;
    return assessment;
}

// Tests compare this load whole with the one in a ticket or record, so each field has to come back
// unchanged from the file.
const JobLoad load42{.cpu = 42, .level = "ok", .pressure = "normal", .swapMB = 0};

// The five providers of a poll, each logging its call.
struct Providers {
    // Holds the calls of the latest poll only, in the order they were made.
    std::vector<std::string> calls;
    std::vector<RunnerOffer> offers;
    // Must hold a value before a test changes it through `->`, as the simulator test does with the
    // state and check time.
    std::optional<SimHealth> health = SimHealth{};
    // Zero does not hold a simulator job back: the provider order test starts one with this value.
    int64_t cap = 0;
    std::optional<SimLedger> ledger = SimLedger{};
    // A replaceable function, so that a test can act at the moment the load is read. That moment
    // lies after admission has said go and before the started ticket is written.
    std::function<std::optional<JobLoad>()> onLoad = [] { return std::optional<JobLoad>(load42); };

    // Clears the log, then runs one step with lambdas that log their name before they answer. They
    // read the members at call time, so a test changes `offers`, `health` or `cap` between polls
    // and the next poll sees it.
    Step poll(std::string_view id, const Assessment& assessment, std::optional<double> lease, Date now,
              const std::filesystem::path& store, const Clock& clock) {
        calls.clear();
        return JobQueue::step(
            id, assessment, lease, now,
            [&] {
                calls.push_back("runners");
                return offers;
            },
            [&] {
                calls.push_back("simulators");
                return health;
            },
            [&] {
                calls.push_back("simulatorCap");
                return cap;
            },
            [&] {
                calls.push_back("ledger");
                return ledger;
            },
            [&] {
                calls.push_back("load");
                return onLoad();
            },
            store, clock);
    }
};

using Calls = std::vector<std::string>;

// Reads the queue file anew on each call and returns a copy, so a ticket held from an earlier call
// does not follow later changes. Dereference the result directly only where the ticket must still
// be queued.
std::optional<QueueTicket> find(const TempFolder& folder, const std::string& id) {
    for (const QueueTicket& t : JobQueue::load(folder.path()))
        if (t.id == id) return t;
    return std::nullopt;
}

// A missing file and one that does not decode both give an empty list. Tests therefore check the
// size before they index into it.
std::vector<QueueRecord> weekRecords(const TempFolder& folder) {
    const auto bytes = readFile(JobQueue::historyWeekURL(folder.path()));
    if (!bytes) return {};
    return JobQueue::decoder().decode<std::vector<QueueRecord>>(*bytes).value_or(std::vector<QueueRecord>{});
}

// Joins with this process as the holder and every option off. The first `false` turns off reuse of
// the agent's waiting ticket, so two calls for the same agent give two tickets.
std::optional<std::string> joinPlain(const TempFolder& folder, std::optional<int32_t> agent, std::string label,
                                     Date now, const Clock& clock, std::string folderPath = "/src/App") {
    return JobQueue::join(::getpid(), agent, label, folderPath, false, false, std::nullopt, false, std::nullopt, false,
                          now, folder.path(), clock);
}

TEST(JobQueueLifecycle, TwoAgentsTakeTurns) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    Providers providers;
    const auto a = joinPlain(folder, 101, "build A", lifecycleStart, clock, "/src/AppA");
    const auto b = joinPlain(folder, 202, "tests B", lifecycleStart.adding(1), clock, "/src/AppB");
    const auto c = joinPlain(folder, 303, "lint C", lifecycleStart.adding(2), clock, "");
    ASSERT_TRUE(a && b && c);

    // A is first and starts with its lease and the load of the moment.
    EXPECT_EQ(providers.poll(*a, withSlots(1), 300, lifecycleStart.adding(3), folder.path(), clock), Step{JobQueue::Go{}});
    EXPECT_EQ(providers.calls, (Calls{"ledger", "load"}));  // no runners without remoteOK, no simulator asked
    auto ticketA = *find(folder, *a);
    EXPECT_EQ(ticketA.state, State::running);
    EXPECT_EQ(ticketA.started, lifecycleStart.adding(3));
    EXPECT_EQ(ticketA.leaseUntil, lifecycleStart.adding(303));
    EXPECT_EQ(ticketA.startLoad, load42);

    // A running ticket's poll only refreshes `seen`; no provider is asked.
    EXPECT_EQ(providers.poll(*a, withSlots(1), 300, lifecycleStart.adding(4), folder.path(), clock), Step{JobQueue::Go{}});
    EXPECT_TRUE(providers.calls.empty());
    EXPECT_EQ(find(folder, *a)->seen, lifecycleStart.adding(4));

    // B heads the line and waits for the one slot; C waits behind it without a reason.
    EXPECT_EQ(providers.poll(*b, withSlots(1), std::nullopt, lifecycleStart.adding(5), folder.path(), clock),
              Step{(JobQueue::Wait{1, 2, 1})});
    // The load is missing here because it is read only for a ticket that is about to start on this
    // machine.
    EXPECT_EQ(providers.calls, Calls{"ledger"});
    auto ticketB = *find(folder, *b);
    EXPECT_EQ(ticketB.waitReason, "running");
    EXPECT_EQ(ticketB.waitCount, 1);
    EXPECT_EQ(providers.poll(*c, withSlots(1), std::nullopt, lifecycleStart.adding(6), folder.path(), clock),
              Step{(JobQueue::Wait{2, 2, 1})});
    const auto ticketC = *find(folder, *c);
    EXPECT_FALSE(ticketC.waitReason);
    EXPECT_FALSE(ticketC.waitCount);
    EXPECT_FALSE(ticketC.waitReasons);

    // With a second slot B waits for A's load to show; the count goes with the reason.
    EXPECT_EQ(providers.poll(*b, withSlots(2), std::nullopt, lifecycleStart.adding(10), folder.path(), clock),
              Step{(JobQueue::Wait{1, 2, 1})});
    ticketB = *find(folder, *b);
    EXPECT_EQ(ticketB.waitReason, "settling");
    EXPECT_FALSE(ticketB.waitCount);
    ASSERT_TRUE(JobQueue::markLoadSeen(*a, folder.path(), clock));
    // Going back to one slot brings the first reason back. The list of reasons must still hold two
    // entries, since a reason already in it is not added again.
    EXPECT_EQ(providers.poll(*b, withSlots(1), std::nullopt, lifecycleStart.adding(15), folder.path(), clock),
              Step{(JobQueue::Wait{1, 2, 1})});
    ticketB = *find(folder, *b);
    EXPECT_EQ(ticketB.waitReason, "running");
    EXPECT_EQ(ticketB.waitCount, 1);
    EXPECT_EQ(ticketB.waitReasons, (std::vector<std::string>{"running", "settling"}));

    // C gives up; B starts once A's load has shown and the spacing passed, without a lease.
    ASSERT_TRUE(JobQueue::finish(*c, 0, false, std::nullopt, lifecycleStart.adding(20), std::nullopt, folder.path(), clock));
    // By now A has run for 37 seconds and its load is marked as seen, so the second slot is open
    // to B.
    EXPECT_EQ(providers.poll(*b, withSlots(2), std::nullopt, lifecycleStart.adding(40), folder.path(), clock),
              Step{JobQueue::Go{}});
    EXPECT_EQ(providers.calls, (Calls{"ledger", "load"}));
    ticketB = *find(folder, *b);
    EXPECT_EQ(ticketB.state, State::running);
    EXPECT_FALSE(ticketB.leaseUntil);
    // Starting clears the current reason and its count, but the list of past reasons stays and
    // becomes `waitedFor` in B's record.
    EXPECT_FALSE(ticketB.waitReason);
    EXPECT_FALSE(ticketB.waitCount);

    // The new end counts from the time passed in and replaces the old one: 50 + 600 gives 650, not
    // 303 + 600.
    EXPECT_TRUE(JobQueue::extend(*a, 600, lifecycleStart.adding(50), folder.path(), clock));
    EXPECT_EQ(find(folder, *a)->leaseUntil, lifecycleStart.adding(650));
    // C has left the queue, so there is no lease to extend.
    EXPECT_FALSE(JobQueue::extend(*c, 600, lifecycleStart.adding(50), folder.path(), clock));

    const JobLoad end{.cpu = 7, .level = "ok", .pressure = "normal"};
    ASSERT_TRUE(JobQueue::finish(*a, 0, false, std::nullopt, lifecycleStart.adding(100), end, folder.path(), clock));
    ASSERT_TRUE(JobQueue::finish(*b, 2, false, std::nullopt, lifecycleStart.adding(120), std::nullopt, folder.path(), clock));
    EXPECT_TRUE(JobQueue::load(folder.path()).empty());

    // Records come newest first by their finish: B ended at 120, A at 100 and C at 20.
    const auto records = weekRecords(folder);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, *b);
    EXPECT_EQ(records[0].result, Result::failed);
    EXPECT_EQ(records[0].status, 2);
    EXPECT_EQ(records[0].waitedFor, (std::vector<std::string>{"running", "settling"}));
    EXPECT_EQ(records[0].project(), "AppB");
    EXPECT_EQ(records[1].id, *a);
    EXPECT_EQ(records[1].result, Result::done);
    EXPECT_EQ(records[1].started, lifecycleStart.adding(3));
    EXPECT_EQ(records[1].startLoad, load42);
    EXPECT_EQ(records[1].endLoad, end);
    // A started on its first poll. A job that never waited has no list at all, not an empty one.
    EXPECT_FALSE(records[1].waitedFor);
    EXPECT_EQ(records[2].id, *c);
    EXPECT_EQ(records[2].result, Result::gaveUp);
    EXPECT_FALSE(records[2].started);
    // Checks the raw file as well, because a decoder matching the encoder would also accept a
    // different stored form.
    const auto json = *parseJson(*readFile(JobQueue::historyWeekURL(folder.path())));
    EXPECT_EQ(json[0]["waitedFor"], Json::array({"running", "settling"}));
    EXPECT_EQ(JobQueue::history(lifecycleStart.adding(200), folder.path()), records);
}

TEST(JobQueueLifecycle, ProvidersAreAskedInOrderOnlyWhereNeeded) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    Providers providers;
    // The runner is not free, so it is asked about but cannot take the job, and the poll goes on
    // to the local checks.
    providers.offers = {RunnerOffer{.id = "O1", .name = "Mac mini", .free = false, .seen = lifecycleStart}};
    // The `true` allows remote runners and the need names the simulator. Together they make this
    // poll reach all five providers; the plain ticket of the first test reached only the ledger
    // and the load.
    const auto id = JobQueue::join(::getpid(), 1, "sim", "", false, false, std::nullopt, true,
                                   std::vector<std::string>{"simulator"}, false, lifecycleStart, folder.path(), clock);
    ASSERT_TRUE(id);
    EXPECT_EQ(providers.poll(*id, withSlots(2), 60, lifecycleStart, folder.path(), clock), Step{JobQueue::Go{}});
    EXPECT_EQ(providers.calls, (Calls{"runners", "simulators", "simulatorCap", "ledger", "load"}));

    // An unknown id: cancelled, nothing asked, nothing recorded.
    EXPECT_EQ(providers.poll("nobody", withSlots(2), 60, lifecycleStart, folder.path(), clock), Step{JobQueue::Cancelled{}});
    EXPECT_TRUE(providers.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(JobQueue::historyWeekURL(folder.path())));

    // Empty providers give nothing and throw nothing.
    const auto other = joinPlain(folder, 2, "other", lifecycleStart, clock);
    // A hundred seconds on, the first job does not hold this one back, although its load was never
    // marked as seen.
    const Step answer =
        JobQueue::step(*other, withSlots(2), std::nullopt, lifecycleStart.adding(100), {}, {}, {}, {}, {}, folder.path(), clock);
    EXPECT_EQ(answer, Step{JobQueue::Go{}});
    // Without a load provider the job still starts; its ticket just has no start load.
    EXPECT_FALSE(find(folder, *other)->startLoad);
}

TEST(JobQueueLifecycle, SimulatorReasonsOverrideAdmission) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    Providers providers;
    // Writes a running simulator job straight into the queue. It started 1000 seconds ago with its
    // load seen, so neither settling nor spacing can be the reason for a wait below, and its fresh
    // `seen` keeps it from counting as stale.
    std::vector<QueueTicket> seed(1);
    seed[0].id = "S";
    seed[0].holder = ::getpid();
    seed[0].state = State::running;
    seed[0].created = seed[0].seen = lifecycleStart;
    seed[0].started = lifecycleStart.adding(-1000);
    seed[0].loadSeen = true;
    seed[0].needs = std::vector<std::string>{"simulator"};
    ASSERT_TRUE(JobQueue::update([&](std::vector<QueueTicket>& list) { list = seed; }, folder.path(), clock));
    const auto id = JobQueue::join(::getpid(), 1, "sim", "", false, false, std::nullopt, false,
                                   std::vector<std::string>{"simulator"}, false, lifecycleStart, folder.path(), clock);

    providers.cap = 1;  // the running simulator job fills the cap
    // One slot with one running job would also make admission say "running" with a count of 1. The
    // simulator reason must replace both, so the count has to be empty.
    EXPECT_EQ(providers.poll(*id, withSlots(1), 60, lifecycleStart, folder.path(), clock), Step{(JobQueue::Wait{1, 1, 1})});
    auto ticket = *find(folder, *id);
    EXPECT_EQ(ticket.waitReason, "simulatorCap");
    EXPECT_FALSE(ticket.waitCount);

    providers.cap = 0;
    providers.health->state = SimHealth::State::notResponding;
    providers.health->checked = lifecycleStart.adding(-10);
    // Four slots leave admission plenty of room, so only the health result, checked 10 seconds
    // earlier, keeps the job waiting.
    EXPECT_EQ(providers.poll(*id, withSlots(4), 60, lifecycleStart, folder.path(), clock), Step{(JobQueue::Wait{1, 1, 1})});
    ticket = *find(folder, *id);
    EXPECT_EQ(ticket.waitReason, "simulatorService");
    EXPECT_EQ(ticket.waitReasons, (std::vector<std::string>{"simulatorCap", "simulatorService"}));
}

TEST(JobQueueLifecycle, JoinReusesTheAgentsWaitingTicket) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    // Here the first flag is `true`, which lets a join take over the agent's waiting ticket. The
    // agent stays 7 while holder, label and time vary.
    const auto join = [&](int32_t holder, std::string label, Date now) {
        return JobQueue::join(holder, 7, label, "/src/First", true, false, std::nullopt, false, std::nullopt, false,
                              now, folder.path(), clock);
    };
    const auto first = join(::getpid(), "build", lifecycleStart);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, uuid)) << *first;
    // A pid can later belong to another process, so the holder's start time is kept with it and
    // has to change whenever the holder does.
    EXPECT_EQ(find(folder, *first)->holderStart, static_cast<int64_t>(*ProcFS::startSeconds(::getpid())));
    // Stands behind the first ticket so that the place check below means something: a rejoin that
    // moved the ticket to the end would put this one in front.
    const auto behind = joinPlain(folder, 8, "other", lifecycleStart.adding(1), clock);

    // The parent serves as a second live process with a readable start time. The empty label must
    // keep the old one, while the later "build 2" replaces it.
    const auto again = join(::getppid(), "", lifecycleStart.adding(5));
    EXPECT_EQ(again, first);
    auto ticket = *find(folder, *first);
    EXPECT_EQ(ticket.holder, ::getppid());
    EXPECT_EQ(ticket.holderStart, static_cast<int64_t>(*ProcFS::startSeconds(::getppid())));
    EXPECT_EQ(ticket.label, "build");
    EXPECT_EQ(ticket.seen, lifecycleStart.adding(5));
    EXPECT_EQ(ticket.created, lifecycleStart);
    EXPECT_EQ(JobQueue::load(folder.path()).front().id, *first);  // its place stays
    EXPECT_EQ(join(::getpid(), "build 2", lifecycleStart.adding(6)), first);
    EXPECT_EQ(find(folder, *first)->label, "build 2");
    ASSERT_TRUE(JobQueue::hand(*first, 0, folder.path(), clock));
    EXPECT_FALSE(find(folder, *first)->holderStart);  // unreadable: left out
    ASSERT_TRUE(JobQueue::hand(*first, ::getpid(), folder.path(), clock));
    EXPECT_TRUE(find(folder, *first)->holderStart);

    // Each case changes one thing that must stop a waiting ticket from being reused.
    struct Case {
        const char* name;
        std::function<void(QueueTicket&)> make;
    };
    const Case cases[] = {
        {"runs a command", [](QueueTicket& t) { t.runsCommand = true; }},
        {"cancelled", [](QueueTicket& t) { t.cancelled = true; }},
        {"running", [](QueueTicket& t) { t.state = State::running; }},
        {"the simulator turn", [](QueueTicket& t) { t.label = JobQueue::simulatorTurnLabel; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so the count of 2 holds just the changed ticket and the new one.
        TempFolder other;
        const auto id = JobQueue::join(::getpid(), 7, "x", "", true, false, std::nullopt, false, std::nullopt, false,
                                       lifecycleStart, other.path(), clock);
        ASSERT_TRUE(JobQueue::update(
            [&](std::vector<QueueTicket>& list) { c.make(list.front()); }, other.path(), clock));
        const auto next = JobQueue::join(::getpid(), 7, "y", "", true, false, std::nullopt, false, std::nullopt, false,
                                         lifecycleStart, other.path(), clock);
        EXPECT_NE(next, id);
        EXPECT_EQ(JobQueue::load(other.path()).size(), 2u);
    }
    EXPECT_TRUE(behind);
}

TEST(JobQueueLifecycle, JoinWritesFlagsOnlyAsTrue) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    // Prefers remote without allowing it, and passes an empty list of needs. Neither may reach the
    // file, as the missing keys below show.
    const auto plain = JobQueue::join(::getpid(), std::nullopt, "plain", "", false, false, std::nullopt, false,
                                      std::vector<std::string>{}, true, lifecycleStart, folder.path(), clock);
    const auto flagged = JobQueue::join(::getpid(), 3, "flagged", "", false, true, "guest-1", true,
                                        std::vector<std::string>{"simulator"}, true, lifecycleStart, folder.path(), clock);
    ASSERT_TRUE(plain && flagged);
    // Looks at the raw JSON, since a decoded ticket could not tell a missing flag from one stored
    // as false.
    const auto json = *parseJson(*readFile(JobQueue::queueURL(folder.path())));
    for (const char* key : {"runsCommand", "remoteOK", "preferRemote", "needs", "agent", "guest"})
        EXPECT_FALSE(json[0].contains(key)) << key;
    EXPECT_EQ(json[1]["runsCommand"], true);
    EXPECT_EQ(json[1]["remoteOK"], true);
    EXPECT_EQ(json[1]["preferRemote"], true);
    EXPECT_EQ(json[1]["needs"], Json::array({"simulator"}));
    EXPECT_EQ(json[1]["guest"], "guest-1");
    EXPECT_EQ(json[1]["state"], "waiting");
    EXPECT_EQ(json[1]["created"], lifecycleStart.secondsSince1970);
    EXPECT_FALSE(json[1].contains("remoteState"));
}

TEST(JobQueueLifecycle, FinishResults) {
    struct Case {
        const char* name;
        State state;
        std::optional<int32_t> status;
        bool timedOut;
        std::optional<Result> stopped;
        Result expected;
    };
    // A ticket that never ran always gives `gaveUp`, whatever else is passed. For a running one an
    // explicit stop result comes first, then the timeout, then the status, and a missing status
    // counts as done. So status 1 with a timeout and `stoppedSilent` gives `stoppedSilent`, and
    // status 0 with a timeout gives `timedOut`.
    const Case cases[] = {
        {"status 0", State::running, 0, false, std::nullopt, Result::done},
        {"no status", State::running, std::nullopt, false, std::nullopt, Result::done},
        {"status 1", State::running, 1, false, std::nullopt, Result::failed},
        {"timed out", State::running, 0, true, std::nullopt, Result::timedOut},
        {"stopped silent", State::running, 1, true, Result::stoppedSilent, Result::stoppedSilent},
        {"simulator down", State::running, std::nullopt, false, Result::simulatorDown, Result::simulatorDown},
        {"waiting", State::waiting, 1, true, Result::stoppedSilent, Result::gaveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ManualClock clock(lifecycleStart);
        const auto id = joinPlain(folder, 1, "job", lifecycleStart, clock);
        // The waiting case skips the start, so `finish` meets the ticket as `join` left it.
        if (c.state == State::running) {
            ASSERT_TRUE(JobQueue::start(*id, 60, lifecycleStart, folder.path(), clock));
        }
        ASSERT_TRUE(JobQueue::finish(*id, c.status, c.timedOut, c.stopped, lifecycleStart.adding(9), load42, folder.path(), clock));
        const auto records = weekRecords(folder);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].result, c.expected);
        EXPECT_EQ(records[0].status, c.status);
        EXPECT_EQ(records[0].ended, lifecycleStart.adding(9));
        EXPECT_EQ(records[0].endLoad, load42);
        EXPECT_TRUE(JobQueue::load(folder.path()).empty());
        // The ticket is already gone, yet the call succeeds: true does not mean that a record was
        // added.
        ASSERT_TRUE(JobQueue::finish(*id, 0, false, std::nullopt, lifecycleStart, std::nullopt, folder.path(), clock));
        EXPECT_EQ(weekRecords(folder).size(), 1u);  // a second finish records nothing
    }
}

TEST(JobQueueLifecycle, StepRemovesACancelledTicket) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    Providers providers;
    const auto id = joinPlain(folder, 1, "job", lifecycleStart, clock);
    ASSERT_TRUE(JobQueue::start(*id, 60, lifecycleStart, folder.path(), clock));
    ASSERT_TRUE(JobQueue::remove(*id, folder.path()));
    // An unknown id gets the same answer but leaves no history, so the `removed` record below is
    // what tells the two apart.
    EXPECT_EQ(providers.poll(*id, withSlots(2), 60, lifecycleStart.adding(1), folder.path(), clock), Step{JobQueue::Cancelled{}});
    EXPECT_TRUE(providers.calls.empty());
    const auto records = weekRecords(folder);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result, Result::removed);
    EXPECT_TRUE(JobQueue::load(folder.path()).empty());
}

TEST(JobQueueLifecycle, LeaseAndLoadBookkeeping) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    const auto id = joinPlain(folder, 9, "build", lifecycleStart, clock);
    EXPECT_FALSE(JobQueue::extend(*id, 60, lifecycleStart, folder.path(), clock));  // waiting
    ASSERT_TRUE(JobQueue::start(*id, 60, lifecycleStart, folder.path(), clock));
    auto ticket = *find(folder, *id);
    EXPECT_EQ(ticket.state, State::running);
    EXPECT_EQ(ticket.leaseUntil, lifecycleStart.adding(60));

    // A stale waiting ticket shows which operations prune.
    ASSERT_TRUE(JobQueue::update(
        [&](std::vector<QueueTicket>& list) {
            // The copy keeps the label and agent of the running ticket and differs in id, state
            // and `seen`. At 1000 seconds without a poll it is old enough to be pruned.
            QueueTicket stale = list.front();
            stale.id = "stale";
            stale.state = State::waiting;
            stale.seen = lifecycleStart.adding(-1000);
            list.push_back(stale);
        },
        folder.path(), clock));
    // Without an agent nothing is renewed and nothing is pruned, though the label matches a
    // running ticket.
    EXPECT_FALSE(JobQueue::renew("build", std::nullopt, 60, lifecycleStart, folder.path(), clock));
    EXPECT_TRUE(JobQueue::markLoadSeen(*id, folder.path(), clock));
    EXPECT_TRUE(JobQueue::markSimulator(*id, folder.path(), clock));
    // Marked twice on purpose: the needs checked below must name the simulator once.
    EXPECT_TRUE(JobQueue::markSimulator(*id, folder.path(), clock));
    EXPECT_EQ(JobQueue::load(folder.path()).size(), 2u);  // not pruned
    EXPECT_FALSE(std::filesystem::exists(JobQueue::historyWeekURL(folder.path())));

    // No ticket has this label, but with an agent given the call prunes all the same, and the
    // stale ticket is recorded as `gaveUp`.
    EXPECT_FALSE(JobQueue::renew("other", 9, 60, lifecycleStart.adding(10), folder.path(), clock));
    EXPECT_EQ(JobQueue::load(folder.path()).size(), 1u);  // pruned
    EXPECT_EQ(weekRecords(folder).at(0).result, Result::gaveUp);
    // Renewing counts from the time passed in, 20 + 120 = 140, and refreshes `seen` as well.
    EXPECT_TRUE(JobQueue::renew("build", 9, 120, lifecycleStart.adding(20), folder.path(), clock));
    ticket = *find(folder, *id);
    EXPECT_EQ(ticket.leaseUntil, lifecycleStart.adding(140));
    EXPECT_EQ(ticket.seen, lifecycleStart.adding(20));
    EXPECT_EQ(ticket.loadSeen, true);
    EXPECT_EQ(ticket.needs, std::vector<std::string>{"simulator"});

    // The peak keeps the first of equal `cpu`.
    JobLoad busy{.cpu = 50, .level = "busy", .pressure = "normal"};
    JobLoad equal = busy;
    equal.level = "overloaded";
    JobLoad higher = busy;
    higher.cpu = 51;
    JobLoad negative = busy;
    negative.cpu = -1;
    // Comes first, while there is no peak yet, to show that a negative value is not taken even as
    // the first one.
    ASSERT_TRUE(JobQueue::notePeak(*id, negative, folder.path(), clock));
    EXPECT_FALSE(find(folder, *id)->peakLoad);
    ASSERT_TRUE(JobQueue::notePeak(*id, busy, folder.path(), clock));
    // Differs from `busy` only in its level, so the comparison below shows which of the two was
    // kept.
    ASSERT_TRUE(JobQueue::notePeak(*id, equal, folder.path(), clock));
    EXPECT_EQ(find(folder, *id)->peakLoad, busy);
    ASSERT_TRUE(JobQueue::notePeak(*id, higher, folder.path(), clock));
    EXPECT_EQ(find(folder, *id)->peakLoad, higher);
}

TEST(JobQueueLifecycle, ARemoteStartThenRequeueIsNeverOfferedAgain) {
    TempFolder folder;
    // Set apart from the times passed to the calls, so that a time taken from the clock can be
    // recognised: `requeue` has no date argument and must store 77.
    ManualClock clock(lifecycleStart.adding(77));
    Providers providers;
    providers.offers = {RunnerOffer{.id = "O1", .name = "Mac mini", .free = true, .seen = lifecycleStart}};
    const auto id = JobQueue::join(::getpid(), 5, "far", "", false, false, std::nullopt, true, std::nullopt, true, lifecycleStart,
                                   folder.path(), clock);
    // Two local slots are free, but the ticket prefers remote and a runner is free, so it is sent
    // away.
    EXPECT_EQ(providers.poll(*id, withSlots(2), 60, lifecycleStart, folder.path(), clock),
              Step{(JobQueue::GoRemote{"O1", "Mac mini"})});
    // The load of this machine is not read for a job that runs elsewhere, and the 60 seconds
    // passed in give no lease either.
    EXPECT_EQ(providers.calls, (Calls{"runners", "ledger"}));
    auto ticket = *find(folder, *id);
    EXPECT_EQ(ticket.state, State::running);
    EXPECT_EQ(ticket.runner, "O1");
    EXPECT_EQ(ticket.runnerName, "Mac mini");
    EXPECT_EQ(ticket.remoteState, RemoteState::sending);
    EXPECT_EQ(ticket.attempts, 1);
    EXPECT_FALSE(ticket.leaseUntil);

    ASSERT_TRUE(JobQueue::setRemoteState(*id, RemoteState::running, folder.path(), clock));
    ASSERT_TRUE(JobQueue::setRemotePaused(*id, std::optional<std::string>("owner is busy"), folder.path(), clock));
    EXPECT_EQ(find(folder, *id)->remoteState, RemoteState::running);
    EXPECT_EQ(find(folder, *id)->remotePaused, "owner is busy");
    // Clears the pause by the holder's pid; the call above set it by ticket id.
    ASSERT_TRUE(JobQueue::setRemotePaused(::getpid(), std::nullopt, folder.path(), clock));
    EXPECT_FALSE(find(folder, *id)->remotePaused);

    ASSERT_TRUE(JobQueue::requeue(*id, folder.path(), clock));
    ticket = *find(folder, *id);
    EXPECT_EQ(ticket.state, State::waiting);
    EXPECT_FALSE(ticket.started || ticket.runner || ticket.runnerName || ticket.remoteState || ticket.remotePaused);
    EXPECT_EQ(ticket.seen, lifecycleStart.adding(77));  // the clock's time
    // The count of attempts outlives the requeue, unlike the runner and the remote state.
    EXPECT_EQ(ticket.attempts, 1);

    // Remote-only changes leave a ticket that was never sent alone.
    ASSERT_TRUE(JobQueue::setRemoteState(*id, RemoteState::lost, folder.path(), clock));
    ASSERT_TRUE(JobQueue::setRemotePaused(*id, std::optional<std::string>("x"), folder.path(), clock));
    EXPECT_FALSE(find(folder, *id)->remoteState || find(folder, *id)->remotePaused);

    // Renews the offer so that its age cannot explain why the ticket now starts locally.
    providers.offers[0].seen = lifecycleStart.adding(80);
    EXPECT_EQ(providers.poll(*id, withSlots(2), 60, lifecycleStart.adding(80), folder.path(), clock), Step{JobQueue::Go{}});
    EXPECT_FALSE(find(folder, *id)->runner);
}

// No agent may start a job that the queue does not know about.
TEST(JobQueueLifecycle, ChangesThatWereNotStoredGiveNothingToRunOn) {
    TempFolder folder;
    ManualClock clock(lifecycleStart);
    Providers providers;
    const auto id = joinPlain(folder, 4, "job", lifecycleStart, clock);
    const auto running = joinPlain(folder, 4, "run", lifecycleStart, clock);
    // The lease of 600 seconds outlasts the poll at 100, so this ticket is still a running one
    // when the later calls try to change it.
    ASSERT_TRUE(JobQueue::start(*running, 600, lifecycleStart, folder.path(), clock));

    // The write fails after admission said go.
    const auto file = JobQueue::queueURL(folder.path());
    // Puts a directory in place of the queue file, and a file cannot be written or renamed over a
    // directory. The entry inside keeps it from being removed as an empty one.
    providers.onLoad = [&] {
        std::filesystem::remove(file);
        std::filesystem::create_directories(file / "blocker");
        return std::optional<JobLoad>(load42);
    };
    // The load was asked, so admission had passed; the answer is `Cancelled` only because the
    // start could not be stored.
    EXPECT_EQ(providers.poll(*id, withSlots(4), 60, lifecycleStart.adding(100), folder.path(), clock),
              Step{JobQueue::Cancelled{}});
    EXPECT_EQ(providers.calls, (Calls{"ledger", "load"}));
    // Each call that could not store its change must say so, by an empty id or by false.
    EXPECT_FALSE(joinPlain(folder, 5, "new", lifecycleStart, clock));
    EXPECT_FALSE(JobQueue::extend(*running, 60, lifecycleStart, folder.path(), clock));
    EXPECT_FALSE(JobQueue::renew("run", 4, 60, lifecycleStart, folder.path(), clock));
    EXPECT_FALSE(JobQueue::finish(*running, 0, false, std::nullopt, lifecycleStart, std::nullopt, folder.path(), clock));
}

TEST(JobQueueLifecycle, TurnHoldersAndOwnWork) {
    // Defaults to a plain ticket of one's own, so each call below names just what differs.
    const auto make = [](int32_t holder, State state, bool cancelled = false, bool guest = false) {
        QueueTicket t;
        t.holder = holder;
        t.state = state;
        t.cancelled = cancelled;
        if (guest) t.guest = "g";
        return t;
    };
    const std::set<int32_t> guests{30};
    // Holder 12 counts although its ticket is cancelled, because it is still running. Left out are
    // 11, which waits, 13, whose ticket names a guest, and 30, which is in the guest set.
    EXPECT_EQ(JobQueue::turnHolders({make(10, State::running), make(11, State::waiting), make(12, State::running, true),
                                     make(13, State::running, false, true), make(30, State::running)},
                                    guests),
              (std::set<int32_t>{10, 12}));
    // Unlike a turn, own work includes a waiting ticket, but not a cancelled one.
    EXPECT_TRUE(JobQueue::ownWorkBusy({make(11, State::waiting)}, guests));
    EXPECT_FALSE(JobQueue::ownWorkBusy({}, guests));
    EXPECT_FALSE(JobQueue::ownWorkBusy({make(11, State::waiting, true), make(12, State::running, false, true),
                                        make(30, State::waiting)},
                                       guests));
}

// Several processes join, poll and finish their own tickets at once: every ticket leaves
// exactly one record, and the files always decode.
TEST(JobQueueLifecycle, ConcurrentProcessesLeaveOneRecordPerTicket) {
    TempFolder folder;
    constexpr int processes = 4;
    constexpr int rounds = 20;  // 80 records: within the short file's 100
    int undecodable = 0;
    // Each child answers with its return value, since a failed expectation in another process
    // would not be counted in this one.
    const int failed = testing::inChildProcesses(
        processes,
        [&](int i) {
            for (int round = 0; round < rounds; ++round) {
                // The pid is read inside the child, so each process holds its own tickets. With no
                // clock passed, these calls run on the default one.
                const auto id = JobQueue::join(::getpid(), 100 + i, "job", "", false, false, std::nullopt, false,
                                               std::nullopt, false, Date::now(), folder.path());
                if (!id) return false;
                // Polls at most three times without a pause. A ticket that is still waiting is
                // finished anyway, which is why `gaveUp` is accepted next to `done` below.
                for (int poll = 0; poll < 3; ++poll) {
                    const Step step = JobQueue::step(*id, withSlots(2), 60, Date::now(), {}, {}, {}, {}, {},
                                                     folder.path());
                    if (std::holds_alternative<JobQueue::Go>(step)) break;
                    // Nothing cancels these tickets and none allows a remote runner, so any other
                    // answer is a failure.
                    if (!std::holds_alternative<JobQueue::Wait>(step)) return false;
                }
                if (!JobQueue::finish(*id, 0, false, std::nullopt, Date::now(), std::nullopt, folder.path()))
                    return false;
            }
            return true;
        },
        [&] {
            for (const auto& file : {JobQueue::historyWeekURL(folder.path()), JobQueue::historyURL(folder.path())}) {
                const auto bytes = readFile(file);
                // A file that does not exist yet is fine; one that exists must decode whenever it
                // is read.
                if (bytes && !JobQueue::decoder().decode<std::vector<QueueRecord>>(*bytes)) ++undecodable;
            }
            const auto queue = readFile(JobQueue::queueURL(folder.path()));
            if (queue && !JobQueue::decoder().decode<std::vector<QueueTicket>>(*queue)) ++undecodable;
        });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(undecodable, 0);
    EXPECT_TRUE(JobQueue::load(folder.path()).empty());
    const auto records = weekRecords(folder);
    // 4 processes with 20 rounds each make 80 records. Together with the check for unique ids this
    // rules out both lost and doubled records.
    EXPECT_EQ(records.size(), static_cast<std::size_t>(processes * rounds));
    std::set<std::string> unique;
    for (const QueueRecord& r : records) {
        unique.insert(r.id);
        EXPECT_TRUE(r.result == Result::done || r.result == Result::gaveUp);
    }
    EXPECT_EQ(unique.size(), records.size());
    EXPECT_EQ(JobQueue::history(Date::now(), folder.path()).size(), records.size());
}

}  // namespace
}  // namespace norvo
