// The advice view: the guard's note, the assessment's advice and the three groups of busy
// and heavy processes.
#include "NorvoCore/Snapshot/Compact.hpp"
#include "NorvoCore/Workload/OverloadGuard.hpp"
#include "tests/Snapshot/CompactFixture.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvo {
namespace {

using testing::busy;
using testing::MiB;
using testing::sample;
using testing::TempFolder;
using Lines = std::vector<std::string>;

// The advice line is given directly, so it marks where the assessment's own advice stands among
// the lines that the view adds.
NorvoSnapshot withAdvice(LoadLevel level) {
    NorvoSnapshot s;
    s.assessment.level = level;
    s.assessment.advice = {"Run one heavy job at a time."};
    return s;
}

// Both numbers sit just below the next whole value, which shows that the texts cut rather than
// round: 180.9 reads as 180%, and one byte less than 2049 MiB reads as 2048 MB.
ProcessSample heavy(int32_t pid, std::optional<int32_t> agent, bool orphaned = false) {
    ProcessSample s = sample(pid, "swift-frontend", ProcessCategory::aiTask, agent, orphaned);
    s.cpuPercent = 180.9;
    s.memoryBytes = 2048 * MiB + MiB - 1;
    return s;
}

// The note reaches the view through the store folder, not through an argument. Each call to
// advice() sees what guard.json holds at that moment: no file, then a saved guard, then a damaged
// file.
TEST(CompactAdvice, TheGuardsNoteComesFirst) {
    const TempFolder store;
    const NorvoSnapshot s = withAdvice(LoadLevel::ok);
    EXPECT_EQ(Compact::advice(s, std::nullopt, store.path()), Lines{"Run one heavy job at a time."});

    OverloadGuard guard;
    guard.slowing = true;
    guard.demoted = {501, 502};
    guard.save(store.path());
    // Makes sure that the damaged text written below replaces the very file the guard saved; under
    // another name the last check would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(store / "guard.json"));
    const auto note = guard.agentAdvice();
    ASSERT_TRUE(note);
    EXPECT_EQ(Compact::advice(s, std::nullopt, store.path()), (Lines{*note, "Run one heavy job at a time."}));

    // A damaged file says nothing and stops nothing.
    store.write("guard.json", "{\"slowing\": tru");
    EXPECT_EQ(Compact::advice(s, std::nullopt, store.path()), Lines{"Run one heavy job at a time."});
}

// To be "yours", a process must be an AI task and either belong to the asking agent or be
// orphaned. Pid 2 qualifies as an orphan although its agent is 1203. Pid 4 belongs to 987 but is a
// user app, and pid 5 is orphaned but is an agent itself, so both go to the second list.
TEST(CompactAdvice, LongCPUProcessesOfMineAndOfOthers) {
    const TempFolder store;
    NorvoSnapshot s = withAdvice(LoadLevel::ok);
    s.longCPU = std::vector{busy(1, "mine", ProcessCategory::aiTask, 987),
                            busy(2, "orphan", ProcessCategory::aiTask, 1203, true),
                            busy(3, "theirs", ProcessCategory::aiTask, 1203),
                            busy(4, "Xcode", ProcessCategory::userApp, 987),
                            busy(5, "agent", ProcessCategory::aiAgent, std::nullopt, true)};
    s.assessment.heavyAITasks = {heavy(9, 987)};  // level ok: no heavy sentence

    EXPECT_EQ(Compact::advice(s, 987, store.path()),
              (Lines{"Run one heavy job at a time.",
                     "Your AI processes have kept a core busy for minutes: mine pid 1 (97% for 12 min), orphan pid 2 "
                     "(97% for 12 min). If one is stuck or no longer needed, stop it (kill_ai_process).",
                     "Busy for minutes (not yours to stop): theirs pid 3 (97% for 12 min), Xcode pid 4 (97% for 12 "
                     "min), agent pid 5 (97% for 12 min). If it slows your work, tell the owner."}));

    // Without an agent only the orphaned AI tasks are "yours".
    const Lines anonymous = Compact::advice(s, std::nullopt, store.path());
    // The lines are reached by index below, so a wrong count has to stop the test here.
    ASSERT_EQ(anonymous.size(), 3u);
    EXPECT_EQ(anonymous[1],
              "Your AI processes have kept a core busy for minutes: orphan pid 2 (97% for 12 min). If one is stuck or "
              "no longer needed, stop it (kill_ai_process).");
    // Pid 1 has moved to the second list and stands first there, because the lists keep the order
    // of the snapshot.
    EXPECT_TRUE(anonymous[2].starts_with("Busy for minutes (not yours to stop): mine pid 1 (97% for 12 min), theirs"));
}

// Both lists cut at a fixed count without sorting: four of the six, and five of the seven, from
// the front. Average CPU is cut to a whole number too, so 97.99 reads as 97%.
TEST(CompactAdvice, ListsTakeTheFirstFourAndFive) {
    std::vector<LongCPUProcess> six;
    for (int32_t pid = 1; pid <= 6; ++pid) six.push_back(busy(pid, "node"));
    six[0].averageCPU = 97.99;
    six[0].pid = 4242;
    EXPECT_EQ(Compact::longCPUList(six),
              "node pid 4242 (97% for 12 min), node pid 2 (97% for 12 min), node pid 3 (97% for 12 min), node pid 4 "
              "(97% for 12 min)");

    std::vector<ProcessSample> seven;
    for (int32_t pid = 5120; pid < 5127; ++pid) seven.push_back(heavy(pid, std::nullopt));
    // A value that is not a number is written as 0, and a negative one is cut toward zero: -3.7
    // becomes -3, where rounding down would give -4.
    seven[1].cpuPercent = std::numeric_limits<double>::quiet_NaN();
    seven[2].cpuPercent = -3.7;
    EXPECT_EQ(Compact::heavyList(seven),
              "swift-frontend pid 5120 (180% CPU, 2048 MB), swift-frontend pid 5121 (0% CPU, 2048 MB), "
              "swift-frontend pid 5122 (-3% CPU, 2048 MB), swift-frontend pid 5123 (180% CPU, 2048 MB), "
              "swift-frontend pid 5124 (180% CPU, 2048 MB)");
    EXPECT_EQ(Compact::longCPUList({}), "");
}

// Being orphaned outweighs ownership: pid 11 has agent 987 but is listed as orphaned and not under
// the session. Pid 13 has no agent, so it adds to the count of the others without adding a pid.
// With no asking agent, pid 10 joins them and the count goes from 2 to 3.
TEST(CompactAdvice, HeavyTasksOfMineOrphanedAndOthers) {
    const TempFolder store;
    NorvoSnapshot s = withAdvice(LoadLevel::overloaded);
    s.assessment.heavyAITasks = {heavy(10, 987), heavy(11, 987, true), heavy(12, 1203), heavy(13, std::nullopt)};

    EXPECT_EQ(Compact::advice(s, 987, store.path()),
              (Lines{"Run one heavy job at a time.",
                     "Your session's heavy processes: swift-frontend pid 10 (180% CPU, 2048 MB). Stop those you no "
                     "longer need (kill_ai_process).",
                     "Orphaned AI processes (their agent exited): swift-frontend pid 11 (180% CPU, 2048 MB). Safe to "
                     "stop.",
                     "Other AI sessions (agent pid 1203) are running heavy work (2 processes): do not stop them; pace "
                     "yourself."}));

    // Without an agent nothing is "yours": the task of 987 counts among the others.
    EXPECT_EQ(Compact::advice(s, std::nullopt, store.path()),
              (Lines{"Run one heavy job at a time.",
                     "Orphaned AI processes (their agent exited): swift-frontend pid 11 (180% CPU, 2048 MB). Safe to "
                     "stop.",
                     "Other AI sessions (agent pid 1203, 987) are running heavy work (3 processes): do not stop them; "
                     "pace yourself."}));
}

// Agent 42 owns none of the tasks, so all seven count as others. The two tasks of 987 name it
// once, and the four without an agent name nobody. Sorting as text puts 1203 before 987, since "1"
// comes before "9"; by number the order would be reversed.
TEST(CompactAdvice, OtherSessionsAreNamedOnceSortedAsText) {
    const TempFolder store;
    NorvoSnapshot s = withAdvice(LoadLevel::busy);
    s.assessment.heavyAITasks = {heavy(1, 987), heavy(2, 1203), heavy(3, 987), heavy(4, std::nullopt),
                                 heavy(5, std::nullopt), heavy(6, std::nullopt), heavy(7, std::nullopt)};
    EXPECT_EQ(Compact::advice(s, 42, store.path()).back(),
              "Other AI sessions (agent pid 1203, 987) are running heavy work (7 processes): do not stop them; pace "
              "yourself.");
}

}  // namespace
}  // namespace norvo
