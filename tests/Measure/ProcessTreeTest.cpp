// A process's tree walked down from it (`Processes::treeOf`), on live processes: the
// kernel's lists of children, and the whole table where a kernel keeps no such lists.
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Measure/Processes.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace norvo {
namespace {

using Processes::TreeSource;
using testing::ShellChild;
using testing::TempFolder;

// Looks every 10 ms until `done` holds, for a minute at most: a busy machine may take
// that long to start a few processes.
bool treeWithin(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

pid_t treePidIn(const std::filesystem::path& file) {
    pid_t pid = 0;
    treeWithin([&] {
        const auto content = readFile(file);
        if (!content || !content->ends_with('\n')) return false;
        pid = std::stoi(*content);
        return true;
    });
    return pid;
}

std::vector<int32_t> sortedPids(std::vector<int32_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool treeHas(const Processes::Tree& tree, int32_t pid) {
    return std::find(tree.pids.begin(), tree.pids.end(), pid) != tree.pids.end();
}

// Root first, each pid once, every parent before its children, each with the start its
// record gives.
void expectWellFormedTree(const Processes::Tree& tree, int32_t root) {
    ASSERT_FALSE(tree.pids.empty());
    EXPECT_EQ(tree.pids.front(), root);
    EXPECT_EQ(sortedPids(tree.pids), [&] {
        auto unique = sortedPids(tree.pids);
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        return unique;
    }());
    EXPECT_EQ(tree.starts.size(), tree.pids.size());
    for (std::size_t at = 0; at < tree.pids.size(); ++at) {
        const int32_t pid = tree.pids[at];
        const auto stat = ProcFS::readStat(pid);
        ASSERT_TRUE(stat) << pid;
        EXPECT_EQ(tree.starts.at(pid), ProcFS::startMicroseconds(*stat).value_or(0)) << pid;
        if (at == 0) continue;
        const auto parent = std::find(tree.pids.begin(), tree.pids.end(), stat->ppid);
        ASSERT_NE(parent, tree.pids.end()) << pid << "'s parent " << stat->ppid << " is not in the tree";
        EXPECT_LT(parent - tree.pids.begin(), static_cast<std::ptrdiff_t>(at)) << pid;
    }
}

TEST(ProcessTree, WalksDownFromTheRootWithEachStart) {
    ShellChild root("sleep 60 & (sleep 60 & sleep 60 & wait) & wait");
    ASSERT_GT(root.pid(), 0);
    Processes::Tree tree;
    ASSERT_TRUE(treeWithin([&] { return (tree = Processes::treeOf(root.pid())).pids.size() >= 5; }));
    ASSERT_EQ(tree.pids.size(), 5u);
    expectWellFormedTree(tree, root.pid());
    // The table of the whole machine finds the same tree.
    const auto table = Processes::treeOf(root.pid(), TreeSource::table);
    expectWellFormedTree(table, root.pid());
    EXPECT_EQ(sortedPids(table.pids), sortedPids(tree.pids));
    EXPECT_EQ(table.starts, tree.starts);
    if (ProcFS::listsChildren()) {
        EXPECT_EQ(Processes::treeOf(root.pid(), TreeSource::children), tree);
    }
}

// A child is listed by the thread that started it: every thread's list is read, and a
// thread that ends passes its children to another thread of the process.
TEST(ProcessTree, AChildOfAnyThreadCounts) {
    std::mutex lock;
    std::condition_variable changed;
    pid_t child = -1;
    bool released = false;
    std::thread starter([&] {
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
        pid_t started = 0;
        if (::posix_spawn(&started, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) started = 0;
        std::unique_lock guard(lock);
        child = started;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return child >= 0; });
    }
    const auto check = [&](const char* when) {
        for (const auto source : {TreeSource::best, TreeSource::table}) {
            const auto tree = Processes::treeOf(::getpid(), source);
            EXPECT_EQ(tree.pids.front(), ::getpid()) << when;
            EXPECT_TRUE(treeHas(tree, child)) << when;
        }
    };
    if (child > 0) check("while the thread that started it runs");
    {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
    starter.join();
    ASSERT_GT(child, 0);
    check("once the thread that started it has ended");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A process whose parent ended is another's child now (init's, or a subreaper's): the
// tree it came from no longer holds it.
TEST(ProcessTree, AnOrphanBelongsToItsNewParent) {
    TempFolder folder;
    ShellChild root("(sleep 60 & echo $! > '" + (folder / "orphan").string() + "') ; exec sleep 60");
    ASSERT_GT(root.pid(), 0);
    const pid_t orphan = treePidIn(folder / "orphan");
    ASSERT_GT(orphan, 0);
    ASSERT_TRUE(treeWithin([&] {
        const auto stat = ProcFS::readStat(orphan);
        return stat && stat->ppid != root.pid() && ProcFS::readStat(root.pid()).value_or(ProcFS::Stat{}).name == "sleep";
    }));
    for (const auto source : {TreeSource::best, TreeSource::table}) {
        const auto tree = Processes::treeOf(root.pid(), source);
        EXPECT_EQ(tree.pids, std::vector<int32_t>{root.pid()});
    }
}  // the orphan is in the shell's process group, which goes with it

TEST(ProcessTree, ARootThatIsGoneIsListedAloneWithoutAStart) {
    constexpr int32_t none = 5'000'001;  // above the kernel's largest pid (2^22)
    for (const auto source : {TreeSource::best, TreeSource::children, TreeSource::table}) {
        EXPECT_EQ(Processes::treeOf(none, source), (Processes::Tree{{none}, {{none, 0}}}));
        EXPECT_EQ(Processes::treeOf(0, source), (Processes::Tree{{0}, {{0, 0}}}));
    }
}

TEST(ProcFSChildren, ListsTheChildrenOfEveryThreadWithTheProcessStart) {
    if (!ProcFS::listsChildren()) GTEST_SKIP() << "this kernel keeps no lists of children (CONFIG_PROC_CHILDREN)";
    ShellChild root("sleep 60 & sleep 60 & wait");
    ASSERT_GT(root.pid(), 0);
    std::optional<ProcFS::Children> children;
    ASSERT_TRUE(treeWithin([&] { return (children = ProcFS::readChildren(root.pid())) && children->pids.size() == 2; }));
    const auto stat = ProcFS::readStat(root.pid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(children->startMicroseconds, ProcFS::startMicroseconds(*stat));
    for (const int32_t child : children->pids) EXPECT_EQ(ProcFS::readStat(child).value_or(ProcFS::Stat{}).ppid, root.pid());
    EXPECT_FALSE(ProcFS::readChildren(5'000'001));
    EXPECT_FALSE(ProcFS::readChildren(0));
}

}  // namespace
}  // namespace norvo
