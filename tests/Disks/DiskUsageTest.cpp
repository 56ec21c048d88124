/*
 * Checks the disk usage records, their JSON form, the progress object shared with a scanning
 * thread, and the rules that pick and order volumes. fullReport() is the common sample: the report
 * tests encode it, change the JSON or a copy, then decode or compare the result. values() plays
 * the same part for volumes, describing a plain local, writable one that cases then alter. The
 * last test works on a real temporary folder through HOME, so it depends on the process
 * environment and on the user who runs it.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace norvo {
namespace {

using Action = DiskUsage::Action;
using Safety = DiskUsage::Safety;
using Volume = DiskUsage::Volume;
using testing::FakeSystemHost;
using testing::ScopedEnv;
using testing::TempFolder;
using Values = SystemHost::VolumeValues;

// Noon UTC on a whole second: 1765800000 / 86400 is 20437.5 days. A date text without fractions
// can therefore carry it without loss, which the round trip of the report needs.
const Date now = Date::since1970(1'765'800'000);

// Dereferences the result unchecked, so the text must be valid JSON.
Json parsed(const std::string& text) { return *parseJson(text); }

// A failed encoding gives a text that is not JSON, so a comparison with the expected text fails
// and shows the cause.
std::string encoded(const auto& value) { return NorvoStore::encoder().encode(value).value_or("<failed>"); }

// T appears only in the return type, so callers have to name it. An empty result means the text
// was refused.
template <class T>
std::optional<T> decoded(const std::string& text) {
    return NorvoStore::decoder().decode<T>(text);
}

// Inside the body the local variable hides the function of the same name. recentBytes is derived
// by integer division, so 700 gives 350 and the locked node with 0 bytes gives 0.
DiskUsage::Node node(std::string name, std::string path, int64_t bytes) {
    DiskUsage::Node node;
    node.name = std::move(name);
    node.path = std::move(path);
    node.bytes = bytes;
    node.files = 3;
    node.recentBytes = bytes / 2;
    return node;
}

// Fills each optional field at least once, so a field lost in encoding shows up as an inequality.
// Tests rely on positions in it: the locked node is root.children[1], and bigFiles[0] is the one
// with a date.
DiskUsage::Report fullReport() {
    DiskUsage::Report report;
    report.volume = {"/", "Macintosh HD", 1000, 300, 200, true, true, "APFS"};
    report.root = node("Macintosh HD", "/", 700);
    report.root.children.push_back(node("Users", "/Users", 600));
    auto locked = node("Mail", "/Users/a/Library/Mail", 0);
    locked.lock = DiskUsage::Lock::privacy;
    report.root.children.push_back(locked);
    // The shifts are done in int: 400 << 20 is 419430400 and fits, but 2048 << 20 would not. The
    // second file has no date, so one list covers both the present and the absent form.
    report.bigFiles = {{"/Users/a/film.mov", 400 << 20, now}, {"/Users/a/disk.img", 300 << 20, std::nullopt}};
    report.advice = {{"/Users/a/Library/Caches", "Caches", 5000,
                      {Safety::safe, "Caches", "Кэши", "Delete them", "Удалите их", Action::cleanup()}}};
    report.skipped = {locked};
    report.fullDiskAccess = false;
    report.date = now;
    report.seconds = 12.5;
    report.complete = false;
    report.recent = {{"/Users/a/Downloads", "Downloads", 1234}};
    report.recentSince = now.adding(-86400);
    // The same text that Access::key() gives for no full disk access plus the user flag, which
    // agrees with fullDiskAccess being false above.
    report.accessKey = "-+user";
    return report;
}

TEST(DiskUsageReport, RoundTripsWithAndWithoutItsOptionals) {
    const auto report = fullReport();
    const auto text = encoded(report);
    EXPECT_EQ(decoded<DiskUsage::Report>(text), report) << text;
    const auto json = parsed(text);
    EXPECT_EQ(json["root"]["children"][1]["lock"], "privacy");
    // One day before now: 1765800000 - 86400 = 1765713600, which is noon UTC on the 14th. Dates
    // are written as text, not as numbers.
    EXPECT_EQ(json["recentSince"], "2025-12-14T12:00:00Z");
    EXPECT_EQ(json["seconds"], 12.5);

    // Absent optionals are left out, and missing keys read back as absent.
    auto bare = report;
    bare.root.children[1].lock.reset();
    // An empty list is not an absent optional: it is cleared here to show that it also survives
    // the round trip.
    bare.skipped.clear();
    bare.bigFiles[0].modified.reset();
    bare.recentSince.reset();
    const auto bareJson = parsed(encoded(bare));
    EXPECT_FALSE(bareJson["root"]["children"][1].contains("lock"));
    EXPECT_FALSE(bareJson["bigFiles"][0].contains("modified"));
    EXPECT_FALSE(bareJson.contains("recentSince"));
    EXPECT_EQ(decoded<DiskUsage::Report>(encoded(bare)), bare);
    // Written by hand rather than encoded, so it shows that the decoder itself accepts a node
    // without a lock. The arrow needs the decoding to have succeeded.
    EXPECT_EQ(decoded<DiskUsage::Node>(R"({"name":"a","path":"/a","bytes":1,"files":0,"children":[],)"
                                       R"("isFolder":true,"recentBytes":0})")
                  ->lock,
              std::nullopt);

    // Every other key is required.
    auto missing = parsed(text);
    // A key missing from a nested object has to fail the whole report, not just leave the volume
    // with a default.
    missing["volume"].erase("format");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<DiskUsage::Report>(missing));
    // Starts again from the full text, so that accessKey is the one key missing and the earlier
    // erasure cannot be what fails.
    missing = parsed(text);
    missing.erase("accessKey");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<DiskUsage::Report>(missing));
}

TEST(DiskUsageReport, TextsOutsideTheEnumerationsFailTheWholeReport) {
    const auto json = parsed(encoded(fullReport()));
    auto badLock = json;
    badLock["root"]["children"][1]["lock"] = "locked";
    EXPECT_FALSE(NorvoStore::decoder().fromJson<DiskUsage::Report>(badLock));
    auto badSafety = json;
    // Differs from the valid text only in its capital letter, so the match must be case-sensitive.
    badSafety["advice"][0]["kind"]["safety"] = "Safe";
    EXPECT_FALSE(NorvoStore::decoder().fromJson<DiskUsage::Report>(badSafety));
    auto badAction = json;
    // Both keys are valid alone. Together they leave the case ambiguous, and the failure has to
    // travel from the action up through the advice to the report.
    badAction["advice"][0]["kind"]["action"] = Json::parse(R"({"cleanup":{},"none":{}})");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<DiskUsage::Report>(badAction));
}

// A case with a value keeps it under "_0", and a case without one has an empty object. Each row is
// checked in both directions, and also through the store's decoder, which must agree with the
// direct conversion.
TEST(DiskUsageAction, EachCaseIsAnObjectWithOneKey) {
    const std::pair<Action, std::string> cases[] = {
        {Action::cleanup(), R"({"cleanup":{}})"},
        {Action::uninstall("/Applications/Old.app"), R"({"uninstall":{"_0":"/Applications/Old.app"}})"},
        {Action::reveal("/Users/a/Movies"), R"({"reveal":{"_0":"/Users/a/Movies"}})"},
        {Action::settings("x-apple.systempreferences:com.apple.settings.Storage"),
         R"({"settings":{"_0":"x-apple.systempreferences:com.apple.settings.Storage"}})"},
        {Action::none(), R"({"none":{}})"},
    };
    for (const auto& [action, json] : cases) {
        // Compares parsed JSON rather than text, so spacing and key order do not matter.
        EXPECT_EQ(action.toJson(), parsed(json)) << json;
        EXPECT_EQ(Action::fromJson(parsed(json)), action) << json;
        EXPECT_EQ(NorvoStore::decoder().decode<Action>(json), action) << json;
    }
    // Unknown keys inside a case's object are passed over.
    EXPECT_EQ(Action::fromJson(parsed(R"({"none":{"_0":"x"}})")), Action::none());
}

// The rows cover no key, two keys, a missing or misnamed "_0", a value of the wrong type, an
// unknown case, and something other than an object. Only the wrong number of keys has a fixed
// message; for the rest it is enough that they fail.
TEST(DiskUsageAction, MalformedObjectsFail) {
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "Invalid number of keys found, expected one."},
        {R"({"cleanup":{},"none":{}})", "Invalid number of keys found, expected one."},
        {R"({"reveal":{}})", ""},
        {R"({"reveal":{"path":"/a"}})", ""},
        {R"({"uninstall":{"_0":7}})", ""},
        {R"({"open":{}})", ""},
        {R"({"cleanup":[]})", ""},
        {R"("cleanup")", ""},
    };
    for (const auto& [json, error] : cases) {
        const auto action = Action::fromJson(parsed(json));
        // Stops before error() is read, since there is an error to read only when the conversion
        // failed.
        ASSERT_FALSE(action) << json;
        if (!error.empty()) {
            EXPECT_EQ(action.error(), error) << json;
        }
        EXPECT_FALSE(NorvoStore::decoder().decode<Action>(json)) << json;
    }
}

TEST(DiskUsageSafety, OrdersSafeBeforeReviewBeforeKeep) {
    EXPECT_LT(Safety::safe, Safety::review);
    EXPECT_LT(Safety::review, Safety::keep);
    std::vector<DiskUsage::Advice> advice(3);
    advice[0].kind.safety = Safety::keep;
    advice[1].kind.safety = Safety::safe;
    advice[2].kind.safety = Safety::review;
    // Sorts by the projected safety with the default comparison, so keep, safe, review becomes
    // safe, review, keep. Inserting an enumerator or reordering them changes how advice is sorted.
    std::ranges::sort(advice, {}, [](const auto& item) { return item.kind.safety; });
    EXPECT_EQ(advice[0].kind.safety, Safety::safe);
    EXPECT_EQ(advice[2].kind.safety, Safety::keep);
    EXPECT_EQ(encoded(advice[1].kind.safety), R"("review")");
}

// Equal records must hash equal for unordered containers to work. Unequal records may in principle
// collide, so the inequality checks on hashes show that a field takes part in the hash for these
// particular values.
TEST(DiskUsageRecords, EqualRecordsHashEqualAndEveryFieldCounts) {
    const auto report = fullReport();
    auto copy = report;
    EXPECT_EQ(copy, report);
    EXPECT_EQ(std::hash<DiskUsage::Report>{}(copy), std::hash<DiskUsage::Report>{}(report));

    auto plain = node("Mail", "/Users/a/Library/Mail", 0);
    auto locked = plain;
    locked.lock = DiskUsage::Lock::privacy;
    EXPECT_NE(plain, locked);
    EXPECT_NE(std::hash<DiskUsage::Node>{}(plain), std::hash<DiskUsage::Node>{}(locked));
    // plain is given twice and stored once, while locked differs from it only in the optional lock
    // and keeps its own entry.
    std::unordered_set<DiskUsage::Node> nodes{plain, locked, plain};
    EXPECT_EQ(nodes.size(), 2u);

    // A change deep inside a report changes it.
    copy.advice[0].kind.action = Action::reveal("/Users/a/Library/Caches");
    EXPECT_NE(copy, report);
    EXPECT_NE(std::hash<DiskUsage::Report>{}(copy), std::hash<DiskUsage::Report>{}(report));
    // The payload is the same, so the hash has to take in which case it is and not just the path.
    EXPECT_NE(std::hash<Action>{}(Action::reveal("/a")), std::hash<Action>{}(Action::uninstall("/a")));
    // Two volumes that differ only in a flag are different volumes.
    Volume a{"/Volumes/A", "A", 10, 5, 0, false, false, ""};
    Volume b = a;
    b.isInternal = true;
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<Volume>{}(a), std::hash<Volume>{}(b));
}

// The key is "fda" or "-", then "+user" if the second flag is set, then the folders joined by
// commas. Folders come out in byte order whatever order they were given in, so "/b", "/B", "/a"
// becomes "/B,/a,/b" with capitals first.
TEST(DiskUsageAccess, KeyNamesTheRights) {
    const std::pair<DiskUsage::Access, std::string> cases[] = {
        {{false, false, {}}, "-"},
        {{true, false, {}}, "fda"},
        {{true, true, {}}, "fda+user"},
        {{false, true, {}}, "-+user"},
        {{false, false, {"/Users/a/Pictures", "/Users/a/Library/Mail"}}, "-/Users/a/Library/Mail,/Users/a/Pictures"},
        {{true, true, {"/b", "/B", "/a"}}, "fda+user/B,/a,/b"},
    };
    for (const auto& [access, key] : cases) EXPECT_EQ(access.key(), key);
}

TEST(DiskUsageProgress, CancelAndCountersAreSeenFromOtherThreads) {
    const auto progress = std::make_shared<DiskUsage::Progress>();
    EXPECT_EQ(progress->bytes(), 0);
    EXPECT_EQ(progress->files(), 0);
    EXPECT_EQ(progress->path(), "");
    EXPECT_FALSE(progress->cancelled());

    std::atomic<bool> sawCancel = false;
    // The lambda holds its own shared pointer to the progress, but sawCancel by reference, so the
    // thread has to be joined before this function returns.
    std::thread scanner([progress, &sawCancel] {
        // All three values derive from step, so a mixed state can be recognised: step 100 gives
        // 51200 bytes and a path ending in 100.
        for (int64_t step = 1; !progress->cancelled(); ++step)
            progress->update(step * 512, step, "/Users/a/" + std::to_string(step));
        sawCancel = true;
    });
    while (progress->files() < 100) std::this_thread::yield();
    // The wait above makes sure the scanner is really running, so the cancellation arrives in the
    // middle of its loop and not before the first update.
    progress->cancel();
    // The scanner may finish one more update after cancel(), because it looks at the flag only
    // between updates. Reading the counters after the join gives their final values.
    scanner.join();
    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(progress->cancelled());
    progress->cancel();
    EXPECT_TRUE(progress->cancelled()) << "never cleared";
    // The three counters were written together.
    EXPECT_EQ(progress->bytes(), progress->files() * 512);
    EXPECT_EQ(progress->path(), "/Users/a/" + std::to_string(progress->files()));
}

// Leaves name, isInternal, isRootFileSystem and the important-usage figure unset, so callers
// exercise the fallbacks unless they fill them in. Available defaults to 0, which is a reported
// figure; pass std::nullopt for an unreported one.
Values values(std::optional<int64_t> total, std::optional<int64_t> available = 0) {
    Values values;
    values.totalCapacity = total;
    values.availableCapacity = available;
    values.isLocal = true;
    values.isReadOnly = false;
    return values;
}

TEST(DiskUsageVolumes, WhichVolumesQualifyAndWhatTheyHold) {
    // An empty expected means that the volume is left out of the list.
    struct Case {
        std::string what;
        Values values;
        std::optional<Volume> expected;
    };
    auto remote = values(1000);
    remote.isLocal = false;
    auto readOnly = values(1000);
    readOnly.isReadOnly = true;
    // Only an explicit false for local or true for read-only excludes a volume; an unknown flag
    // does not.
    auto unknownFlags = values(1000, 100);
    unknownFlags.isLocal.reset();
    unknownFlags.isReadOnly.reset();
    // The larger figure counts as available and the excess over the plain one is kept separately:
    // 300 against 100 gives 300 and 200. With 40 against 100 the plain figure stays and the excess
    // is 0, not -60.
    auto important = values(1000, 100);
    important.availableForImportantUsage = 300;
    auto lessImportant = values(1000, 100);
    lessImportant.availableForImportantUsage = 40;
    auto named = values(1000, 100);
    named.name = "Backup";
    named.isInternal = true;
    named.isRootFileSystem = true;
    named.formatDescription = "ext4";
    // No case but the last sets a name, so the others expect "Work", the last component of this
    // path.
    const std::string path = "/Volumes/Work";
    const Case cases[] = {
        {"network volume", remote, std::nullopt},
        {"read-only", readOnly, std::nullopt},
        {"capacity 0", values(0), std::nullopt},
        {"no capacity", values(std::nullopt), std::nullopt},
        {"flags unknown: local and writable", unknownFlags, Volume{path, "Work", 1000, 100, 0, false, false, ""}},
        {"important usage above available", important, Volume{path, "Work", 1000, 300, 200, false, false, ""}},
        {"important usage below available", lessImportant, Volume{path, "Work", 1000, 100, 0, false, false, ""}},
        {"no available figures", values(1000, std::nullopt), Volume{path, "Work", 1000, 0, 0, false, false, ""}},
        {"every value reported", named, Volume{path, "Backup", 1000, 100, 0, true, true, "ext4"}},
    };
    for (const auto& [what, given, expected] : cases)
        EXPECT_EQ(DiskUsage::volume(SystemHost::VolumeEntry{path, given}), expected) << what;
    EXPECT_FALSE(DiskUsage::volume(SystemHost::VolumeEntry{path, std::nullopt})) << "values unreadable";

    // Without the flags, the startup volume is the one at "/", and internal is startup.
    const auto root = DiskUsage::volume(SystemHost::VolumeEntry{"/", values(1000)});
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isStartup);
    EXPECT_TRUE(root->isInternal);
    EXPECT_EQ(root->name, "/");
    // An explicit false outweighs the path "/". isInternal is still unknown and follows the
    // startup result, so it turns false as well.
    auto notRoot = values(1000);
    notRoot.isRootFileSystem = false;
    const auto slash = DiskUsage::volume(SystemHost::VolumeEntry{"/", notRoot});
    EXPECT_FALSE(slash->isStartup);
    EXPECT_FALSE(slash->isInternal);
}

TEST(DiskUsageVolumes, StartupFirstThenByName) {
    FakeSystemHost host;
    host.volumes.reset();
    EXPECT_TRUE(DiskUsage::volumes(host).empty()) << "no list from the system";

    auto named = [](std::string name) {
        auto entry = values(1000);
        entry.name = std::move(name);
        return entry;
    };
    auto system = named("System");
    system.isRootFileSystem = true;
    // Would come first by name, so its absence from the result shows that it was dropped and not
    // merely sorted elsewhere.
    auto remote = named("Aaa network");
    remote.isLocal = false;
    host.volumes = std::vector<SystemHost::VolumeEntry>{
        {"/Volumes/b", named("backup")}, {"/Volumes/Backup", named("Backup")}, {"/net", remote},
        {"/", system}, {"/Volumes/Archive", named("Archive")}, {"/Volumes/Ärchiv", named("Ärchiv")},
        {"/Volumes/Zero", values(0)},
    };
    std::vector<std::string> names;
    for (const auto& volume : DiskUsage::volumes(host)) names.push_back(volume.name);
    // The names after the startup volume are in the order of their UTF-8 bytes: "B" before "b",
    // and "Ä" after every ASCII letter. A locale-aware sort would put "Ärchiv" next to "Archive".
    EXPECT_EQ(names, (std::vector<std::string>{"System", "Archive", "Backup", "backup", "Ärchiv"}));
}

// The deepest mount point that contains the path wins, whatever the order of the list. "/"
// contains every absolute path, so a result is missing only when the startup volume is not in the
// list.
TEST(DiskUsageVolumes, TheVolumeThatHoldsAPath) {
    const Volume startup{"/", "Macintosh HD", 10, 1, 0, true, true, "APFS"};
    const Volume work{"/Volumes/Work", "Work", 10, 1, 0, false, false, ""};
    const Volume projects{"/Volumes/Work/Projects", "Projects", 10, 1, 0, false, false, ""};
    const std::vector<Volume> all{startup, work, projects};
    EXPECT_EQ(DiskUsage::volume("/Users/a/Movies", std::vector<Volume>{startup}), startup);
    EXPECT_EQ(DiskUsage::volume("/Volumes/Work/Projects/app", all), projects);
    EXPECT_EQ(DiskUsage::volume("/Volumes/Work/Projects/app", std::vector<Volume>{startup, projects, work}), projects);
    EXPECT_EQ(DiskUsage::volume("/Volumes/Work", all), work);
    EXPECT_EQ(DiskUsage::volume("/Volumes/Work/x", all), work);
    EXPECT_EQ(DiskUsage::volume("/Volumes/Workshop", all), startup) << "a name that is only a prefix";
    EXPECT_EQ(DiskUsage::volume("/Volumes/Workshop", std::vector<Volume>{work}), std::nullopt);
    EXPECT_EQ(DiskUsage::volume("/", std::vector<Volume>{}), std::nullopt);
}

TEST(DiskUsageAccess, HomeAndTheFullDiskAccessProbe) {
    TempFolder folder;
    // Declared after the folder and so destroyed before it: HOME stops being overridden while the
    // folder object still exists.
    const ScopedEnv home("HOME", folder.path().c_str());
    EXPECT_EQ(DiskUsage::home(), folder.path().string());
    EXPECT_FALSE(DiskUsage::hasFullDiskAccess()) << "no such folder";
    const auto safari = folder / "Library/Safari";
    std::filesystem::create_directories(safari);
    EXPECT_TRUE(DiskUsage::hasFullDiskAccess()) << "an empty listing still counts";
    // Root can list a directory whatever its permission bits say, so the unreadable case cannot be
    // produced for that user.
    if (::geteuid() != 0) {
        std::filesystem::permissions(safari, std::filesystem::perms::none);
        EXPECT_FALSE(DiskUsage::hasFullDiskAccess()) << "unreadable";
        // Gives the permissions back, because a directory that cannot be listed gets in the way of
        // deleting its parent. The check above is an EXPECT, so this line runs even if it fails.
        std::filesystem::permissions(safari, std::filesystem::perms::owner_all);
    }
}

}  // namespace
}  // namespace norvo
