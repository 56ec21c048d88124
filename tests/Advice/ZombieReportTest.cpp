/*
 * Tests how zombies are counted and grouped by parent, first over process tables built by hand
 * with procStat and addZombies, then over the system's own table with a real unreaped child. The
 * hand-made tables fix the total, the limit of three listed parents, the ranking by count and
 * where the names come from; a separate test fixes the JSON form. The live test shares the machine
 * with other processes, so it checks bounds where their zombies could change the numbers.
 */
#include "NorvoCore/Advice/ZombieReport.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace norvo {
namespace {

// The default state is a sleeping process, which is not counted; a zombie needs 'Z', as addZombies
// passes.
ProcFS::Stat procStat(int32_t pid, int32_t ppid, std::string name, char state = 'S') {
    ProcFS::Stat stat;
    stat.pid = pid;
    stat.ppid = ppid;
    stat.name = std::move(name);
    stat.state = state;
    return stat;
}

// `zombies` zombie children of `parent`, with pids from `firstPid`.
void addZombies(std::vector<ProcFS::Stat>& table, int32_t parent, int count, int32_t firstPid) {
    for (int i = 0; i < count; ++i) table.push_back(procStat(firstPid + i, parent, "defunct", 'Z'));
}

TEST(ZombieReport, ATableWithoutZombies) {
    const auto report = ZombieReport::from({procStat(1, 0, "init"), procStat(2, 1, "sh", 'R')});
    EXPECT_EQ(report, ZombieReport{});
    // An empty table still writes both keys, with parents as an empty list.
    EXPECT_EQ(*NorvoStore::encoder().encode(ZombieReport::from({})), R"({"count":0,"parents":[]})");
}

TEST(ZombieReport, CountsEveryZombieAndListsTheThreeBiggestParents) {
    std::vector<ProcFS::Stat> table{procStat(10, 1, "a"), procStat(20, 1, "b"), procStat(30, 1, "c"),
                                    procStat(40, 1, "d"), procStat(50, 1, "e")};
    // The groups are added neither by size nor by pid, so the ranking cannot come from table
    // order. The total is 3 + 1 + 4 + 2 + 3 = 13: the parents with 2 and 1 zombies are counted
    // although they are not listed.
    addZombies(table, 30, 3, 300);
    addZombies(table, 50, 1, 500);
    addZombies(table, 10, 4, 100);
    addZombies(table, 40, 2, 400);
    addZombies(table, 20, 3, 200);
    const auto report = ZombieReport::from(table);
    EXPECT_EQ(report.count, 13);
    ASSERT_EQ(report.parents.size(), 3u);
    EXPECT_EQ(report.parents[0], (ZombieReport::Parent{10, "a", 4}));
    std::vector<int32_t> threes{report.parents[1].pid, report.parents[2].pid};
    // Pids 20 and 30 tie at three zombies. Sorting before the comparison leaves their order in the
    // report open.
    std::sort(threes.begin(), threes.end());
    EXPECT_EQ(threes, (std::vector<int32_t>{20, 30}));
    EXPECT_EQ(report.parents[1].count, 3);
    EXPECT_EQ(report.parents[2].count, 3);
}

TEST(ZombieReport, NamesComeFromTheTableOrAreUnknown) {
    std::vector<ProcFS::Stat> table{procStat(77, 1, "make")};
    addZombies(table, 77, 2, 700);
    addZombies(table, 4242, 1, 800);  // its parent is not in the table
    // A name of 16 characters, which must reach the report uncut.
    table.push_back(procStat(90, 1, "0123456789abcdef"));
    addZombies(table, 90, 1, 900);
    const auto report = ZombieReport::from(table);
    EXPECT_EQ(report.count, 4);
    ASSERT_EQ(report.parents.size(), 3u);
    // Two zombies against one each put pid 77 first. The other two parents tie, so the loop finds
    // them by pid and not by position.
    EXPECT_EQ(report.parents[0], (ZombieReport::Parent{77, "make", 2}));
    for (const auto& parent : report.parents) {
        if (parent.pid == 4242) {
            EXPECT_EQ(parent.name, "?");
        }
        if (parent.pid == 90) {
            EXPECT_EQ(parent.name, "0123456789abcdef");
        }
    }
    // A later entry with the same pid replaces the name.
    table.push_back(procStat(77, 1, "gmake"));
    EXPECT_EQ(ZombieReport::from(table).parents[0].name, "gmake");
}

TEST(ZombieReport, Coding) {
    const ZombieReport report{.count = 2, .parents = {{.pid = 77, .name = "make", .count = 2}}};
    const auto text = *NorvoStore::encoder().encode(report);
    // Keys are written in alphabetical order, so count comes before name and pid whatever the
    // order of the fields.
    EXPECT_EQ(text, R"({"count":2,"parents":[{"count":2,"name":"make","pid":77}]})");
    EXPECT_EQ(NorvoStore::decoder().decode<ZombieReport>(text), report);
    // Neither the parents list nor a parent's name may be missing; either gap fails the whole
    // decode.
    EXPECT_FALSE(NorvoStore::decoder().decode<ZombieReport>(R"({"count":2})"));
    EXPECT_FALSE(NorvoStore::decoder().decode<ZombieReport>(R"({"count":2,"parents":[{"pid":77,"count":2}]})"));
}

TEST(ZombieReport, FindsAnUnreapedChildOfThisProcess) {
    // The child exits at once and stays a zombie until waitpid, so the report has to be read
    // before that call.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Wait, without reaping, until the child has become a zombie.
    for (int attempt = 0; attempt < 500; ++attempt) {
        // Polls for about a second at most (500 × 2 ms) and stops as soon as the state shows a
        // zombie.
        const auto stat = ProcFS::readStat(child);
        if (stat && stat->state == 'Z') break;
        ::usleep(2000);
    }
    const auto report = ZombieReport::read();
    const auto me = ProcFS::readStat(::getpid());
    ::waitpid(child, nullptr, 0);

    ASSERT_TRUE(me);
    EXPECT_GE(report.count, 1);
    const auto mine = std::find_if(report.parents.begin(), report.parents.end(),
                                   [](const auto& parent) { return parent.pid == ::getpid(); });
    if (mine != report.parents.end()) {
        EXPECT_EQ(mine->name, me->name);
        EXPECT_EQ(mine->count, 1);
    } else {  // only when three other parents each hold at least as many
        ASSERT_EQ(report.parents.size(), 3u);
        EXPECT_GE(report.parents.back().count, 1);
    }
    int64_t listed = 0;
    for (const auto& parent : report.parents) listed += parent.count;
    // The list holds only some of the parents, so its sum may fall short of the total but must not
    // exceed it.
    EXPECT_LE(listed, report.count);
}

}  // namespace
}  // namespace norvo
