/*
 * Checks how an uninstall takes items away: into the Trash, through a Finder script once the Trash
 * has refused an app bundle, or for good, and how failures are sorted into kinds, saved, read back
 * and checked again. Two fakes, a Trash that refuses and a script runner with a fixed answer,
 * record what reaches them, so a test sees the route taken as well as the result. Other tests use
 * a working Trash inside a temporary folder. Where permissions decide the outcome, the check runs
 * in an unprivileged child, whose true answer is expected back as status 0.
 */
#include "NorvoCore/Cleanup/UninstallRemoval.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Uninstall::Failure;
using Kind = Uninstall::Failure::Kind;

// A trash that refuses everything with one error.
class RefusingTrash final : public Trash {
public:
    explicit RefusingTrash(PlatformError error) : error_(std::move(error)) {}
    std::expected<Placed, PlatformError> move(const std::string& path) override {
        // Recorded before refusing, so an attempt shows up in the list although nothing was moved.
        moves.push_back(path);
        return std::unexpected(error_);
    }
    // Ignores the first two arguments and forwards the path, so both ways into the Trash end up in
    // the one list.
    std::expected<Placed, PlatformError> moveEntry(int, const std::string&, const std::string& path) override {
        return move(path);
    }
    std::vector<std::string> moves;

private:
    PlatformError error_;
};

// Records every script and answers with one result.
class RecordingScripts final : public ScriptRunner {
public:
    // Without an argument the answer is a default Result, which the tests below use for a machine
    // that cannot make a script.
    explicit RecordingScripts(Result answer = {}) : answer_(std::move(answer)) {}
    Result run(const std::string& source) override {
        sources.push_back(source);
        return answer_;
    }
    std::vector<std::string> sources;

private:
    Result answer_;
};

// Counts direct entries without descending. A folder that cannot be opened yields the end iterator
// at once and so counts as 0, which means that zero alone does not prove the folder exists.
std::size_t entries(const fs::path& folder) {
    std::error_code error;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
}

// ---- The Finder route -------------------------------------------------------------------

TEST(UninstallRemoval, FinderScriptEscapesBackslashesThenQuotes) {
    EXPECT_EQ(Uninstall::finderDeleteScript(R"(/Apps/Say "Hi" \ Now.app)"),
              R"(tell application "Finder" to delete (POSIX file "/Apps/Say \"Hi\" \\ Now.app" as alias))");
    // A backslash right before a quote shows why the order matters. Backslashes first gives three
    // backslashes and a quote, which reads back as the original pair. Quotes first would double
    // the added backslash too, giving four backslashes and a bare quote that ends the script's
    // text early.
    EXPECT_EQ(Uninstall::finderDeleteScript(R"(/A\".app)"),
              R"(tell application "Finder" to delete (POSIX file "/A\\\".app" as alias))");
}

// Each block has a fresh trash and runner but shares the folders on disk. The fakes remove
// nothing, so Tool.app is still there for the later blocks and for the last check.
TEST(UninstallRemoval, OnlyARefusedAppBundleReachesTheFinder) {
    const auto denied = PlatformError::posix(EACCES);
    TempFolder folder;
    const std::vector<std::string> roots{(folder / "Applications").string(), (folder / "Library").string()};
    const std::string caches = folder.write("Library/Caches/Folder/file", "").parent_path().string();
    // Quotes in the bundle's name make the script that is sent depend on the escaping tested
    // above.
    const std::string quoted = (folder / "Applications/Say \"Hi\".app").string();
    const std::string tool = (folder / "Applications/Tool.app").string();
    fs::create_directories(quoted);
    fs::create_directories(tool);
    const auto finderScript = [](const std::string& path) { return Uninstall::finderDeleteScript(path); };
    {
        RefusingTrash trash(denied);
        // This runner would report success, so an empty script list shows that the Finder was not
        // asked because a cache folder is no app bundle, and not because scripts were unavailable.
        RecordingScripts scripts({ScriptRunner::Outcome::ran, std::nullopt});
        const auto moved = Uninstall::moveToTrash(caches, roots, trash, scripts);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), denied);
        EXPECT_TRUE(scripts.sources.empty());
    }
    {
        // No script can be made (as on Linux): the bundle is still there, so the Trash's
        // error stands and reads as an access failure.
        RefusingTrash trash(denied);
        RecordingScripts scripts;
        const auto moved = Uninstall::moveToTrash(quoted, roots, trash, scripts);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), denied);
        EXPECT_EQ(Failure::classify(moved.error(), quoted), Kind::permission);
        EXPECT_EQ(scripts.sources, std::vector<std::string>{finderScript(quoted)});
    }
    {
        RefusingTrash trash(denied);
        RecordingScripts scripts({ScriptRunner::Outcome::ran, std::nullopt});
        // The recorded script removes nothing and Tool.app stays on disk, so an outcome of ran is
        // by itself enough for success.
        EXPECT_TRUE(Uninstall::moveToTrash(tool, roots, trash, scripts));
        // deleteNow falls back to the same route and answers "to the Trash".
        const auto deleted = Uninstall::deleteNow(tool, roots, trash, scripts);
        // Testing the result only tells that there was no error. The bool inside tells where the
        // item went: true for deleted for good, false for moved to the Trash.
        ASSERT_TRUE(deleted);
        EXPECT_FALSE(*deleted);
        // One Trash attempt for each of the two calls: the Finder is asked after a refusal, not in
        // place of the Trash.
        EXPECT_EQ(trash.moves, (std::vector<std::string>{tool, tool}));
    }
    {
        RefusingTrash trash(denied);
        RecordingScripts scripts({ScriptRunner::Outcome::failed, "Finder got an error: not allowed."});
        const auto moved = Uninstall::moveToTrash(tool, roots, trash, scripts);
        ASSERT_FALSE(moved);
        // A message from the script replaces the Trash's error, under its own domain with code 1,
        // so the user reads what the Finder said.
        EXPECT_EQ(moved.error(), (PlatformError{"KestuNorvo", 1, std::nullopt, "Finder got an error: not allowed."}));
        // A script that fails without a message has nothing to tell, so the description of the
        // Trash's own refusal is expected instead.
        RecordingScripts silent({ScriptRunner::Outcome::failed, std::nullopt});
        EXPECT_EQ(Uninstall::moveToTrash(tool, roots, trash, silent).error().description, denied.description);
        const auto deleted = Uninstall::deleteNow(tool, roots, trash, scripts);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().domain, "KestuNorvo");
    }
    {
        // What the guard refuses (outside every root, or reached through a link) never reaches
        // the Trash nor the Finder, which would act by the name again.
        RefusingTrash trash(denied);
        RecordingScripts scripts({ScriptRunner::Outcome::ran, std::nullopt});
        // Library/Linked/Tool.app now names the existing Tool.app by a path whose text lies inside
        // a root. A check of the text alone would accept it; the link has to be noticed on the way
        // down.
        fs::create_directory_symlink(folder / "Applications", folder / "Library/Linked");
        for (const auto& path : {(folder / "Elsewhere.app").string(), (folder / "Library/Linked/Tool.app").string()}) {
            const auto moved = Uninstall::moveToTrash(path, roots, trash, scripts);
            ASSERT_FALSE(moved) << path;
            // The POSIX domain shows that the error is not one made from a script's answer.
            EXPECT_EQ(moved.error().domain, PlatformError::posixDomain) << path;
            EXPECT_FALSE(Uninstall::deleteNow(path, roots, trash, scripts)) << path;
        }
        EXPECT_TRUE(trash.moves.empty());
        EXPECT_TRUE(scripts.sources.empty());
        EXPECT_TRUE(fs::exists(tool));
    }
}

// ---- Removal for good -------------------------------------------------------------------

TEST(UninstallRemoval, DeleteNowRemovesTheItemAndItsInfoFromTheTrash) {
    TempFolder folder;
    const auto trash = Trash::at((folder / "Trash").string());
    RecordingScripts scripts;
    folder.write("Library/Caches/com.example.Editor/data/blob", "x");
    const std::vector<std::string> roots{folder.path().string()};
    const auto deleted =
        Uninstall::deleteNow((folder / "Library/Caches/com.example.Editor").string(), roots, *trash, scripts);
    ASSERT_TRUE(deleted) << deleted.error().description;
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(fs::exists(folder / "Library/Caches/com.example.Editor"));
    // Deleting for good passes through the Trash, so both the item and its info record have to be
    // gone from there.
    EXPECT_EQ(entries(folder / "Trash" / "files"), 0u);
    EXPECT_EQ(entries(folder / "Trash" / "info"), 0u);
    // A plain move through the same Trash raises the count to 1, which also shows that the zeros
    // above were read from the right folder.
    EXPECT_TRUE(Uninstall::moveToTrash(folder.write("plain", "y").string(), roots, *trash, scripts));
    EXPECT_EQ(entries(folder / "Trash" / "files"), 1u);
    EXPECT_TRUE(scripts.sources.empty());

    // An absent path is reported as ENOENT and not passed off as already deleted.
    const auto missing = Uninstall::deleteNow((folder / "absent").string(), roots, *trash, scripts);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(UninstallRemoval, DeleteNowLeavesWhatCannotBeRemovedInTheTrash) {
    TempFolder folder;
    const auto work = testing::unprivilegedFolder(folder, "work");
    ASSERT_FALSE(work.empty());
    // The child owns the item's folder, so it may move it, but not what a folder inside
    // that it may not write holds.
    folder.write("work/Item/sealed/file", "x");
    for (const auto& path : {work / "Item", work / "Item" / "sealed", work / "Item" / "sealed" / "file"})
        ASSERT_TRUE(testing::giveToUnprivileged(path));
    // Mode 0555 still lets the child list and enter the folder but not remove its entry, because
    // unlinking needs write permission on the folder and not on the file.
    fs::permissions(work / "Item" / "sealed", fs::perms(0555));
    const int status = testing::asUnprivileged([&] {
        const auto trash = Trash::at((work / "Trash").string());
        RecordingScripts scripts;
        const auto deleted = Uninstall::deleteNow((work / "Item").string(), {work.string()}, *trash, scripts);
        // Success holding false: the item left its place, the deletion stopped at the sealed
        // folder, and what remains stays in the Trash together with its info record. The result is
        // tested before it is dereferenced.
        return deleted && !*deleted && !fs::exists(work / "Item") &&
               fs::exists(work / "Trash" / "files" / "Item" / "sealed" / "file") &&
               fs::exists(work / "Trash" / "info" / "Item.trashinfo");
    });
    EXPECT_EQ(status, 0);
    // Without write permission here an ordinary user could not remove the file inside when
    // clearing up.
    fs::permissions(work / "Trash" / "files" / "Item" / "sealed", fs::perms(0755));
}

// ---- Failure kinds ----------------------------------------------------------------------

TEST(UninstallRemoval, ClassifiesAccessErrorsByWhereTheyHappened) {
    const std::string cocoa(PlatformError::cocoaDomain);
    const std::string containers = "/Users/ann/Library/Containers/com.example.App";
    const std::string groups = "/Users/ann/Library/Group Containers/group.example";
    const std::string caches = "/Users/ann/Library/Caches/x";
    // An error reads as an access failure for Cocoa codes 257 and 513, or for EACCES or EPERM, be
    // it the error itself or the underlying code: {cocoa, 4, 1} counts, {cocoa, 4, 2} does not.
    // The path then picks the kind: protected_ under Library/Containers or Library/Group
    // Containers, permission elsewhere. The domain counts too, since 13 under OtherDomain is no
    // EACCES, and a Containers folder outside Library is not protected.
    const struct {
        PlatformError error;
        std::string path;
        Kind kind;
    } cases[] = {
        {{cocoa, 513, std::nullopt, "no write"}, containers, Kind::protected_},
        {{cocoa, 513, std::nullopt, "no write"}, caches, Kind::permission},
        {{cocoa, 257, std::nullopt, "no read"}, groups, Kind::protected_},
        {PlatformError::posix(EACCES), caches, Kind::permission},
        {PlatformError::posix(EPERM), containers, Kind::protected_},
        {{cocoa, 4, 1, "underlying EPERM"}, caches, Kind::permission},
        {{cocoa, 4, 2, "underlying ENOENT"}, caches, Kind::other},
        {PlatformError::posix(ENOENT), containers, Kind::other},
        {PlatformError::posix(EXDEV), caches, Kind::other},
        {{"KestuNorvo", 1, std::nullopt, "Finder"}, containers, Kind::other},
        {{"OtherDomain", 13, std::nullopt, "not POSIX"}, caches, Kind::other},
        {{cocoa, 513, std::nullopt, "no write"}, "/Users/ann/Containers/x", Kind::permission},
    };
    for (const auto& item : cases) {
        // Several rows share a description, so the path is added to tell them apart when one
        // fails.
        SCOPED_TRACE(item.error.description + " " + item.path);
        EXPECT_EQ(Failure::classify(item.error, item.path), item.kind);
    }
}

// ---- The failures file ------------------------------------------------------------------

TEST(UninstallRemoval, KeepsOnlyFailuresWorthARetry) {
    TempFolder folder;
    const auto store = folder / "store";
    const auto kept = folder.write("home/Library/Containers/com.example.Editor/x", "");
    const auto also = folder.write("home/Library/Caches/y", "");
    const auto third = folder.write("home/Library/Logs/z", "");
    // Kinds gone and refused are to be dropped, the other three kept in their order. The folder
    // /etc exists, so it is its kind and not a missing path that keeps it out.
    const std::vector<Failure> failures{
        {kept.string(), "no access", Kind::protected_, "Editor"},
        {"/gone", "not found again, left alone", Kind::gone, "Editor"},
        {also.string(), "no access", Kind::permission, "Editor"},
        {"/etc", "refused (outside home or a link)", Kind::refused, "Editor"},
        {third.string(), "busy", Kind::other, "Editor"},
    };
    Uninstall::saveFailures(failures, store);
    const auto file = store / "uninstall-leftovers.json";
    const auto text = readFile(file);
    ASSERT_TRUE(text);
    // Keys are written in alphabetical order, and the kind is stored as the text "protected",
    // without the underscore of the C++ name.
    EXPECT_TRUE(text->starts_with(R"([{"app":"Editor","kind":"protected","path":)")) << *text;
    // The store did not exist before, so saving made it, closed to everyone but its owner.
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms(0700));
    const std::vector<Failure> expected{failures[0], failures[2], failures[4]};
    EXPECT_EQ(Uninstall::savedFailures(store), expected);

    // A path that vanished since is not returned.
    fs::remove(also);
    // Nothing was saved since the file was removed, so the filtering happens while reading.
    EXPECT_EQ(Uninstall::savedFailures(store), (std::vector<Failure>{failures[0], failures[4]}));

    // Nothing worth keeping removes the file.
    Uninstall::saveFailures({failures[1], failures[3]}, store);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(Uninstall::savedFailures(store).empty());
}

TEST(UninstallRemoval, OneDamagedEntryEmptiesTheSavedList) {
    TempFolder folder;
    const auto item = folder.write("item", "");
    // A sound entry whose item exists. Read alone it gives one failure, so the empty lists below
    // come from the damage and not from the path.
    const std::string entry = R"({"app":"A","kind":"other","path":")" + item.string() + R"(","reason":"r"})";
    folder.write("store/uninstall-leftovers.json", "[" + entry + "]");
    EXPECT_EQ(Uninstall::savedFailures(folder / "store").size(), 1u);
    // The text "lost" is no known kind. It spoils the whole list, the sound entry beside it
    // included.
    const std::string bad = R"({"app":"A","kind":"lost","path":")" + item.string() + R"(","reason":"r"})";
    folder.write("store/uninstall-leftovers.json", "[" + entry + "," + bad + "]");
    EXPECT_TRUE(Uninstall::savedFailures(folder / "store").empty());
    // A missing key counts as damage just like an unknown kind; no default is filled in.
    const std::string noReason = R"({"app":"A","kind":"other","path":")" + item.string() + R"("})";
    folder.write("store/uninstall-leftovers.json", "[" + noReason + "]");
    EXPECT_TRUE(Uninstall::savedFailures(folder / "store").empty());
    folder.write("store/uninstall-leftovers.json", "{not json");
    EXPECT_TRUE(Uninstall::savedFailures(folder / "store").empty());
    EXPECT_TRUE(Uninstall::savedFailures(folder / "elsewhere").empty());
}

TEST(UninstallRemoval, AFailureBehindAClosedFolderIsKept) {
    TempFolder folder;
    const auto work = testing::unprivilegedFolder(folder, "work");
    ASSERT_FALSE(work.empty());
    const auto item = folder.write("work/closed/item", "");
    const auto store = work / "store";
    Uninstall::saveFailures({{item.string(), "no access", Kind::permission, "A"}}, store);
    // The store was written by the user running the tests, so the child needs both the folder and
    // the file handed over before it can read them.
    ASSERT_TRUE(testing::giveToUnprivileged(store));
    ASSERT_TRUE(testing::giveToUnprivileged(store / "uninstall-leftovers.json"));
    // When the tests run as root, the folder belongs to root and 0700 already shuts the child out.
    // An ordinary user has to take all permissions from its own folder instead.
    fs::permissions(work / "closed", fs::perms(0700));
    if (::geteuid() != 0) fs::permissions(work / "closed", fs::perms::none);
    // Being unable to look at an item is not the same as the item being absent, so the entry has
    // to survive the check for vanished paths.
    const int status = testing::asUnprivileged([&] { return Uninstall::savedFailures(store).size() == 1; });
    EXPECT_EQ(status, 0);
    fs::permissions(work / "closed", fs::perms(0755));
}

// ---- Access now -------------------------------------------------------------------------

TEST(UninstallRemoval, CanAccessListsOnlyProtectedItems) {
    TempFolder folder;
    const auto work = testing::unprivilegedFolder(folder, "work");
    ASSERT_FALSE(work.empty());
    for (const char* name : {"open/file", "withData/Data/file", "closedData/Data/file", "closed/file"})
        folder.write(std::string("work/") + name, "");
    // Shut to the child: root's own folders for the unprivileged user, no access at all otherwise.
    const auto shut = ::geteuid() == 0 ? fs::perms(0700) : fs::perms::none;
    // Here the item itself stays open and just its Data folder is shut, so a check that stops at
    // the item would wrongly report access.
    fs::permissions(work / "closedData" / "Data", shut);
    fs::permissions(work / "closed", shut);
    const auto failure = [&](const std::string& name, Kind kind) {
        return Failure{(work / name).string(), "r", kind, "A"};
    };
    // A permission failure is never looked at: answered without the disk.
    EXPECT_TRUE(Uninstall::canAccess(failure("nowhere", Kind::permission)));
    // A protected item that does not exist cannot be opened, so it counts as out of reach.
    EXPECT_FALSE(Uninstall::canAccess(failure("nowhere", Kind::protected_)));
    EXPECT_TRUE(Uninstall::canAccess(failure("open", Kind::protected_)));
    EXPECT_TRUE(Uninstall::canAccess(failure("withData", Kind::protected_)));

    const int status = testing::asUnprivileged([&] {
        // The closed folder is asked about twice: as protected_ it is out of reach, as other it is
        // answered with true, because the disk is consulted for protected_ failures alone.
        return Uninstall::canAccess(failure("open", Kind::protected_)) &&
               Uninstall::canAccess(failure("withData", Kind::protected_)) &&
               !Uninstall::canAccess(failure("closedData", Kind::protected_)) &&
               !Uninstall::canAccess(failure("closed", Kind::protected_)) &&
               Uninstall::canAccess(failure("closed", Kind::other));
    });
    EXPECT_EQ(status, 0);
    fs::permissions(work / "closedData" / "Data", fs::perms(0755));
    fs::permissions(work / "closed", fs::perms(0755));
}

TEST(UninstallRemoval, FailureCodesKindsAsTexts) {
    const Failure failure{"/p", "why", Kind::protected_, "App"};
    Coder coder;
    // Slashes are left plain here so that the expected text stays readable; the store's encoder
    // writes them escaped.
    coder.text.escapeSlash = false;
    EXPECT_EQ(coder.encode(failure), R"({"app":"App","kind":"protected","path":"/p","reason":"why"})");
    EXPECT_EQ(coder.decode<Failure>(*coder.encode(failure)), failure);
    // These texts are what saved files contain, so a kind whose text changed would make older
    // lists unreadable. Each one is decoded and turned back into the same text.
    for (const char* kind : {"protected", "permission", "gone", "refused", "other"}) {
        const auto decoded =
            coder.decode<Failure>(std::string(R"({"app":"A","kind":")") + kind + R"(","path":"/p","reason":"r"})");
        ASSERT_TRUE(decoded) << kind;
        EXPECT_EQ(rawValue(decoded->kind), kind);
    }
}

}  // namespace
}  // namespace norvo
