/*
 * Checks the guard's record away from its timelines: how it is stored, changed, put into words and
 * turned into orders. A guard is saved as guard.json in a store folder, and loading gives it back
 * or gives none. Changes go through an update under a lock, which loads the record, lets a
 * function change it and then saves it or removes the file if the guard is idle. Orders go to a
 * recorder that keeps them as text, so their sequence can be compared. Each test works in its own
 * temporary folder with a fixed time.
 */
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/RecordingProcessActions.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::RecordingProcessActions;
using testing::TempFolder;
namespace fs = std::filesystem;

using Guard = OverloadGuard;
// The quarter second has an exact binary form, so the sums and differences below compare without
// rounding. Log lines and file names drop it.
const Date stamp = Date::since1970(1'772'373'909.25);  // 2026-03-01T14:05:09.25Z

// A field left at its default would survive the round trip even if it were not stored, so a new
// stored field needs a value here to be covered.
Guard fullGuard() {
    Guard guard;
    guard.slowing = true;
    guard.slowingSince = stamp;
    guard.releasingSince = stamp.adding(1);
    guard.lastRelease = stamp.adding(2);
    guard.releasedCount = 3;
    guard.demotedAt = std::map<int32_t, Date>{{300, stamp}, {12, stamp.adding(-5.5)}};
    guard.holdOffUntil = stamp.adding(600);
    guard.demoted = {12, 300};
    guard.paused = {Guard::Paused(40, "node", {40, 41}, 2'147'483'648, stamp)};
    guard.hotSince = stamp.adding(-30);
    guard.calmSince = stamp.adding(-20);
    guard.deadlySince = stamp.adding(-10);
    guard.safeSince = stamp.adding(-5);
    guard.lastPause = stamp;
    guard.cooldowns = {{40, stamp.adding(600)}, {7, stamp.adding(60)}};
    guard.boosted = std::set<int32_t>{88};
    guard.ceilingMB = 12288;
    guard.guestCeilingMB = 4096;
    Guard::Limited limited("clang", 1234);
    limited.confirmed = true;
    limited.megabytes = 8192;
    limited.guest = 900;
    // The second entry leaves its optional values absent, so both forms of an entry go through the
    // file.
    guard.limited = {{41, limited}, {42, Guard::Limited("ld", 5)}};
    guard.aiDevices = {"A-B", "C-D"};
    guard.turnUDIDs = std::map<int32_t, std::vector<std::string>>{{77, {"A-B"}}};
    guard.turnDevices = std::map<int32_t, std::vector<int32_t>>{{77, {501, 502}}};
    guard.takenOverAt = std::map<int32_t, Date>{{301, stamp.adding(4)}};
    return guard;
}

TEST(OverloadGuardFile, RoundTripsEveryFieldWithDatesSince2001AndPidMapsAsFlatArrays) {
    TempFolder temp;
    const Guard guard = fullGuard();
    guard.save(temp.path());
    EXPECT_EQ(Guard::load(temp.path()), guard);

    const auto json = parseJson(*readFile(temp / "guard.json"));
    ASSERT_TRUE(json);
    // The file counts seconds from the start of 2001, which is 978307200 s after 1970. The stamp
    // becomes 794066709.25.
    EXPECT_DOUBLE_EQ((*json)["slowingSince"].get<double>(), 1'772'373'909.25 - 978'307'200);
    // A map with pid keys is written as key, value, key, value in ascending order of pids. Process
    // 7 therefore comes first with the stamp + 60 s, then 40 with the stamp + 600 s.
    EXPECT_EQ((*json)["cooldowns"], Json::array({7, 1'772'373'969.25 - 978'307'200, 40, 1'772'374'509.25 - 978'307'200}));
    EXPECT_EQ((*json)["demoted"], Json::parse("[12, 300]"));
    EXPECT_EQ((*json)["turnDevices"], Json::parse("[77, [501, 502]]"));
    EXPECT_EQ((*json)["takenOverAt"], Json::array({301, 1'772'373'913.25 - 978'307'200}));
    // The flat form puts pid 41 at index 0 and its entry at 1, then pid 42 at 2 and its entry at
    // 3.
    EXPECT_EQ((*json)["limited"][0], 41);
    EXPECT_EQ((*json)["limited"][1], Json::parse(R"({"name":"clang","bytes":1234,"confirmed":true,"megabytes":8192,"guest":900})"));
    EXPECT_EQ((*json)["limited"][3], Json::parse(R"({"name":"ld","bytes":5})"));
    EXPECT_FALSE(json->contains("nothing"));

    // A guard with every optional absent leaves those keys out.
    Guard bare;
    // An idle guard would not be written at all, so one small value is needed to get a file.
    bare.ceilingMB = 1;
    bare.save(temp.path());
    const auto small = parseJson(*readFile(temp / "guard.json"));
    EXPECT_EQ(*small, Json::parse(R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":[],"ceilingMB":1,
                                     "limited":[],"aiDevices":[]})"));
}

// Loading accepts the whole record or none of it. One broken part must not give a guard that has
// forgotten half of what it demoted or paused.
TEST(OverloadGuardFile, AnUnreadableFileLoadsAsNone) {
    // The base text decodes, and each case except the last differs from it in one place. A failure
    // to load can therefore be put down to that one change.
    const std::string good = R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":[],"ceilingMB":0,"limited":[],"aiDevices":[]})";
    ASSERT_TRUE(Guard::coder().decode<Guard>(good));
    struct Case {
        std::string name;
        // A flat map needs an even number of elements, so [5,100,6] leaves pid 6 without a value.
        // The pid 4294967296 is 2^32 and does not fit into 32 bits. The keys aiDevices and
        // ceilingMB are required, unlike the optional ones.
        std::string text;
    } cases[] = {
        {"odd cooldowns", R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":[5,100,6],"ceilingMB":0,"limited":[],"aiDevices":[]})"},
        {"odd limited", R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":[],"ceilingMB":0,"limited":[5],"aiDevices":[]})"},
        {"odd demotedAt", R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":[],"ceilingMB":0,"limited":[],"aiDevices":[],"demotedAt":[1]})"},
        {"pid map as object", R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":{},"ceilingMB":0,"limited":[],"aiDevices":[]})"},
        {"no aiDevices", R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":[],"ceilingMB":0,"limited":[]})"},
        {"no ceilingMB", R"({"slowing":false,"demoted":[],"paused":[],"cooldowns":[],"limited":[],"aiDevices":[]})"},
        {"pid beyond 32 bits", R"({"slowing":false,"demoted":[4294967296],"paused":[],"cooldowns":[],"ceilingMB":0,"limited":[],"aiDevices":[]})"},
        {"not JSON", "{"},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        temp.write("guard.json", c.text);
        EXPECT_FALSE(Guard::load(temp.path())) << c.name;
    }
    TempFolder temp;
    // A folder without the file gives the same result as a damaged file.
    EXPECT_FALSE(Guard::load(temp.path()));
}

TEST(OverloadGuardFile, OnlyAGuardThatIsNotIdleIsStored) {
    TempFolder temp;
    const auto file = temp / "guard.json";
    Guard guard = fullGuard();
    guard.save(temp.path());
    ASSERT_TRUE(fs::exists(file));
    // Saving an idle guard removes the file of the earlier one. If it stayed, the next load would
    // bring back processes that are no longer demoted.
    Guard{}.save(temp.path());
    EXPECT_FALSE(fs::exists(file));
    Guard{}.save(temp.path());  // nothing to remove: silent

    Guard limitedOnly;
    // A limited entry alone keeps the file, since there is still a ceiling to lift. It gives no
    // advice, because the guard's own ceilingMB is not set.
    limitedOnly.limited[9] = Guard::Limited("swift-frontend", 1);
    EXPECT_FALSE(limitedOnly.isIdle());
    EXPECT_FALSE(limitedOnly.agentAdvice());
    limitedOnly.save(temp.path());
    EXPECT_EQ(Guard::load(temp.path()), limitedOnly);

    Guard emptyTurns;
    // A map that is present but empty is different from an absent one: it keeps the guard from
    // being idle and comes back as present.
    emptyTurns.turnDevices = std::map<int32_t, std::vector<int32_t>>{};
    EXPECT_FALSE(emptyTurns.isIdle());
    emptyTurns.save(temp.path());
    EXPECT_EQ(Guard::load(temp.path()), emptyTurns);

    Guard quiet;  // settled spells and devices alone do not keep the file
    quiet.calmSince = stamp;
    quiet.aiDevices = {"X"};
    quiet.guestCeilingMB = 0;
    // A ceiling of 0 or below counts as none, so neither of these two values keeps the file.
    quiet.ceilingMB = -1;
    EXPECT_TRUE(quiet.isIdle());

    // The store folder is created with its parents.
    fullGuard().save(temp / "a" / "b");
    EXPECT_TRUE(fs::exists(temp / "a" / "b" / "guard.json"));
}

// The current value is put into the sorted list if it is positive and not there yet, so that a
// value set elsewhere can still be shown as chosen. 10240 lands between 8192 and 12288, and 20000
// at the end.
TEST(OverloadGuardSettings, CeilingChoices) {
    using V = std::vector<int64_t>;
    const V five{0, 4096, 6144, 8192, 12288};
    EXPECT_EQ(Guard::ceilingChoicesWith(10240), (V{0, 4096, 6144, 8192, 10240, 12288}));
    EXPECT_EQ(Guard::ceilingChoicesWith(20000), (V{0, 4096, 6144, 8192, 12288, 20000}));
    for (const int64_t current : {int64_t{0}, int64_t{-1}, int64_t{8192}, int64_t{12288}})
        EXPECT_EQ(Guard::ceilingChoicesWith(current), five) << current;
}

// Only a whole JSON number is taken. 6144.0 passes because nothing is lost, while 6144.5, a string
// and a boolean give the default of 12288. A 0 is a valid setting and must not be mistaken for a
// missing one.
TEST(OverloadGuardSettings, CeilingFromTheUserDefaults) {
    struct Case {
        std::string suite;
        int64_t expected;
    } cases[] = {
        {R"({"overloadGuardCeilingMB":8192})", 8192}, {R"({"overloadGuardCeilingMB":"8192"})", 12288},
        {R"({"overloadGuardCeilingMB":0})", 0},       {R"({"overloadGuardCeilingMB":6144.0})", 6144},
        {R"({"overloadGuardCeilingMB":6144.5})", 12288}, {R"({"overloadGuardCeilingMB":true})", 12288},
        {R"({})", 12288},                              {"not json", 12288},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        temp.write("com.plend.KestuNorvo.json", c.suite);
        EXPECT_EQ(Guard::ceilingMBSetting(UserDefaults::suite("com.plend.KestuNorvo", temp.path())), c.expected)
            << c.suite;
    }
    EXPECT_EQ(Guard::ceilingMBSetting(std::nullopt), 12288);

    TempFolder temp;
    temp.write("com.plend.KestuNorvo.json", R"({"overloadGuardCeilingMB":4096})");
    // Points the call without arguments to the folder above. It is declared after the folder and
    // so is destroyed before it.
    testing::ScopedEnv env("KSTNORVO_DEFAULTS_DIR", temp.path().c_str());
    EXPECT_EQ(Guard::ceilingMBSetting(), 4096);
}

// The word is a ceiling kill if bit 0x00020000 is set and neither 0x80000000 nor 0x40000000 is.
// Only the low 32 bits are looked at, so 0x1'00000000 counts as 0, and other bits such as
// 0x20000000 or the low 9 make no difference.
TEST(OverloadGuardRecord, CeilingKillBits) {
    struct Case {
        int64_t word;
        bool kill;
    } cases[] = {
        {0x00020000, true},           {0x20020000, true},  {0x80020000, false},
        {0x40020000, false},          {0, false},          {0x00010000, false},
        {0x7'00020000, true},         // bits above 32 are ignored
        {int64_t(0xFFFFFFFF'00020009), true},
        {0x1'00000000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Guard::isCeilingKill(c.word), c.kill) << std::hex << c.word;
}

// Answers and exits can arrive for a pid that is not on record. They must not create an entry, or
// the guard would later act on a process it did not limit.
TEST(OverloadGuardRecord, HelperAnswersAndExitsChangeOnlyLimitedPids) {
    Guard guard;
    guard.limited[5] = Guard::Limited("node", 10);
    guard.helperAnswered(6, true);
    guard.exited(6, 0x00020000);
    EXPECT_EQ(guard.limited.size(), 1u);
    guard.helperAnswered(5, false);
    EXPECT_EQ(guard.limited[5].confirmed, false);
    guard.exited(5, 0x80020000);
    EXPECT_EQ(guard.limited[5].ceilingKill, false);
    // A second exit word for the same pid replaces the first verdict.
    guard.exited(5, 0x20020000);
    EXPECT_EQ(guard.limited[5].ceilingKill, true);
}

// The text is put together from parts that each need their own state: a ceiling, a slowing, a
// paused tree. With none of them there is no advice at all.
TEST(OverloadGuardRecord, AgentAdvice) {
    Guard guard;
    EXPECT_FALSE(guard.agentAdvice());

    guard.ceilingMB = 12288;
    guard.slowing = true;
    guard.demoted = {1, 2, 3};
    // 12288 MB are shown as 12288 / 1024 = 12 GB, and the 3 is the size of the demoted set.
    EXPECT_EQ(guard.agentAdvice(),
              "Every process started by AI has a memory ceiling of 12 GB set by the owner in Kestu Velsar: macOS "
              "ends a process over it (killed, SIGKILL); keep jobs smaller or ask the owner to raise it; Kestu "
              "Velsar runs AI processes at background priority while the Mac is overloaded (3 now). Start nothing "
              "heavy.");

    Guard paused;
    // One byte short of 1537 MB: the size is cut down to whole megabytes, so the text says 1536.
    paused.paused = {Guard::Paused(4242, "xcodebuild", {4242, 4243}, 1536ull * 1048576 + 1048575, stamp)};
    EXPECT_EQ(paused.agentAdvice(),
              "Paused xcodebuild (pid 4242 and its children, 1536 MB) until memory recovers, at most 10 min. Start "
              "nothing heavy. A paused command is not hung: it continues by itself.");

    Guard small;
    // With only a ceiling set, the text ends after its first part and does not ask to start
    // nothing heavy.
    small.ceilingMB = 1000;
    EXPECT_EQ(small.agentAdvice(),
              "Every process started by AI has a memory ceiling of 0 GB set by the owner in Kestu Velsar: macOS ends "
              "a process over it (killed, SIGKILL); keep jobs smaller or ask the owner to raise it.");
}

// The log is cut from the front, so the newest line stays. After 501 entries the line for pid 1 is
// gone and the first one left is pid 2.
TEST(OverloadGuardLog, KeepsTheLast500LinesEachEndingInALineFeed) {
    TempFolder temp;
    for (int i = 1; i <= 501; ++i)
        Guard::logCeiling(i, "node", 12288, i % 2 == 0, "no such process", stamp, temp.path());
    const std::string text = *readFile(temp / "ceiling.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::ranges::count(text, '\n'), 500);
    EXPECT_TRUE(text.starts_with("2026-03-01T14:05:09Z pid 2 node 12288 MB set\n"));
    EXPECT_TRUE(text.ends_with("2026-03-01T14:05:09Z pid 501 node 12288 MB refused: no such process\n"));
}

// The name and the reason come from outside, and a line feed in one of them would start a line
// that looks like a real entry. Each control character becomes one space, so one call adds one
// line.
TEST(OverloadGuardLog, ControlCharactersCannotForgeLines) {
    TempFolder temp;
    temp.write("ceiling.log", "\n\nold line\n\n");
    // The bytes C2 85 are one character, the next-line control U+0085, and turn into a single
    // space. The carriage return after set also becomes a space, which gives the two spaces before
    // 4096.
    Guard::logCeiling(7, "evil\n2026-01-01T00:00:00Z pid 1 x 1 MB set\r", 4096, false, "bad\nreason\xC2\x85", stamp,
                      temp.path());
    // The empty lines already in the file are dropped when it is written again.
    EXPECT_EQ(*readFile(temp / "ceiling.log"),
              "old line\n2026-03-01T14:05:09Z pid 7 evil 2026-01-01T00:00:00Z pid 1 x 1 MB set  4096 MB refused: "
              "bad reason \n");

    // The store folder is not created for the log.
    Guard::logCeiling(7, "x", 1, true, "", stamp, temp / "missing");
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

// Only the timestamp differs between the snapshots, so the age of the status alone decides in the
// test below.
NorvoSnapshot snapshotAt(Date timestamp) {
    NorvoSnapshot snapshot;
    snapshot.metrics.timestamp = timestamp;
    snapshot.zombies = ZombieReport{.count = 0};
    snapshot.longCPU = std::vector<LongCPUProcess>{};
    return snapshot;
}

// The guard file may be left over from a program that no longer runs, so the ceiling counts only
// while the status beside it is recent. A status 50 s old is fresh and one 70 s old is not.
TEST(OverloadGuardFile, GuestCeilingCountsOnlyWhileTheStatusIsFresh) {
    TempFolder temp;
    ManualClock clock(stamp);
    Guard guard;
    guard.guestCeilingMB = 6144;
    EXPECT_EQ(Guard::guestCeilingInForce(temp.path(), clock), 0);  // neither file

    guard.save(temp.path());
    EXPECT_EQ(Guard::guestCeilingInForce(temp.path(), clock), 0);  // no status

    NorvoStore::saveStatus(snapshotAt(stamp.adding(-50)), temp.path());
    EXPECT_EQ(Guard::guestCeilingInForce(temp.path(), clock), 6144);
    NorvoStore::saveStatus(snapshotAt(stamp.adding(30)), temp.path());  // from the future: fresh
    EXPECT_EQ(Guard::guestCeilingInForce(temp.path(), clock), 6144);
    NorvoStore::saveStatus(snapshotAt(stamp.adding(-70)), temp.path());
    EXPECT_EQ(Guard::guestCeilingInForce(temp.path(), clock), 0);

    // The status is fresh again, so the missing guard file is the only cause of the 0.
    NorvoStore::saveStatus(snapshotAt(stamp), temp.path());
    fs::remove(temp / "guard.json");
    EXPECT_EQ(Guard::guestCeilingInForce(temp.path(), clock), 0);
    Guard noGuest;
    // The general ceiling is not used in place of a missing guest ceiling here.
    noGuest.ceilingMB = 8192;
    noGuest.save(temp.path());
    EXPECT_EQ(Guard::guestCeilingInForce(temp.path(), clock), 0);
}

// ---- Orders through the recording fake ------------------------------------------------

TEST(OverloadGuardOrders, ApplyGoesListByListInItsOrder) {
    RecordingProcessActions actions;
    Guard::Step step;
    step.demote = {8, 3};
    step.restore = {4};
    // The pids 0 and -1 must be skipped. To kill, 0 means the caller's own process group and -1
    // means all processes it may signal, so a SIGSTOP would hit far more than one tree.
    step.pause = {5, 9, 0, -1};
    step.resume = {9, 2};
    step.limit = {100};
    step.unlimit = {101};
    step.guestLimit = {102};
    Guard::apply(step, actions);
    // The ceiling lists with 100, 101 and 102 leave no call, as they are not carried out through
    // these actions.
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"background 8", "background 3", "normal 4", "SIGSTOP 5",
                                                       "SIGSTOP 9", "SIGCONT 9", "SIGCONT 2"}));

    // A pid that has gone away is passed over.
    RecordingProcessActions failing;
    // ESRCH says that no such process exists. The failed call is recorded too, so the full 7 calls
    // show that the orders after it were still given.
    failing.failures[5] = ESRCH;
    Guard::apply(step, failing);
    EXPECT_EQ(failing.calls.size(), 7u);
}

// The two flags look at different lists. A step that only lifts a ceiling and reports an event is
// empty as far as priorities and signals go, but it still needs the helper, so a caller has to ask
// both.
TEST(OverloadGuardOrders, StepFlags) {
    Guard::Step step;
    EXPECT_TRUE(step.isEmpty());
    EXPECT_FALSE(step.touchesHelper());
    step.events.push_back(Guard::Event::slowed(2));
    step.unlimit = {5};
    EXPECT_TRUE(step.isEmpty());
    EXPECT_TRUE(step.touchesHelper());
    step.resume = {1};
    EXPECT_FALSE(step.isEmpty());

    const Guard::Paused tree(1, "a", {1}, 2, stamp);
    // Events compare by kind and by content. The same number under slowed and under restored must
    // stay different, or a test could take one for the other.
    EXPECT_EQ(Guard::Event::resumed(tree, true), Guard::Event::resumed(tree, true));
    EXPECT_NE(Guard::Event::resumed(tree, true), Guard::Event::resumed(tree, false));
    EXPECT_NE(Guard::Event::paused(tree), Guard::Event::resumed(tree, false));
    EXPECT_NE(Guard::Event::slowed(2), Guard::Event::restored(2));
    EXPECT_EQ(Guard::Event::guestCeilingHit("x", 1, 9), Guard::Event::guestCeilingHit("x", 1, 9));
    EXPECT_NE(Guard::Event::ceilingHit("x", 1), Guard::Event::ceilingHit("x", 2));
}

// Priorities come back first, in ascending order of pids, and only then do the paused trees
// continue. With nothing left to undo, the file is removed.
TEST(OverloadGuardOrders, UndoAllRestoresAscendingThenContinuesAndRemovesTheFile) {
    TempFolder temp;
    Guard guard;
    guard.slowing = true;
    guard.demoted = {300, 12, 77};
    guard.paused = {Guard::Paused(5, "a", {5}, 1, stamp), Guard::Paused(6, "b", {6}, 1, stamp)};
    guard.save(temp.path());

    RecordingProcessActions actions;
    Guard::undoAll(Guard::load(temp.path()), actions, temp.path());
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"normal 12", "normal 77", "normal 300", "SIGCONT 5", "SIGCONT 6"}));
    EXPECT_FALSE(fs::exists(temp / "guard.json"));
}

// Without a guard from the caller nothing is undone, even though the file still lists demoted and
// paused processes. The file therefore has to stay for a later attempt.
TEST(OverloadGuardOrders, UndoAllOfNoGuardLeavesTheFile) {
    TempFolder temp;
    fullGuard().save(temp.path());
    RecordingProcessActions actions;
    Guard::undoAll(std::nullopt, actions, temp.path());
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_EQ(Guard::load(temp.path()), fullGuard());
}

// Priorities and signals can be undone here, but ceilings cannot. Their entries and both ceiling
// values stay on file, so that they are not forgotten while still in force.
TEST(OverloadGuardOrders, UndoAllKeepsTheCeilingsItCannotLift) {
    TempFolder temp;
    const Guard guard = fullGuard();
    guard.save(temp.path());
    RecordingProcessActions actions;
    Guard::undoAll(guard, actions, temp.path());
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"normal 12", "normal 300", "SIGCONT 40", "SIGCONT 41"}));
    // Each only to a process that had started by the record's time for its pid.
    std::vector<std::optional<Date>> startedBy;
    for (const auto& seen : actions.seen) startedBy.push_back(seen.startedBy);
    // The times belong to pids 12, 300, 40 and 41. The first two come from demotedAt, the last two
    // from the instant their tree was paused. A process that started later under a reused pid is
    // not meant by the order.
    EXPECT_EQ(startedBy, (std::vector<std::optional<Date>>{stamp.adding(-5.5), stamp, stamp, stamp}));

    Guard kept;
    kept.limited = guard.limited;
    kept.ceilingMB = 12288;
    kept.guestCeilingMB = 4096;
    EXPECT_EQ(Guard::load(temp.path()), kept);
    EXPECT_FALSE(Guard::load(temp.path())->agentAdvice() == std::nullopt);  // the ceiling is still in force
}

// The caller's copy can be older than the file. The orders cover both without repeating any: 12
// and the tree of 5 are in both and are called once. With the copy alone, 13, 6 and 60 would stay
// slowed or stopped with no record of them.
TEST(OverloadGuardOrders, UndoAllAlsoUndoesWhatWasStoredAfterTheCallersCopy) {
    TempFolder temp;
    Guard old;
    old.slowing = true;
    old.demoted = {12};
    old.paused = {Guard::Paused(5, "a", {5, 50}, 1, stamp)};

    Guard newer = old;  // a step paused another tree after the owner loaded
    newer.demoted = {12, 13};
    newer.paused.push_back(Guard::Paused(6, "b", {6, 60}, 1, stamp));
    newer.save(temp.path());

    RecordingProcessActions actions;
    Guard::undoAll(old, actions, temp.path());
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"normal 12", "normal 13", "SIGCONT 5", "SIGCONT 50",
                                                       "SIGCONT 6", "SIGCONT 60"}));
    EXPECT_FALSE(fs::exists(temp / "guard.json"));
}

// The owner can resume a tree before its time. Its root then gets a cooldown of 600 s, so that the
// guard does not stop it again at once.
TEST(OverloadGuardOrders, ResumeByOwner) {
    Guard guard;
    guard.paused = {Guard::Paused(5, "first", {5, 7}, 1, stamp), Guard::Paused(9, "other", {9}, 1, stamp),
                    Guard::Paused(5, "second", {5, 8}, 2, stamp)};
    // The expected event needs the tree's data after the guard has dropped it from its list.
    const Guard before = guard;

    const Guard::Step none = guard.resumeByOwner(4, stamp);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none, Guard::Step{});
    EXPECT_EQ(guard, before);  // and no cooldown

    const Guard::Step step = guard.resumeByOwner(5, stamp);
    Guard::Step expected;
    // Two trees share the root 5, and only the first is resumed. The second stays paused with its
    // own pids 5 and 8.
    expected.resume = {5, 7};
    expected.events = {Guard::Event::resumed(before.paused[0], false)};
    EXPECT_EQ(step, expected);
    ASSERT_EQ(guard.paused.size(), 2u);
    EXPECT_EQ(guard.paused[0].name, "other");
    EXPECT_EQ(guard.paused[1].name, "second");
    EXPECT_EQ(guard.cooldowns, (std::map<int32_t, Date>{{5, stamp.adding(600)}}));
}

// The function gets the stored guard, or none if there is no file, and may create one. What it
// leaves behind is saved, and an idle guard removes the file instead. The store folder is created
// on the way, and guard.lock lies beside the record.
TEST(OverloadGuardUpdate, ChangesTheStoredGuardAndDropsAnIdleOne) {
    TempFolder temp;
    const auto store = temp / "store";
    EXPECT_TRUE(Guard::update(
        [](std::optional<Guard>& guard) {
            EXPECT_FALSE(guard);
            guard.emplace();
            guard->slowing = true;
        },
        store));
    EXPECT_TRUE(Guard::load(store)->slowing);
    EXPECT_TRUE(fs::exists(store / "guard.lock"));

    EXPECT_TRUE(Guard::update([](std::optional<Guard>& guard) { guard->slowing = false; }, store));
    EXPECT_FALSE(fs::exists(store / "guard.json"));
}

// A file that cannot be decoded is renamed and not overwritten, so its content can still be read.
// The change goes ahead as if there had been no file.
TEST(OverloadGuardUpdate, AnUndecodableFileIsSetAsideAndTheChangeGetsNone) {
    TempFolder temp;
    ManualClock clock(stamp);
    temp.write("guard.json", "{broken");
    EXPECT_TRUE(Guard::update([](std::optional<Guard>& guard) { EXPECT_FALSE(guard); }, temp.path(), clock));
    EXPECT_FALSE(fs::exists(temp / "guard.json"));
    // The name carries the clock's time in whole seconds since 1970, with the quarter second cut
    // off.
    EXPECT_EQ(readFile(temp / "guard.json.damaged-1772373909"), "{broken");

    // This text is proper JSON but lacks the required keys. The clock has not moved, so the first
    // name is taken and the second file gets the ending -2.
    temp.write("guard.json", R"({"slowing":true})");
    EXPECT_TRUE(Guard::update([](std::optional<Guard>& guard) { guard = fullGuard(); }, temp.path(), clock));
    EXPECT_EQ(Guard::load(temp.path()), fullGuard());
    EXPECT_EQ(readFile(temp / "guard.json.damaged-1772373909-2"), R"({"slowing":true})");
}

// Without the lock the record could be overwritten by another process, so update returns false and
// does not run the change. Giving processes back matters more than the file, so undoAll still
// sends the orders from the caller's copy.
TEST(OverloadGuardUpdate, WithoutTheLockNothingChangesButUndoAllStillGivesProcessesBack) {
    TempFolder temp;
    // A plain file stands where the parent folder would have to be, so creating the store folder
    // fails.
    const auto store = temp.write("plain-file", "") / "store";  // no folder can be made here
    bool ran = false;
    EXPECT_FALSE(Guard::update([&](std::optional<Guard>&) { ran = true; }, store));
    EXPECT_FALSE(ran);

    Guard guard;
    guard.demoted = {3};
    guard.paused = {Guard::Paused(4, "a", {4}, 1, stamp)};
    RecordingProcessActions actions;
    Guard::undoAll(guard, actions, store);
    EXPECT_EQ(actions.calls, (std::vector<std::string>{"normal 3", "SIGCONT 4"}));
}

// Each update loads, changes and saves the record as one unit under the lock. If two processes
// could load the same state, the later save would wipe out the other's entry. Four processes with
// 25 rounds each must leave 100 trees.
TEST(OverloadGuardUpdate, ProcessesAddingTheirOwnEntriesLoseNone) {
    TempFolder temp;
    constexpr int processes = 4;
    constexpr int rounds = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int r = 0; r < rounds; ++r) {
                // The roots do not overlap: the first child uses 1000 to 1024, the second 2000 to
                // 2024 and so on. A lost entry therefore shows as a missing root.
                const int32_t root = 1000 * (p + 1) + r;
                Guard::update(
                    [&](std::optional<Guard>& guard) {
                        // Whichever process comes first finds no file and has to create the guard.
                        // The others add to what is there.
                        if (!guard) guard.emplace();
                        guard->paused.push_back(Guard::Paused(root, "tree", {root}, 1, stamp));
                    },
                    temp.path());
            }
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        // The record may be read only after all children have ended, or entries still on their way
        // would look lost.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto guard = Guard::load(temp.path());
    ASSERT_TRUE(guard);
    std::set<int32_t> roots;
    for (const auto& tree : guard->paused) roots.insert(tree.root);
    EXPECT_EQ(roots.size(), std::size_t{processes * rounds});
    // The set above finds lost entries, and the plain count also finds an entry that was stored
    // twice.
    EXPECT_EQ(guard->paused.size(), std::size_t{processes * rounds});
}

}  // namespace
}  // namespace norvo
