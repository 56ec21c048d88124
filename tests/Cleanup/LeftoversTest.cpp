/*
 * Checks which Library entries are attributed to an app and which are held back because another
 * app may own them or because the path cannot be relied on. Each fixture builds a home with a
 * Library and writes app bundles beside it; entries are matched by identifier, by app name, by the
 * bundle's CFBundleName or by app group. The full list of apps matters as much as the app itself,
 * since a longer identifier, an equal name or a shared group elsewhere takes a match away. Group
 * membership comes from fake metadata, and sizes are asked for in one test only.
 */
#include "NorvoCore/Cleanup/Leftovers.hpp"

#include "tests/Cleanup/AppBundles.hpp"
#include "tests/support/FakeAppMetadata.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppMetadata;
using testing::TempFolder;
using testing::writeBundle;
using Uninstall::App;
using Uninstall::Leftover;

const Uninstall::Measurer noSizes = [](const std::string&, double) { return std::optional<int64_t>(); };

// A home folder with a Library, and app bundles beside it.
struct Fixture {
    // The declaration order matters: the home path is built from the folder and the library path
    // from the home, and members are initialised in the order they are declared.
    TempFolder folder;
    std::string home = (folder / "home").string();
    std::string library = home + "/Library";
    FakeAppMetadata metadata;

    Fixture() { fs::create_directories(library); }

    // An entry in the Library: a folder when the name has no dot-ending we care about, else a file.
    void entry(const std::string& relative, bool isFolder = false) const {
        // The flag alone decides what is made: without it even a name with no ending, such as
        // "Logs/Editor", becomes a file of one byte. Parent folders are created as needed, so
        // tests can name nested entries directly.
        const fs::path path = library + "/" + relative;
        fs::create_directories(path.parent_path());
        if (isFolder) fs::create_directories(path);
        else std::ofstream(path) << "x";
    }

    App app(const std::string& name, std::optional<std::string> identifier, const std::string& at = "Apps",
            std::optional<std::string> bundleName = std::nullopt) const {
        // The bundle goes beside the home, not inside the Library. A different "at" allows a
        // second bundle of the same name, and a key that is not given is left out of the bundle
        // altogether.
        const std::string path = (folder / at / (name + ".app")).string();
        std::map<std::string, std::string> keys;
        if (identifier) keys["CFBundleIdentifier"] = *identifier;
        if (bundleName) keys["CFBundleName"] = *bundleName;
        writeBundle(path, keys);
        return testing::makeApp(name, path, identifier);
    }

    // The list of others may include the app itself, as most tests do; its own entry does not cost
    // it any match. Measuring is off here.
    std::vector<Leftover> of(const App& app, const std::vector<App>& others) {
        return Uninstall::leftovers(app, others, false, 60, home, noSizes, metadata);
    }

    // "folder/name" relative to the Library, with "*" appended for matches by "CFBundleName".
    std::vector<std::string> relative(const std::vector<Leftover>& found) const {
        std::vector<std::string> paths;
        for (const auto& leftover : found) {
            // Also verifies that the reported folder agrees with the path. A path of library +
            // "/Caches/EditorKit" found through the bundle name must have the folder "Caches" and
            // comes back as "Caches/EditorKit*".
            EXPECT_TRUE(leftover.path.starts_with(library + "/" + leftover.folder + "/")) << leftover.path;
            paths.push_back(leftover.path.substr(library.size() + 1) + (leftover.byName ? "*" : ""));
        }
        return paths;
    }
};

TEST(Leftovers, FindsEveryEndingAndGivesWayToALongerIdentifier) {
    Fixture fixture;
    // The bundle name differs from the app name, so matches by either can be told apart in the
    // result.
    const auto editor = fixture.app("Editor", "com.example.Editor", "Apps", "EditorKit");
    // Its identifier extends the editor's by one more part. Both fit the agent's launch file, and
    // the longer identifier wins.
    const auto agent = fixture.app("Agent", "com.example.Editor.agent");
    // Some of these must not be found. "com.example.EditorPro" continues without a dot and is a
    // different identifier, and the two names with a small "editor" differ in case.
    for (const char* name : {"Preferences/com.example.Editor.plist", "Preferences/ByHost/com.example.Editor.0A1B.plist",
                             "Saved Application State/com.example.Editor.savedState",
                             "Cookies/com.example.Editor.binarycookies", "LaunchAgents/com.example.Editor.agent.plist",
                             "LaunchAgents/com.example.Editor.helper.plist", "Preferences/com.example.EditorPro.plist",
                             "Preferences/com.example.editor.plist", "Logs/com.example.Editor", "Caches/EditorKit",
                             "Application Support/Editor", "Logs/Editor", "Logs/EditorKit", "Caches/editor"})
        fixture.entry(name);
    fixture.entry("Containers/com.example.Editor", true);
    fixture.entry("HTTPStorages/com.example.Editor", true);
    fixture.entry("Application Scripts/com.example.Editor", true);

    // A further part after a dot is accepted, as in "helper" and the "0A1B" under ByHost, as long
    // as no other app has a longer identifier that fits. The star marks the two CFBundleName
    // matches. Capitals sort before small letters, so "Logs/Editor" precedes
    // "Logs/com.example.Editor".
    EXPECT_EQ(fixture.relative(fixture.of(editor, {editor, agent})),
              (std::vector<std::string>{"Application Scripts/com.example.Editor", "Application Support/Editor",
                                        "Caches/EditorKit*", "Containers/com.example.Editor",
                                        "Cookies/com.example.Editor.binarycookies", "HTTPStorages/com.example.Editor",
                                        "LaunchAgents/com.example.Editor.helper.plist", "Logs/Editor",
                                        "Logs/EditorKit*", "Logs/com.example.Editor",
                                        "Preferences/ByHost/com.example.Editor.0A1B.plist",
                                        "Preferences/com.example.Editor.plist",
                                        "Saved Application State/com.example.Editor.savedState"}));
    // Without the other app, its launch agent looks like the editor's.
    const auto alone = fixture.relative(fixture.of(editor, {editor}));
    // The same file is attributed to the editor once the agent is no longer in the list, so
    // callers have to pass all installed apps to get the narrower answer.
    EXPECT_NE(std::ranges::find(alone, "LaunchAgents/com.example.Editor.agent.plist"), alone.end());
}

TEST(Leftovers, CutsEachEndingOnceAndInOrder) {
    Fixture fixture;
    fixture.entry("Preferences/org.test.plist");           // "org.test" after the cut: not org.test.plist
    fixture.entry("Preferences/org.test.plist.plist");     // cut once: org.test.plist
    fixture.entry("Caches/org.test.plist.savedState");     // .savedState cut, then nothing: org.test.plist
    fixture.entry("Caches/org.test.plist.binarycookies");  // cut: org.test.plist
    // An identifier that itself ends in ".plist" shows whether an ending is cut too often or too
    // seldom: one cut too many leaves "org.test", which is not this app.
    const auto app = fixture.app("Tester", "org.test.plist");
    EXPECT_EQ(fixture.relative(fixture.of(app, {app})),
              (std::vector<std::string>{"Caches/org.test.plist.binarycookies", "Caches/org.test.plist.savedState",
                                        "Preferences/org.test.plist.plist"}));

    // ".plist" is cut before ".binarycookies": the cookie ending left behind stays.
    Fixture second;
    second.entry("Cookies/org.x.binarycookies.plist");
    const auto cookies = second.app("Cookies", "org.x.binarycookies");
    EXPECT_EQ(second.relative(second.of(cookies, {cookies})), std::vector<std::string>{});
}

TEST(Leftovers, ASecondCopyKeepsIdentifierMatchesOnly) {
    Fixture fixture;
    const auto editor = fixture.app("Editor", "com.example.Editor");
    // Same name and same identifier in another folder. Removing one copy must not count shared
    // data as belonging to that copy alone.
    const auto copy = fixture.app("Editor", "com.example.Editor", "Old Apps");
    const auto other = fixture.app("Other", "com.example.Other");
    fixture.entry("Preferences/com.example.Editor.plist");
    fixture.entry("Caches/Editor", true);
    fixture.entry("Group Containers/group.example.editor", true);
    fixture.entry("Group Containers/group.example.suite", true);
    // A group folder has to bear exactly the group's name; "group.example.absent" followed by
    // ".not" is no match.
    fixture.entry("Group Containers/group.example.absent.not");
    fixture.metadata.setGroups(editor.path, {"group.example.editor", "group.example.suite", "group.example.absent"});
    // The suite group now belongs to two apps, so it is not a leftover of either while the other
    // is installed.
    fixture.metadata.setGroups(other.path, {"group.example.suite"});

    EXPECT_EQ(fixture.relative(fixture.of(editor, {editor, other})),
              (std::vector<std::string>{"Caches/Editor", "Group Containers/group.example.editor",
                                        "Preferences/com.example.Editor.plist"}));
    fixture.metadata.setGroups(copy.path, {"group.example.editor"});
    // The copy's equal name takes away "Caches/Editor", and its claim on the group takes away the
    // group folder. The preference file stays because it matches by identifier, even though the
    // copy has the same one.
    EXPECT_EQ(fixture.relative(fixture.of(editor, {editor, copy, other})),
              (std::vector<std::string>{"Preferences/com.example.Editor.plist"}));
}

TEST(Leftovers, NamesNeedThreeCharactersAndNoOtherAppOfThatName) {
    Fixture fixture;
    for (const char* name : {"Application Support/Xy", "Caches/Xy", "Application Support/Notes", "Caches/Notes",
                             "Logs/Notes", "Caches/Ünï", "Preferences/Notes"})
        fixture.entry(name, true);
    // An app without an identifier gets matches by name only, in the three name folders.
    const auto notes = fixture.app("Notes", std::nullopt);
    EXPECT_EQ(fixture.relative(fixture.of(notes, {notes})),
              (std::vector<std::string>{"Application Support/Notes", "Caches/Notes", "Logs/Notes"}));
    const auto shorter = fixture.app("Xy", std::nullopt);
    EXPECT_TRUE(fixture.of(shorter, {shorter}).empty());
    // Three characters as people count them, whatever their bytes.
    const auto accented = fixture.app("Ünï", std::nullopt);
    // The name has three characters but five bytes in UTF-8, as two of its letters take two bytes
    // each. Counting bytes would also let shorter accented names through.
    EXPECT_EQ(fixture.relative(fixture.of(accented, {accented})), std::vector<std::string>{"Caches/Ünï"});
    const auto namesake = fixture.app("NOTES", "com.example.shouting", "Loud");
    // Names are compared without regard to case here, so "NOTES" in another folder is enough to
    // drop all three matches. Finding an entry, by contrast, respects case.
    EXPECT_TRUE(fixture.of(notes, {notes, namesake}).empty());
}

TEST(Leftovers, DropsLinksAndPathsThatLeaveTheLibrary) {
    Fixture fixture;
    // Joined to a name folder, this bundle name would lead from "Caches" back to the whole
    // Preferences folder, which also holds files of other apps.
    const auto editor = fixture.app("Editor", "com.example.Editor", "Apps", "../Preferences");
    fixture.entry("Preferences/com.example.Editor.plist");
    fixture.entry("Preferences/unrelated.plist");
    fs::create_directories(fixture.folder / "elsewhere" / "com.example.Editor");
    fs::create_directories(fixture.folder / "elsewhere" / "WebKit" / "com.example.Editor");
    // Needed first, since the links below are placed straight into this folder and creating a link
    // does not create its parent.
    fs::create_directories(fixture.library + "/Caches");
    fs::create_directory_symlink(fixture.folder / "elsewhere" / "com.example.Editor",
                                 fixture.library + "/Caches/com.example.Editor");
    fs::create_symlink(fixture.folder / "gone", fixture.library + "/Caches/com.example.Editor.dangling");
    // Here the parent folder is the link. The entry inside has a matching name and is an ordinary
    // folder, but it really lies outside the Library.
    fs::create_directory_symlink(fixture.folder / "elsewhere" / "WebKit", fixture.library + "/WebKit");
    fixture.metadata.setGroups(editor.path, {"..", "../Preferences", "group/inner"});
    // This folder really exists, so the group "group/inner" is refused for its slash and not
    // because nothing is there.
    fixture.entry("Group Containers/group/inner", true);

    // Only the plain preference file: the links, the ".." name and groups and a group that is
    // not one path component are all refused.
    EXPECT_EQ(fixture.relative(fixture.of(editor, {editor})),
              (std::vector<std::string>{"Preferences/com.example.Editor.plist"}));
}

TEST(Leftovers, MeasuresAllButContainers) {
    Fixture fixture;
    const auto editor = fixture.app("Editor", "com.example.Editor");
    fixture.entry("Containers/com.example.Editor", true);
    fixture.entry("Group Containers/group.example.editor", true);
    fixture.entry("Caches/com.example.Editor", true);
    fixture.entry("Logs/com.example.Editor.log");
    fixture.metadata.setGroups(editor.path, {"group.example.editor"});
    // The measurer may be called from several threads, so the record is locked while it grows, and
    // it is sorted before the comparison because the order of calls is not fixed.
    std::mutex lock;
    std::vector<std::string> measured;
    const Uninstall::Measurer measurer = [&](const std::string& path, double seconds) -> std::optional<int64_t> {
        EXPECT_EQ(seconds, 60);
        const std::lock_guard hold(lock);
        measured.push_back(path);
        // Fails for the log on purpose, so that "tried without success" can be seen next to "not
        // tried": both end without a size, but the log appears in the record and the containers do
        // not.
        if (path.ends_with(".log")) return std::nullopt;
        return 2;
    };
    const auto found = Uninstall::leftovers(editor, {editor}, true, 60, fixture.home, measurer, fixture.metadata);
    ASSERT_EQ(found.size(), 4u);
    std::ranges::sort(measured);
    EXPECT_EQ(measured, (std::vector<std::string>{fixture.library + "/Caches/com.example.Editor",
                                                  fixture.library + "/Logs/com.example.Editor.log"}));
    std::map<std::string, std::optional<int64_t>> sizes;
    // Keying by folder loses nothing here, as each of the four leftovers lies in a different
    // folder. The cache's 2 KiB become 2048 bytes.
    for (const auto& leftover : found) sizes[leftover.folder] = leftover.bytes;
    EXPECT_EQ(sizes, (std::map<std::string, std::optional<int64_t>>{{"Caches", 2048},
                                                                     {"Containers", std::nullopt},
                                                                     {"Group Containers", std::nullopt},
                                                                     {"Logs", std::nullopt}}));
}

TEST(Leftovers, InsideLibraryStandardisesAndRefusesLinks) {
    TempFolder folder;
    const std::string home = (folder / "home").string();
    const std::string library = home + "/Library";
    fs::create_directories(library + "/Caches/real");
    fs::create_directories(folder / "elsewhere");
    fs::create_directory_symlink(folder / "elsewhere", library + "/Caches/link");
    // Points to a real folder inside the Library and is still refused: being a link is what
    // counts, not where it leads.
    fs::create_symlink("real", library + "/Caches/relative");
    fs::create_symlink(folder / "nowhere", library + "/Caches/dangling");
    // A link to itself can never be resolved. The check has to come back with a refusal instead of
    // following it forever or throwing.
    fs::create_symlink("loop", library + "/Caches/loop");
    // Paths are tidied before the check, so double slashes, "." and ".." are judged by where they
    // lead. The Library itself is not inside itself, and "LibraryX" shows that a shared beginning
    // is not enough: the match has to end at a slash. A path that does not exist yet is accepted,
    // while a link refuses everything below it as well.
    const struct {
        std::string path;
        bool inside;
    } cases[] = {
        {library + "/Caches/real", true},
        {library + "/Caches/not/there/yet", true},
        {library + "//Caches/./real/", true},
        {library + "/Caches/real/../real", true},
        {library, false},
        {library + "/", false},
        {library + "/..", false},
        {library + "/Caches/../../Documents", false},
        {home + "/LibraryX/y", false},
        {"/etc/passwd", false},
        {library + "/Caches/link", false},
        {library + "/Caches/link/inner", false},
        {library + "/Caches/relative", false},
        {library + "/Caches/dangling", false},
        {library + "/Caches/loop", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        EXPECT_EQ(Uninstall::insideLibrary(item.path, home), item.inside);
    }
}

TEST(Leftovers, BundleNameAndCoding) {
    TempFolder folder;
    writeBundle(folder / "A.app", testing::BundleKeys{{"CFBundleName", "Alpha"}});
    writeBundle(folder / "B.app", testing::BundleKeys{});
    EXPECT_EQ(Uninstall::bundleName((folder / "A.app").string()), "Alpha");
    // A bundle without the key gives no value; the file name "B" is not used in its place.
    EXPECT_EQ(Uninstall::bundleName((folder / "B.app").string()), std::nullopt);
    EXPECT_TRUE(Uninstall::appGroups((folder / "A.app").string()).empty());

    Coder coder;
    coder.text.escapeSlash = false;
    const Leftover leftover{"/h/Library/Caches/x", "Caches", std::nullopt, false};
    // The unknown size is left out of the text, but "byName" is written even when false.
    EXPECT_EQ(coder.encode(leftover), R"({"byName":false,"folder":"Caches","path":"/h/Library/Caches/x"})");
}

}  // namespace
}  // namespace norvo
