#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;
using Action = NorvoStore::Action;

Action makeAction(double seconds, std::string name, std::string detail = "detail") {
    return Action{.date = Date::since1970(seconds), .actor = "agent", .kind = "kill", .pid = 7,
                  .name = std::move(name), .detail = std::move(detail)};
}

std::vector<std::string> namesOf(const std::vector<Action>& actions) {
    std::vector<std::string> names;
    for (const auto& action : actions) names.push_back(action.name);
    return names;
}

std::string line(const Action& action) { return *NorvoStore::encoder().encode(action) + "\n"; }

TEST(ActionLog, LineIsSortedCompactJSONWithEscapedSolidusAndOneLineFeed) {
    TempFolder temp;
    const auto store = temp / "a/b/store";  // missing parents are made on the way
    NorvoStore::appendAction({.date = Date::since1970(1772373909.75), .actor = "codex/cli", .kind = "cleanup",
                              .pid = 4242, .name = "/Users/x/Library/Caches", .detail = "freed 1 GB"},
                             store);
    EXPECT_EQ(*readFile(store / "actions.jsonl"),
              "{\"actor\":\"codex\\/cli\",\"date\":\"2026-03-01T14:05:09Z\",\"detail\":\"freed 1 GB\","
              "\"kind\":\"cleanup\",\"name\":\"\\/Users\\/x\\/Library\\/Caches\",\"pid\":4242}\n");
    struct stat info {};
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ActionLog, IdJoinsSecondsWithAtLeastOneDecimalPidKindAndName) {
    struct Case {
        double seconds;
        int32_t pid;
        const char* id;
    };
    const Case cases[] = {
        {1, 0, "1.0-0-kill-x"},
        {1.25, 0, "1.25-0-kill-x"},
        {0, 3, "0.0-3-kill-x"},
        {1772373909, -1, "1772373909.0--1-kill-x"},
        {1772373909.5, 42, "1772373909.5-42-kill-x"},
        {0.1, 1, "0.1-1-kill-x"},
    };
    for (const auto& c : cases) {
        auto action = makeAction(c.seconds, "x");
        action.pid = c.pid;
        EXPECT_EQ(action.id(), c.id) << c.seconds;
    }
}

TEST(ActionLog, RoundTripDropsTheFractionOfASecondAndSoChangesTheId) {
    TempFolder temp;
    const auto action = makeAction(1772373909.25, "x");
    NorvoStore::appendAction(action, temp.path());
    const auto back = NorvoStore::allActions(10, temp.path());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].date, Date::since1970(1772373909));
    EXPECT_EQ(back[0].id(), "1772373909.0-7-kill-x");
    EXPECT_NE(back[0].id(), action.id());
}

TEST(ActionLog, MissingLogReadsEmptyAndAppendsComeBackNewestFirst) {
    TempFolder temp;
    EXPECT_TRUE(NorvoStore::recentActions(1 << 20, temp.path()).empty());
    EXPECT_TRUE(NorvoStore::allActions(100, temp.path()).empty());
    for (const char* name : {"first", "second", "third"}) NorvoStore::appendAction(makeAction(100, name), temp.path());
    const std::vector<std::string> expected{"third", "second", "first"};
    EXPECT_EQ(namesOf(NorvoStore::recentActions(1 << 20, temp.path())), expected);
    EXPECT_EQ(namesOf(NorvoStore::allActions(100, temp.path())), expected);
    EXPECT_TRUE(NorvoStore::recentActions(0, temp.path()).empty());
    EXPECT_TRUE(NorvoStore::allActions(0, temp.path()).empty());
    EXPECT_EQ(namesOf(NorvoStore::allActions(2, temp.path())), (std::vector<std::string>{"third", "second"}));
}

TEST(ActionLog, ReadersSkipOnlyDamagedLines) {
    TempFolder temp;
    const std::string lacksDetail = R"({"actor":"a","date":"2026-03-01T14:05:09Z","kind":"k","name":"no-detail","pid":1})";
    const std::string badByteInText = line(makeAction(5, "bad-byte", "x@y"));
    std::string replaced = badByteInText;
    replaced.replace(replaced.find('@'), 1, "\xff");
    std::string lastWithoutLineFeed = line(makeAction(6, "last"));
    lastWithoutLineFeed.pop_back();
    const std::string log = line(makeAction(1, "one")) + lacksDetail + "\n" + "{\"actor\":\"a\",\xfe\n" + "\n" +
                            "not json at all\n" + replaced + line(makeAction(2, "two")) + lastWithoutLineFeed;
    temp.write("actions.jsonl", log);

    // One invalid byte costs only its own line, if that; here it sits inside a text and
    // reads as U+FFFD.
    const std::vector<std::string> expected{"last", "two", "bad-byte", "one"};
    const auto all = NorvoStore::allActions(100, temp.path());
    EXPECT_EQ(namesOf(all), expected);
    EXPECT_EQ(namesOf(NorvoStore::recentActions(log.size() + 10, temp.path())), expected);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].detail, "x\xEF\xBF\xBDy");

    // The limit counts lines, damaged ones included.
    EXPECT_EQ(namesOf(NorvoStore::allActions(3, temp.path())), (std::vector<std::string>{"last", "two", "bad-byte"}));
    EXPECT_EQ(namesOf(NorvoStore::allActions(5, temp.path())), (std::vector<std::string>{"last", "two", "bad-byte"}));

    // A window that starts inside a line drops that line and keeps every later one.
    const uint64_t window = lastWithoutLineFeed.size() + line(makeAction(2, "two")).size() + 5;
    EXPECT_EQ(namesOf(NorvoStore::recentActions(window, temp.path())), (std::vector<std::string>{"last", "two"}));
}

// A writer killed in the middle of its line (here: half a line written by hand) costs only
// its own entry: the next append starts on a fresh line.
TEST(ActionLog, ATornLineCostsOnlyItsOwnEntry) {
    TempFolder temp;
    NorvoStore::appendAction(makeAction(1, "before"), temp.path());
    const std::string whole = line(makeAction(2, "torn", std::string(5000, 't')));
    {
        std::ofstream log(temp / "actions.jsonl", std::ios::app | std::ios::binary);
        log << whole.substr(0, whole.size() / 2);
    }
    NorvoStore::appendAction(makeAction(3, "after"), temp.path());
    NorvoStore::appendAction(makeAction(4, "last"), temp.path());
    EXPECT_EQ(namesOf(NorvoStore::allActions(10, temp.path())), (std::vector<std::string>{"last", "after", "before"}));
    const auto log = *readFile(temp / "actions.jsonl");
    EXPECT_TRUE(log.ends_with(line(makeAction(3, "after")) + line(makeAction(4, "last"))));
}

TEST(ActionLog, TwoProcessesAppendingAtOnceLeaveWholeLines) {
    TempFolder temp;
    constexpr int perWriter = 1000;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> writers;
    for (const std::string writer : {"left", "right"}) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) < 0) {
            }
            const std::string detail(2000, writer[0]);  // long lines make any tearing show
            for (int i = 0; i < perWriter; ++i) NorvoStore::appendAction(makeAction(i, writer, detail), temp.path());
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        writers.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both start now
    for (const pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const auto log = *readFile(temp / "actions.jsonl");
    // A writer that looks at the end while the other's line is half copied starts on a fresh
    // line: an empty line, which readers skip. Every entry has a line of its own.
    std::size_t lines = 0;
    for (std::size_t start = 0, end = 0; start < log.size(); start = end + 1) {
        end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the log ends in a torn line";
        if (end > start) ++lines;
    }
    EXPECT_EQ(lines, 2u * perWriter);
    const auto actions = NorvoStore::allActions(1'000'000, temp.path());
    ASSERT_EQ(actions.size(), 2u * perWriter);
    std::map<std::string, int> perName;
    for (const auto& action : actions) {
        ++perName[action.name];
        EXPECT_EQ(action.detail, std::string(2000, action.name[0]));
    }
    EXPECT_EQ(perName["left"], perWriter);
    EXPECT_EQ(perName["right"], perWriter);
}

}  // namespace
}  // namespace norvo
