// The widget's extract of a snapshot and its file in the app group's container.
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Snapshot/WidgetSnapshot.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// The parameters take free before total, but the volume is built with total first. Mixing them up
// would still compile, since both are integers.
SystemMetrics::Volume volume(std::string path, std::string name, int64_t free = 10, int64_t total = 100) {
    return {std::move(path), std::move(name), total, free};
}

// The argument is moved into bsdName, so the second name has to be copied from the member and not
// from the emptied parameter.
NetworkConnection connection(std::string name, bool primary) {
    NetworkConnection c;
    c.bsdName = std::move(name);
    c.name = c.bsdName;
    c.primary = primary;
    return c;
}

// The name is copied rather than moved because the bundle path is built from it afterwards.
AppGroup appGroup(std::string name, ProcessCategory category) {
    AppGroup group;
    group.name = name;
    group.bundlePath = "/Applications/" + name + ".app";
    group.category = category;
    group.cpuPercent = 12.5;
    group.memoryBytes = 1 << 20;
    return group;
}

// The base for the tests below leaves out health and sensors, so each test adds the optional parts
// it needs. The time carries three quarters of a second to show where fractions get lost.
NorvoSnapshot snapshot() {
    NorvoSnapshot s;
    s.metrics.timestamp = Date::since1970(1'700'000'000.75);
    s.metrics.cpu.usage = 0.42;
    s.metrics.memory.usedBytes = 6;
    s.metrics.memory.totalBytes = 16;
    s.metrics.memory.pressure = "warning";
    s.metrics.memory.swapUsedBytes = 3;
    s.metrics.volumes = {volume("/", "Macintosh HD")};
    s.assessment.level = LoadLevel::busy;
    s.assessment.recommendedParallelJobs = 3;
    return s;
}

TEST(WidgetSnapshot, CopiesTheFiguresOfTheSnapshot) {
    NorvoSnapshot s = snapshot();
    s.health = Health{};
    s.health->score = 87;
    s.sensors = SensorReport{};
    s.sensors->cpuCelsius = 55.5;
    const WidgetSnapshot widget(s);
    // In memory the date keeps its fraction; it is dropped only on the way to the file.
    EXPECT_EQ(widget.date, s.metrics.timestamp);
    EXPECT_EQ(widget.level, LoadLevel::busy);
    EXPECT_EQ(widget.health, 87);
    EXPECT_EQ(widget.cpu, 0.42);
    EXPECT_EQ(widget.memoryUsed, 6u);
    EXPECT_EQ(widget.memoryTotal, 16u);
    EXPECT_EQ(widget.pressure, "warning");
    EXPECT_EQ(widget.swapBytes, 3u);
    EXPECT_EQ(widget.cpuCelsius, 55.5);
    EXPECT_EQ(widget.jobs, 3);
    EXPECT_FALSE(widget.network);  // a report without connections
}

// A figure without a value has no key at all, not a null. That leaves ten of the thirteen fields:
// health, cpuCelsius and network are missing.
TEST(WidgetSnapshot, OptionalFiguresAreLeftOutOfTheFile) {
    const auto text = NorvoStore::encoder().encode(WidgetSnapshot(snapshot()));
    ASSERT_TRUE(text);
    const auto json = parseJson(*text);
    ASSERT_TRUE(json);
    EXPECT_FALSE(json->contains("health"));
    EXPECT_FALSE(json->contains("cpuCelsius"));
    EXPECT_FALSE(json->contains("network"));
    EXPECT_EQ(json->size(), 10u);
    // The 0.75 seconds are cut off, not rounded up to the next second.
    EXPECT_EQ((*json)["date"], "2023-11-14T22:13:20Z");
    EXPECT_EQ((*json)["level"], "busy");
}

TEST(WidgetSnapshot, TheBootVolumeComesFirst) {
    struct Case {
        const char* what;
        std::vector<SystemMetrics::Volume> volumes;
        std::vector<WidgetSnapshot::Disk> disks;
    };
    // Volumes at / move to the front and the others keep their order behind them. The last field
    // of a disk is false for the boot volume and true for the rest; two volumes at / both get
    // false. When none is at /, the first takes the role.
    const std::vector<Case> cases = {
        {"boot volume last",
         {volume("/Volumes/Data", "Data", 1, 2), volume("/", "Macintosh HD", 3, 4), volume("/Volumes/USB", "USB")},
         {{"Macintosh HD", 3, 4, false}, {"Data", 1, 2, true}, {"USB", 10, 100, true}}},
        {"no volume at /: the first one is the boot volume",
         {volume("/Volumes/A", "A"), volume("/Volumes/B", "B")},
         {{"A", 10, 100, false}, {"B", 10, 100, true}}},
        {"two volumes share the boot volume's path",
         {volume("/Volumes/A", "A"), volume("/", "Root"), volume("/", "Root again")},
         {{"Root", 10, 100, false}, {"Root again", 10, 100, false}, {"A", 10, 100, true}}},
        {"no volumes", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NorvoSnapshot s = snapshot();
        s.metrics.volumes = c.volumes;
        EXPECT_EQ(WidgetSnapshot(s).disks, c.disks);
    }
}

// Only the category aiAgent sets the flag; aiTask and aiInfra do not. The fifth app is an agent as
// well, but it lies beyond the cut and must not push out Mail.
TEST(WidgetSnapshot, TheFirstFourAppsWithTheirAIFlag) {
    NorvoSnapshot s = snapshot();
    s.apps = {appGroup("Agent", ProcessCategory::aiAgent), appGroup("Task", ProcessCategory::aiTask),
              appGroup("Infra", ProcessCategory::aiInfra), appGroup("Mail", ProcessCategory::userApp),
              appGroup("Fifth", ProcessCategory::aiAgent),  appGroup("Sixth", ProcessCategory::system)};
    const WidgetSnapshot widget(s);
    ASSERT_EQ(widget.apps.size(), 4u);
    EXPECT_EQ(widget.apps[0], (WidgetSnapshot::App{"Agent", "/Applications/Agent.app", 12.5, 1 << 20, true}));
    EXPECT_FALSE(widget.apps[1].ai);
    EXPECT_FALSE(widget.apps[2].ai);
    EXPECT_EQ(widget.apps[3].name, "Mail");
    EXPECT_FALSE(widget.apps[3].ai);

    // With fewer than four apps all of them are taken, and nothing is filled up.
    s.apps.resize(2);
    EXPECT_EQ(WidgetSnapshot(s).apps.size(), 2u);
}

// The primary connection wins even when it is not first in the list. An empty list and a missing
// one both end in no network.
TEST(WidgetSnapshot, ThePrimaryConnection) {
    struct Case {
        const char* what;
        std::optional<std::vector<NetworkConnection>> connections;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"the primary one", std::vector{connection("en1", false), connection("en0", true)}, "en0"},
        {"else the first", std::vector{connection("en1", false), connection("en5", false)}, "en1"},
        {"an empty list", std::vector<NetworkConnection>{}, std::nullopt},
        {"no list", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NorvoSnapshot s = snapshot();
        s.sensors = SensorReport{};
        s.sensors->connections = c.connections;
        const auto network = WidgetSnapshot(s).network;
        // Both sides become optional names, so a missing network can be compared with the same
        // check as a chosen one.
        EXPECT_EQ(network ? std::optional(network->bsdName) : std::nullopt, c.chosen);
    }
}

TEST(WidgetSnapshot, SavedAndLoadedWithWholeSecondDates) {
    TempFolder folder;
    // Neither folder in this path exists yet, so saving has to make them.
    const auto file = folder / "container/deeper/widget.json";
    NorvoSnapshot s = snapshot();
    s.health = Health{};
    s.sensors = SensorReport{};
    s.sensors->cpuCelsius = 61;
    s.sensors->connections = std::vector{connection("en0", true)};
    s.apps = {appGroup("Mail", ProcessCategory::userApp)};
    const WidgetSnapshot widget(s);
    widget.save(file);

    const auto text = readFile(file);
    ASSERT_TRUE(text);
    // The file has its slashes escaped, as the store's encoder writes them.
    EXPECT_NE(text->find("\"bundlePath\":\"\\/Applications\\/Mail.app\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"date\":\"2023-11-14T22:13:20Z\""), std::string::npos);

    const auto loaded = WidgetSnapshot::load(file);
    ASSERT_TRUE(loaded);
    // The date is the one field allowed to differ after loading: it comes back without the 0.75
    // seconds. Everything else must be equal.
    WidgetSnapshot expected = widget;
    expected.date = Date::since1970(1'700'000'000);
    EXPECT_EQ(*loaded, expected);
}

TEST(WidgetSnapshot, LoadingNeedsEveryRequiredKey) {
    TempFolder folder;
    const auto file = folder / "widget.json";
    auto json = NorvoStore::encoder().toJson(WidgetSnapshot(snapshot()));

    ASSERT_TRUE(writeFileAtomically(file, *writeJson(json)));
    EXPECT_TRUE(WidgetSnapshot::load(file));
    EXPECT_FALSE(WidgetSnapshot::load(file)->network);

    // For an optional figure null means the same as a missing key, so the file still loads.
    json["network"] = nullptr;
    json["health"] = nullptr;
    ASSERT_TRUE(writeFileAtomically(file, *writeJson(json)));
    EXPECT_TRUE(WidgetSnapshot::load(file));

    // Each round starts from the full object, so exactly one key is missing at a time.
    for (const char* key : {"jobs", "date", "disks", "apps"}) {
        SCOPED_TRACE(key);
        auto without = json;
        without.erase(key);
        ASSERT_TRUE(writeFileAtomically(file, *writeJson(without)));
        EXPECT_FALSE(WidgetSnapshot::load(file));
    }
    auto badDisk = json;
    // This disk lacks its flag. One incomplete entry makes the whole file unreadable instead of
    // being skipped.
    badDisk["disks"] = Json::array({Json{{"name", "A"}, {"freeBytes", 1}, {"totalBytes", 2}}});
    ASSERT_TRUE(writeFileAtomically(file, *writeJson(badDisk)));
    EXPECT_FALSE(WidgetSnapshot::load(file));

    // Broken JSON and a missing file both give an empty result.
    ASSERT_TRUE(writeFileAtomically(file, "{"));
    EXPECT_FALSE(WidgetSnapshot::load(file));
    EXPECT_FALSE(WidgetSnapshot::load(folder / "missing.json"));
}

TEST(WidgetSnapshot, WithoutAContainerNothingHappens) {
    // An empty optional stands for no container: saving returns without effect and loading finds
    // nothing.
    WidgetSnapshot(snapshot()).save(std::nullopt);
    EXPECT_FALSE(WidgetSnapshot::load(std::nullopt));
}

// The variable for the group's folder comes first and is used as it is. Without it the folder
// named after the group is placed under XDG_DATA_HOME if that is absolute, else under .local/share
// in the home folder.
TEST(WidgetSnapshot, TheContainerIsAFolderNamedAfterTheGroup) {
    TempFolder folder;
    {
        ScopedEnv group("KSTNORVO_APP_GROUP_DIR", nullptr);
        ScopedEnv data("XDG_DATA_HOME", (folder / "data").c_str());
        EXPECT_EQ(WidgetSnapshot::url(), folder / "data" / "Z4K8WQ0TNB.com.plend.KestuNorvo" / "widget.json");
    }
    {
        ScopedEnv group("KSTNORVO_APP_GROUP_DIR", nullptr);
        ScopedEnv data("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
        ScopedEnv home("HOME", folder.path().c_str());
        EXPECT_EQ(WidgetSnapshot::url(),
                  folder / ".local" / "share" / "Z4K8WQ0TNB.com.plend.KestuNorvo" / "widget.json");
    }
    // Declared outside a block, so the setting still holds for the save and load below, which are
    // called without a path and have to agree on this one.
    ScopedEnv group("KSTNORVO_APP_GROUP_DIR", (folder / "group").c_str());
    EXPECT_EQ(WidgetSnapshot::url(), folder / "group" / "widget.json");

    const WidgetSnapshot widget(snapshot());
    widget.save();
    EXPECT_TRUE(std::filesystem::exists(folder / "group" / "widget.json"));
    const auto loaded = WidgetSnapshot::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->jobs, 3);
}

// Equal values hash alike even as separate copies, and a change of the flag alone gives a
// different hash, so the flag takes part in it.
TEST(WidgetSnapshot, DisksAndAppsHashByValue) {
    const WidgetSnapshot::Disk disk{"A", 1, 2, true};
    EXPECT_EQ(std::hash<WidgetSnapshot::Disk>{}(disk), std::hash<WidgetSnapshot::Disk>{}(WidgetSnapshot::Disk(disk)));
    EXPECT_NE(std::hash<WidgetSnapshot::Disk>{}(disk),
              std::hash<WidgetSnapshot::Disk>{}(WidgetSnapshot::Disk{"A", 1, 2, false}));
    const WidgetSnapshot::App one{"Mail", "/Applications/Mail.app", 1.5, 10, false};
    EXPECT_EQ(std::hash<WidgetSnapshot::App>{}(one), std::hash<WidgetSnapshot::App>{}(WidgetSnapshot::App(one)));
}

}  // namespace
}  // namespace norvo
