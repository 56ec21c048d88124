/*
 * Checks moving items into a trash laid out as the freedesktop.org standard describes: the item
 * goes under "files" and a matching text file with its origin and date under "info". The tests
 * build a trash in a scratch folder, some with a fixed clock, move items and compare both halves.
 * They also check that a failed move leaves the item in place and no info file behind. An item on
 * another file system has to use a trash on that same file system. The last test covers the script
 * and metadata services, which give no answers on Linux.
 */
#include "NorvoCore/Platform/Trash.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/AppMetadata.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Resolves links the way the info file's path is expected to be resolved. A path that does not
// exist gives an empty string.
std::string real(const fs::path& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The cast drops the fraction of a second, and the text is in local time without a zone, which is
// the form of DeletionDate.
std::string localText(Date date) {
    const auto seconds = static_cast<std::time_t>(date.secondsSince1970);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// A folder that cannot be opened yields an end iterator and so counts as 0 instead of throwing.
std::size_t entryCount(const fs::path& folder) {
    std::error_code error;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
}

TEST(Trash, MovesTheItemAndWritesItsInfoFile) {
    TempFolder folder;
    // The fraction of .6 shows that the date is cut to the second and not rounded up.
    ManualClock clock(Date::since1970(1'717'243'200.6));
    const auto trash = Trash::at((folder / "Trash").string(), clock);
    const auto item = folder.write("Docs/My Report ä.txt", "content");

    const auto placed = trash->move(item.string());
    ASSERT_TRUE(placed) << placed.error().description;
    const std::string trashFolder = (folder / "Trash").string();
    EXPECT_EQ(placed->folder, trashFolder);
    EXPECT_EQ(placed->item, trashFolder + "/files/My Report ä.txt");
    EXPECT_EQ(placed->info, trashFolder + "/info/My Report ä.txt.trashinfo");
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(readFile(placed->item), "content");
    // The path is percent-encoded byte by byte: the space becomes %20 and ä, two bytes in UTF-8,
    // becomes %C3%A4. The slashes stay as they are.
    EXPECT_EQ(readFile(placed->info), "[Trash Info]\nPath=" + real(folder / "Docs") +
                                          "/My%20Report%20%C3%A4.txt\nDeletionDate=" + localText(clock.now()) + "\n");
    // Private folders, as the freedesktop.org trash asks.
    EXPECT_EQ(fs::status(folder / "Trash" / "files").permissions() & fs::perms::all, fs::perms(0700));
}

TEST(Trash, GivesDistinctNamesAndMovesFoldersAndLinksThemselves) {
    TempFolder folder;
    const auto trash = Trash::at((folder / "Trash").string());
    const auto first = folder.write("a/note", "1");
    const auto second = folder.write("b/note", "2");
    const auto third = folder.write("c/note", "3");
    // A stale entry without an info file still takes its name.
    folder.write("Trash/files/note.3", "stale");
    folder.write("d/tree/inner/file", "deep");
    fs::create_symlink(folder / "d" / "tree", folder / "d" / "link");

    std::vector<std::string> names;
    // The link goes before the tree it points to, so its target still exists when it is moved, and
    // following it by mistake would take the tree instead.
    for (const auto& path : {first, second, third, folder / "d" / "link", folder / "d" / "tree"}) {
        const auto placed = trash->move(path.string());
        ASSERT_TRUE(placed) << path << ": " << placed.error().description;
        names.push_back(fs::path(placed->item).filename().string());
        EXPECT_TRUE(fs::exists(placed->info));
    }
    // The second "note" becomes note.2. The third skips note.3, which the stale entry holds, and
    // becomes note.4.
    EXPECT_EQ(names, (std::vector<std::string>{"note", "note.2", "note.4", "link", "tree"}));
    EXPECT_EQ(readFile(folder / "Trash" / "files" / "note.2"), "2");
    EXPECT_EQ(readFile(folder / "Trash" / "files" / "note.3"), "stale");
    // The tree has moved away by now and the link points to nothing, so the test asks whether it
    // is a link, not whether it exists.
    EXPECT_TRUE(fs::is_symlink(folder / "Trash" / "files" / "link"));
    EXPECT_EQ(readFile(folder / "Trash" / "files" / "tree" / "inner" / "file"), "deep");
    // One info file for each of the five moves; the stale entry has not gained one.
    EXPECT_EQ(entryCount(folder / "Trash" / "info"), 5u);
}

TEST(Trash, AMissingItemFailsWithThePosixErrorAndLeavesNoInfo) {
    TempFolder folder;
    const auto trash = Trash::at((folder / "Trash").string());
    const auto missing = trash->move((folder / "nothing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PlatformError::posix(ENOENT));
    EXPECT_EQ(missing.error().domain, "NSPOSIXErrorDomain");
    // A missing parent folder gives the same error as a missing item.
    EXPECT_EQ(trash->move((folder / "no" / "parent").string()).error().code, ENOENT);
    EXPECT_EQ(entryCount(folder / "Trash" / "info"), 0u);
}

TEST(Trash, AFailedMoveRemovesTheReservedInfoFile) {
    TempFolder folder;
    const auto work = testing::unprivilegedFolder(folder, "work");
    ASSERT_FALSE(work.empty());
    const auto locked = folder.write("work/locked/item", "x");
    // Taking an item out of a folder needs write permission on that folder, so the move fails
    // there, while the trash beside it can still be written and the info file reserved.
    fs::permissions(work / "locked", fs::perms(0555));
    ASSERT_TRUE(testing::giveToUnprivileged(work / "locked"));
    const int status = testing::asUnprivileged([&] {
        const auto trash = Trash::at((work / "Trash").string());
        const auto moved = trash->move(locked.string());
        // The info folder must be empty again, or the trash would list an item that never arrived.
        return !moved && moved.error().code == EACCES && fs::exists(locked) && entryCount(work / "Trash" / "info") == 0;
    });
    EXPECT_EQ(status, 0);
    fs::permissions(work / "locked", fs::perms(0755));
}

// A scratch folder on /dev/shm, a file system of its own on most machines.
struct OtherFileSystem {
    std::string path;
    // If the folder cannot be made the path stays empty, which the test takes as a reason to skip
    // and the destructor as nothing to remove.
    OtherFileSystem() {
        std::string pattern = "/dev/shm/norvo-trash-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~OtherFileSystem() {
        // Errors are collected and dropped, because the throwing form could end the program from
        // within a destructor.
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

bool sameDevice(const fs::path& a, const fs::path& b) {
    // A path that cannot be examined makes the answer false.
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

TEST(Trash, AnItemOnAnotherFileSystemGoesToTheTrashAtItsTop) {
    TempFolder folder;
    OtherFileSystem other;
    if (other.path.empty() || sameDevice(other.path, folder.path())) GTEST_SKIP() << "no second file system";
    const std::string top = real(other.path);
    ManualClock clock;
    // The last argument tells the trash where the item's file system begins. Here it names the
    // scratch folder, so the test's trash is made in there and not at the top of /dev/shm.
    const auto trash = Trash::at((folder / "Trash").string(), clock, [&](const std::string&) { return top; });
    fs::create_directories(top + "/sub dir");
    writeFileAtomically(top + "/sub dir/file", "x");

    const auto placed = trash->move(top + "/sub dir/file");
    ASSERT_TRUE(placed) << placed.error().description;
    const std::string own = top + "/.Trash-" + std::to_string(::getuid());
    EXPECT_EQ(placed->folder, own);
    EXPECT_EQ(placed->item, own + "/files/file");
    // In a trash at the top of a file system the path is relative to that top, unlike the absolute
    // path written by the trash in the first test.
    EXPECT_EQ(readFile(placed->info), "[Trash Info]\nPath=sub%20dir/file\nDeletionDate=" + localText(clock.now()) + "\n");
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_FALSE(fs::exists(folder / "Trash" / "files"));

    // A trash there that is a link, or someone else's, is not used, and nothing is copied.
    fs::remove_all(own);
    fs::create_directories(top + "/decoy");
    // The name is now taken by a link to a decoy folder. The move has to fail with EXDEV, the
    // error for crossing file systems, leaving the item in place and the decoy empty.
    fs::create_directory_symlink(top + "/decoy", own);
    writeFileAtomically(top + "/second", "y");
    auto refused = trash->move(top + "/second");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EXDEV);
    EXPECT_TRUE(fs::exists(top + "/second"));
    EXPECT_EQ(entryCount(top + "/decoy"), 0u);
    // Only root can give the folder to another user, so this part is left out otherwise. The
    // folder is real this time, and its owner alone causes the refusal.
    if (::geteuid() == 0) {
        fs::remove(own);
        fs::create_directory(own);
        ASSERT_EQ(::chown(own.c_str(), testing::unprivilegedID, testing::unprivilegedID), 0);
        refused = trash->move(top + "/second");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, EXDEV);
        EXPECT_TRUE(fs::exists(top + "/second"));
    }
}

TEST(Trash, LinuxKnowsNoScriptsLastUseOrAppGroups) {
    const auto result = ScriptRunner::shared().run("tell application \"Finder\" to delete (POSIX file \"/x.app\" as alias)");
    // The script is reported as not made, without a message, which keeps it apart from one that
    // ran and failed.
    EXPECT_EQ(result.outcome, ScriptRunner::Outcome::notMade);
    EXPECT_EQ(result.message, std::nullopt);
    EXPECT_EQ(AppMetadata::shared().lastUsed("/Applications/Editor.app"), std::nullopt);
    EXPECT_TRUE(AppMetadata::shared().appGroups("/Applications/Editor.app").empty());
}

}  // namespace
}  // namespace norvo
