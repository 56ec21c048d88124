// The status view, its disk-low block and its process, long-CPU and app entries.
#include "NorvoCore/Measure/Session.hpp"
#include "NorvoCore/Snapshot/Compact.hpp"
#include "tests/Snapshot/CompactFixture.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvo {
namespace {

using testing::busy;
using testing::GiB;
using testing::MiB;
using testing::parsed;
using testing::sample;
using testing::TempFolder;

// Checks the status view of a whole snapshot, its warning about low disk space, and the entries
// for processes, long CPU use and apps. The fixture's tests start from fixedSnapshot, change a few
// fields and build the view with a limit that governs the process sections. The fixture adds a
// temporary store for the free-space history, a clock standing at the time of the snapshot and a
// reset of the agent override, which is shared state. The entry tests at the end call Compact
// directly and pass the agent pid as an argument.
const Date measured = Date::fromISO8601("2026-12-15T05:41:53Z").value().adding(0.6);

NorvoSnapshot fixedSnapshot() {
    NorvoSnapshot s;
    auto& m = s.metrics;
    // The moment lies 0.6 seconds past :53, and the view must still write :53, so the fraction is
    // dropped.
    m.timestamp = measured;
    // 12.5 percent is expected as 13: whole percentages round a tie up.
    m.cpu.usage = 0.125;
    // At one decimal a tie goes to the even digit instead, so 0.25 is written 0.2. The compressed
    // memory of GiB / 4 gives 0.2 in the same way.
    m.cpu.freeCores = 0.25;
    m.cpu.logicalCores = 10;
    m.cpu.performanceCores = 8;
    // This looks like a tie but is expected as 2.5: the nearest double to 2.45 lies slightly above
    // it. Scaling by ten before rounding could lose that difference.
    m.cpu.loadAverage1m = 2.45;
    m.cpu.loadAverage5m = 180.44;
    m.memory.totalBytes = 16 * GiB;
    m.memory.usedBytes = 13207024435;  // 12.3 GiB
    m.memory.availableBytes = 4 * GiB;
    m.memory.cachedBytes = GiB / 2;
    m.memory.compressedBytes = GiB / 4;
    m.memory.pressure = "warning";
    m.memory.swapUsedBytes = 3 * GiB;
    // Swap-outs are cut to a whole number, so 12.9 gives 12 and not 13.
    m.memory.swapOutsPerSecond = 12.9;
    // The boot volume has exactly 30 GiB free, the edge at which the disk-low block is still
    // absent, so the golden view has no such key.
    m.volumes = {{"/", "Macintosh HD", 500 * GiB, 30 * GiB}, {"/Volumes/Backup", "Backup", 2000 * GiB, 1536 * GiB}};
    m.thermalState = "nominal";
    m.lowPowerMode = true;

    auto& a = s.assessment;
    a.level = LoadLevel::busy;
    a.reasons = {"CPU is 91% busy"};
    a.recommendedParallelJobs = 1;
    a.recommendedBuildThreads = 4;
    a.advice = {"Run one heavy job at a time."};
    // The view gives the number of hung processes, 2 here, and not their names.
    a.hungProcesses = {"mds", "backupd"};
    AppGroup browser;
    browser.name = "Browser";
    // Kept out of the golden view by its limit of 0; a positive limit brings it in as
    // owner_apps_quit_candidates.
    a.quitCandidates = {browser};

    s.processes = {sample(10, "kernel_task", ProcessCategory::system)};
    // The pid 987 is the agent that started this task. A test makes the task its own by overriding
    // the session's agent with the same number.
    s.aiTasks = {sample(20, "node", ProcessCategory::aiTask, 987)};
    s.sensors = SensorReport{};
    s.sensors->model = "Mac15,3";
    s.sensors->uptimeSeconds = 7200;
    // The deduction carries an English and a Russian reason, and the view is expected to give the
    // English one.
    s.health = Health{87, {{13, "Memory pressure is high", "Давление памяти", std::nullopt}}};
    // A report without zombies still gives a section with count 0 and no parents; the section goes
    // away when the report itself is absent.
    s.zombies = ZombieReport{};
    // No agent is set on this process, so the view calls its session "other" and the added advice
    // says it is not yours to stop.
    s.longCPU = std::vector{busy(4242, "node")};
    return s;
}

class CompactStatus : public ::testing::Test {
protected:
    // The override outlives a test, so it is cleared on both sides. Otherwise an agent set
    // elsewhere would change the advice and the session values here.
    void SetUp() override { Session::overrideMyAgent(std::nullopt); }
    void TearDown() override { Session::overrideMyAgent(std::nullopt); }

    Json status(const NorvoSnapshot& snapshot, int64_t limit) const {
        return Compact::status(snapshot, limit, store.path(), clock);
    }

    TempFolder store;
    // Starts at the snapshot's own time, so the age of a history point depends on its date and not
    // on the day the tests run.
    ManualClock clock{measured};
};

TEST_F(CompactStatus, GoldenOfAFixedSnapshot) {
    // A limit of 0 leaves out the process sections. The snapshot holds one piece of advice; the
    // second in the expected list is made from the long-CPU process, with 97.6 cut to 97%.
    const Json view = status(fixedSnapshot(), 0);
    EXPECT_EQ(view, parsed(R"json({
        "time": "2026-12-15T05:41:53Z",
        "level": "busy",
        "reasons": ["CPU is 91% busy"],
        "recommended_parallel_jobs": 1,
        "recommended_build_threads": 4,
        "advice": ["Run one heavy job at a time.",
                   "Busy for minutes (not yours to stop): node pid 4242 (97% for 12 min). If it slows your work, tell the owner."],
        "cpu": {"usage_percent": 13, "free_cores": 0.2, "cores": 10, "performance_cores": 8,
                "load_1m": 2.5, "load_5m": 180.4},
        "memory": {"total_gb": 16, "used_gb": 12.3, "available_gb": 4, "cached_gb": 0.5, "compressed_gb": 0.2,
                   "pressure": "warning", "swap_used_gb": 3, "swapouts_per_s": 12},
        "disks": [{"path": "/", "name": "Macintosh HD", "free_gb": 30, "total_gb": 500},
                  {"path": "/Volumes/Backup", "name": "Backup", "free_gb": 1536, "total_gb": 2000}],
        "thermal": "nominal",
        "hung_processes": 2,
        "low_power_mode": true,
        "sensors": {"model": "Mac15,3", "uptime_hours": 2, "net_in_mb_s": 0, "net_out_mb_s": 0,
                    "disk_read_mb_s": 0, "disk_write_mb_s": 0, "fans": "none (passive cooling)"},
        "health": {"score": 87, "deductions": [{"points": 13, "reason": "Memory pressure is high"}]},
        "zombies": {"count": 0, "parents": []},
        "long_cpu": [{"pid": 4242, "name": "node", "category": "ai_task", "average_cpu_percent": 97.6,
                      "minutes": 12, "session": "other"}]
    })json"));

    // The writer prints whole one-decimals bare and the rounded and truncated integers.
    const std::string text = Compact::json(view);
    for (const auto* piece : {R"("total_gb":16,)", R"("free_gb":30,)", R"("usage_percent":13})",
                              R"("swapouts_per_s":12,)", R"("free_cores":0.2,)", R"("load_1m":2.5,)",
                              R"("load_5m":180.4,)", R"("time":"2026-12-15T05:41:53Z")"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
}

TEST_F(CompactStatus, OptionalSectionsAreLeftOutWhenAbsent) {
    NorvoSnapshot s = fixedSnapshot();
    s.sensors.reset();
    s.health.reset();
    s.zombies.reset();
    // A list that was measured and is empty leaves out the section, just like the absent list
    // tried after it.
    s.longCPU = std::vector<LongCPUProcess>{};
    const Json view = status(s, 0);
    for (const auto* key : {"sensors", "health", "zombies", "long_cpu", "disk_low"})
        EXPECT_FALSE(view.contains(key)) << key;
    s.longCPU.reset();
    EXPECT_FALSE(status(s, 0).contains("long_cpu"));
    // Twelve keys remain: time, level, reasons, the two recommendations, advice, cpu, memory,
    // disks, thermal, hung_processes and low_power_mode. A new key that is always written changes
    // this number.
    EXPECT_EQ(view.size(), 12u);
}

TEST_F(CompactStatus, NonFiniteReadingsAreWrittenZero) {
    NorvoSnapshot s = fixedSnapshot();
    // JSON has no form for NaN or infinity, so such readings must be turned into 0 before they are
    // written.
    s.metrics.cpu.usage = std::numeric_limits<double>::quiet_NaN();
    s.metrics.cpu.loadAverage1m = std::numeric_limits<double>::infinity();
    s.metrics.memory.swapOutsPerSecond = -std::numeric_limits<double>::infinity();
    // Rounds to zero from below. The check on the written text is needed because 0 and -0 compare
    // as equal.
    s.metrics.cpu.freeCores = -0.04;
    const Json view = status(s, 0);
    EXPECT_EQ(view["cpu"]["usage_percent"], 0);
    EXPECT_EQ(view["cpu"]["load_1m"], 0.0);
    EXPECT_EQ(view["memory"]["swapouts_per_s"], 0);
    const std::string text = Compact::json(view);
    EXPECT_NE(text.find(R"("free_cores":0,)"), std::string::npos) << text;  // not -0
}

// ---- Disk-low block -------------------------------------------------------------------------

TEST_F(CompactStatus, DiskLowBelowThirtyGiBOfTheBootVolume) {
    NorvoSnapshot s = fixedSnapshot();
    // Exactly 30 GiB, 30 times 1073741824, is not yet low. The block then is an empty object, not
    // null.
    s.metrics.volumes[0].freeBytes = 32212254720;
    EXPECT_FALSE(status(s, 0).contains("disk_low"));
    EXPECT_EQ(Compact::diskLow(s, store.path(), clock), Json::object());

    // One byte less is enough for the block. Its free_gb still reads 30 because the value is
    // rounded, so the limit must be tested on bytes and not on the rounded number.
    s.metrics.volumes[0].freeBytes = 32212254719;
    EXPECT_EQ(status(s, 0)["disk_low"], parsed(R"({
        "free_gb": 30, "total_gb": 500,
        "next": "Tell the owner the disk is filling up. Call disk_usage: grew_recently says what took the space lately and advice what can safely go; then suggest_cleanup / suggest_uninstall. Never delete files yourself."
    })"));

    // Without "/" the first volume is the boot volume.
    s.metrics.volumes = {{"/Volumes/Data", "Data", 100 * GiB, 5 * GiB}};
    EXPECT_EQ(Compact::diskLow(s, store.path(), clock)["disk_low"]["free_gb"], 5);
}

TEST_F(CompactStatus, DiskLowTellsTheChangeOverAWeekFromTheFreeSpaceHistory) {
    NorvoSnapshot s = fixedSnapshot();
    s.metrics.volumes[0].freeBytes = 20 * GiB;
    // A week ago "/" had 32.5 GiB free; another volume and a point of the last hour do not count.
    store.write("disk-history/free.json", R"([
        {"date": "2026-12-08T05:41:53Z", "path": "\/", "free": 34896609280},
        {"date": "2026-12-08T05:41:53Z", "path": "\/Volumes\/Backup", "free": 1},
        {"date": "2026-12-15T05:10:00Z", "path": "\/", "free": 1}
    ])");
    const Json block = status(s, 0)["disk_low"];
    // 20 GiB now minus 32.5 GiB then gives -12.5, negative because space was lost. Had one of the
    // points with 1 free byte been used, the change would come out as 20.
    EXPECT_EQ(block["free_change_gb"], -12.5);
    // The date of the point used for the comparison, not a date worked out as seven days back from
    // the clock, although the two agree here.
    EXPECT_EQ(block["free_change_since"], "2026-12-08T05:41:53Z");
    EXPECT_NE(Compact::json(block).find(R"("free_change_gb":-12.5,)"), std::string::npos);

    // Without a usable history the two keys are absent.
    store.write("disk-history/free.json", "[{\"date\": 1}]");
    EXPECT_FALSE(status(s, 0)["disk_low"].contains("free_change_gb"));
    // A missing file must act like the unreadable one before it: the change is left out, but the
    // rest of the block stays.
    std::filesystem::remove(store / "disk-history/free.json");
    const Json without = status(s, 0)["disk_low"];
    EXPECT_FALSE(without.contains("free_change_gb"));
    EXPECT_FALSE(without.contains("free_change_since"));
    EXPECT_EQ(without["free_gb"], 20);
}

TEST_F(CompactStatus, NoVolumesGiveAnEmptyListAndNoBlock) {
    NorvoSnapshot s = fixedSnapshot();
    // With no volume there is no free space to judge, so the block stays away instead of reporting
    // 0 GB free.
    s.metrics.volumes.clear();
    const Json view = status(s, 0);
    EXPECT_EQ(view["disks"], Json::array());
    EXPECT_FALSE(view.contains("disk_low"));
}

// ---- Process sections -----------------------------------------------------------------------

TEST_F(CompactStatus, NoProcessSectionsAtALimitOfZeroOrLess) {
    // A negative limit must act like 0 and not reach a count or size as a negative number.
    for (const int64_t limit : {0, -1}) {
        const Json view = status(fixedSnapshot(), limit);
        for (const auto* key : {"top_processes", "ai_tasks", "your_agent_pid", "owner_apps_quit_candidates"})
            EXPECT_FALSE(view.contains(key)) << key << " at " << limit;
        // The long-CPU section does not depend on the limit, so it is still there.
        EXPECT_TRUE(view.contains("long_cpu"));
    }
}

TEST_F(CompactStatus, TheLimitTakesTheFirstProcessesAndTasksInStoredOrder) {
    NorvoSnapshot s = fixedSnapshot();
    s.processes.clear();
    // Fifteen processes, pids 100 to 114, against a limit of 3: the first three must come out in
    // order.
    for (int32_t pid = 100; pid < 115; ++pid) s.processes.push_back(sample(pid, "p", ProcessCategory::system));
    // The higher pid comes first, so sorting by pid would show. Two tasks are fewer than the
    // limit, and both are kept.
    s.aiTasks = {sample(7, "swift"), sample(3, "clang")};
    // With a positive limit the key stays even without candidates, as an empty array.
    s.assessment.quitCandidates.clear();
    const Json view = status(s, 3);
    // ASSERT stops the test here if the size is wrong, before the loop reads elements that would
    // not exist.
    ASSERT_EQ(view["top_processes"].size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(view["top_processes"][i]["pid"], 100 + i);
    ASSERT_EQ(view["ai_tasks"].size(), 2u);
    EXPECT_EQ(view["ai_tasks"][0]["pid"], 7);
    EXPECT_EQ(view["ai_tasks"][1]["pid"], 3);
    EXPECT_EQ(view["owner_apps_quit_candidates"], Json::array());
    // Without an agent there is no pid of one, but every entry still says what it may stop.
    EXPECT_FALSE(view.contains("your_agent_pid"));
    EXPECT_EQ(view["ai_tasks"][0]["killable_by_ai"], false);
}

TEST_F(CompactStatus, TheAgentSessionServesTheAdviceAndEveryEntry) {
    // Matches the agent pid of the node task in the snapshot, which turns that task into one of
    // the caller's own. TearDown clears the override again.
    Session::overrideMyAgent(987);
    NorvoSnapshot s = fixedSnapshot();
    // The long-CPU process needs the same agent pid, otherwise the advice would be the one for
    // processes of others.
    s.longCPU = std::vector{busy(4242, "node", ProcessCategory::aiTask, 987)};
    const Json view = status(s, 5);
    EXPECT_EQ(view["your_agent_pid"], 987);
    EXPECT_EQ(view["ai_tasks"][0]["session"], "yours");
    EXPECT_EQ(view["ai_tasks"][0]["killable_by_ai"], true);
    EXPECT_EQ(view["long_cpu"][0]["session"], "yours");
    // Index 0 is the snapshot's own advice, so the generated one follows it. For the caller's own
    // processes it names the tool to stop them, where the golden view says to tell the owner.
    EXPECT_EQ(view["advice"][1],
              "Your AI processes have kept a core busy for minutes: node pid 4242 (97% for 12 min). If one is stuck "
              "or no longer needed, stop it (kill_ai_process).");
    // The group in the snapshot has just a name, so the numbers are its defaults, and the absent
    // bundle id has no key.
    EXPECT_EQ(view["owner_apps_quit_candidates"], parsed(R"([{"name": "Browser", "cpu_percent": 0,
        "memory_mb": 0, "processes": 0, "main_pid": 0, "category": "user_app"}])"));
}

TEST_F(CompactStatus, LongCPUKeepsTheFirstEight) {
    NorvoSnapshot s = fixedSnapshot();
    s.longCPU = std::vector<LongCPUProcess>{};
    // Ten entries go in and eight come out. The limit passed is 0, so this cap is a fixed one of
    // its own.
    for (int32_t pid = 1; pid <= 10; ++pid) s.longCPU->push_back(busy(pid, "n"));
    const Json view = status(s, 0);
    ASSERT_EQ(view["long_cpu"].size(), 8u);
    // Pid 8 in the last place shows that the first eight were kept in their order.
    EXPECT_EQ(view["long_cpu"][7]["pid"], 8);
}

// ---- Entries ------------------------------------------------------------------------------

TEST(CompactEntries, ProcessSessionAndKillable) {
    // An AI task may be stopped when it belongs to the caller's agent or is orphaned. Orphaned
    // goes before yours: with agent 987 and caller 987 the session is still "orphaned". Without an
    // agent pid or the orphaned flag there is no session key, and the task may not be stopped.
    struct Case {
        std::optional<int32_t> agent;
        bool orphaned;
        std::optional<int32_t> me;
        std::optional<std::string> session;
        bool killable;
    } cases[] = {
        {987, false, 987, "yours", true},
        {987, false, 1203, "other", false},
        {987, false, std::nullopt, "other", false},
        {987, true, std::nullopt, "orphaned", true},
        {987, true, 987, "orphaned", true},
        {std::nullopt, false, 987, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Json entry = Compact::process(sample(55, "cargo", ProcessCategory::aiTask, c.agent, c.orphaned), c.me);
        EXPECT_EQ(entry["killable_by_ai"], c.killable);
        // The agent pid is reported whenever it is known, also for the session of another agent
        // and for an orphaned task.
        EXPECT_EQ(entry.contains("agent_pid"), c.agent.has_value());
        if (c.session)
            EXPECT_EQ(entry.value("session", ""), *c.session) << c.agent.value_or(0) << " " << c.me.value_or(0);
        else
            EXPECT_FALSE(entry.contains("session"));
    }
    // The session is told for any category with an agent pid; only AI tasks may be stopped.
    const Json app = Compact::process(sample(56, "Editor", ProcessCategory::userApp, 987), 987);
    EXPECT_EQ(app["session"], "yours");
    EXPECT_EQ(app["killable_by_ai"], false);
}

TEST(CompactEntries, ProcessFields) {
    ProcessSample s = sample(77, "node", ProcessCategory::aiTask, 987);
    s.cpuPercent = 0.25;
    // One byte short of 3 MiB gives 2, so memory is cut to whole MiB and not rounded.
    s.memoryBytes = 3 * MiB - 1;
    s.appName = "Terminal";
    s.arguments = "node server.js";
    EXPECT_EQ(Compact::process(s, std::nullopt), parsed(R"({"pid": 77, "name": "node", "cpu_percent": 0.2,
        "memory_mb": 2, "category": "ai_task", "killable_by_ai": false, "app": "Terminal", "agent_pid": 987,
        "session": "other", "command": "node server.js"})"));

    // Less than one MiB is written as 0, and the key stays. Empty arguments and a missing app name
    // remove their keys instead.
    s.memoryBytes = MiB - 1;
    s.arguments.clear();
    s.appName.reset();
    const Json entry = Compact::process(s, std::nullopt);
    EXPECT_EQ(entry["memory_mb"], 0);
    EXPECT_FALSE(entry.contains("command"));
    EXPECT_FALSE(entry.contains("app"));
}

TEST(CompactEntries, CommandKeepsOneHundredSixtyCharacters) {
    // The text has 160 visible characters but 320 code points and 480 bytes in UTF-8, so a limit
    // counted in either of those would cut it too early.
    std::string exact, longer;
    for (int i = 0; i < 160; ++i) exact += "e\u0301";  // one character of two code points
    longer = exact + "x";
    ProcessSample s = sample(1, "sh");
    s.arguments = exact;
    EXPECT_EQ(Compact::process(s, std::nullopt)["command"], exact);
    // The 161st character is replaced by the ellipsis. The cut must fall between whole characters,
    // so the last accent stays with its letter.
    s.arguments = longer;
    EXPECT_EQ(Compact::process(s, std::nullopt)["command"], exact + "…");
}

TEST(CompactEntries, LongCPUSessionOnlyForAITasks) {
    // Here an AI task without an agent pid counts as "other", whereas the process entry gives it
    // no session at all. Other categories get no session, even with the caller's agent pid or the
    // orphaned flag.
    struct Case {
        ProcessCategory category;
        std::optional<int32_t> agent;
        bool orphaned;
        std::optional<int32_t> me;
        std::optional<std::string> session;
    } cases[] = {
        {ProcessCategory::aiTask, std::nullopt, false, 987, "other"},
        {ProcessCategory::aiTask, std::nullopt, false, std::nullopt, "other"},
        {ProcessCategory::aiTask, 987, false, 987, "yours"},
        {ProcessCategory::aiTask, 987, false, 1203, "other"},
        {ProcessCategory::aiTask, 987, true, 987, "orphaned"},
        {ProcessCategory::userApp, 987, false, 987, std::nullopt},
        {ProcessCategory::aiAgent, std::nullopt, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Json entry = Compact::longCPU(busy(9, "x", c.category, c.agent, c.orphaned), c.me);
        if (c.session)
            EXPECT_EQ(entry.value("session", ""), *c.session);
        else
            EXPECT_FALSE(entry.contains("session"));
    }
    LongCPUProcess p = busy(4242, "Xcode", ProcessCategory::userApp);
    p.appName = "Xcode";
    // Averages above 100 are not capped; 180.44 is rounded to 180.4.
    p.averageCPU = 180.44;
    EXPECT_EQ(Compact::longCPU(p, std::nullopt), parsed(R"({"pid": 4242, "name": "Xcode", "category": "user_app",
        "average_cpu_percent": 180.4, "minutes": 12, "app": "Xcode"})"));
}

TEST(CompactEntries, AppWithAndWithoutBundleID) {
    AppGroup group;
    group.name = "Xcode";
    // The bundle path is set but is not part of the expected entry.
    group.bundlePath = "/Applications/Xcode.app";
    group.mainPid = 501;
    group.processCount = 7;
    // Written as 33.4 because the nearest double to 33.35 lies slightly above the tie.
    group.cpuPercent = 33.35;
    // The 5 extra bytes do not fill another MiB, so the result is 2048.
    group.memoryBytes = 2048 * MiB + 5;
    group.category = ProcessCategory::userApp;
    EXPECT_EQ(Compact::app(group), parsed(R"({"name": "Xcode", "cpu_percent": 33.4, "memory_mb": 2048,
        "processes": 7, "main_pid": 501, "category": "user_app"})"));
    group.bundleID = "com.apple.dt.Xcode";
    EXPECT_EQ(Compact::app(group)["bundle_id"], "com.apple.dt.Xcode");
}

}  // namespace
}  // namespace norvo
