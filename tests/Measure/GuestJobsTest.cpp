/*
 * Exercises a registry of running jobs that is kept as one JSON file in a store folder. GuestJobs
 * is called through static functions that take the store path, so what one call leaves for the
 * next is that file. Reads and changes depend on whether a pid is live, which is why the tests use
 * real processes: their own, sleeping children, and a child already reaped. The final test covers
 * the process tree walk, which works on plain maps and needs no file.
 */
#include "NorvoCore/Measure/GuestJobs.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this; the children are started with the same
// environment.
extern char** environ;

namespace norvo {
namespace {

using testing::TempFolder;

// Sleeping children: live pids of our own.
class Children {
public:
    explicit Children(int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            // posix_spawnp takes pointers to non-const char but doesn't change the strings, so the
            // casts are harmless.
            char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            // The result is an error number, with 0 for success. A failed start adds no pid, so
            // indexes count the children that did start.
            if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    // Kills first and waits afterwards, so the waits don't last out the 60 seconds. The wait
    // matters: a killed child that isn't reaped stays a zombie, and signal zero still finds it. An
    // interrupted wait is repeated.
    ~Children() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    // `at` throws when a child failed to start, which keeps a made-up pid out of the tests.
    int32_t operator[](std::size_t index) const { return pids_.at(index); }

private:
    std::vector<pid_t> pids_;
};

// A pid that no process holds now: a child that has been reaped.
int32_t endedPid() {
    // The pid is copied into the return value before the destructor kills and reaps the child. The
    // system may hand the number out again later, so callers should use it soon.
    const Children child(1);
    return child[0];
}

class GuestJobsTest : public ::testing::Test {
protected:
    GuestJob job(int32_t pid, std::string label = "build") const {
        // The quarter second has an exact binary form, so the date survives being written as text
        // and still compares equal.
        return GuestJob(pid, "studio.local", std::move(label), Date::since1970(1'700'000'000.25));
    }
    std::vector<int32_t> pidsOf(const std::vector<GuestJob>& jobs) const {
        std::vector<int32_t> pids;
        for (const auto& job : jobs) pids.push_back(job.pid);
        return pids;
    }

    TempFolder folder;
    // Built from `folder`, which must therefore stay declared before it.
    const std::filesystem::path store = folder / "store";
    const int32_t self = ::getpid();
};

TEST_F(GuestJobsTest, LivenessIsSignalZero) {
    EXPECT_TRUE(GuestJobs::isLive(self));
    EXPECT_TRUE(GuestJobs::isLive(1));  // someone else's when not root: still live
    // For kill, 0 addresses the caller's own process group and -1 all processes it may signal. A
    // bare probe would succeed for both, so they have to be turned down.
    EXPECT_FALSE(GuestJobs::isLive(0));
    EXPECT_FALSE(GuestJobs::isLive(-1));
    EXPECT_FALSE(GuestJobs::isLive(endedPid()));
}

TEST_F(GuestJobsTest, TheFileHoldsTheJobsWithDatesAsSecondsSince1970) {
    auto first = job(self);
    first.repoKey = "repo/a";
    GuestJobs::add(first, store);

    const auto text = readFile(GuestJobs::url(store));
    ASSERT_TRUE(text);
    // Keys are in alphabetical order, the slash is escaped, and the unset pause fields are left
    // out.
    EXPECT_EQ(*text,
              R"([{"host":"studio.local","label":"build","pid":)" + std::to_string(self) +
                  R"(,"repoKey":"repo\/a","started":1700000000.25}])");
    EXPECT_EQ(GuestJobs::load(store), std::vector<GuestJob>{first});
    EXPECT_EQ(GuestJobs::pids(store), std::set<int32_t>{self});
}

TEST_F(GuestJobsTest, AddingAKnownPidReplacesItAtTheEnd) {
    const Children children(2);
    GuestJobs::add(job(children[0], "one"), store);
    GuestJobs::add(job(children[1], "two"), store);
    GuestJobs::add(job(children[0], "again"), store);

    const auto jobs = GuestJobs::load(store);
    // The first child's old entry is gone and its new one is appended, so the order is now second,
    // first.
    EXPECT_EQ(pidsOf(jobs), (std::vector<int32_t>{children[1], children[0]}));
    EXPECT_EQ(jobs.back().label, "again");
}

TEST_F(GuestJobsTest, EndedJobsAreIgnoredAndDroppedByChangesFromLiveJobs) {
    const int32_t ended = endedPid();
    const Children child(1);
    // save writes the list as given, dead entries included. `all` returns it unfiltered, while
    // `load` and `pids` leave out pid 0 and the ended child.
    GuestJobs::save({job(0), job(ended), job(self), job(child[0])}, store);
    EXPECT_EQ(pidsOf(GuestJobs::all(store)), (std::vector<int32_t>{0, ended, self, child[0]}));
    EXPECT_EQ(pidsOf(GuestJobs::load(store)), (std::vector<int32_t>{self, child[0]}));
    EXPECT_EQ(GuestJobs::pids(store), (std::set<int32_t>{self, child[0]}));

    // Removing by a set keeps the other ended entries.
    GuestJobs::remove(std::set<int32_t>{child[0]}, store);
    EXPECT_EQ(pidsOf(GuestJobs::all(store)), (std::vector<int32_t>{0, ended, self}));

    // Every other change starts from the live jobs, even when nothing matched.
    GuestJobs::setPaused(4242, std::nullopt, std::nullopt, Date::since1970(1), store);
    EXPECT_EQ(pidsOf(GuestJobs::all(store)), (std::vector<int32_t>{self}));

    GuestJobs::save({job(0), job(self)}, store);
    // Nothing matches 4242, yet the file is rewritten without pid 0.
    GuestJobs::remove(4242, store);
    EXPECT_EQ(pidsOf(GuestJobs::all(store)), (std::vector<int32_t>{self}));

    GuestJobs::save({job(0)}, store);
    GuestJobs::add(job(self), store);
    EXPECT_EQ(pidsOf(GuestJobs::all(store)), (std::vector<int32_t>{self}));
}

TEST_F(GuestJobsTest, PausingKeepsTheFirstDateAndResumingClearsAll) {
    const int32_t ended = endedPid();
    auto heldByEnded = job(ended);
    // Pid 99 is held by a job that has ended, so it must be gone from heldPids once the next
    // change has dropped that job.
    heldByEnded.paused = std::vector<int32_t>{99};
    GuestJobs::save({job(self), heldByEnded}, store);

    GuestJobs::setPaused(self, std::vector<int32_t>{self, 5}, "hot", Date::since1970(100), store);
    auto jobs = GuestJobs::all(store);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].paused, (std::vector<int32_t>{self, 5}));
    EXPECT_EQ(jobs[0].pausedSince, Date::since1970(100));
    EXPECT_EQ(jobs[0].pausedReason, "hot");
    EXPECT_EQ(GuestJobs::heldPids(store), (std::set<int32_t>{self, 5}));

    // A second pause replaces the pids and the reason, but pausedSince stays at 100 rather than
    // moving to 200.
    GuestJobs::setPaused(self, std::vector<int32_t>{6}, "busy", Date::since1970(200), store);
    jobs = GuestJobs::all(store);
    EXPECT_EQ(jobs[0].paused, std::vector<int32_t>{6});
    EXPECT_EQ(jobs[0].pausedSince, Date::since1970(100));
    EXPECT_EQ(jobs[0].pausedReason, "busy");

    // An empty pid list means resume. The reason and date passed with it are not stored.
    GuestJobs::setPaused(self, std::vector<int32_t>{}, "ignored", Date::since1970(300), store);
    jobs = GuestJobs::all(store);
    EXPECT_FALSE(jobs[0].paused);
    EXPECT_FALSE(jobs[0].pausedSince);
    EXPECT_FALSE(jobs[0].pausedReason);
    EXPECT_TRUE(GuestJobs::heldPids(store).empty());
    // A resumed job must leave the same bytes as one that was never paused.
    EXPECT_EQ(*readFile(GuestJobs::url(store)), *GuestJobs::encoder().encode(std::vector<GuestJob>{job(self)}));
}

TEST_F(GuestJobsTest, TheFileGoesWithTheLastJob) {
    GuestJobs::add(job(self), store);
    ASSERT_TRUE(std::filesystem::exists(GuestJobs::url(store)));
    GuestJobs::remove(self, store);
    // An empty registry is a missing file, not a file holding an empty array.
    EXPECT_FALSE(std::filesystem::exists(GuestJobs::url(store)));
    GuestJobs::remove(self, store);  // nothing to delete: no harm
    EXPECT_TRUE(GuestJobs::load(store).empty());
}

TEST_F(GuestJobsTest, AnUnreadableFileIsAnEmptyRegistryUntilTheNextChange) {
    // Text that isn't JSON, a job without `started`, and an object in place of the array. One
    // incomplete job makes the whole file count as empty.
    for (const std::string text : {"not json", R"([{"pid":1,"host":"h","label":"l"}])", R"({"pid":1})"}) {
        folder.write("store/guest-jobs.json", text);
        EXPECT_TRUE(GuestJobs::all(store).empty()) << text;
        EXPECT_TRUE(GuestJobs::pids(store).empty()) << text;
    }
    GuestJobs::add(job(self), store);
    EXPECT_EQ(pidsOf(GuestJobs::all(store)), std::vector<int32_t>{self});
}

TEST_F(GuestJobsTest, ChangesFromManyThreadsAreNotLost) {
    // Declared before the threads and alive until the end, because load would leave out children
    // that had ended.
    const Children children(6);
    std::vector<std::thread> threads;
    // Each add reads the file, changes the list and writes it back. Unless these steps exclude one
    // another, two threads could start from the same list and the later write would lose a job.
    // `i` is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < 6; ++i) threads.emplace_back([&, i] { GuestJobs::add(job(children[i]), store); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(GuestJobs::load(store).size(), 6u);
}

TEST(GuestJobTrees, RootsAndAllTheirDescendants) {
    struct Case {
        std::set<int32_t> roots;
        std::map<int32_t, int32_t> parents;
        std::set<int32_t> tree;
    };
    // `parents` maps a child to its parent. In the first row 11 leads to 10 and 12 leads to 11, so
    // both belong to root 10, while 20 hangs under 1 and stays out.
    const std::vector<Case> cases{
        {{10}, {{11, 10}, {12, 11}, {20, 1}}, {10, 11, 12}},
        {{}, {{11, 10}}, {}},
        {{7}, {{11, 10}}, {7}},                     // a root not in the map
        {{10}, {{10, 11}, {11, 10}}, {10, 11}},     // a cycle ends
        {{10, 20}, {{11, 10}, {21, 20}, {22, 21}, {30, 3}}, {10, 11, 20, 21, 22}},
    };
    for (const auto& test : cases) {
        // The two functions agree, and the roots themselves are part of the result.
        EXPECT_EQ(GuestJobs::trees(test.roots, test.parents), test.tree);
        EXPECT_EQ(GuestJobs::descendants(test.roots, test.parents), test.tree);
    }
}

}  // namespace
}  // namespace norvo
