#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/Foundation/AddressSpace.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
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

// Every line of the log ends in a line feed and none is empty: one JSON object per line,
// also for the other programs that read the log.
void expectNoEmptyOrUnfinishedLine(const std::string& log) {
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front(), '\n') << "the log starts with an empty line";
    EXPECT_EQ(log.back(), '\n') << "the log ends in a torn line";
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << "an empty line at byte " << log.find("\n\n");
}

std::vector<std::string_view> linesOf(const std::string& log) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0, end; start < log.size(); start = end + 1) {
        end = std::min(log.find('\n', start), log.size());
        lines.emplace_back(log.data() + start, end - start);
    }
    return lines;
}

// Starts one forked writer per body, all held at a gate until `open` is called.
class Writers {
public:
    explicit Writers(const std::vector<std::function<void()>>& bodies) {
        if (::pipe(gate_) != 0) return;
        for (const auto& body : bodies) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(gate_[1]);
                char byte;
                while (::read(gate_[0], &byte, 1) < 0) {
                }
                body();
                ::_exit(0);
            }
            pids.push_back(child);
        }
        ::close(gate_[0]);
    }
    ~Writers() {
        for (const pid_t child : pids)
            if (child > 0 && ::kill(child, SIGKILL) == 0) ::waitpid(child, nullptr, 0);
    }
    void open() { ::close(gate_[1]); }  // all start now

    std::vector<pid_t> pids;

private:
    int gate_[2] = {-1, -1};
};

bool exitedCleanly(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ActionLog, ProcessesAppendingAtOnceLeaveOneWholeLinePerEntry) {
    TempFolder temp;
    constexpr int perWriter = 1000;
    // Long lines make any tearing show; lines of different lengths make one writer look at
    // the end while the other's line is half copied.
    const std::map<std::string, std::size_t> detailLength = {{"left", 300}, {"right", 500}, {"wide", 2000}};
    std::vector<std::function<void()>> bodies;
    for (const auto& [writer, length] : detailLength)
        bodies.push_back([&, writer, length] {
            for (int i = 0; i < perWriter; ++i)
                NorvoStore::appendAction(makeAction(i, writer, std::string(length, writer[0])), temp.path());
        });
    Writers writers(bodies);
    ASSERT_EQ(std::count(writers.pids.begin(), writers.pids.end(), -1), 0);
    writers.open();
    for (pid_t& child : writers.pids) {
        EXPECT_TRUE(exitedCleanly(child));
        child = -1;
    }

    const auto read = readFile(temp / "actions.jsonl");
    ASSERT_TRUE(read);
    const std::string& log = *read;
    expectNoEmptyOrUnfinishedLine(log);
    EXPECT_EQ(linesOf(log).size(), detailLength.size() * perWriter);
    const auto actions = NorvoStore::allActions(1'000'000, temp.path());
    ASSERT_EQ(actions.size(), detailLength.size() * perWriter);
    std::map<std::string, int> perName;
    for (const auto& action : actions) {
        ++perName[action.name];
        EXPECT_EQ(action.detail, std::string(detailLength.at(action.name), action.name[0]));
    }
    for (const auto& [writer, length] : detailLength) EXPECT_EQ(perName[writer], perWriter) << writer;
}

// Writers killed in the middle of their 64 KiB lines while others append: every entry of a
// writer that lived is read back, and what a killed one tore stays on a line of its own.
TEST(ActionLog, WritersKilledMidLineCostOnlyTheirOwnEntries) {
    TempFolder temp;
    constexpr int rounds = 6, survivors = 4, killed = 6, perSurvivor = 20;
    constexpr std::size_t detailLength = 64 * 1024, killedShare = 2 << 20;
    const auto logFile = temp / "actions.jsonl";
    const auto logSize = [&] {
        struct stat info {};
        return ::stat(logFile.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    };
    const auto lastByte = [&] {
        char last = 0;
        const int fd = ::open(logFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1)
            last = 0;
        if (fd >= 0) ::close(fd);
        return last;
    };
    // Survivors write "a".."d" details under the names "<round>-<writer>-<i>"; the killed
    // ones write "k".."p" until they are stopped.
    const auto survivorName = [](int round, int writer, int i) {
        return std::to_string(round) + "-" + std::to_string(writer) + "-" + std::to_string(i);
    };
    int torn = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::size_t start = logSize();
        std::vector<std::function<void()>> bodies;
        for (int writer = 0; writer < survivors; ++writer)
            bodies.push_back([&, round, writer] {
                const std::string detail(detailLength, static_cast<char>('a' + writer));
                for (int i = 0; i < perSurvivor; ++i)
                    NorvoStore::appendAction(makeAction(0, survivorName(round, writer, i), detail), temp.path());
            });
        for (int writer = 0; writer < killed; ++writer)
            bodies.push_back([&, writer] {
                const std::string detail(detailLength, static_cast<char>('k' + writer));
                // Until the round's share of the log is written, then a wait for the end: the log
                // stays under the readers' cap however late the kill comes on a busy machine.
                while (logSize() < start + killedShare)
                    NorvoStore::appendAction(makeAction(0, "killed", detail), temp.path());
                ::pause();
            });
        Writers writers(bodies);
        ASSERT_EQ(std::count(writers.pids.begin(), writers.pids.end(), -1), 0);
        writers.open();
        // A killed writer goes when the end of the log shows its line half copied, the rest at
        // the latest when every survivor is done.
        int survivorsLeft = survivors, left = killed;
        while (left > 0) {
            const char last = lastByte();
            for (int writer = 0; writer < killed; ++writer) {
                pid_t& victim = writers.pids[static_cast<std::size_t>(survivors + writer)];
                if (victim < 0 || (survivorsLeft > 0 && last != 'k' + writer)) continue;
                ::kill(victim, SIGKILL);
                ::waitpid(victim, nullptr, 0);
                victim = -1;
                --left;
            }
            for (int writer = 0; writer < survivors; ++writer) {
                pid_t& child = writers.pids[static_cast<std::size_t>(writer)];
                int status = 0;
                if (child < 0 || ::waitpid(child, &status, WNOHANG) != child) continue;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                child = -1;
                --survivorsLeft;
            }
        }
        for (int writer = 0; writer < survivors; ++writer) {
            pid_t& child = writers.pids[static_cast<std::size_t>(writer)];
            if (child > 0) {
                EXPECT_TRUE(exitedCleanly(child));
            }
            child = -1;
        }
    }

    const auto read = readFile(logFile);
    ASSERT_TRUE(read) << "no log of " << logSize() << " bytes";
    const std::string& log = *read;
    ASSERT_GT(log.size(), 0u);
    EXPECT_NE(log.front(), '\n');
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << "an empty line at byte " << log.find("\n\n");
    // A line that does not decode is the beginning of a killed writer's line, nothing more.
    const std::string head = line(makeAction(0, "killed", ""));
    const std::string beforeDetail = head.substr(0, head.find("\"detail\":\"") + 10);
    for (const auto text : linesOf(log)) {
        if (text.empty() || NorvoStore::decoder().decode<Action>(text)) continue;  // empty: failed above
        ++torn;
        ASSERT_TRUE(text.starts_with(beforeDetail)) << text.substr(0, 100);
        const auto detail = text.substr(beforeDetail.size());
        ASSERT_FALSE(detail.empty());
        EXPECT_TRUE(detail[0] >= 'k' && detail[0] < 'k' + killed) << text.substr(0, 100);
        const std::string whole = line(makeAction(0, "killed", std::string(detailLength, detail[0])));
        EXPECT_TRUE(whole.starts_with(text)) << "a torn line with more on it: " << text.substr(0, 100);
    }
    std::map<std::string, int> seen;
    for (const auto& action : NorvoStore::allActions(1'000'000, temp.path())) {
        if (action.name == "killed") continue;
        ++seen[action.name];
        EXPECT_EQ(action.detail.size(), detailLength) << action.name;
    }
    for (int round = 0; round < rounds; ++round)
        for (int writer = 0; writer < survivors; ++writer)
            for (int i = 0; i < perSurvivor; ++i)
                EXPECT_EQ(seen[survivorName(round, writer, i)], 1) << survivorName(round, writer, i);
    std::printf("lines torn by killed writers: %d\n", torn);
}

// ---- Reading the end of a long log -------------------------------------------------------

TEST(ActionLog, AllActionsReadsOnlyAsFarBackAsTheLimitAsks) {
    TempFolder temp;
    constexpr int entries = 3000;  // about 600 KB: several windows from the end
    for (int i = 0; i < entries; ++i) NorvoStore::appendAction(makeAction(i, "e" + std::to_string(i), std::string(100, 'x')), temp.path());
    for (const int64_t limit : {1, 2, 327, 2999, 3000, 3001, 1'000'000}) {
        const auto actions = NorvoStore::allActions(limit, temp.path());
        const auto expected = static_cast<std::size_t>(std::min<int64_t>(limit, entries));
        ASSERT_EQ(actions.size(), expected) << limit;
        EXPECT_EQ(actions.front().name, "e" + std::to_string(entries - 1)) << limit;
        EXPECT_EQ(actions.back().name, "e" + std::to_string(entries - static_cast<int>(expected))) << limit;
    }
}

TEST(ActionLog, ALogPastTheWholeFileCapStillGivesItsNewestEntries) {
    TempFolder temp;
    const auto logFile = temp / "actions.jsonl";
    {
        // A hole of zero bytes as old history: no room on disk, no line feed in it.
        std::ofstream(logFile, std::ios::binary) << "";
        std::filesystem::resize_file(logFile, maxFileBytes + (1u << 20));
        std::ofstream(logFile, std::ios::app | std::ios::binary) << "\n";
    }
    for (const char* name : {"first", "second", "third"}) NorvoStore::appendAction(makeAction(100, name), temp.path());
    ASSERT_GT(std::filesystem::file_size(logFile), maxFileBytes);
    EXPECT_EQ(namesOf(NorvoStore::allActions(2, temp.path())), (std::vector<std::string>{"third", "second"}));
    EXPECT_EQ(namesOf(NorvoStore::allActions(100, temp.path())), (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(namesOf(NorvoStore::recentActions(1 << 20, temp.path())), (std::vector<std::string>{"third", "second", "first"}));
    // Files read whole keep their cap.
    EXPECT_FALSE(readFile(logFile));
}

// ---- What is in the log's place ---------------------------------------------------------

// A process that holds `fifo` open for reading and never reads, until the value goes.
class FifoHolder {
public:
    explicit FifoHolder(const std::filesystem::path& fifo) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(30);
            const char opened = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &opened, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char opened = 'n';
        if (pid_ > 0 && ::read(ready[0], &opened, 1) != 1) opened = 'n';
        ::close(ready[0]);
        held_ = opened == 'y';
    }
    ~FifoHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Each writer runs in a child of its own with an alarm: a hang is a death by SIGALRM.
TEST(ActionLog, AFifoInTheLogsPlaceTakesNoAppendAndHoldsNoWriter) {
    for (const bool heldOpen : {false, true}) {
        TempFolder temp;
        const auto logFile = temp / "actions.jsonl";
        ASSERT_EQ(::mkfifo(logFile.c_str(), 0644), 0);
        std::optional<FifoHolder> holder;
        if (heldOpen) {
            holder.emplace(logFile);
            ASSERT_TRUE(holder->held());
        }
        const int failed = testing::inChildProcesses(2, [&](int writer) {
            ::alarm(5);
            if (writer == 0) {
                NorvoStore::appendAction(makeAction(1, "big", std::string(70 * 1024, 'x')), temp.path());
                for (int i = 0; i < 1000; ++i) NorvoStore::appendAction(makeAction(i, "small"), temp.path());
            } else {
                NorvoStore::appendAction(makeAction(2, "other", std::string(60, 'y')), temp.path());
            }
            return NorvoStore::recentActions(1 << 20, temp.path()).empty() &&
                   NorvoStore::allActions(10, temp.path()).empty();
        });
        EXPECT_EQ(failed, 0) << (heldOpen ? "held open" : "not held");
        struct stat info {};
        ASSERT_EQ(::stat(logFile.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));  // left as it was: not the log's to replace
    }
}

// A link planted in the log's place, to a file of the owner's or to where one would be made:
// the entry is dropped, the file the link names stays as it was (or is not made), and the link
// stays. The store's own log takes entries again once the link is gone.
TEST(ActionLog, ALinkInTheLogsPlaceTakesNoAppend) {
    for (const bool dangling : {false, true}) {
        TempFolder temp;
        const auto store = temp / "store";
        const auto bashrc = temp / "home" / ".bashrc";
        std::filesystem::create_directories(store);
        std::filesystem::create_directories(bashrc.parent_path());
        if (!dangling) std::ofstream(bashrc) << "export PATH=/usr/bin\n";
        std::filesystem::create_symlink(bashrc, store / "actions.jsonl");

        NorvoStore::appendAction(makeAction(1, "planted"), store);
        if (dangling) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(bashrc)));
        } else {
            std::ifstream in(bashrc);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "export PATH=/usr/bin\n");
        }
        EXPECT_TRUE(std::filesystem::is_symlink(store / "actions.jsonl")) << dangling;

        std::filesystem::remove(store / "actions.jsonl");
        NorvoStore::appendAction(makeAction(2, "own"), store);
        EXPECT_EQ(namesOf(NorvoStore::allActions(10, store)), std::vector<std::string>{"own"}) << dangling;
    }
}

// ---- Readers with little memory to spare ---------------------------------------------------

TEST(ActionLog, ReadersOfAHugeSparseLogAnswerWithinTheMemoryThereIs) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory up front: under a lowered "
                    "RLIMIT_AS its allocator fails at once, so the limit cannot test the readers here";
#endif
    TempFolder temp;
    const auto logFile = temp / "actions.jsonl";
    {
        // Three gibibytes of hole as old history, then the newest entries.
        std::ofstream(logFile, std::ios::binary) << "";
        std::filesystem::resize_file(logFile, uint64_t{3} << 30);
        std::ofstream(logFile, std::ios::app | std::ios::binary) << "\n";
    }
    constexpr int entries = 1000;
    for (int i = 0; i < entries; ++i) NorvoStore::appendAction(makeAction(i, "e" + std::to_string(i)), temp.path());

    // Room for all the window wants, for less than the window and a copy of it, for less
    // than the window alone.
    for (const uint64_t spare : {uint64_t{1} << 30, uint64_t{100} << 20, uint64_t{40} << 20}) {
        const int status = testing::inChildProcess([&] {
            if (!testing::limitAddressSpace(spare)) return false;
            const auto newestFirst = [](const std::vector<Action>& actions) {
                if (actions.size() != entries) return false;
                for (int i = 0; i < entries; ++i)
                    if (actions[i].name != "e" + std::to_string(entries - 1 - i)) return false;
                return true;
            };
            try {
                return newestFirst(NorvoStore::recentActions(UINT64_MAX, temp.path())) &&
                       newestFirst(NorvoStore::allActions(entries, temp.path()));
            } catch (...) {
                return false;  // a failure that escaped a reader
            }
        });
        EXPECT_EQ(status, 0) << (spare >> 20) << " MiB to spare";
    }
}

}  // namespace
}  // namespace norvo
