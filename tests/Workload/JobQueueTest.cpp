/*
 * Runs the queue's static functions against real files in a temporary folder and, where no file is
 * needed, against ticket lists built in memory. File tests seed `queue.json` through
 * `JobQueue::update`, change it again through the public calls and then read it back with `load`
 * or as raw bytes, so both the decoded tickets and the stored form are checked. The rules for
 * staleness, order and moves are tested as plain functions of a list and the fixed time `now`.
 * Concurrency tests use real processes and threads on one folder, since the lock file is what they
 * share.
 */
#include "NorvoCore/Workload/JobQueue.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;
using State = QueueTicket::State;

// A fixed whole second, so ages and ranks come out as exact numbers: a ticket created 300 s ago
// has the order value 1699999700.
const Date now = Date::since1970(1'700'000'000);

// Builds a ticket that passes every staleness check: its holder is this live process and it was
// seen at `now`. Tests then spoil one property at a time. A larger `createdAgo` means an older
// ticket, which stands earlier in line.
QueueTicket ticket(std::string id, State state = State::waiting, double createdAgo = 100) {
    QueueTicket t;
    t.id = std::move(id);
    t.holder = ::getpid();
    t.label = "job " + t.id;
    t.state = state;
    t.created = now.adding(-createdAgo);
    t.seen = now;
    return t;
}

std::vector<std::string> ids(const std::vector<QueueTicket>& tickets) {
    std::vector<std::string> out;
    for (const auto& t : tickets) out.push_back(t.id);
    return out;
}

// Replaces the whole list through the locked update, which also leaves `queue.lock` behind. A
// failed ASSERT returns from this helper alone; the calling test goes on.
void store(const TempFolder& folder, const std::vector<QueueTicket>& tickets) {
    ASSERT_TRUE(JobQueue::update([&](std::vector<QueueTicket>& list) { list = tickets; }, folder.path()));
}

// Sorted because a directory iterator gives no fixed order. A name sorts before the same name with
// a suffix, so `-1700000123` comes before `-1700000123-2`.
std::vector<std::filesystem::path> damagedFiles(const TempFolder& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path().filename().string().starts_with("queue.json.damaged-")) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// ---- The locked update ---------------------------------------------------------------------

TEST(JobQueueUpdate, FirstChangeCreatesTheLockAndAnEmptyList) {
    TempFolder folder;
    // Neither folder level exists yet, so the update has to create both before it can open the
    // lock.
    const auto store = folder / "nested" / "store";
    // The result says that the list was stored, not that a ticket matched: an unknown id still
    // gives true and writes an empty array.
    EXPECT_TRUE(JobQueue::runNow("nobody", store));
    EXPECT_TRUE(std::filesystem::exists(store / "queue.lock"));
    EXPECT_EQ(readFile(store / "queue.json"), "[]");
    struct stat info {};
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    // The mask drops the file type bits from `st_mode` and leaves the permissions, which must
    // admit the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(JobQueueUpdate, ReturnsTheChangesValueOnceStored) {
    TempFolder folder;
    const auto value = JobQueue::update(
        [](std::vector<QueueTicket>& list) {
            list.push_back(ticket("A"));
            return std::string("made A");
        },
        folder.path());
    EXPECT_EQ(value, "made A");
    EXPECT_EQ(ids(JobQueue::load(folder.path())), std::vector<std::string>{"A"});
    // Checks the raw JSON, since a round trip through `load` would also pass if dates were written
    // as text.
    const auto json = *parseJson(*readFile(folder / "queue.json"));
    EXPECT_TRUE(json[0]["created"].is_number());
}

TEST(JobQueueUpdate, WithoutTheLockNothingRunsAndNothingIsWritten) {
    TempFolder folder;
    store(folder, {ticket("A")});
    const auto before = readFile(folder / "queue.json");
    // The regular file has to go first, as a directory cannot be created over it. A directory in
    // its place defeats opening for writing even for root, where taking away permissions would
    // not.
    std::filesystem::remove(folder / "queue.lock");
    std::filesystem::create_directory(folder / "queue.lock");  // cannot be opened for writing

    bool ran = false;
    const auto value = JobQueue::update(
        [&](std::vector<QueueTicket>& list) {
            ran = true;
            list.clear();
            return 1;
        },
        folder.path());
    EXPECT_FALSE(value);
    // Tells a change that was not run from one that ran and was then not written; an empty result
    // alone would fit both.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(JobQueue::runNow("A", folder.path()));
    EXPECT_FALSE(JobQueue::move("A", JobQueue::Move::last, folder.path()));
    EXPECT_EQ(readFile(folder / "queue.json"), before);
}

TEST(JobQueueUpdate, AFailedWriteIsReportedAsNotStored) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "queue.json");  // nothing can be renamed over it
    // The change itself succeeds and returns 7, but the caller must get an empty result, because a
    // value is handed back after the write has succeeded.
    EXPECT_FALSE(JobQueue::update([](std::vector<QueueTicket>&) { return 7; }, folder.path()));
    EXPECT_FALSE(JobQueue::remove("A", folder.path()));
    EXPECT_FALSE(JobQueue::report("A", 1, 2, folder.path()));
}

TEST(JobQueueUpdate, AValueThatCannotBeEncodedIsNotStored) {
    TempFolder folder;
    store(folder, {ticket("A")});
    const auto stored = JobQueue::update(
        [](std::vector<QueueTicket>& list) {
            // JSON has no form for infinity, so the list cannot be encoded although the change
            // returned true. The file holding A must outlive the attempt.
            list[0].rank = std::numeric_limits<double>::infinity();
            return true;
        },
        folder.path());
    EXPECT_FALSE(stored);
    EXPECT_EQ(ids(JobQueue::load(folder.path())), std::vector<std::string>{"A"});
}

TEST(JobQueueUpdate, AnUndecodableFileIsMovedAsideBeforeItIsWrittenOver) {
    TempFolder folder;
    // Well-formed JSON that does not decode as a list of tickets, so this takes the decoding path;
    // the `{torn` text further down is not JSON at all.
    const std::string damaged = R"([{"id":"A","holder":1,"label":"x","folder":"","state":"paused",)"
                                R"("created":1,"forced":false,"cancelled":false,"seen":1}])";
    folder.write("queue.json", damaged);
    // Readers get an empty list from such a file rather than an error, so an empty `load` does not
    // prove that the queue is empty.
    EXPECT_TRUE(JobQueue::load(folder.path()).empty());
    EXPECT_TRUE(JobQueue::current(now, folder.path()).empty());

    // The extra 0.75 s shows how the suffix is made: the fraction is cut off, giving 1700000123,
    // where rounding would give 1700000124.
    ManualClock clock(Date::since1970(1'700'000'123.75));
    const auto count = JobQueue::update([](std::vector<QueueTicket>& list) { return list.size(); }, folder.path(), clock);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(readFile(folder / "queue.json"), "[]");
    EXPECT_EQ(damagedFiles(folder), std::vector<std::filesystem::path>{folder / "queue.json.damaged-1700000123"});
    EXPECT_EQ(readFile(folder / "queue.json.damaged-1700000123"), damaged);

    // A decodable file is simply rewritten; a second damage in the same second keeps the first.
    EXPECT_TRUE(JobQueue::update([](std::vector<QueueTicket>&) {}, folder.path(), clock));
    // The previous update left `[]`, which decodes, so rewriting it adds no second damaged file.
    EXPECT_EQ(damagedFiles(folder).size(), 1u);
    folder.write("queue.json", "{torn");
    EXPECT_TRUE(JobQueue::update([](std::vector<QueueTicket>&) {}, folder.path(), clock));
    EXPECT_EQ(damagedFiles(folder), (std::vector<std::filesystem::path>{folder / "queue.json.damaged-1700000123",
                                                                        folder / "queue.json.damaged-1700000123-2"}));
    EXPECT_EQ(readFile(folder / "queue.json.damaged-1700000123-2"), "{torn");
    EXPECT_EQ(readFile(folder / "queue.json"), "[]");
}

// A file whose tree would take more memory than one file may (other processes of the user can
// write it) is read as damaged: the queue reads empty, and the file is moved aside whole before
// it is written over.
TEST(JobQueueUpdate, AFileTooCostlyToReadIsMovedAsideAsDamaged) {
    TempFolder folder;
    // Each element adds three bytes of text but a whole node to the parsed tree. The loop stops at
    // 60 << 20 = 62,914,560 bytes, which is 20,971,520 empty objects. The text is still short
    // enough for `readFile` to return it below, so the refusal comes from the cost of the tree and
    // not from the length.
    std::string costly = "[{}";
    while (costly.size() < (60u << 20)) costly += ",{}";
    costly += "]";
    ASSERT_TRUE(writeFileAtomically(folder / "queue.json", costly));
    EXPECT_TRUE(JobQueue::load(folder.path()).empty());

    ManualClock clock(Date::since1970(1'700'000'123.75));
    EXPECT_TRUE(JobQueue::update([](std::vector<QueueTicket>&) {}, folder.path(), clock));
    EXPECT_EQ(readFile(folder / "queue.json"), "[]");
    EXPECT_EQ(damagedFiles(folder), std::vector<std::filesystem::path>{folder / "queue.json.damaged-1700000123"});
    EXPECT_EQ(readFile(folder / "queue.json.damaged-1700000123"), costly);
}

// What the queue stores, its readers read whole: a long queue is stored and updated without
// losing a ticket, and a change that would make it longer than the file's reader takes (172,369
// small tickets: a tree past the read bound; one ticket with a label past a file's length) is
// refused with EFBIG before anything is replaced; the stored queue stays, and nothing is set
// aside.
TEST(JobQueueUpdate, WhatIsStoredIsReadBackWhole) {
    TempFolder folder;
    // Makes a change that tops the list up to `count` and returns the new size. It adds just the
    // shortfall: on 110,000 tickets, `growTo(110'001)` appends one, with id "110000". `count` is
    // captured by value because the returned lambda outlives this call.
    const auto growTo = [](std::size_t count) {
        return [count](std::vector<QueueTicket>& tickets) {
            while (tickets.size() < count) tickets.push_back(ticket(std::to_string(tickets.size())));
            return tickets.size();
        };
    };
    const struct Refused {
        const char* what;
        // `std::function` gives the two different lambdas one type, so they can share an array.
        std::function<std::size_t(std::vector<QueueTicket>&)> change;
    } refusals[] = {
#if !defined(__SANITIZE_ADDRESS__)
        // Millions of small allocations: minutes under the sanitizers, which take the other.
        {"172,369 tickets", growTo(172'369)},
#endif
        {"a label past a file's length", [](std::vector<QueueTicket>& tickets) {
             tickets.push_back(ticket("long"));
             // The label alone is as long as a file may be; the quotes and the other fields push
             // the encoded list past that.
             tickets.back().label.assign(maxFileBytes, 'x');
             return tickets.size();
         }},
    };
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t stored = 2'000;
#else
    // Well under the refused 172,369 tickets, yet long enough to show that a large queue survives
    // repeated rewriting.
    constexpr std::size_t stored = 110'000;
#endif
    ASSERT_EQ(JobQueue::update(growTo(stored), folder.path()), stored);
    EXPECT_EQ(JobQueue::update(growTo(stored + 1), folder.path()), stored + 1);
    EXPECT_EQ(JobQueue::load(folder.path()).size(), stored + 1);
    for (const Refused& refused : refusals) {
        SCOPED_TRACE(refused.what);
        // Cleared before each attempt so that EFBIG below must come from this call and not from
        // the one before.
        errno = 0;
        EXPECT_FALSE(JobQueue::update(refused.change, folder.path()));
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(JobQueue::load(folder.path()).size(), stored + 1);
    }
    // A refusal must leave the queue usable: the next ordinary change still finds the stored
    // tickets and adds one.
    EXPECT_EQ(JobQueue::update(growTo(stored + 2), folder.path()), stored + 2);
    EXPECT_EQ(JobQueue::load(folder.path()).size(), stored + 2);
    // Needed beside the counts: `growTo` reaches the same size from an empty list, so a queue that
    // was misread and started afresh would show up here, as a file set aside.
    EXPECT_TRUE(damagedFiles(folder).empty());
}

TEST(JobQueueUpdate, RemoveOverAnUndecodableFileLeavesAnEmptyArray) {
    TempFolder folder;
    // Valid JSON whose ticket lacks its other fields. Even a removal that matches nothing sets the
    // file aside and writes a fresh array.
    folder.write("queue.json", R"([{"id":"A"}])");
    EXPECT_TRUE(JobQueue::remove("whatever", folder.path()));
    EXPECT_EQ(readFile(folder / "queue.json"), "[]");
    ASSERT_EQ(damagedFiles(folder).size(), 1u);
    EXPECT_EQ(readFile(damagedFiles(folder)[0]), R"([{"id":"A"}])");
}

// Several processes change distinct tickets at once, many times: every change must be
// there at the end, and a reader must never see a file it cannot decode.
TEST(JobQueueUpdate, ConcurrentProcessesLoseNoChange) {
    // Each update rewrites the whole list, so two overlapping ones would let the later write undo
    // the earlier one's count for another ticket. With 4 processes and 150 rounds there are 600
    // updates, and any lost one leaves some ticket below 150.
    TempFolder folder;
    constexpr int processes = 4;
    constexpr int rounds = 150;
    std::vector<QueueTicket> initial;
    for (int i = 0; i < processes; ++i) initial.push_back(ticket("T" + std::to_string(i)));
    store(folder, initial);

    int reads = 0;
    int undecodable = 0;
    const int failed = testing::inChildProcesses(
        processes,
        [&](int i) {
            const std::string id = "T" + std::to_string(i);
            bool ok = true;
            for (int round = 0; round < rounds; ++round) {
                // After a failed update the short circuit skips the remaining rounds, and the
                // child reports failure through its return value; changes to captured variables
                // would stay in its own memory.
                ok = ok && JobQueue::update(
                               [&](std::vector<QueueTicket>& list) {
                                   for (auto& t : list)
                                       if (t.id == id) t.silentSeconds = t.silentSeconds.value_or(0) + 1;
                               },
                               folder.path());
            }
            return ok;
        },
        [&] {
            // Reads the raw bytes without taking the lock, so it relies on the file being replaced
            // in one step. It decodes them itself because `load` turns an undecodable file into an
            // empty list, which would hide a torn write.
            const auto bytes = readFile(folder / "queue.json");
            ++reads;
            if (!bytes || !JobQueue::decoder().decode<std::vector<QueueTicket>>(*bytes)) ++undecodable;
        });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(undecodable, 0) << "of " << reads << " reads";
    const auto tickets = JobQueue::load(folder.path());
    ASSERT_EQ(tickets.size(), static_cast<std::size_t>(processes));
    for (const auto& t : tickets) EXPECT_EQ(t.silentSeconds, rounds) << t.id;
    EXPECT_TRUE(damagedFiles(folder).empty());
}

// Covers what the process test cannot: some file locks, such as those of POSIX `fcntl`, belong to
// the process as a whole and would let all its threads in together.
TEST(JobQueueUpdate, ThreadsOfOneProcessAreSerialisedToo) {
    TempFolder folder;
    store(folder, {ticket("A"), ticket("B"), ticket("C")});
    std::vector<std::thread> threads;
    for (const char* id : {"A", "B", "C"}) {
        // `id` is copied because the loop variable changes while the thread runs. `folder` may be
        // taken by reference since the threads are joined before it is destroyed.
        threads.emplace_back([&, id] {
            for (int round = 0; round < 40; ++round)
                JobQueue::update(
                    [&](std::vector<QueueTicket>& list) {
                        for (auto& t : list)
                            if (t.id == id) t.attempts = t.attempts.value_or(0) + 1;
                    },
                    folder.path());
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& t : JobQueue::load(folder.path())) EXPECT_EQ(t.attempts, 40) << t.id;
}

// ---- Staleness and order -------------------------------------------------------------------

TEST(JobQueuePrune, StalenessBoundaries) {
    // Declares every holder alive, so the cases below are decided by times alone.
    const auto alive = [](int32_t) { return true; };
    // `seenAgo` counts back from `now`, so -50 lies in the future; `leaseFromNow` counts forward,
    // and an empty one leaves the ticket without a lease. The table shows that the two states are
    // judged by different times: a waiting ticket by when it was last seen, with exactly 600 s
    // still accepted, and a running one by its lease, with the very end still accepted. A running
    // ticket unseen for 5000 s therefore stays.
    struct Case {
        const char* name;
        State state;
        double seenAgo;
        std::optional<double> leaseFromNow;
        bool counts;
    };
    const Case cases[] = {
        {"waiting seen 600 s ago", State::waiting, 600, std::nullopt, true},
        {"waiting seen 601 s ago", State::waiting, 601, std::nullopt, false},
        {"waiting seen 600.001 s ago", State::waiting, 600.001, std::nullopt, false},
        {"waiting seen in the future", State::waiting, -50, std::nullopt, true},
        {"waiting with a passed lease", State::waiting, 0, -100, true},
        {"running, lease ends now", State::running, 5000, 0, true},
        {"running, lease ended", State::running, 0, -0.001, false},
        {"running, no lease", State::running, 5000, std::nullopt, true},
    };
    for (const auto& c : cases) {
        QueueTicket t = ticket("A", c.state);
        t.seen = now.adding(-c.seenAgo);
        if (c.leaseFromNow) t.leaseUntil = now.adding(*c.leaseFromNow);
        EXPECT_EQ(JobQueue::prune({t}, now, alive).size(), c.counts ? 1u : 0u) << c.name;
    }
    // A dead holder removes a ticket that is fresh in every other way.
    EXPECT_TRUE(JobQueue::prune({ticket("A")}, now, [](int32_t) { return false; }).empty());
    // Pruning filters without sorting: B stays ahead of A although the ids would order them the
    // other way.
    EXPECT_EQ(ids(JobQueue::prune({ticket("B"), ticket("A")}, now, alive)), (std::vector<std::string>{"B", "A"}));
}

TEST(JobQueuePrune, ProcessAlive) {
    EXPECT_TRUE(JobQueue::processAlive(::getpid()));
    // Pid 1 usually belongs to another user, so a process we may not signal must still count as
    // alive.
    EXPECT_TRUE(JobQueue::processAlive(1));
    // Zero and negative numbers address groups of processes in `kill`, so they must be turned down
    // as pids, not probed.
    EXPECT_FALSE(JobQueue::processAlive(0));
    EXPECT_FALSE(JobQueue::processAlive(-1));
    const pid_t child = ::fork();
    // `_exit` ends the child at once, without running the exit handlers and stream flushes it
    // inherited from the test program.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // The child has to be reaped before the check: until then it remains as a zombie, and its pid
    // still exists.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(JobQueue::processAlive(child));
}

TEST(JobQueueCurrent, LiveFreshTicketsInQueueOrder) {
    TempFolder folder;
    QueueTicket gone = ticket("gone");
    gone.holder = 0;
    QueueTicket negative = ticket("negative");
    negative.holder = -5;
    QueueTicket late = ticket("late", State::running, 10);
    QueueTicket stale = ticket("stale");
    stale.seen = now.adding(-601);
    // Of these six, holders 0 and -5 and the ticket unseen for 601 s drop out. `late` leads
    // because it is running, although it is the newest; `w1`, 200 s old, then comes before `w2`,
    // 50 s old.
    store(folder, {ticket("w2", State::waiting, 50), gone, ticket("w1", State::waiting, 200), negative, late, stale});
    EXPECT_EQ(ids(JobQueue::current(now, folder.path())), (std::vector<std::string>{"late", "w1", "w2"}));
    EXPECT_EQ(JobQueue::load(folder.path()).size(), 6u);  // readers never prune the file
}

TEST(JobQueueOrder, Rules) {
    QueueTicket runningLater = ticket("Z", State::running, 1);
    QueueTicket waitingEarlier = ticket("A", State::waiting, 1000);
    EXPECT_TRUE(JobQueue::inQueueOrder(runningLater, waitingEarlier));
    EXPECT_FALSE(JobQueue::inQueueOrder(waitingEarlier, runningLater));

    QueueTicket r1 = ticket("b", State::running, 300);
    QueueTicket r2 = ticket("a", State::running, 200);
    // Both the rank and the smaller id would put `r2` first; `r1` still wins by its earlier
    // creation date.
    r2.rank = 0;  // rank orders waiting tickets only
    EXPECT_TRUE(JobQueue::inQueueOrder(r1, r2));

    QueueTicket w1 = ticket("B", State::waiting, 100);
    QueueTicket w2 = ticket("A", State::waiting, 100);
    EXPECT_TRUE(JobQueue::inQueueOrder(w2, w1));  // equal order: by id
    // A ticket must not come before itself, or the comparison could not be given to the standard
    // sorting functions.
    EXPECT_FALSE(JobQueue::inQueueOrder(w1, w1));
    // A rank takes the place of the creation date as the order value: 1 is compared with the
    // 1699999900 of `w2`, which has no rank.
    w1.rank = 1;  // far before any creation date
    EXPECT_TRUE(JobQueue::inQueueOrder(w1, w2));

    // The same letter written as one code point and as a letter with a combining accent. Neither
    // comes before the other, so ids are compared as equivalent text and not byte by byte.
    QueueTicket composed = ticket("\u00e9", State::waiting, 100);
    QueueTicket decomposed = ticket("e\u0301", State::waiting, 100);
    EXPECT_FALSE(JobQueue::inQueueOrder(composed, decomposed));
    EXPECT_FALSE(JobQueue::inQueueOrder(decomposed, composed));
}

TEST(JobQueueShown, DropsCancelledAndShowsForcedAsRunning) {
    QueueTicket cancelledRunning = ticket("C", State::running);
    cancelledRunning.cancelled = true;
    QueueTicket forced = ticket("F", State::waiting, 10);
    forced.forced = true;
    // The forced ticket is still stored as waiting; the shown copy presents it as running since
    // `now` and so places it ahead of W, which is 490 s older. The cancelled one is dropped even
    // though it runs.
    const auto shown = JobQueue::shown({ticket("W", State::waiting, 500), forced, cancelledRunning}, now);
    ASSERT_EQ(ids(shown), (std::vector<std::string>{"F", "W"}));
    EXPECT_EQ(shown[0].state, State::running);
    EXPECT_EQ(shown[0].started, now);
    EXPECT_EQ(shown[1].state, State::waiting);
}

// ---- Moves ---------------------------------------------------------------------------------

TEST(JobQueueReorder, MovesWithinTheWaitingLine) {
    std::vector<QueueTicket> list{ticket("A", State::waiting, 300), ticket("B", State::waiting, 200),
                                  ticket("C", State::waiting, 100), ticket("R", State::running, 50)};
    // Sorts a copy, so the positions in `list` stay as built and `list[3]` remains the running
    // ticket.
    const auto order = [&] {
        auto copy = list;
        std::stable_sort(copy.begin(), copy.end(), &JobQueue::inQueueOrder);
        return ids(copy);
    };
    // Five refusals follow: already at that end of the line (three times), running, and unknown.
    // None may alter any field, not even by giving out ranks.
    const auto before = list;
    EXPECT_FALSE(JobQueue::reorder(list, "A", JobQueue::Move::up));
    EXPECT_FALSE(JobQueue::reorder(list, "A", JobQueue::Move::first));
    EXPECT_FALSE(JobQueue::reorder(list, "C", JobQueue::Move::down));
    EXPECT_FALSE(JobQueue::reorder(list, "R", JobQueue::Move::first));
    EXPECT_FALSE(JobQueue::reorder(list, "nobody", JobQueue::Move::first));
    EXPECT_EQ(list, before);

    EXPECT_TRUE(JobQueue::reorder(list, "A", JobQueue::Move::last));
    EXPECT_EQ(order(), (std::vector<std::string>{"R", "B", "C", "A"}));
    EXPECT_TRUE(JobQueue::reorder(list, "C", JobQueue::Move::first));
    EXPECT_EQ(order(), (std::vector<std::string>{"R", "C", "B", "A"}));
    EXPECT_TRUE(JobQueue::reorder(list, "B", JobQueue::Move::down));
    EXPECT_EQ(order(), (std::vector<std::string>{"R", "C", "A", "B"}));
    EXPECT_TRUE(JobQueue::reorder(list, "B", JobQueue::Move::up));
    EXPECT_EQ(order(), (std::vector<std::string>{"R", "C", "B", "A"}));
    EXPECT_FALSE(list[3].rank);  // the running ticket keeps no rank
    // The same order values are handed out again: the earliest creation date goes first.
    const auto c = std::find_if(list.begin(), list.end(), [](const auto& t) { return t.id == "C"; });
    // C was created 100 s before `now`, yet its rank is 1699999700, the creation time of A,
    // because C ended up first in line.
    EXPECT_EQ(c->rank, now.adding(-300).secondsSince1970);
}

TEST(JobQueueReorder, EqualOrdersBecomeStrictlyIncreasing) {
    const double t = 1'700'000'000;
    for (const auto move : JobQueue::allMoves) {
        std::vector<QueueTicket> list{ticket("A"), ticket("B"), ticket("C")};
        for (auto& x : list) x.rank = t;
        // With equal ranks the ids decide, giving A, B, C. C is therefore the one that can go
        // forward and A the one that can go back, so each move is possible.
        const std::string id = move == JobQueue::Move::first || move == JobQueue::Move::up ? "C" : "A";
        ASSERT_TRUE(JobQueue::reorder(list, id, move)) << rawValue(move);
        std::stable_sort(list.begin(), list.end(), &JobQueue::inQueueOrder);
        EXPECT_EQ(list[0].rank, t);
        EXPECT_EQ(list[1].rank, t + 0.001);
        // Written as two additions because the comparison is exact: each rank is the one before
        // plus 0.001, and the rounded sum need not equal `t + 0.002`.
        EXPECT_EQ(list[2].rank, t + 0.001 + 0.001);
    }
}

TEST(JobQueueReorder, ForcedAndCancelledTicketsCannotMove) {
    QueueTicket forced = ticket("F", State::waiting, 150);
    forced.forced = true;
    QueueTicket cancelled = ticket("X", State::waiting, 250);
    cancelled.cancelled = true;
    // F and X stand between A and B by age, but the places in line are counted among the tickets
    // that can move. A is thus first, able to go down and not up.
    const std::vector<QueueTicket> list{ticket("A", State::waiting, 300), forced, cancelled,
                                        ticket("B", State::waiting, 100)};
    for (const auto move : JobQueue::allMoves) {
        EXPECT_FALSE(JobQueue::canMove(list, "F", move)) << rawValue(move);
        EXPECT_FALSE(JobQueue::canMove(list, "X", move)) << rawValue(move);
    }
    EXPECT_TRUE(JobQueue::canMove(list, "A", JobQueue::Move::down));
    EXPECT_FALSE(JobQueue::canMove(list, "A", JobQueue::Move::up));
    EXPECT_FALSE(list[0].rank);  // canMove changes nothing
}

TEST(JobQueueMutations, MoveRunNowRemoveAndReportThroughTheFile) {
    TempFolder folder;
    store(folder, {ticket("A", State::waiting, 300), ticket("B", State::waiting, 200), ticket("C", State::waiting, 100)});
    const auto listed = [&] {
        auto tickets = JobQueue::load(folder.path());
        std::stable_sort(tickets.begin(), tickets.end(), &JobQueue::inQueueOrder);
        return ids(tickets);
    };
    // Unlike `runNow`, `move` reports whether the ticket moved, so a move that changes nothing
    // gives false even when the file is in order.
    EXPECT_FALSE(JobQueue::move("A", JobQueue::Move::up, folder.path()));
    EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(JobQueue::move("A", JobQueue::Move::last, folder.path()));
    EXPECT_EQ(listed(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_TRUE(JobQueue::move("C", JobQueue::Move::first, folder.path()));
    EXPECT_EQ(listed(), (std::vector<std::string>{"C", "B", "A"}));

    EXPECT_TRUE(JobQueue::runNow("B", folder.path()));
    // Removal only marks the ticket as cancelled; it stays in the file, as the load below shows,
    // and `shown` is what leaves it out.
    EXPECT_TRUE(JobQueue::remove("A", folder.path()));
    EXPECT_TRUE(JobQueue::report("C", 90, 600, folder.path()));
    EXPECT_TRUE(JobQueue::runNow("nobody", folder.path()));
    auto tickets = JobQueue::load(folder.path());
    ASSERT_EQ(ids(tickets), (std::vector<std::string>{"A", "B", "C"}));  // the file keeps its own order
    EXPECT_TRUE(tickets[0].cancelled);
    EXPECT_FALSE(tickets[0].forced);
    EXPECT_TRUE(tickets[1].forced);
    EXPECT_EQ(tickets[2].silentSeconds, 90);
    EXPECT_EQ(tickets[2].limitSeconds, 600);

    // An empty value clears the stored 90 instead of keeping it: a report replaces both numbers.
    EXPECT_TRUE(JobQueue::report("C", std::nullopt, 30, folder.path()));
    tickets = JobQueue::load(folder.path());
    EXPECT_FALSE(tickets[2].silentSeconds);
    EXPECT_EQ(tickets[2].limitSeconds, 30);
}

TEST(JobQueue, HardLimit) {
    // The phrases are found inside a longer sentence but with exact case, so "Thermal state
    // serious" does not count. The level matters too: critical memory pressure is a hard limit,
    // while a warning is not.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, false},
        {{"the Mac is in thermal state serious right now"}, true},
        {{"Thermal state serious"}, false},
        {{"memory pressure critical"}, true},
        {{"memory pressure warning"}, false},
        {{"boot disk low", "disk almost full"}, true},
        {{"CPU saturated"}, true},
        {{"CPU busy"}, false},
        {{"thermal state critical"}, true},
    };
    for (const auto& [reasons, expected] : cases) {
        Assessment assessment;
        assessment.reasons = reasons;
        // The message must not index an empty list, and the first case has no reasons.
        EXPECT_EQ(JobQueue::hardLimit(assessment), expected) << (reasons.empty() ? "" : reasons[0]);
    }
}

TEST(JobQueue, ConstantsAndMoves) {
    EXPECT_EQ(JobQueue::spacing, 20);
    EXPECT_EQ(JobQueue::settling, 90);
    EXPECT_EQ(JobQueue::reservation, 180);
    EXPECT_EQ(JobQueue::patience, 600);
    EXPECT_EQ(JobQueue::abandoned, 600);
    EXPECT_EQ(JobQueue::simulatorTurnLabel, "Simulator (Claude)");
    std::vector<std::string_view> texts;
    for (const auto move : JobQueue::allMoves) texts.push_back(rawValue(move));
    // The order of `allMoves` is checked together with the texts, and an unknown text must give no
    // move instead of a default.
    EXPECT_EQ(texts, (std::vector<std::string_view>{"first", "up", "down", "last"}));
    EXPECT_FALSE(fromRawValue<JobQueue::Move>("top"));
}

// ---- Runner offers -------------------------------------------------------------------------

TEST(JobQueueRunners, SavedAndLoadedWhateverTheirAge) {
    TempFolder folder;
    const auto store = folder / "store";
    EXPECT_EQ(JobQueue::runnersURL(store), store / "runners.json");
    EXPECT_TRUE(JobQueue::loadRunners(now, store).empty());
    // The first offer calls itself free but was seen an hour ago. Loading keeps it as saved; its
    // age is weighed later, in `isFree`, which turns it down.
    const std::vector<RunnerOffer> offers{
        {.id = "R1", .name = "Studio", .free = true, .capabilities = {"simulator"}, .seen = now.adding(-3600)},
        {.id = "R2", .name = "Mini", .free = false, .seen = now, .reason = "owner active", .guestCeilingMB = 4096}};
    JobQueue::saveRunners(offers, store);
    const auto loaded = JobQueue::loadRunners(now, store);
    EXPECT_EQ(loaded, offers);
    EXPECT_FALSE(loaded[0].isFree(now));
    EXPECT_TRUE(parseJson(*readFile(store / "runners.json"))->at(0)["seen"].is_number());

    // The old `seen` is not what empties the result, since age does not drop an offer on loading.
    // The entry lacks capabilities and does not decode, so the whole list reads as empty.
    folder.write("store/runners.json", R"([{"id":"R1","name":"x","free":true,"seen":1}])");
    EXPECT_TRUE(JobQueue::loadRunners(now, store).empty());
}

}  // namespace
}  // namespace norvo
