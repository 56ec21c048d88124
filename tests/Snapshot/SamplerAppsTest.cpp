// Private memory within its budget and cache, app groups and the app selection.
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Snapshot/Sampler.hpp"
#include "tests/Snapshot/SamplerFixture.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace norvo {
namespace {

using testing::FakeMachine;
using testing::TempFolder;

// Drives three parts of the sampler with made-up processes: measurePrivate, groupApps with
// bundleIdentifier, and selectApps. The measuring tests hand it samples, a table built from the
// same samples, the top pids, the hung pids and an uptime, then compare the returned bytes with
// the pids the fake source was asked for. Each of them keeps one sampler through its calls,
// because the cache left by one call decides what the next one reads, so the order of the calls is
// part of the test. Grouping and selection are called without a sampler object and are checked on
// their results.
ProcessSample process(int32_t pid, ProcessCategory category, std::optional<uint64_t> real, std::string path = {}) {
    ProcessSample sample;
    sample.pid = pid;
    sample.category = category;
    sample.realBytes = real;
    sample.path = std::move(path);
    return sample;
}

// The start time goes into each process key, so pid 6 becomes "6:1000". Passing another start time
// turns every process of the same samples into a new one, which is how the tests imitate a reused
// pid.
Sampler::Table tableOf(const std::vector<ProcessSample>& samples, uint64_t start = 1000) {
    Sampler::Table table;
    for (const auto& sample : samples) {
        ProcessReading reading;
        reading.pid = sample.pid;
        reading.startTime = start;
        reading.path = sample.path;
        reading.responsiblePid = sample.pid;
        table[sample.pid] = reading;
    }
    return table;
}

// Gives every private read a price in time on the manual clock, so that budgets and long reads can
// be tested exactly and without waiting.
class PrivateMemoryTest : public ::testing::Test {
protected:
    FakeMachine fake;
    double readSeconds = 0;                  // time each read takes on the clock
    // An entry here wins even when it is 0, which lets a single process be quick while the others
    // take readSeconds.
    std::map<int32_t, double> readSecondsOf;  // unless given here

    void SetUp() override {
        // The durations are looked up when a read happens, not when the hook is set, so a test may
        // change them at any time before a call.
        fake.source->onPrivateRead = [this](int32_t pid) {
            const auto found = readSecondsOf.find(pid);
            fake.clock->advance(found == readSecondsOf.end() ? readSeconds : found->second);
        };
    }
    // Processes known to the source, with private memory of 10 × pid.
    void known(const std::vector<ProcessSample>& samples) {
        // The value differs for each pid, so bytes handed to the wrong process fail the
        // comparison.
        for (const auto& sample : samples) fake.source->addProgram(sample.pid, "p").privateBytes = 10u * sample.pid;
    }
    // Taking the list also empties it, so each check sees the reads since the previous check. A
    // sample whose reads are not taken leaves them in the next list.
    std::vector<int32_t> reads() {
        auto list = fake.source->privateReads();
        fake.source->clearPrivateReads();
        return list;
    }
};

TEST_F(PrivateMemoryTest, WithoutBudgetOnlyTheTopAreMeasured) {
    const std::vector<ProcessSample> samples = {
        process(1, ProcessCategory::userApp, 100), process(2, ProcessCategory::userApp, 200),
        process(3, ProcessCategory::system, 300), process(4, ProcessCategory::aiAgent, std::nullopt)};
    known(samples);
    // The second argument is the budget in seconds. With 0 there is no time for candidates outside
    // the top, so process 1 goes unread although its resident memory is known.
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    const auto measured = sampler.measurePrivate(samples, tableOf(samples), {2, 3, 4}, {}, 1000);
    // 4 has no resident memory, so it is no candidate even in the top.
    EXPECT_EQ(measured, (std::map<int32_t, std::optional<uint64_t>>{{2, 20}, {3, 30}}));
    EXPECT_EQ(reads(), (std::vector<int32_t>{2, 3}));
}

TEST_F(PrivateMemoryTest, HungProcessesAreNeverMeasured) {
    const std::vector<ProcessSample> samples = {process(1, ProcessCategory::userApp, 100),
                                                process(2, ProcessCategory::userApp, 200),
                                                process(3, ProcessCategory::aiAgent, 300)};
    known(samples);
    Sampler sampler(NorvoConfig::defaults(), 10, fake.machine());
    // Process 2 is both in the top and hung, and 3 is hung with plenty of budget left: being hung
    // outweighs either way of being chosen.
    const auto measured = sampler.measurePrivate(samples, tableOf(samples), {1, 2}, {2, 3}, 1000);
    EXPECT_EQ(measured, (std::map<int32_t, std::optional<uint64_t>>{{1, 10}}));
    EXPECT_EQ(reads(), (std::vector<int32_t>{1}));
}

TEST_F(PrivateMemoryTest, TheBudgetStopsTheDueCandidatesInOrder) {
    std::vector<ProcessSample> samples;
    // Resident memory grows with the pid, so "largest first" reads as descending pids in the
    // expected lists.
    for (int32_t pid = 1; pid <= 6; ++pid) samples.push_back(process(pid, ProcessCategory::userApp, 100u * pid));
    samples.push_back(process(7, ProcessCategory::system, 10'000));  // the top one
    known(samples);
    Sampler sampler(NorvoConfig::defaults(), 0.25, fake.machine());
    readSeconds = 0.1;
    readSecondsOf[7] = 0;  // a quick read: measured at every sample

    // The top process is measured outside the budget; then 0, 0.1 and 0.2 seconds are
    // below 0.25, so three due candidates are read, the largest first.
    auto measured = sampler.measurePrivate(samples, tableOf(samples), {7}, {}, 1000);
    EXPECT_EQ(reads(), (std::vector<int32_t>{7, 6, 5, 4}));
    EXPECT_EQ(measured.size(), 4u);
    // A candidate the budget did not reach has no entry at all, unlike a failed read, which has an
    // entry without a value.
    EXPECT_FALSE(measured.contains(3));

    // Next sample: those never measured come first, whatever their size.
    measured = sampler.measurePrivate(samples, tableOf(samples), {7}, {}, 1010);
    // 6, 5 and 4 are larger but already have an entry, so they wait. The three reads again start
    // at 0, 0.1 and 0.2 seconds, which uses up the budget.
    EXPECT_EQ(reads(), (std::vector<int32_t>{7, 3, 2, 1}));
    EXPECT_EQ(measured.size(), 7u);
    EXPECT_EQ(measured.at(4), 40u);  // from the cache

    // 30 seconds after their measurement they are not yet due; 30.5 seconds after, they are.
    measured = sampler.measurePrivate(samples, tableOf(samples), {7}, {}, 1030);
    EXPECT_EQ(reads(), (std::vector<int32_t>{7}));
    measured = sampler.measurePrivate(samples, tableOf(samples), {7}, {}, 1030.5);
    // 3, 2 and 1 were measured at 1010 and are only 20.5 seconds old here, so just the three from
    // 1000 are due.
    EXPECT_EQ(reads(), (std::vector<int32_t>{7, 6, 5, 4}));
    // The entry carries the uptime passed to the call, not the clock after the reads have moved it
    // on.
    EXPECT_EQ(sampler.privateCache().at("6:1000").at, 1030.5);
    EXPECT_EQ(sampler.privateCache().at("3:1000").at, 1010);
}

TEST_F(PrivateMemoryTest, AProcessThatLeavesLosesItsEntryAndComesBackAsNew) {
    std::vector<ProcessSample> samples = {process(1, ProcessCategory::userApp, 100),
                                          process(2, ProcessCategory::userApp, 900)};
    known(samples);
    // With reads of 0.1 seconds this budget allows two: they start at 0 and 0.1, and at 0.2 the
    // limit of 0.15 is passed.
    Sampler sampler(NorvoConfig::defaults(), 0.15, fake.machine());
    readSeconds = 0.1;
    (void)sampler.measurePrivate(samples, tableOf(samples), {}, {}, 1000);
    EXPECT_EQ(reads(), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(sampler.privateCache().size(), 2u);

    // 1 is no candidate for a sample (its resident memory is unknown): its entry goes.
    samples[0].realBytes.reset();
    (void)sampler.measurePrivate(samples, tableOf(samples), {}, {}, 1005);
    // An entry lives only as long as its process is a candidate, which keeps the cache from
    // growing with processes that have gone.
    EXPECT_FALSE(sampler.privateCache().contains("1:1000"));
    // 2 was measured five seconds earlier and is not due, and 1 cannot be read, so nothing is.
    EXPECT_TRUE(reads().empty());

    // Back, while 2 is due again: the new one first, and the budget ends after two reads.
    samples[0].realBytes = 100;
    samples.push_back(process(3, ProcessCategory::aiAgent, 50));
    known({samples[2]});
    (void)sampler.measurePrivate(samples, tableOf(samples), {}, {}, 1040);
    // Among the new ones size decides, 100 before 50. Process 2 has 900 and a measurement 40
    // seconds old, yet it has to wait for a later sample.
    EXPECT_EQ(reads(), (std::vector<int32_t>{1, 3}));

    // A process key with another start time is another process.
    (void)sampler.measurePrivate(samples, tableOf(samples, 2000), {}, {}, 1041);
    // All three are new under the changed start time, so only size counts: 900, then 100. Process
    // 3 with 50 is left when the budget ends.
    EXPECT_EQ(reads(), (std::vector<int32_t>{2, 1}));
    EXPECT_FALSE(sampler.privateCache().contains("1:1000"));
}

// A read that walked the pages of a large process for long is carried forward until it
// is 30 seconds old or the resident size moved by more than a tenth; quick reads of the
// largest processes are made at every sample.
TEST_F(PrivateMemoryTest, ALongReadOfALargeProcessIsCarriedForward) {
    constexpr uint64_t huge = 64ull << 30;
    std::vector<ProcessSample> samples = {process(1, ProcessCategory::userApp, 64u << 20),
                                          process(2, ProcessCategory::system, huge)};
    known(samples);
    // Half the threshold counts as a quick read, while the two seconds of process 2 count as a
    // long one.
    readSecondsOf[1] = Sampler::longPrivateRead / 2;
    readSecondsOf[2] = 2.0;
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    const std::set<int32_t> top = {1, 2};
    const std::map<int32_t, std::optional<uint64_t>> both = {{1, 10}, {2, 20}};

    EXPECT_EQ(sampler.measurePrivate(samples, tableOf(samples), top, {}, 1000), both);
    EXPECT_EQ(reads(), (std::vector<int32_t>{1, 2}));
    // This flag marks the read as a long one. Only such an entry lets a top process skip its read
    // at the next sample.
    EXPECT_TRUE(sampler.privateCache().at("2:1000").took);
    EXPECT_FALSE(sampler.privateCache().at("1:1000").took);

    // One later sample of the same sampler, with the resident size of process 2. The steps build
    // on each other's cache and cannot be reordered.
    struct Step {
        const char* what;
        double uptime;
        uint64_t resident;
        std::vector<int32_t> reads;
    };
    // Size and age are compared with the last real read, not with the previous step: 1003 is held
    // against the size at 1000, or the fall from 1.1 to 0.9 of it would force a read. A tenth of
    // the size is 6,871,947,673.6 bytes; the integer division drops the fraction, so the step at
    // 1002 stays just below it and one more byte at 1004 goes above. That read sets a new size and
    // time, so 1034 is exactly 30 seconds on and still carried.
    const std::vector<Step> steps = {
        {"carried forward", 1001, huge, {1}},
        {"grown by a tenth", 1002, huge + huge / 10, {1}},
        {"shrunk by a tenth", 1003, huge - huge / 10, {1}},
        {"grown by more than a tenth", 1004, huge + huge / 10 + 1, {1, 2}},
        {"measured again at 1004", 1034, huge + huge / 10 + 1, {1}},
        {"30.5 seconds old", 1034.5, huge + huge / 10 + 1, {1, 2}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        samples[1].realBytes = step.resident;
        // The result is the same at every step, since a carried value is reported just like a
        // fresh one.
        EXPECT_EQ(sampler.measurePrivate(samples, tableOf(samples), top, {}, step.uptime), both);
        EXPECT_EQ(reads(), step.reads);
    }

    // The step costs the same whatever the size of the carried process: only the quick
    // read is made.
    const double before = fake.clock->uptime();
    (void)sampler.measurePrivate(samples, tableOf(samples), top, {}, 1035);
    // Process 2 was read at 1034.5 and is carried here; reading it would add two whole seconds.
    // The tolerance only absorbs floating-point rounding.
    EXPECT_NEAR(fake.clock->uptime() - before, Sampler::longPrivateRead / 2, 1e-9);

    // A process that gave way to another under its pid is measured as new.
    (void)sampler.measurePrivate(samples, tableOf(samples, 2000), top, {}, 1036);
    // The first 1 belongs to the sample at 1035, whose reads were not taken. The sample at 1036
    // adds 1 and 2.
    EXPECT_EQ(reads(), (std::vector<int32_t>{1, 1, 2}));
}

TEST_F(PrivateMemoryTest, AFailedReadIsAMeasurementWithoutBytes) {
    const std::vector<ProcessSample> samples = {process(1, ProcessCategory::userApp, 100)};
    fake.source->addProgram(1, "p");  // no private memory to read
    Sampler sampler(NorvoConfig::defaults(), 0, fake.machine());
    const auto measured = sampler.measurePrivate(samples, tableOf(samples), {1}, {}, 1000);
    // The pid must be present with an empty value: groupApps treats a process that was tried
    // differently from one that was not.
    ASSERT_TRUE(measured.contains(1));
    EXPECT_FALSE(measured.at(1));
}

TEST(SamplerKey, ProcessKeyUsesTheTableStartTime) {
    Sampler::Table table;
    table[5].startTime = 1'700'000'123;
    EXPECT_EQ(Sampler::processKey(5, table), "5:1700000123");
    // A pid the table does not hold still gets a key, with 0 as its start time.
    EXPECT_EQ(Sampler::processKey(6, table), "6:0");
}

// ---- App groups ------------------------------------------------------------------------

ProcessSample member(int32_t pid, std::string path, double cpu, uint64_t memory, std::optional<uint64_t> real,
                     std::optional<uint64_t> priv, std::optional<double> read = std::nullopt,
                     std::optional<double> write = std::nullopt,
                     ProcessCategory category = ProcessCategory::userApp) {
    ProcessSample sample = process(pid, category, real, std::move(path));
    sample.cpuPercent = cpu;
    sample.memoryBytes = memory;
    sample.privateBytes = priv;
    sample.diskReadPerSec = read;
    sample.diskWritePerSec = write;
    // The outermost bundle names the app, so a helper in a bundle nested inside Editor.app still
    // belongs to "Editor". Without a bundle appName stays unset.
    const auto bundle = ProcessTable::outermostBundle(sample.path);
    if (bundle) {
        std::string name = ProcessTable::lastPathComponent(*bundle);
        sample.appName = name.substr(0, name.rfind('.'));
    }
    return sample;
}

TEST(SamplerApps, GroupsSumTheirMembers) {
    const std::string editor = "/Applications/Editor.app";
    const std::vector<ProcessSample> samples = {
        member(400, editor + "/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", 0.125, 100, 1000, 10, 5.0, 1.0),
        member(500, editor + "/Contents/MacOS/Editor", 0.125, 200, 2000, 20),
        member(600, editor + "/Contents/MacOS/Editor", 0, 300, std::nullopt, std::nullopt, 2.0, std::nullopt),
        member(700, "/usr/bin/vim", 50, 50, 1, 1),                    // no bundle
        member(800, editor + "/Contents/MacOS/x", 9, 9, 9, 9, 9.0, 9.0, ProcessCategory::system),  // not an app
        member(900, "/Applications/Quiet.app/Resources/tool", 0, 5, 1, std::nullopt),
    };
    // The last argument holds the pids whose private memory was tried. 600 is left out on purpose.
    const auto apps = Sampler::groupApps(samples, tableOf(samples), {400, 500, 900});

    // Seven samples give two groups: 700 lies in no bundle and 800 is a system process, although
    // its path is inside the editor.
    ASSERT_EQ(apps.size(), 2u);
    const AppGroup& group = apps[0];
    EXPECT_EQ(group.name, "Editor");
    EXPECT_EQ(group.bundlePath, editor);
    EXPECT_EQ(group.processCount, 3);
    EXPECT_EQ(group.cpuPercent, 0.3);  // 0.25 rounded away from zero
    EXPECT_EQ(group.memoryBytes, 600u);
    EXPECT_EQ(group.realBytes, 3000u);
    EXPECT_EQ(group.privateBytes, 30u);  // 600 has no resident memory, so the group is complete
    // 5 + 1 from process 400 and 2 from 600; an absent rate adds nothing.
    EXPECT_EQ(group.diskPerSec, 8.0);
    // 400 comes first but runs from the nested helper bundle, so it does not stand for the app.
    EXPECT_EQ(group.mainPid, 500);
    EXPECT_EQ(group.category, ProcessCategory::userApp);

    const AppGroup& quiet = apps[1];
    // 0 means that no member is the app's main program; the only one here is a tool under
    // Resources.
    EXPECT_EQ(quiet.mainPid, 0);
    EXPECT_EQ(quiet.realBytes, 1u);
    EXPECT_FALSE(quiet.privateBytes);  // measured, but unreadable
    // With no rate from any member the sum is absent rather than 0, so unknown is not shown as
    // idle.
    EXPECT_FALSE(quiet.diskPerSec);
}

TEST(SamplerApps, AGroupWithAnUnmeasuredMemberHasNoPrivateBytes) {
    const std::vector<ProcessSample> samples = {
        member(1, "/Applications/A.app/Contents/MacOS/A", 0, 10, 100, 50),
        member(2, "/Applications/A.app/Contents/MacOS/B", 0, 10, 100, std::nullopt),
    };
    // Member 2 has resident memory but was not tried, so a sum of 50 would pass off a part as the
    // whole. Once it was tried and failed, as in the next check, the sum stands without it.
    EXPECT_FALSE(Sampler::groupApps(samples, tableOf(samples), {1})[0].privateBytes);
    EXPECT_EQ(Sampler::groupApps(samples, tableOf(samples), {1, 2})[0].privateBytes, 50u);
}

TEST(SamplerApps, AnAgentMemberMakesTheGroupAnAgentAndNamesChange) {
    struct Case {
        std::string bundle;
        std::string name;
    };
    // The first two bundles differ only in the case of one letter, and the third merely begins
    // like the first: the renaming needs an exact match.
    for (const Case& c : {Case{"/Applications/claude.app", "Claude Code"}, Case{"/Applications/Claude.app", "Claude"},
                          Case{"/Applications/claude2.app", "claude2"}}) {
        const std::vector<ProcessSample> samples = {
            member(1, c.bundle + "/Contents/MacOS/x", 0, 1, 1, 1),
            member(2, c.bundle + "/Contents/MacOS/y", 0, 1, 1, 1, {}, {}, ProcessCategory::aiAgent),
        };
        const auto apps = Sampler::groupApps(samples, tableOf(samples), {});
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps[0].name, c.name);
        // The agent is the second member, so one agent anywhere in the group is enough.
        EXPECT_EQ(apps[0].category, ProcessCategory::aiAgent);
    }
}

TEST(SamplerApps, GroupsAreOrderedByMemoryAndProcessorWeight) {
    // Big has the most memory, but Busy's 3 percent outweigh its 100,000,000 bytes. At the same
    // rate of 50,000,000 a percent, Small comes to 50,000,001 and is last.
    const std::vector<ProcessSample> samples = {
        member(1, "/Applications/Big.app/Contents/MacOS/a", 0, 100'000'000, 1, 1),
        member(2, "/Applications/Busy.app/Contents/MacOS/a", 3, 0, 1, 1),  // weighs 150,000,000
        member(3, "/Applications/Small.app/Contents/MacOS/a", 1, 1, 1, 1),
    };
    const auto apps = Sampler::groupApps(samples, tableOf(samples), {});
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].bundlePath, "/Applications/Busy.app");
    EXPECT_EQ(apps[1].bundlePath, "/Applications/Big.app");
    EXPECT_EQ(apps[2].bundlePath, "/Applications/Small.app");
}

TEST(SamplerApps, BundleIdentifiersComeFromThePropertyListAndAreCached) {
    TempFolder folder;
    const std::string modern = (folder / "Modern.app").string();
    folder.write("Modern.app/Contents/Info.plist",
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>M</string>"
                 "<key>CFBundleIdentifier</key><string>com.example.modern</string></dict></plist>");
    const std::string flat = (folder / "Flat.app").string();
    // Here the property list lies directly in the bundle, without a Contents folder.
    folder.write("Flat.app/Info.plist",
                 "<plist><dict><key>CFBundleIdentifier</key><string>com.example.flat</string></dict></plist>");
    const std::string numbered = (folder / "Numbered.app").string();
    folder.write("Numbered.app/Contents/Info.plist",
                 "<plist><dict><key>CFBundleIdentifier</key><integer>7</integer></dict></plist>");
    const std::string missing = (folder / "Missing.app").string();

    // These four lookups fill the cache and must come before the files are changed below.
    EXPECT_EQ(Sampler::bundleIdentifier(modern), "com.example.modern");
    EXPECT_EQ(Sampler::bundleIdentifier(flat), "com.example.flat");
    EXPECT_EQ(Sampler::bundleIdentifier(numbered), std::nullopt);
    EXPECT_EQ(Sampler::bundleIdentifier(missing), std::nullopt);

    // Read once per bundle path, misses included.
    folder.write("Missing.app/Contents/Info.plist",
                 "<plist><dict><key>CFBundleIdentifier</key><string>late</string></dict></plist>");
    std::filesystem::remove(folder / "Modern.app/Contents/Info.plist");
    EXPECT_EQ(Sampler::bundleIdentifier(missing), std::nullopt);
    // The file is gone by now, so the answer can only come from the cache.
    EXPECT_EQ(Sampler::bundleIdentifier(modern), "com.example.modern");

    const std::vector<ProcessSample> samples = {member(1, modern + "/Contents/MacOS/M", 0, 1, 1, 1)};
    // Grouping uses the same cached lookup, which is why it still finds the identifier of the
    // removed file.
    EXPECT_EQ(Sampler::groupApps(samples, tableOf(samples), {})[0].bundleID, "com.example.modern");
}

// ---- Selection ---------------------------------------------------------------------------

std::vector<AppGroup> appsNamed(int count) {
    // Only name and path are set. The measures keep their defaults, so an app leads in one only
    // where a test gives it a value.
    std::vector<AppGroup> apps;
    for (int i = 0; i < count; ++i) {
        AppGroup app;
        app.name = "App" + std::to_string(i);
        app.bundlePath = "/Applications/" + app.name + ".app";
        apps.push_back(app);
    }
    return apps;
}

// Bundle paths are unique here, so comparing them checks both which apps were chosen and their
// order.
std::vector<std::string> paths(const std::vector<AppGroup>& apps) {
    std::vector<std::string> list;
    for (const auto& app : apps) list.push_back(app.bundlePath);
    return list;
}

TEST(SamplerSelection, TwentyOrFewerAppsAreAllKept) {
    const auto apps = appsNamed(20);
    EXPECT_EQ(paths(Sampler::selectApps(apps)), paths(apps));
    EXPECT_TRUE(Sampler::selectApps({}).empty());
}

TEST(SamplerSelection, LeadersOfEachMeasureJoinTheFirstTwenty) {
    auto apps = appsNamed(70);
    apps[24].diskPerSec = 1;             // among the eight busiest disks
    // Values 30 to 38 compete for eight places, so app 30 misses out and 31 to 38 stay.
    for (int i = 30; i < 39; ++i) apps[i].cpuPercent = i;  // nine: the eight largest count
    apps[40].realBytes = 5;
    apps[41].privateBytes = 5;
    apps[42].memoryBytes = 5;
    apps[43].realBytes = 0;  // present but not above 0

    // The expected list follows the input order, not the measures: apps 0 to 19, then 24, 31 to 38
    // and 40 to 42, 32 in all.
    std::vector<std::string> expected = paths(std::vector<AppGroup>(apps.begin(), apps.begin() + 20));
    expected.push_back(apps[24].bundlePath);
    for (int i = 31; i < 39; ++i) expected.push_back(apps[i].bundlePath);
    for (int i = 40; i < 43; ++i) expected.push_back(apps[i].bundlePath);
    EXPECT_EQ(paths(Sampler::selectApps(apps)), expected);
}

TEST(SamplerSelection, AtMostSixtyApps) {
    auto apps = appsNamed(100);
    for (int i = 0; i < 100; ++i) {
        apps[i].cpuPercent = i;
        apps[i].memoryBytes = 1000 - i * 3;  // other leaders for every measure
        // 37, 53 and 71 share no factor with 100, so each of these three measures takes every
        // value from 1 to 100 once. There are no ties and nothing is 0; the leaders are apps 27,
        // 83 and 69.
        apps[i].realBytes = (i * 37) % 100 + 1;
        apps[i].privateBytes = (i * 53) % 100 + 1;
        apps[i].diskPerSec = (i * 71) % 100 + 1;
    }
    // An upper bound rather than an exact count, because leaders can coincide: app 0 has the most
    // memory and is among the first twenty anyway.
    EXPECT_LE(Sampler::selectApps(apps).size(), 60u);
}

}  // namespace
}  // namespace norvo
