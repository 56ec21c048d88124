/*
 * Checks how apps are discovered in the root folders, sized, matched to running processes, looked
 * up by what a user typed and written as JSON. Listing tests build real bundles in a temporary
 * folder, while the process table, the size measurer and the metadata are fakes passed in as
 * arguments, so results do not depend on what the machine is running. The lookup and process tests
 * need no disk at all and work on plain lists. Paths carry the meaning throughout: a process
 * belongs to an app because its executable lies inside the bundle, and its uid decides whether it
 * counts.
 */
#include "NorvoCore/Cleanup/InstalledApps.hpp"

#include "tests/Cleanup/AppBundles.hpp"
#include "tests/support/FakeAppMetadata.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <unistd.h>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppMetadata;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::makeApp;
using testing::writeBundle;

ProcessReading process(int32_t pid, uint32_t uid, std::string path) {
    ProcessReading reading;
    reading.pid = pid;
    reading.uid = uid;
    reading.path = std::move(path);
    return reading;
}

// The closure owns a copy of the readings and builds a fresh map on each call, so one table can be
// asked repeatedly. Readings are keyed by pid: if two share one, the later replaces the earlier.
Uninstall::ProcessList table(std::vector<ProcessReading> readings) {
    return [readings] {
        std::map<int32_t, ProcessReading> byPid;
        for (const auto& reading : readings) byPid[reading.pid] = reading;
        return byPid;
    };
}

const Uninstall::ProcessList noProcesses = table({});

// Sizes in KiB by path; an unknown path cannot be measured. Records every call.
struct FakeMeasurer {
    std::map<std::string, int64_t> kibibytes;
    // Guards the call record, so the measurer can be called from several threads at once. Tests
    // read the record without it, after the measuring call has returned.
    std::mutex lock;
    std::vector<std::pair<std::string, double>> calls;

    // The returned function keeps a pointer to this object, so the fake must outlive the function
    // and must not be moved while it is in use.
    Uninstall::Measurer measurer() {
        return [this](const std::string& path, double seconds) -> std::optional<int64_t> {
            const std::lock_guard hold(lock);
            calls.emplace_back(path, seconds);
            const auto found = kibibytes.find(path);
            if (found == kibibytes.end()) return std::nullopt;
            return found->second;
        };
    }
};

const Uninstall::Measurer unmeasurable = [](const std::string&, double) { return std::optional<int64_t>(); };

// ---- Listing ----------------------------------------------------------------------------

TEST(InstalledApps, ListsBundlesOfTheRootsAndOneFolderDown) {
    TempFolder folder;
    const auto root = folder / "Applications";
    const auto home = folder / "home";
    const auto userRoot = home / "Apps";
    writeBundle(root / "Editor.app", testing::BundleKeys{{"CFBundleIdentifier", "com.example.Editor"}, {"CFBundleShortVersionString", "2.1"}});
    writeBundle(root / "Utilities" / "Terminal.app", "com.example.Terminal");
    // Two folders below the root, one deeper than the search goes, so it is missing from the
    // expected list.
    writeBundle(root / "Utilities" / "Deeper" / "Far.app", "com.example.Far");
    // A hidden bundle is dropped directly under a root but listed one folder down, as the next
    // line's bundle shows. The hidden folder after that is not entered at all.
    writeBundle(root / ".hidden.app", "com.example.hidden.top");
    writeBundle(root / "Utilities" / ".hidden.app", "com.example.hidden.inner");
    writeBundle(root / ".Tucked" / "Inside.app", "com.example.Inside");
    writeBundle(root / "Bare.app", testing::BundleKeys{});
    // Left out of the listing because of its identifier, as is the Monitor bundle below. The
    // comparison respects case: the same identifier in capitals, on the Shouting bundle, is
    // listed.
    writeBundle(root / "Safari.app", "com.apple.Safari");
    writeBundle(root / "Utilities" / "Monitor.app", "com.plend.KestuNorvo");
    writeBundle(userRoot / "Shouting.app", "COM.APPLE.SAFARI");
    // The displayed name loses both endings and becomes "My", while the path keeps them.
    writeBundle(root / "My.app.app", "com.example.My");
    writeBundle(root / "Zeta.app", "com.example.Zeta");
    writeBundle(root / "alpha.app", "com.example.alpha");
    writeBundle(folder / "elsewhere" / "Linked.app", "com.example.Linked");
    writeBundle(folder / "elsewhere" / "Pack" / "Packed.app", "com.example.Packed");
    // Links are not followed at any level: not a linked bundle in the root, not a linked folder
    // that holds a bundle, and not a linked bundle one folder down. Following the first would list
    // Editor a second time as Tool.
    fs::create_symlink(root / "Editor.app", root / "Tool.app");
    fs::create_symlink(folder / "elsewhere" / "Pack", root / "Pack");
    fs::create_symlink(folder / "elsewhere" / "Linked.app", root / "Utilities" / "Linked.app");
    // The ending alone does not make an app; a bundle has to be a folder.
    folder.write("Applications/Plain.app", "not a folder");
    folder.write("Applications/Utilities/readme.txt", "");

    FakeAppMetadata metadata;
    metadata.setLastUsed(root.string() + "/Editor.app", Date::since1970(1'700'000'000));
    // Zeta is running too, but under another uid, so only Editor may be reported as running.
    const auto running = table({process(10, ::getuid(), root.string() + "/Editor.app/Contents/MacOS/Editor"),
                                process(11, ::getuid() + 1, root.string() + "/Zeta.app/Contents/MacOS/Zeta")});
    // The first argument turns measuring off. "~/Apps" is resolved against the home passed here,
    // not the real one, and a root that does not exist adds nothing and raises no error.
    const auto apps = Uninstall::installedApps(false, 20, home.string(),
                                               {root.string(), "~/Apps", (folder / "missing").string()}, running,
                                               unmeasurable, metadata);

    struct Expected {
        std::string name;
        std::string path;
        std::optional<std::string> bundleID;
    };
    const std::string r = root.string();
    // Without sizes the order is by name, comparing characters by their code: "." comes before the
    // capitals, and capitals before small letters, which puts "Zeta" ahead of "alpha". Apps of
    // both roots are sorted together, so Shouting from the user's root stands among the others.
    const std::vector<Expected> expected{
        {".hidden", r + "/Utilities/.hidden.app", "com.example.hidden.inner"},
        {"Bare", r + "/Bare.app", std::nullopt},
        {"Editor", r + "/Editor.app", "com.example.Editor"},
        {"My", r + "/My.app.app", "com.example.My"},
        {"Shouting", home.string() + "/Apps/Shouting.app", "COM.APPLE.SAFARI"},
        {"Terminal", r + "/Utilities/Terminal.app", "com.example.Terminal"},
        {"Zeta", r + "/Zeta.app", "com.example.Zeta"},
        {"alpha", r + "/alpha.app", "com.example.alpha"},
    };
    // Stops the test on a mismatch, since the loop below indexes both lists with the same number.
    ASSERT_EQ(apps.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(expected[index].name);
        EXPECT_EQ(apps[index].name, expected[index].name);
        EXPECT_EQ(apps[index].path, expected[index].path);
        EXPECT_EQ(apps[index].bundleID, expected[index].bundleID);
        EXPECT_EQ(apps[index].bytes, std::nullopt);
        EXPECT_EQ(apps[index].running, expected[index].name == "Editor");
        EXPECT_EQ(apps[index].lastUsed.has_value(), expected[index].name == "Editor");
    }
    EXPECT_EQ(apps[2].version, "2.1");
    EXPECT_EQ(apps[1].version, std::nullopt);
}

TEST(InstalledApps, SortsBySizeThenNameAndMeasuresEachWithItsTimeout) {
    TempFolder folder;
    for (const char* name : {"Small", "Big", "Also Big", "Unmeasured"})
        writeBundle(folder / "Applications" / (std::string(name) + ".app"), std::string("com.example.") + name);
    const std::string root = (folder / "Applications").string();
    FakeMeasurer sizes;
    // Two equal sizes force the tie to be settled by name, and "Unmeasured" has no entry, so the
    // fake returns nothing for it.
    sizes.kibibytes = {{root + "/Small.app", 10}, {root + "/Big.app", 1 << 20}, {root + "/Also Big.app", 1 << 20}};
    FakeAppMetadata metadata;
    const auto apps = Uninstall::installedApps(true, 7.5, folder.path().string(), {root}, noProcesses,
                                               sizes.measurer(), metadata);

    ASSERT_EQ(apps.size(), 4u);
    EXPECT_EQ(apps[0].name, "Also Big");
    EXPECT_EQ(apps[1].name, "Big");
    // Measurers answer in KiB and apps hold bytes: 1,048,576 KiB times 1,024 is 1,073,741,824, or
    // 2 to the power of 30.
    EXPECT_EQ(apps[1].bytes, int64_t{1} << 30);
    EXPECT_EQ(apps[2].name, "Small");
    EXPECT_EQ(apps[2].bytes, 10240);
    EXPECT_EQ(apps[3].name, "Unmeasured");
    EXPECT_EQ(apps[3].bytes, std::nullopt);
    // One call per app, including the one whose measurement failed, so a failure is not retried.
    ASSERT_EQ(sizes.calls.size(), 4u);
    for (const auto& [path, seconds] : sizes.calls) EXPECT_EQ(seconds, 7.5);
}

TEST(InstalledApps, MeasuringClearsASizeThatCannotBeMeasuredAgain) {
    // Both start with an old size. A has no entry in the fake, so its 4096 must give way to
    // "unknown" instead of lingering as a stale figure; B's 1 is replaced by 3 * 1024 = 3072.
    std::vector<Uninstall::App> apps{makeApp("A", "/x/A.app", std::nullopt, 4096), makeApp("B", "/x/B.app", std::nullopt, 1)};
    FakeMeasurer sizes;
    sizes.kibibytes = {{"/x/B.app", 3}};
    Uninstall::measureApps(apps, 60, sizes.measurer());
    EXPECT_EQ(apps[0].bytes, std::nullopt);
    EXPECT_EQ(apps[1].bytes, 3072);
}

TEST(InstalledApps, RootsComeFromTheEnvironmentWhenGiven) {
    {
        // The inner blocks end each override before the next one begins, so the settings do not
        // overlap.
        ScopedEnv unset("KSTNORVO_APP_ROOTS", nullptr);
        EXPECT_EQ(Uninstall::roots(), (std::vector<std::string>{"/Applications", "~/Applications"}));
    }
    {
        ScopedEnv empty("KSTNORVO_APP_ROOTS", "");
        EXPECT_EQ(Uninstall::roots(), (std::vector<std::string>{"/Applications", "~/Applications"}));
    }
    // The value is split at colons, and the empty parts between "::" and after the last colon are
    // dropped. "~" stays as written here, because it is expanded later by the listing. This
    // override sits outside the blocks so that it still holds when the roots are read again below.
    ScopedEnv given("KSTNORVO_APP_ROOTS", "/opt/apps:~/Apps::/srv/x:");
    EXPECT_EQ(Uninstall::roots(), (std::vector<std::string>{"/opt/apps", "~/Apps", "/srv/x"}));

    // "~" is the home given to the listing.
    TempFolder folder;
    writeBundle(folder / "Apps" / "Mine.app", "com.example.Mine");
    FakeAppMetadata metadata;
    const auto apps = Uninstall::installedApps(false, 1, folder.path().string(), Uninstall::roots(), noProcesses,
                                               unmeasurable, metadata);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].path, folder.path().string() + "/Apps/Mine.app");
}

TEST(InstalledApps, HomeHasNoTrailingSlash) {
    ScopedEnv home("HOME", "/home/ann/");
    // Other paths are made by appending "/..." to the home, so a slash kept here would appear
    // twice in them.
    EXPECT_EQ(Uninstall::home(), "/home/ann");
}

TEST(InstalledApps, AppCodesItsFieldsAndLeavesAbsentOnesOut) {
    auto app = makeApp("Editor", "/Applications/Editor.app", "com.example.Editor");
    app.running = true;
    Coder coder;
    coder.text.escapeSlash = false;
    // Version, size and last use are not set, and their keys are missing from the text instead of
    // being written as null. The keys come out in alphabetical order, which makes an exact
    // comparison possible.
    EXPECT_EQ(coder.encode(app),
              R"({"bundleID":"com.example.Editor","name":"Editor","path":"/Applications/Editor.app","running":true})");
    // Reading the text back must turn the missing keys into absent values again, or the two apps
    // would not be equal.
    EXPECT_EQ(coder.decode<Uninstall::App>(*coder.encode(app)), app);
}

// ---- Finding one app --------------------------------------------------------------------

TEST(InstalledApps, FindTakesPathIdentifierThenName) {
    // The list holds the ambiguous cases on purpose: two apps share a name but not an identifier,
    // and two share both. An ambiguous match gives no result, never the first one found.
    const std::vector<Uninstall::App> apps{
        makeApp("Preview", "/Applications/Preview.app", "com.apple.Preview"),
        makeApp("Twin", "/Applications/Twin.app", "com.a.twin"),
        makeApp("Twin", "/Users/ann/Applications/Twin.app", "com.b.twin"),
        makeApp("Copy", "/Applications/Copy.app", "com.example.copy"),
        makeApp("Copy", "/Applications/Old/Copy.app", "com.example.copy"),
        makeApp("ÉCLAIR", "/Applications/ÉCLAIR.app"),
    };
    // Identifiers and names ignore case, accented letters included, and a typed ".app" is cut
    // before names are compared. For "com.example.copy" the identifier fits two apps, so the names
    // are tried next, and no app bears that name.
    const struct {
        std::string typed;
        std::optional<std::string> found;  // path
    } cases[] = {
        {"  Preview.app\t", "/Applications/Preview.app"},
        {"com.APPLE.preview", "/Applications/Preview.app"},
        {"/Applications/Preview.app", "/Applications/Preview.app"},
        {"preview", "/Applications/Preview.app"},
        {"/applications/preview.app", std::nullopt},  // a path compares exactly
        {"\nPreview", std::nullopt},                  // only spaces and tabs are trimmed
        {"Twin", std::nullopt},                       // two apps of that name
        {"com.b.twin", "/Users/ann/Applications/Twin.app"},
        {"com.example.copy", std::nullopt},  // a shared identifier falls through to the names
        {"Copy", std::nullopt},
        {"/Applications/Old/Copy.app", "/Applications/Old/Copy.app"},
        {"éclair.app", "/Applications/ÉCLAIR.app"},
        {"", std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.typed);
        const auto found = Uninstall::find(item.typed, apps);
        EXPECT_EQ(found ? std::optional(found->path) : std::nullopt, item.found);
    }
}

// ---- Processes of an app ----------------------------------------------------------------

TEST(InstalledApps, RunningAndProcessesCountOnlyTheCallersProcesses) {
    const uint32_t me = ::getuid();
    // Pid 12 is a helper bundle nested inside Editor, and it is credited to the outermost bundle.
    // Pid 11 runs the same executable as pid 10 but for another user, and pid 15 lies in no
    // bundle.
    const auto processes = table({
        process(10, me, "/Applications/Editor.app/Contents/MacOS/Editor"),
        process(11, me + 1, "/Applications/Editor.app/Contents/MacOS/Editor"),
        process(12, me, "/Applications/Editor.app/Contents/Helpers/Render.app/Contents/MacOS/Render"),
        process(13, me, "/Applications/Other.app/Contents/MacOS/Other"),
        process(14, me, ""),
        process(15, me, "/usr/bin/make"),
        process(16, me + 1, "/Applications/Foreign.app/Contents/MacOS/Foreign"),
    });
    // Render.app is absent because the outer Editor.app stands for it, and Foreign.app because its
    // one process belongs to someone else.
    EXPECT_EQ(Uninstall::runningBundlePaths(processes),
              (std::set<std::string>{"/Applications/Editor.app", "/Applications/Other.app"}));
    EXPECT_EQ(Uninstall::processes("/Applications/Editor.app", processes), (std::vector<int32_t>{10, 12}));
    // The bundle path has to be given without a closing slash; with one, nothing matches, even
    // though Editor has processes.
    EXPECT_TRUE(Uninstall::processes("/Applications/Editor.app/", processes).empty());
    EXPECT_TRUE(Uninstall::runningBundlePaths(noProcesses).empty());
}

}  // namespace
}  // namespace norvo
