#include "NorvoCore/Workload/JobQueue.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;
using Result = QueueRecord::Result;

const Date historyNow = Date::since1970(1'700'000'000);

QueueRecord record(std::string id, double endedAgo, Result result = Result::done) {
    QueueRecord r;
    r.id = std::move(id);
    r.label = "job " + r.id;
    r.folder = "/work/App";
    r.created = historyNow.adding(-endedAgo - 60);
    r.ended = historyNow.adding(-endedAgo);
    r.result = result;
    return r;
}

std::vector<std::string> recordIDs(const std::vector<QueueRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

std::vector<QueueRecord> readList(const std::filesystem::path& file) {
    const auto bytes = readFile(file);
    if (!bytes) return {};
    return JobQueue::decoder().decode<std::vector<QueueRecord>>(*bytes).value_or(std::vector<QueueRecord>{});
}

// ---- The record and its JSON form ---------------------------------------------------------

TEST(QueueRecord, TakesItsFieldsFromTheTicket) {
    QueueTicket heldTicket;
    heldTicket.id = "T";
    heldTicket.label = "tests";
    heldTicket.folder = "/Users/me/Projects/App/";
    heldTicket.created = historyNow.adding(-100);
    heldTicket.started = historyNow.adding(-50);
    heldTicket.runnerName = "Mac mini";
    heldTicket.waitReasons = std::vector<std::string>{"running", "settling"};
    heldTicket.startLoad = JobLoad{.cpu = 10, .level = "ok", .pressure = "normal"};
    heldTicket.peakLoad = JobLoad{.cpu = 90, .level = "busy", .pressure = "warning"};
    const JobLoad end{.cpu = 20, .level = "ok", .pressure = "normal"};

    const QueueRecord r(heldTicket, historyNow, Result::failed, 3, end);
    EXPECT_EQ(r.id, "T");
    EXPECT_EQ(r.label, "tests");
    EXPECT_EQ(r.created, heldTicket.created);
    EXPECT_EQ(r.started, heldTicket.started);
    EXPECT_EQ(r.ended, historyNow);
    EXPECT_EQ(r.result, Result::failed);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.runnerName, "Mac mini");
    EXPECT_EQ(r.waitedFor, heldTicket.waitReasons);
    EXPECT_EQ(r.startLoad, heldTicket.startLoad);
    EXPECT_EQ(r.peakLoad, heldTicket.peakLoad);
    EXPECT_EQ(r.endLoad, end);
    EXPECT_EQ(r.project(), "App");
    EXPECT_EQ(QueueRecord().project(), "");
}

TEST(QueueRecord, ResultAndReasonBothWays) {
    struct Case {
        Result result;
        const char* resultText;
        const char* reasonText;  // nullptr: no "reason" key
    };
    const Case cases[] = {
        {Result::done, "done", nullptr},         {Result::failed, "failed", nullptr},
        {Result::removed, "removed", nullptr},   {Result::gaveUp, "gaveUp", nullptr},
        {Result::timedOut, "timedOut", nullptr}, {Result::stoppedSilent, "failed", "stoppedSilent"},
        {Result::simulatorDown, "failed", "simulatorDown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resultText);
        const QueueRecord r = record("A", 10, c.result);
        const Json json = JobQueue::encoder().toJson(r);
        EXPECT_EQ(json["result"], c.resultText);
        if (c.reasonText) {
            EXPECT_EQ(json["reason"], c.reasonText);
        } else {
            EXPECT_FALSE(json.contains("reason"));
        }
        EXPECT_EQ(JobQueue::decoder().fromJson<QueueRecord>(json), r);
    }
}

TEST(QueueRecord, ReadingRule) {
    const std::string base = R"({"id":"A","label":"l","folder":"","created":1,"ended":2,)";
    struct Case {
        const char* tail;
        std::optional<Result> expected;  // nothing: the record does not decode
    };
    const Case cases[] = {
        {R"("result":"exploded"})", Result::failed},                             // unknown result
        {R"("result":"done","reason":"nonsense"})", Result::done},              // unknown reason
        {R"("result":"done","reason":"simulatorDown"})", Result::simulatorDown},  // a known reason wins
        {R"("result":"gaveUp","reason":7})", Result::gaveUp},                     // a reason that is no text
        {R"("result":"done","reason":null})", Result::done},
        {R"("result":5})", std::nullopt},                                          // result must be a text
        {R"("reason":"done"})", std::nullopt},                                     // result is required
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const auto decoded = JobQueue::decoder().decode<QueueRecord>(base + c.tail);
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->result, *c.expected);
        }
    }
}

TEST(QueueRecord, WritesOnlyPresentKeysAsNumbersOfSecondsSince1970) {
    QueueRecord bare = record("A", 10);
    Json json = JobQueue::encoder().toJson(bare);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"created", "ended", "folder", "id", "label", "result"}));
    EXPECT_EQ(json["ended"], historyNow.adding(-10).secondsSince1970);

    QueueRecord full = bare;
    full.result = Result::stoppedSilent;
    full.started = historyNow.adding(-30);
    full.status = -9;
    full.runnerName = "r";
    full.waitedFor = std::vector<std::string>{"cpu"};
    full.startLoad = full.peakLoad = full.endLoad = JobLoad{.cpu = 1, .level = "ok", .pressure = "normal"};
    json = JobQueue::encoder().toJson(full);
    EXPECT_EQ(json.size(), 14u);
    EXPECT_EQ(JobQueue::decoder().fromJson<QueueRecord>(json), full);
}

// ---- The files ----------------------------------------------------------------------------

TEST(QueueHistory, AppendPutsNewRecordsInFrontNewestFirstKeepingEqualEndsInOrder) {
    TempFolder folder;
    ManualClock clock(historyNow);
    JobQueue::appendHistory({record("old", 500)}, folder.path(), clock);
    JobQueue::appendHistory({record("x", 100), record("newest", 5), record("y", 100), record("z", 100)},
                            folder.path(), clock);
    const std::vector<std::string> expected{"newest", "x", "y", "z", "old"};
    EXPECT_EQ(recordIDs(readList(JobQueue::historyWeekURL(folder.path()))), expected);
    EXPECT_EQ(recordIDs(readList(JobQueue::historyURL(folder.path()))), expected);
    EXPECT_EQ(recordIDs(JobQueue::history(historyNow, folder.path())), expected);
}

TEST(QueueHistory, AnEmptyAppendTouchesNoFile) {
    TempFolder folder;
    JobQueue::appendHistory({}, folder.path());
    EXPECT_FALSE(std::filesystem::exists(JobQueue::historyWeekURL(folder.path())));
    EXPECT_FALSE(std::filesystem::exists(JobQueue::historyURL(folder.path())));
}

TEST(QueueHistory, TheWeekFileKeepsTheNewest1000OfSevenDays) {
    TempFolder folder;
    ManualClock clock(historyNow);
    std::vector<QueueRecord> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back(record("r" + std::to_string(i), 1000 + i));
    JobQueue::appendHistory(thousand, folder.path(), clock);
    EXPECT_EQ(readList(JobQueue::historyWeekURL(folder.path())).size(), 1000u);

    JobQueue::appendHistory({record("new", 1)}, folder.path(), clock);
    const auto week = readList(JobQueue::historyWeekURL(folder.path()));
    ASSERT_EQ(week.size(), 1000u);
    EXPECT_EQ(week.front().id, "new");
    EXPECT_EQ(week.back().id, "r998");  // the oldest one went

    // A record that ended more than 7 days ago is no longer read, and goes at the next append.
    TempFolder other;
    JobQueue::appendHistory({record("ancient", 604'799), record("recent", 10)}, other.path(), clock);
    EXPECT_EQ(recordIDs(JobQueue::history(historyNow, other.path())), (std::vector<std::string>{"recent", "ancient"}));
    EXPECT_EQ(recordIDs(JobQueue::history(historyNow.adding(1), other.path())), std::vector<std::string>{"recent"});
    clock.advance(1);
    JobQueue::appendHistory({record("later", 0)}, other.path(), clock);
    EXPECT_EQ(recordIDs(readList(JobQueue::historyWeekURL(other.path()))), (std::vector<std::string>{"later", "recent"}));
}

TEST(QueueHistory, TheShortFileHoldsAtMost100OfTheLast48Hours) {
    TempFolder folder;
    ManualClock clock(historyNow);
    JobQueue::appendHistory({record("two days", 172'800), record("a week", 600'000)}, folder.path(), clock);
    EXPECT_EQ(readFile(JobQueue::historyURL(folder.path())), "[]");
    EXPECT_EQ(readList(JobQueue::historyWeekURL(folder.path())).size(), 2u);

    std::vector<QueueRecord> many;
    for (int i = 0; i < 150; ++i) many.push_back(record("r" + std::to_string(i), 100 + i));
    JobQueue::appendHistory(many, folder.path(), clock);
    const auto recent = readList(JobQueue::historyURL(folder.path()));
    ASSERT_EQ(recent.size(), 100u);
    EXPECT_EQ(recent.front().id, "r0");
    EXPECT_EQ(recent.back().id, "r99");
    EXPECT_EQ(readList(JobQueue::historyWeekURL(folder.path())).size(), 152u);
}

TEST(QueueHistory, ARecordOnlyInTheShortFileIsMergedOnce) {
    TempFolder folder;
    ManualClock clock(historyNow);
    const auto encode = [](const std::vector<QueueRecord>& list) { return *JobQueue::encoder().encode(list); };
    folder.write("queue-history-week.json", encode({record("both", 20)}));
    folder.write("queue-history.json", encode({record("short only", 10), record("both", 20)}));

    EXPECT_EQ(recordIDs(JobQueue::history(historyNow, folder.path())), (std::vector<std::string>{"short only", "both"}));
    JobQueue::appendHistory({record("new", 1)}, folder.path(), clock);
    EXPECT_EQ(recordIDs(readList(JobQueue::historyWeekURL(folder.path()))),
              (std::vector<std::string>{"new", "short only", "both"}));
}

TEST(QueueHistory, ADamagedFileIsMovedAsideBeforeItIsWrittenOver) {
    TempFolder folder;
    ManualClock clock(historyNow);
    const std::string damaged = R"([{"id":"A","label":"l","folder":"","created":1,"ended":"yesterday","result":"done"}])";
    folder.write("queue-history-week.json", damaged);
    folder.write("queue-history.json", "{torn");
    EXPECT_TRUE(JobQueue::history(historyNow, folder.path()).empty());

    JobQueue::appendHistory({record("new", 1)}, folder.path(), clock);
    EXPECT_EQ(recordIDs(readList(JobQueue::historyWeekURL(folder.path()))), std::vector<std::string>{"new"});
    EXPECT_EQ(recordIDs(readList(JobQueue::historyURL(folder.path()))), std::vector<std::string>{"new"});
    EXPECT_EQ(readFile(folder / "queue-history-week.json.damaged-1700000000"), damaged);
    EXPECT_EQ(readFile(folder / "queue-history.json.damaged-1700000000"), "{torn");

    // A readable file is simply rewritten.
    JobQueue::appendHistory({record("next", 0)}, folder.path(), clock);
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        aside += entry.path().filename().string().find(".damaged-") != std::string::npos;
    EXPECT_EQ(aside, 2u);
}

// ---- Dropping stale tickets ---------------------------------------------------------------

QueueTicket heldTicket(std::string id, QueueTicket::State state, int32_t holder = ::getpid()) {
    QueueTicket t;
    t.id = std::move(id);
    t.holder = holder;
    t.label = "job " + t.id;
    t.state = state;
    t.created = historyNow.adding(-1000);
    t.seen = historyNow;
    return t;
}

TEST(QueueHistory, DropStaleRecordsEachDroppedTicket) {
    using State = QueueTicket::State;
    TempFolder folder;
    ManualClock clock(historyNow);
    auto seen600 = heldTicket("seen 600 s ago", State::waiting);
    seen600.seen = historyNow.adding(-600);
    auto seen600half = heldTicket("seen 600.5 s ago", State::waiting);
    seen600half.seen = historyNow.adding(-600.5);
    auto leaseEnded = heldTicket("lease ended", State::running);
    leaseEnded.leaseUntil = historyNow.adding(-0.5);
    auto noLease = heldTicket("running without lease", State::running);
    noLease.seen = historyNow.adding(-100'000);
    std::vector<QueueTicket> tickets{
        heldTicket("dead waiting", State::waiting, 0),
        seen600,
        heldTicket("dead running", State::running, -5),
        seen600half,
        heldTicket("pid 1", State::waiting, 1),  // alive, whether we may signal it or not
        leaseEnded,
        noLease,
    };

    JobQueue::dropStale(tickets, historyNow, folder.path(), clock);

    std::vector<std::string> kept;
    for (const auto& t : tickets) kept.push_back(t.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"seen 600 s ago", "pid 1", "running without lease"}));
    const auto records = readList(JobQueue::historyWeekURL(folder.path()));
    ASSERT_EQ(records.size(), 4u);
    const std::vector<std::pair<std::string, Result>> expected{{"dead waiting", Result::gaveUp},
                                                               {"dead running", Result::done},
                                                               {"seen 600.5 s ago", Result::gaveUp},
                                                               {"lease ended", Result::done}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].id, expected[i].first);
        EXPECT_EQ(records[i].result, expected[i].second);
        EXPECT_EQ(records[i].ended, historyNow);
        EXPECT_FALSE(records[i].status);
        EXPECT_FALSE(records[i].endLoad);
    }

    // Nothing stale: no file is touched.
    TempFolder quiet;
    JobQueue::dropStale(tickets, historyNow, quiet.path(), clock);
    EXPECT_EQ(tickets.size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(JobQueue::historyWeekURL(quiet.path())));
}

}  // namespace
}  // namespace norvo
