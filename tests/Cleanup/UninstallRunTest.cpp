/*
 * Runs whole uninstalls and retries against small homes built in temporary folders, then checks
 * the result, the disk and the line added to actions.jsonl. An uninstall takes the app first and
 * then the chosen leftovers; a retry works through a list of earlier failures and checks each path
 * again. Most tests pass in a measurer, a process table and a clock, and often a remover that
 * merely records paths. The swap tests leave the remover empty, so that the real removal runs
 * while a folder is replaced by a link.
 */
#include "NorvoCore/Cleanup/Uninstall.hpp"
#include "NorvoCore/Cleanup/UninstallSuggestion.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include "tests/Cleanup/AppBundles.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/Cleanup/SwapRace.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/FakeAppMetadata.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <unistd.h>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppMetadata;
using testing::TempFolder;
using Uninstall::Failure;

constexpr int64_t uninstallMiB = 1'048'576;

// A result whose only content is one error.
Uninstall::Result onlyError(std::string error) {
    // Callers compare the whole Result with this one, so a byte count, a removed path or a failure
    // beside the error makes them fail too.
    Uninstall::Result result;
    result.errors.push_back(std::move(error));
    return result;
}

// "/" as the store's encoder writes it inside texts.
std::string escapedSlashes(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
}

std::string readWhole(const fs::path& file) {
    // A file that cannot be opened reads as empty text, so tests that expect no log check for the
    // file itself.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A home with a Library, an application folder beside it holding Tool.app, and a store.
struct UninstallFixture {
    // The members below are initialised in this order and build on each other: home and root need
    // folder, and app needs root. Moving one above what it uses would read a member that is not
    // yet constructed.
    TempFolder folder;
    std::string home = (folder / "home").string();
    std::string root = (folder / "Apps").string();
    std::string app = root + "/Tool.app";
    std::string caches = home + "/Library/Caches/com.example.tool";
    std::string preferences = home + "/Library/Preferences/com.example.tool.plist";
    std::string thesis = home + "/Documents/Thesis.txt";
    fs::path store = folder / "store";
    FakeAppMetadata metadata;
    ManualClock clock;
    std::vector<std::string> removed;  // what the remover was handed, in order
    std::vector<std::string> measured;

    UninstallFixture() {
        testing::writeBundle(app, "com.example.tool");
        fs::create_directories(caches);
        fs::create_directories(fs::path(preferences).parent_path());
        std::ofstream(preferences) << "x";
        fs::create_directories(fs::path(thesis).parent_path());
        std::ofstream(thesis) << "x";
    }

    // The app 800 MiB, everything else 4 MiB.
    Uninstall::Measurer measurer() {
        // Sizes are answered in KiB while results count bytes: 800 * 1024 KiB is 800 MiB. The
        // function holds a pointer to the fixture, which therefore has to outlive it.
        return [this](const std::string& path, double) -> std::optional<int64_t> {
            measured.push_back(path);
            return path == app ? 800 * 1024 : 4 * 1024;
        };
    }

    // Answers "to the Trash", or "deleted for good" for the paths in `forGood`.
    Uninstall::Remover remover(std::vector<std::string> forGood = {}) {
        // The list is copied into the function because the parameter ends with this call. Nothing
        // is deleted on disk; the path is noted and an answer given.
        return [this, forGood](const std::string& path) -> std::expected<bool, PlatformError> {
            removed.push_back(path);
            return std::ranges::find(forGood, path) != forGood.end();
        };
    }

    // Fills in what the tests share: the actor "agent", removal to the Trash, the one application
    // folder and, unless a table is given, no running processes.
    Uninstall::Result run(const std::string& appPath, const std::vector<std::string>& chosen,
                          const Uninstall::Remover& remove, const std::string& detail = "",
                          const Uninstall::ProcessList& table = [] { return std::map<int32_t, ProcessReading>(); }) {
        return Uninstall::run(appPath, chosen, "agent", detail, false, home, {root}, true, remove, measurer(), table,
                              clock, store, metadata);
    }

    std::string actions() const { return readWhole(store / "actions.jsonl"); }
};

// The chosen list names the cache folder twice and a document once. Chosen paths are looked up
// again among the app's leftovers, so the repeat is handled once and the document, which is no
// leftover, is reported as gone without reaching the remover.
TEST(UninstallRun, RemovesTheAppThenTheChosenLeftoversAndLogsOnce) {
    UninstallFixture fixture;
    const auto result =
        fixture.run(fixture.app, {fixture.caches, fixture.thesis, fixture.caches}, fixture.remover(), "");

    EXPECT_EQ(fixture.removed, (std::vector<std::string>{fixture.app, fixture.caches}));
    EXPECT_TRUE(fs::exists(fixture.thesis));
    // The bytes are those of the app and one cache folder: (800 + 4) * 1,048,576 = 843,055,104.
    // The document adds an error and a failure but no size.
    const std::string expected =
        R"({"bytes":843055104,"deleted":[],"errors":[")" + escapedSlashes(fixture.thesis) +
        R"(: not found again, left alone"],"failures":[{"app":"Tool","kind":"gone","path":")" +
        escapedSlashes(fixture.thesis) + R"(","reason":"not found again, left alone"}],"trashed":[")" +
        escapedSlashes(fixture.app) + R"(",")" + escapedSlashes(fixture.caches) + R"("]})";
    EXPECT_EQ(NorvoStore::encoder().encode(result), expected);
    // The clock stands still, so the whole line can be compared, date included. The two escaped
    // bytes are the UTF-8 form of the middle dot that separates the parts.
    EXPECT_EQ(fixture.actions(),
              "{\"actor\":\"agent\",\"date\":\"2023-11-14T22:13:20Z\",\"detail\":\"804 MB \xC2\xB7 2 item(s) to the "
              "Trash \xC2\xB7 1 error(s)\",\"kind\":\"uninstall\",\"name\":\"Tool\",\"pid\":0}\n");
}

TEST(UninstallRun, DetailCarriesTheCallersTextAndWhatWasDeletedForGood) {
    UninstallFixture withText;
    withText.run(withText.app, {withText.caches}, withText.remover(), "asked by the agent");
    // The closing quote belongs to the text searched for, so the caller's words have to come last
    // when there are no errors.
    EXPECT_NE(withText.actions().find("\"detail\":\"804 MB \xC2\xB7 2 item(s) to the Trash \xC2\xB7 asked by the agent\""),
              std::string::npos)
        << withText.actions();

    UninstallFixture forGood;
    const auto result =
        forGood.run(forGood.app, {forGood.caches, forGood.preferences}, forGood.remover({forGood.app}));
    // The list named trashed holds each path that was removed, and deleted names those among them
    // that are gone for good. The log subtracts one from the other: 3 removed, 1 deleted, so 2 to
    // the Trash, with 800 + 4 + 4 = 808 MB.
    EXPECT_EQ(result.deleted, std::vector<std::string>{forGood.app});
    // Leftovers go in ascending path order.
    EXPECT_EQ(result.trashed, (std::vector<std::string>{forGood.app, forGood.caches, forGood.preferences}));
    EXPECT_NE(forGood.actions().find("\"detail\":\"808 MB \xC2\xB7 1 deleted, 2 to the Trash\""), std::string::npos)
        << forGood.actions();
}

TEST(UninstallRun, RefusesWhatIsNotExactlyAnIdleInstalledApp) {
    UninstallFixture slash;
    // The path has to equal an offered app's path exactly. A trailing slash names the same folder
    // on disk and is still refused.
    auto result = slash.run(slash.app + "/", {slash.caches}, slash.remover());
    EXPECT_EQ(result, onlyError(slash.app + "/: not an installed app Kestu Velsar offers"));
    EXPECT_TRUE(slash.removed.empty());
    EXPECT_FALSE(fs::exists(slash.store / "actions.jsonl"));

    UninstallFixture running;
    // One process of the current user whose executable lies inside the bundle is enough to make
    // the app count as running.
    const Uninstall::ProcessList table = [&] {
        ProcessReading reading;
        reading.pid = 4242;
        reading.uid = ::getuid();
        reading.path = running.app + "/Contents/MacOS/Tool";
        return std::map<int32_t, ProcessReading>{{reading.pid, reading}};
    };
    // The leftover chosen here exists, so its absence from the removed list comes from the running
    // app alone.
    result = running.run(running.app, {running.caches}, running.remover(), "", table);
    EXPECT_EQ(result, onlyError("Tool is running: quit it first"));
    EXPECT_TRUE(running.removed.empty());
    EXPECT_TRUE(running.measured.empty());  // no leftover was searched for and measured
    EXPECT_FALSE(fs::exists(running.store / "actions.jsonl"));
}

TEST(UninstallRun, AppThatCannotBeRemovedStopsEverything) {
    UninstallFixture fixture;
    // Refuses each path but notes it first, so the list shows how far the run got.
    const Uninstall::Remover denied = [&](const std::string& path) -> std::expected<bool, PlatformError> {
        fixture.removed.push_back(path);
        return std::unexpected(PlatformError::posix(EACCES));
    };
    const auto result = fixture.run(fixture.app, {fixture.caches}, denied);
    // The app comes first, and its failure ends the run: the cache folder is not even tried, so an
    // app that stays keeps its data.
    EXPECT_EQ(fixture.removed, std::vector<std::string>{fixture.app});
    EXPECT_TRUE(result.trashed.empty());
    EXPECT_TRUE(result.deleted.empty());
    EXPECT_EQ(result.bytes, 0);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].kind, Failure::Kind::permission);
    EXPECT_EQ(result.failures[0].app, "Tool");
    EXPECT_EQ(result.errors, std::vector<std::string>{fixture.app + ": " + PlatformError::posix(EACCES).description});
    // With nothing removed there is nothing to log; the failure is reported in the result.
    EXPECT_FALSE(fs::exists(fixture.store / "actions.jsonl"));
}

TEST(UninstallRun, SizeTextSwitchesToGigabytesAtOneGibibyte) {
    const std::vector<std::pair<int64_t, std::string>> cases{
        {900 * uninstallMiB, "900 MB"},
        {1'073'741'823, "1023 MB"},
        {1'073'741'824, "1.0 GB"},
        {1'610'612'736, "1.5 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(Uninstall::sizeText(bytes), text) << bytes;
}

TEST(UninstallRun, ResultNeedsEveryKey) {
    EXPECT_TRUE(NorvoStore::decoder().decode<Uninstall::Result>(
        R"({"trashed":[],"deleted":[],"bytes":0,"errors":[],"failures":[]})"));
    // The text lacks the failures key. A missing list is an error, not an empty list.
    EXPECT_FALSE(NorvoStore::decoder().decode<Uninstall::Result>(R"({"trashed":[],"deleted":[],"bytes":0,"errors":[]})"));
}

// A home with an application folder, a Library and things retry must not touch.
struct RetryFixture {
    TempFolder folder;
    std::string home = (folder / "home").string();
    std::string tool = home + "/Applications/Tool.app";
    std::string cache = home + "/Library/Caches/com.example.tool";
    std::string outside = (folder / "opt" / "Tool.app").string();
    // The text starts inside the Applications folder but climbs out into Documents, so comparing
    // prefixes would let it through.
    std::string climbing = home + "/Applications/../Documents/Thesis.app";
    std::string linked = home + "/Applications/Linked.app";
    fs::path store = folder / "store";
    // Given with a tilde, so the tests also depend on the folder being expanded against the home
    // they pass in.
    testing::ScopedEnv appRoots{"KSTNORVO_APP_ROOTS", "~/Applications"};
    FakeAppMetadata metadata;
    ManualClock clock;
    std::vector<std::string> removed;
    std::map<int32_t, ProcessReading> processes;  // the process table retry reads

    RetryFixture() {
        testing::writeBundle(tool, "com.example.tool");
        // The bundle that the climbing path leads to is really created, so its refusal cannot be
        // put down to a missing item.
        for (const auto& made : {cache, outside, home + "/Documents/Thesis.app"}) fs::create_directories(made);
        fs::create_directory_symlink(outside, linked);
    }

    // A process of this user running from inside `bundle`.
    void running(const std::string& bundle) {
        ProcessReading reading;
        // Counting up from the number of entries gives each added process its own pid; a repeated
        // pid would overwrite the earlier entry in the map.
        reading.pid = 4242 + static_cast<int32_t>(processes.size());
        reading.uid = ::getuid();
        reading.path = bundle + "/Contents/MacOS/Tool";
        processes[reading.pid] = reading;
    }

    Uninstall::Result retry(const std::vector<Failure>& failures, const Uninstall::Remover& remove) {
        // The answer is in KiB: 2 * 1024 * 1024 KiB is 2 GiB for each path.
        const Uninstall::Measurer twoGiB = [](const std::string&, double) -> std::optional<int64_t> {
            return 2 * 1024 * 1024;
        };
        // An empty remover also turns on deletion for good, by the uninstaller's own removal. With
        // a remover given, the mode is the Trash and the remover decides what happens.
        return Uninstall::retry(failures, !remove, home, true, remove, twoGiB, clock, store,
                                [this] { return processes; }, metadata);
    }
    // Records each path and answers "to the Trash", leaving the disk as it is.
    Uninstall::Result retry(const std::vector<Failure>& failures) {
        return retry(failures, [this](const std::string& path) -> std::expected<bool, PlatformError> {
            removed.push_back(path);
            return false;
        });
    }
};

Failure saved(std::string path, std::string app) {
    // Kind and reason are the same for each saved failure, so what differs in the results comes
    // from the path.
    return Failure{std::move(path), "Operation not permitted", Failure::Kind::permission, std::move(app)};
}

TEST(UninstallRetry, RemovesOnlyWhatAnUninstallCouldHaveLeft) {
    RetryFixture fixture;
    // The first path does not exist and is passed over in silence: it shows up neither among the
    // errors nor among the failures. Of the other five, two are taken and three refused.
    const auto result = fixture.retry({saved(fixture.home + "/Library/Caches/vanished", "Zed"),
                                       saved(fixture.tool, "Tool"), saved(fixture.outside, "Tool"),
                                       saved(fixture.climbing, "Thesis"), saved(fixture.linked, "Linked"),
                                       saved(fixture.cache, "Tool")});
    EXPECT_EQ(fixture.removed, (std::vector<std::string>{fixture.tool, fixture.cache}));
    // Errors follow the order of the list passed in.
    EXPECT_EQ(result.errors, (std::vector<std::string>{fixture.outside + ": refused", fixture.climbing + ": refused",
                                                       fixture.linked + ": refused"}));
    ASSERT_EQ(result.failures.size(), 3u);
    EXPECT_EQ(result.failures[1], (Failure{fixture.climbing, "refused (outside home or a link)",
                                           Failure::Kind::refused, "Thesis"}));
    // Two items were removed at 2 GiB each; refused paths add nothing.
    EXPECT_EQ(result.bytes, 4 * 1'073'741'824LL);
    const std::string log = readWhole(fixture.store / "actions.jsonl");
    EXPECT_NE(log.find("\"actor\":\"owner\""), std::string::npos);
    // The log counts in MB even above a gibibyte, unlike sizeText: 4 GiB is written as 4096 MB.
    // The word "retry" stands where a caller's text would, before the error count.
    EXPECT_NE(log.find("\"detail\":\"4096 MB \xC2\xB7 2 item(s) to the Trash \xC2\xB7 retry \xC2\xB7 3 error(s)\""),
              std::string::npos)
        << log;
    // The names are sorted and listed once each. They come from the whole list passed in, so Zed
    // is named although its item had vanished.
    EXPECT_NE(log.find("\"name\":\"Linked, Thesis, Tool, Zed\""), std::string::npos) << log;
}

TEST(UninstallRetry, HomeRelativeRootIsExpandedAndNothingRemovedLogsNothing) {
    RetryFixture fixture;
    // Refused alone, the outside bundle leaves no log; the second retry on the same fixture then
    // writes the first line.
    auto result = fixture.retry({saved(fixture.outside, "Tool")});
    EXPECT_TRUE(result.trashed.empty());
    EXPECT_FALSE(fs::exists(fixture.store / "actions.jsonl"));

    result = fixture.retry({saved(fixture.tool, "Tool")});
    EXPECT_EQ(result.trashed, std::vector<std::string>{fixture.tool});
    EXPECT_NE(readWhole(fixture.store / "actions.jsonl").find("\"detail\":\"2048 MB \xC2\xB7 1 item(s) to the Trash "
                                                              "\xC2\xB7 retry\""),
              std::string::npos);
}

// A failures file any program of the user can write: retry takes only what an uninstall could
// have left (a leftover-shaped item, an installed app that is idle), and deletes nothing else
// for good, whatever the file names; a real leftover and an installed app still go.
TEST(UninstallRetry, ForgedFailuresTakeNothingButLeftoversAndIdleInstalledApps) {
    RetryFixture fixture;
    // This test deletes through the real Trash code, so the data folder is pointed into the
    // temporary folder to keep the user's own Trash out of it.
    const testing::ScopedEnv data("XDG_DATA_HOME", (fixture.folder / "data").c_str());
    const std::string library = fixture.home + "/Library";
    const std::string apps = fixture.home + "/Applications";
    const testing::OutsideFolder keychains(library + "/Keychains");
    const testing::OutsideFolder mail(library + "/Mail");
    fs::create_directories(library + "/Preferences");
    // No entry of the list names this file. It would vanish just when the Preferences folder
    // itself was wrongly taken.
    std::ofstream(library + "/Preferences/com.apple.finder.plist") << "precious";
    const testing::OutsideFolder byHost(library + "/Preferences/ByHost");
    const testing::OutsideFolder caches(library + "/Caches/com.other.app");
    fs::create_directories(library + "/Group Containers/group.com.example.tool");
    std::ofstream(library + "/Preferences/com.example.tool.plist") << "x";
    // Written after byHost was set up and expected to be taken by the retry, so by the final check
    // ByHost has to hold what it held at first.
    std::ofstream(library + "/Preferences/ByHost/com.example.tool.plist") << "x";
    fs::create_directories(fixture.folder / "opt" / "Other.app");
    // Three bundles at different depths: one inside another app and one two folders down are
    // refused, while Kit.app, a single folder down, is accepted as an installed app.
    testing::writeBundle(apps + "/Tool.app/Contents/Helpers/Helper.app", "com.example.helper");
    testing::writeBundle(apps + "/Tools/Extra/Deep.app", "com.example.deep");
    testing::writeBundle(apps + "/Tools/Kit.app", "com.example.kit");
    testing::writeBundle(apps + "/Safari.app", "com.apple.Safari");
    testing::writeBundle(apps + "/Busy.app", "com.example.busy");
    fixture.running(apps + "/Busy.app");
    const auto imagesBefore = [&] {
        return keychains.unchanged() && mail.unchanged() && caches.unchanged() && byHost.unchanged();
    };

    const std::string outsideOrLink = "refused (outside home or a link)";
    const std::string notALeftover = "refused (not a leftover an uninstall removes)";
    const std::string notAnApp = "refused (not an installed app Kestu Velsar offers)";
    // Each row pairs a path with the check that has to stop it. A path that climbs or lies outside
    // is refused as such before its shape is looked at, which is why Caches/../Mail gets the first
    // reason and Mail itself the second.
    const struct {
        std::string path;
        std::string reason;
    } forged[] = {
        {library + "/Keychains", notALeftover},
        {library + "/Mail", notALeftover},
        {library + "/Preferences", notALeftover},
        {library + "/Caches", notALeftover},
        {library + "/Preferences/ByHost", notALeftover},
        {library + "/Keychains/precious.txt", notALeftover},
        {library + "/Caches/com.other.app/deep", notALeftover},
        {library + "/Caches/../Mail", outsideOrLink},
        {(fixture.folder / "opt" / "Other.app").string(), outsideOrLink},
        {apps + "/Tool.app/Contents/Helpers/Helper.app", notAnApp},
        {apps + "/Tools/Extra/Deep.app", notAnApp},
        {apps + "/Safari.app", notAnApp},
        {apps + "/Busy.app", "refused (running: quit it first)"},
    };
    std::vector<Failure> failures;
    for (const auto& item : forged) failures.push_back(saved(item.path, "Forged"));
    const std::vector<std::string> taken{fixture.cache, library + "/Preferences/com.example.tool.plist",
                                         library + "/Preferences/ByHost/com.example.tool.plist",
                                         library + "/Group Containers/group.com.example.tool", apps + "/Tools/Kit.app"};
    // The acceptable paths follow the forged ones, so the first failures in the result line up
    // with the table by index.
    for (const auto& path : taken) failures.push_back(saved(path, "Tool"));

    const auto result = fixture.retry(failures, {});  // deleted for good, by the uninstaller's own remover
    ASSERT_EQ(result.failures.size(), std::size(forged));
    for (std::size_t index = 0; index < std::size(forged); ++index) {
        EXPECT_EQ(result.failures[index], (Failure{forged[index].path, forged[index].reason, Failure::Kind::refused,
                                                   "Forged"}))
            << forged[index].path;
        // The error has just the word "refused"; the full reason is kept in the failure.
        EXPECT_EQ(result.errors[index], forged[index].path + ": refused");
        EXPECT_TRUE(entryExists(forged[index].path)) << forged[index].path;
    }
    EXPECT_TRUE(imagesBefore());
    EXPECT_EQ(readFile(library + "/Preferences/com.apple.finder.plist"), "precious");
    // Paths are handled in the order passed in, not sorted as an uninstall sorts its leftovers.
    EXPECT_EQ(result.deleted, taken);
    for (const auto& path : taken) EXPECT_FALSE(entryExists(path)) << path;
}

// The uninstaller's own removals (no remover given) act through the guard from the folders it
// may touch: "Caches" swapped for a link to a folder holding an entry of the leftover's name,
// after the leftover was found again, leads neither the Trash move nor the deletion there.
TEST(UninstallRun, ALibraryFolderSwappedAfterTheSearchLeadsNoRemovalOutside) {
    // Both modes are run, since moving to the Trash and deleting for good each have to resist the
    // swap.
    for (const bool permanently : {false, true}) {
        UninstallFixture fixture;
        const testing::ScopedEnv data("XDG_DATA_HOME", (fixture.folder / "data").c_str());
        const fs::path elsewhere = fixture.folder / "elsewhere";
        // The decoy carries the leftover's own name, so a removal that resolved the path again
        // after the swap would find something to take.
        const testing::OutsideFolder outside(elsewhere / "com.example.tool");
        const std::string caches = fixture.home + "/Library/Caches";
        // The app is measured after the leftovers were found again: the moment to swap.
        const Uninstall::Measurer swapping = [&](const std::string& path, double) -> std::optional<int64_t> {
            if (path == fixture.app) (void)testing::swapForLink(caches, elsewhere);
            return 1024;
        };
        // The empty remover selects the uninstaller's own removal, the code that is tested here.
        const auto result = Uninstall::run(fixture.app, {fixture.caches}, "agent", "", permanently, fixture.home,
                                           {fixture.root}, false, {}, swapping,
                                           [] { return std::map<int32_t, ProcessReading>(); }, fixture.clock,
                                           fixture.store, fixture.metadata);
        // The app does not lie under the swapped folder, so it still goes. It is listed here in
        // both modes because trashed includes what was deleted for good.
        EXPECT_EQ(result.trashed, std::vector<std::string>{fixture.app}) << permanently;
        ASSERT_EQ(result.failures.size(), 1u) << permanently;
        EXPECT_EQ(result.failures[0].path, fixture.caches);
        EXPECT_FALSE(fs::exists(fixture.app));
        // The real folder now has the suffix .real, and the leftover has to be still inside it:
        // the failed removal touched neither side.
        EXPECT_TRUE(fs::is_directory(caches + ".real/com.example.tool")) << permanently;
        EXPECT_TRUE(outside.unchanged()) << permanently;
    }
}

TEST(UninstallRetry, ALibraryFolderSwappedAfterTheCheckLeadsNoRemovalOutside) {
    for (const bool permanently : {false, true}) {
        RetryFixture fixture;
        const testing::ScopedEnv data("XDG_DATA_HOME", (fixture.folder / "data").c_str());
        const fs::path elsewhere = fixture.folder / "elsewhere";
        const testing::OutsideFolder outside(elsewhere / "com.example.tool");
        const std::string caches = fixture.home + "/Library/Caches";
        // A retry measures each path after checking it and before removing it.
        const Uninstall::Measurer swapping = [&](const std::string&, double) -> std::optional<int64_t> {
            (void)testing::swapForLink(caches, elsewhere);
            return 1024;
        };
        // The list has a single path, so the measurer runs the swap once, between its check and
        // its removal.
        const auto result = Uninstall::retry({saved(fixture.cache, "Tool")}, permanently, fixture.home, false, {},
                                             swapping, fixture.clock, fixture.store);
        EXPECT_TRUE(result.trashed.empty()) << permanently;
        EXPECT_EQ(result.failures.size(), 1u) << permanently;
        EXPECT_TRUE(fs::is_directory(caches + ".real/com.example.tool")) << permanently;
        EXPECT_TRUE(outside.unchanged()) << permanently;
    }
}

// Racing swaps of "Caches" while leftovers are deleted for good, as root and as an ordinary
// user: the outside folder never changes, and the leftover either stays or is gone from
// where it really was.
TEST(UninstallRetry, RacingSwapsNeverDeleteOutside) {
    for (const bool unprivileged : testing::asUsers) {
        TempFolder folder;
        // The temporary folder has to be open to other users, or the unprivileged child could not
        // reach what lies inside.
        fs::permissions(folder.path(), fs::perms(0755));
        const uid_t owner = unprivileged ? testing::unprivilegedID : ::geteuid();
        const std::string home = (folder / "home").string();
        const std::string caches = home + "/Library/Caches";
        fs::create_directories(caches);
        fs::create_directories(folder / "data");
        fs::create_directories(folder / "elsewhere");
        // Renaming Caches needs write access to Library, and the Trash is made under data, so the
        // child has to own the folders along the way and not just the last one.
        for (const auto& made : {fs::path(home), fs::path(home + "/Library"), fs::path(caches), folder / "data",
                                 folder / "elsewhere"})
            testing::giveTo(made, owner);
        const testing::OutsideFolder outside(folder / "elsewhere" / "com.example.tool", owner);
        const testing::ScopedEnv data("XDG_DATA_HOME", (folder / "data").c_str());
        const auto race = [&] {
            testing::SwapRace swaps(caches, folder / "elsewhere");
            const std::vector<std::string> roots = Uninstall::removalRoots(home, {});
            int deleted = 0;
            for (int round = 0; round < 300; ++round) {
                // The leftover is made through the descriptor of the real folder, because the name
                // Caches may be a link at this moment. EEXIST is normal: it means that the last
                // round did not delete it.
                if (::mkdirat(swaps.real, "com.example.tool", 0700) != 0 && errno != EEXIST) return false;
                const auto removed =
                    Uninstall::deleteNow(caches + "/com.example.tool", roots, Trash::shared(), ScriptRunner::shared());
                // A refusal, or an item left in the Trash, is an acceptable round but does not
                // count as a deletion.
                if (removed && *removed) ++deleted;
                // Checked after each round so that the message can name the one that reached
                // outside.
                if (!outside.unchanged()) {
                    std::fprintf(stderr, "round %d reached the outside folder\n", round);
                    return false;
                }
                // Waiting for a swap keeps the two sides interleaved; otherwise the rounds could
                // all finish between two swaps.
                if (!swaps.waitForSwap()) return false;
            }
            // At least one round has to delete something. Without this the test would pass even if
            // each removal were refused.
            return deleted > 0;
        };
        EXPECT_TRUE(testing::runAs(unprivileged, race)) << unprivileged;
        // Looked at once more from the test's own process, after the race has ended.
        EXPECT_TRUE(outside.unchanged()) << unprivileged;
    }
}

TEST(UninstallRequest, CreatedPendingWithoutOutcome) {
    ManualClock clock;
    const auto app = testing::makeApp("Tool", "/Applications/Tool.app", "com.example.tool", 5'000'000);
    // Two requests are built from the same reason, app and clock, so the difference in their ids
    // cannot come from their contents.
    const UninstallSuggestion first("too big", app, clock);
    const UninstallSuggestion second("too big", app, clock);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(canonicalUUID(first.id), first.id);
    const auto json = *NorvoStore::encoder().encode(first);
    // A new request starts with status pending, bytes 0 and removed false, and has no key for an
    // outcome.
    EXPECT_EQ(json, R"({"appName":"Tool","appPath":"\/Applications\/Tool.app","bytes":0,"created":"2023-11-14T22:13:20Z","id":")" +
                        first.id + R"(","reason":"too big","removed":false,"status":"pending"})");

    std::string withoutRemoved = json;
    // Cuts out that one key with its comma, so the text is still valid JSON and the decoder can
    // fail on nothing but the missing key.
    withoutRemoved.erase(withoutRemoved.find(R"("removed":false,)"), std::string_view(R"("removed":false,)").size());
    EXPECT_FALSE(NorvoStore::decoder().decode<UninstallSuggestion>(withoutRemoved));
    EXPECT_TRUE(NorvoStore::decoder().decode<UninstallSuggestion>(json));
}

}  // namespace
}  // namespace norvo
