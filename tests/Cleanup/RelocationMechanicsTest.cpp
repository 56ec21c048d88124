#include "NorvoCore/Cleanup/RelocationMechanics.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/SysBlockTree.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::writeTool;

// The escaped bytes are an em dash in UTF-8. The space after them also ends the last hex escape,
// which would otherwise swallow a following hex digit.
const std::string prefix = "Kestu Velsar \xE2\x80\x94 ";

TEST(RelocationMechanics, FixedLists) {
    // New destinations are named with the first prefix, while clearing up emptied folders accepts
    // both. Changing either text would leave folders already on a disk unrecognised.
    EXPECT_EQ(Relocation::folderPrefixes[0], prefix);
    EXPECT_EQ(Relocation::folderPrefixes[1], "Kestu Norvo \xE2\x80\x94 ");
    EXPECT_EQ(Relocation::ignoredUsers.size(), 7u);
    EXPECT_EQ(Relocation::Failure::copyFailed("ditto 1").description(), "ditto 1");
    // Equality takes in the kind of failure, so the same text under two kinds is not the same
    // failure.
    EXPECT_NE(Relocation::Failure::copyFailed("x"), Relocation::Failure::mismatch("x"));
}

TEST(RelocationMechanics, FileTypeTestsDoNotFollowLinks) {
    TempFolder temp;
    fs::create_directories(temp / "folder");
    temp.write("file", "x");
    fs::create_directory_symlink(temp / "folder", temp / "to-folder");
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    const struct {
        const char* name;
        bool folder;
        bool link;
    } cases[] = {{"folder", true, false}, {"file", false, false}, {"to-folder", false, true},
                 {"dangling", false, true}, {"missing", false, false}};
    // A dangling link still counts as a link, and a missing path is neither of the two instead of
    // an error. A test that followed links would call "to-folder" a real folder.
    for (const auto& c : cases) {
        EXPECT_EQ(Relocation::isRealFolder((temp / c.name).string()), c.folder) << c.name;
        EXPECT_EQ(Relocation::isLink((temp / c.name).string()), c.link) << c.name;
    }
}

// ---- Folder identity ---------------------------------------------------------------------

// A folder removed and made again at once at the same place mostly gets the old one's inode
// and, within one tick of the file system's clock, its birth time too; never its handle.
TEST(RelocationMechanics, AFolderMadeAgainAtOnceNeverHasTheOldIdentity) {
    TempFolder temp;
    const std::string folder = (temp / "again").string();
    fs::create_directory(folder);
    // Without handles the promise checked below cannot be kept, so the test is skipped there and
    // not failed.
    if (const auto first = Relocation::folderIdentity(folder); !first || !first->handle)
        GTEST_SKIP() << "the file system of " << temp.path() << " gives folders no handle";
    EXPECT_FALSE(Relocation::folderIdentity((temp / "missing").string()));
    int repeated = 0;  // rounds in which inode and birth time alone would have been taken for the old one
    // Whether the inode and the clock tick repeat is a matter of timing, so a single round could
    // pass by luck.
    for (int round = 0; round < 200; ++round) {
        // Has to be read before the folder is removed, since afterwards the path has no identity
        // to give.
        const auto before = Relocation::folderIdentity(folder);
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const auto after = Relocation::folderIdentity(folder);
        ASSERT_TRUE(before && after && after->handle) << round;
        // The handle is compared by itself first: two whole identities could also differ through
        // the inode or birth time, which would hide a repeated handle.
        ASSERT_NE(after->handle, before->handle) << round;
        EXPECT_NE(after, before) << round;
        if (after->inode == before->inode && after->born == before->born) ++repeated;
    }
    // Noted in the test report and not asserted, because how often it happens depends on the file
    // system.
    RecordProperty("roundsWithTheOldInodeAndBirthTime", repeated);
}

TEST(RelocationMechanics, WhatIsTakenForTheStandIn) {
    // The tick is in nanoseconds and lies above zero and at most at one second. It serves below as
    // the margin for births close to the record's date.
    const int64_t tick = Relocation::fileClockTick();
    ASSERT_GT(tick, 0);
    ASSERT_LE(tick, 1'000'000'000);
    // Widened before the multiplication, because the product, 1.7e18, fits in 64 bits but not in
    // an int.
    const int64_t recorded = int64_t(1'700'000'000) * 1'000'000'000;  // the record's date
    const Relocation::StandIn made{.inode = 12, .born = recorded + 5'000'000'000, .handle = "1:0c00000001000000"};
    // Takes its argument by value and changes the copy, so `made` stays the same for all the
    // cases.
    const auto without = [](Relocation::StandIn identity) {
        identity.handle.reset();
        return identity;
    };
    const auto changed = [](Relocation::StandIn identity, auto change) {
        change(identity);
        return identity;
    };
    // A recorded handle has to be found again, and a matching inode and birth time do not make up
    // for a missing one. Without a recorded handle both of those must match, and the birth must
    // lie more than one tick after the record's date: exactly one tick is refused and one
    // nanosecond more is taken. A birth time of 0 means unknown and never matches.
    const struct {
        const char* what;
        std::optional<Relocation::StandIn> recordedIdentity;
        std::optional<Relocation::StandIn> found;
        bool taken;
    } cases[] = {
        {"the very folder", made, made, true},
        {"another handle", made, changed(made, [](auto& i) { i.handle = "1:0c00000002000000"; }), false},
        {"no handle found", made, without(made), false},
        {"another inode", made, changed(made, [](auto& i) { i.inode = 13; }), false},
        {"nothing found", made, std::nullopt, false},
        {"nothing recorded", std::nullopt, made, false},
        // Recorded before handles were kept: inode and birth time, the folder born after the move.
        {"no handle recorded, born after the move", without(made), made, true},
        {"no handle recorded, born a tick and a nanosecond after the move",
         changed(without(made), [&](auto& i) { i.born = recorded + tick + 1; }),
         changed(made, [&](auto& i) { i.born = recorded + tick + 1; }), true},
        {"no handle recorded, born a tick after the move",
         changed(without(made), [&](auto& i) { i.born = recorded + tick; }),
         changed(made, [&](auto& i) { i.born = recorded + tick; }), false},
        {"no handle recorded, born before the move",
         changed(without(made), [&](auto& i) { i.born = recorded - 1; }),
         changed(made, [&](auto& i) { i.born = recorded - 1; }), false},
        {"no handle recorded, no birth time", changed(without(made), [](auto& i) { i.born = 0; }),
         changed(without(made), [](auto& i) { i.born = 0; }), false},
        {"no handle recorded, another birth time", without(made), changed(made, [](auto& i) { i.born += 1; }),
         false},
    };
    for (const auto& c : cases) {
        // The date is the same instant as `recorded` above, here in seconds and there in
        // nanoseconds. The two have to be changed together, or the cases around the tick lose
        // their meaning.
        Relocation::Record record{.id = "cache",
                                  .title = "Cache",
                                  .source = "/home/owner/Cache",
                                  .destination = "/disk/Cache",
                                  .volumeName = "Disk",
                                  .bytes = 1,
                                  .date = Date::since1970(1'700'000'000),
                                  .regrows = true,
                                  .fallback = true,
                                  .destinationRoot = std::nullopt,
                                  .standIn = c.recordedIdentity,
                                  .copyIdentity = std::nullopt,
                                  .rootIdentity = std::nullopt};
        EXPECT_EQ(Relocation::isStandIn(record, c.found), c.taken) << c.what;
    }
}

// ---- Users of a folder -------------------------------------------------------------------

TEST(RelocationMechanics, UsersFromLsof) {
    TempFolder temp;
    // Tool paths are looked up below this folder. It is still empty, so lsof cannot be found,
    // whatever the machine has installed.
    ScopedEnv root("KSTNORVO_TOOL_ROOT", temp.path().c_str());
    // A listing that cannot run tells nothing: never "nobody".
    const auto none = Relocation::users("/home/o/Movies");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Relocation::Failure::refused(
                                "cannot tell which programs use /home/o/Movies: lsof could not start (No such file or "
                                "directory)"));
    temp.write("usr/bin/lsof", "#!/bin/sh\n");  // there, but not executable
    // The reason differs from the one before, so a tool that is there but cannot be run is not
    // reported as missing.
    EXPECT_EQ(Relocation::users("/home/o/Movies").error().text,
              "cannot tell which programs use /home/o/Movies: lsof could not start (Permission denied)");

    const auto arguments = temp / "arguments";
    // In this output "p" starts a process, "c" gives its command and "n" an open path. The
    // processes try a repeated name, an ignored one, a longer name that begins like an ignored
    // one, a neighbouring folder, lsof itself and a parent folder. The warning and the exit code
    // of 1 must not spoil the listing.
    writeTool(temp.path(), "/usr/bin/lsof",
              "printf '%s\\n' \"$@\" > '" + arguments.string() + "'\n"
              "printf 'p100\\ncXcode\\nf5\\nn/home/o/Movies/a.mov\\n'\n"
              "printf 'p101\\ncmds_stores\\nf6\\nn/home/o/Movies/x\\n'\n"
              "printf 'p102\\ncmdsync\\nf7\\nn/home/o/Movies\\n'\n"
              "printf 'p103\\ncXcode\\nf8\\nn/home/o/Movies/b\\n\\n'\n"
              "printf 'p104\\ncFinder\\nf9\\nn/home/o/Movies2/c\\n'\n"
              "printf 'p105\\nclsof\\nn/home/o/Movies/c\\n'\n"
              "printf 'p106\\ncTerminal\\nn/home/o\\n'\n"
              "echo 'lsof: WARNING: something' >&2\n"
              "exit 1");
    // Xcode appears twice in the listing but once here, and "mdsync" stays because ignored names
    // must match in full. The folder itself counts as well as what is in it. Names are sorted with
    // capitals before small letters.
    EXPECT_EQ(Relocation::users("/home/o/Movies").value(), (std::vector<std::string>{"Xcode", "mdsync"}));
    // The script wrote one argument to a line. The user id at the end limits the listing to this
    // user's own processes.
    EXPECT_EQ(readFile(arguments), "-nP\n-w\n-Fcn\n-u\n" + std::to_string(::getuid()) + "\n");
    EXPECT_TRUE(Relocation::users("/home/o/Movies/").value().empty());  // lsof never prints a trailing "/"
    // Seen from the parent folder, the file under Movies2 is inside too, and so is the path that
    // is the folder itself.
    EXPECT_EQ(Relocation::users("/home/o").value(),
              (std::vector<std::string>{"Finder", "Terminal", "Xcode", "mdsync"}));

    // The system's own place comes first.
    writeTool(temp.path(), "/usr/sbin/lsof", "printf 'cSafari\\nn/home/o/Movies/z\\n'");
    // Both scripts are in place now, so the single name shows that the listing came from the one
    // in sbin and that the two were not merged.
    EXPECT_EQ(Relocation::users("/home/o/Movies").value(), std::vector<std::string>{"Safari"});
}

// ---- Destination -------------------------------------------------------------------------

TEST(RelocationMechanics, DestinationTakesTheFirstFreeName) {
    TempFolder temp;
    const std::string volume = (temp / "Archive").string();
    const std::string root = volume + "/" + prefix + "Studio";
    const std::string home = "/Users/owner";
    // Below the home the relative path is kept. Elsewhere, and for the home itself, only the last
    // component is used. "/Users/owner2" merely begins like the home, so its "x" is placed as
    // something from outside.
    EXPECT_EQ(Relocation::destination(home + "/Library/Caches", volume, home, "Studio"), root + "/Library/Caches");
    EXPECT_EQ(Relocation::destination("/opt/data", volume, home, "Studio"), root + "/data");
    EXPECT_EQ(Relocation::destination(home, volume, home, "Studio"), root + "/owner");
    EXPECT_EQ(Relocation::destination("/Users/owner2/x", volume, home, "Studio"), root + "/x");

    // The plain name and the one ending in " 2" are both taken, so the search, which counts on
    // from 2, arrives at " 3".
    fs::create_directories(root + "/Library/Caches");
    fs::create_directories(root + "/Library/Caches 2");
    EXPECT_EQ(Relocation::destination(home + "/Library/Caches", volume, home, "Studio"), root + "/Library/Caches 3");

    // A dangling link takes the name: a copy must never be written through it.
    fs::create_directory_symlink(temp / "elsewhere", root + "/Movies");
    // A check that followed the link would find nothing at its target and call the name free.
    EXPECT_EQ(Relocation::destination(home + "/Movies", volume, home, "Studio"), root + "/Movies 2");

    // Each of these cannot serve as the name of one folder, so "Mac" takes its place. The last
    // string is given its length, because otherwise it would end at the zero byte and become a
    // plain "a".
    for (const std::string& name : {std::string(), std::string("a/b"), std::string("."), std::string(".."),
                                   std::string("a\0b", 3)})
        EXPECT_EQ(Relocation::destination("/opt/data", volume, home, name), volume + "/" + prefix + "Mac/data")
            << name;
    // Quotes and trailing dots are kept as they are: ".." is turned down as a whole name and not
    // as a part of one.
    EXPECT_EQ(Relocation::destination("/opt/data", volume, home, "Ann's \"Mac\" .."),
              volume + "/" + prefix + "Ann's \"Mac\" ../data");
}

TEST(RelocationMechanics, ComputerNameFromMachineInfoElseTheHostName) {
    TempFolder temp;
    // In the file the value stands in double quotes with its inner quotes escaped by backslashes.
    // Reading it has to drop the outer pair and undo the escapes.
    const auto info = temp.write("machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Studio\\\"\"\n");
    EXPECT_EQ(Relocation::computerName(info), "Ann's \"Studio\"");
    temp.write("machine-info", "PRETTY_HOSTNAME='Studio 2'\n");
    EXPECT_EQ(Relocation::computerName(info), "Studio 2");
    temp.write("machine-info", "PRETTY_HOSTNAME=Plain\n");
    EXPECT_EQ(Relocation::computerName(info), "Plain");

    // Zeroed and filled to one byte less than its size, so the text is terminated even if the name
    // is cut short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // An empty value counts as none, just like a missing file.
    temp.write("machine-info", "PRETTY_HOSTNAME=\n");
    EXPECT_EQ(Relocation::computerName(info), host);
    EXPECT_EQ(Relocation::computerName(temp / "missing"), host);
}

// ---- Copy and comparison -----------------------------------------------------------------

struct Tree {
    // Declared before `source`, whose initial value is made from it: members are initialised in
    // the order of declaration.
    TempFolder temp;
    std::string source = (temp / "source").string();

    // Holds what a careless copy loses: a hidden file, an empty folder, a relative and a dangling
    // link, and modes other than the usual ones.
    Tree() {
        temp.write("source/a.txt", "alpha");
        temp.write("source/.hidden", "h");
        temp.write("source/deep/er/b.bin", std::string(5000, 'b'));
        fs::create_directories(temp / "source" / "empty");
        fs::create_symlink("deep/er/b.bin", temp / "source" / "relative-link");
        fs::create_symlink("/nowhere/at/all", temp / "source" / "dangling");
        fs::permissions(temp / "source" / "a.txt", fs::perms(0640));
        fs::permissions(temp / "source" / "deep", fs::perms(0750));
        ::chmod((temp / "source" / "deep" / "er" / "b.bin").c_str(), 0751);
    }
};

// Looks at the entry itself and not at a link's target, and masks out the file type. If the entry
// is missing the zeroed struct gives 0, which none of the expected modes equals.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(RelocationMechanics, CopyKeepsLinksModesAndTimes) {
    Tree tree;
    ScopedEnv root("KSTNORVO_TOOL_ROOT", (tree.temp / "tools").c_str());  // no ditto: the system's copier
    const auto old = fs::file_time_type(std::chrono::seconds(1'600'000'000));
    // Set by hand, so that an equal time on the copy cannot come from its having just been
    // written.
    fs::last_write_time(tree.temp / "source" / "a.txt", old);
    const std::string copy = (tree.temp / "copy").string();

    ASSERT_TRUE(Relocation::copyTree(tree.source, copy));
    // No value means no difference. The comparison ignores modes and dates, which is why they are
    // checked one by one below.
    EXPECT_EQ(Relocation::compareTrees(tree.source, copy), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(copy + "/relative-link"));
    // The link's text is kept and not resolved, so in the copy it leads to the copied file and not
    // back to the source.
    EXPECT_EQ(fs::read_symlink(copy + "/relative-link"), "deep/er/b.bin");
    EXPECT_EQ(fs::read_symlink(copy + "/dangling"), "/nowhere/at/all");
    EXPECT_EQ(modeOf(copy + "/a.txt"), 0640u);
    EXPECT_EQ(modeOf(copy + "/deep"), 0750u);
    EXPECT_EQ(modeOf(copy + "/deep/er/b.bin"), 0751u);
    EXPECT_EQ(fs::last_write_time(copy + "/a.txt"), old);
    EXPECT_EQ(readFile(copy + "/deep/er/b.bin"), std::string(5000, 'b'));
    EXPECT_TRUE(fs::is_directory(copy + "/empty"));

    // Onto an existing empty folder the tree lands in it, not below it.
    const std::string into = (tree.temp / "into").string();
    fs::create_directories(into);
    ASSERT_TRUE(Relocation::copyTree(tree.source, into));
    // Had the tree landed one level down, the two entry counts would differ here.
    EXPECT_EQ(Relocation::compareTrees(tree.source, into), std::nullopt);

    // A failing copy (the source is gone) leaves nothing at the new place.
    const auto failed = Relocation::copyTree((tree.temp / "missing").string(), (tree.temp / "copy2").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().which, Relocation::Failure::Case::copyFailed);
    EXPECT_FALSE(failed.error().text.empty());
    // The check matters for retries: a leftover would take the name, and the next destination
    // would get a number.
    EXPECT_FALSE(fs::exists(tree.temp / "copy2"));
}

TEST(RelocationMechanics, FailingCopiersAndTheirTexts) {
    Tree tree;
    const auto tools = tree.temp / "tools";
    ScopedEnv root("KSTNORVO_TOOL_ROOT", tools.c_str());
    const std::string copy = (tree.temp / "copy").string();
    // In the scripts "$2" is the new place, and each one leaves something there before failing, so
    // the clean-up has work to do. The text is the first error line that is not blank, or else the
    // tool's name and exit code. A process killed by signal 9 counts as 128 + 9 = 137.
    const struct {
        const char* what;
        std::string script;
        std::string text;
    } cases[] = {
        {"first error line", "mkdir -p \"$2/partial\"; printf '\\n\\nditto: boom\\nsecond\\n' >&2; exit 3",
         "ditto: boom"},
        {"no error text", "mkdir -p \"$2\"; echo partial > \"$2/f\"; exit 1", "ditto 1"},
        {"killed", "mkdir -p \"$2\"; kill -9 $$", "ditto 137"},
    };
    for (const auto& c : cases) {
        writeTool(tools, "/usr/bin/ditto", c.script);
        const auto result = Relocation::copyTree(tree.source, copy);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), Relocation::Failure::copyFailed(c.text)) << c.what;
        EXPECT_FALSE(fs::exists(copy)) << c.what;
        // Cleaning up after a failure must reach the new place alone, because the source is still
        // the one complete copy.
        EXPECT_TRUE(fs::exists(tree.source + "/a.txt")) << c.what;
    }

    // What was there before the call is not this call's to remove.
    fs::create_directories(copy);
    tree.temp.write("copy/earlier.txt", "keep");
    writeTool(tools, "/usr/bin/ditto", "exit 2");
    EXPECT_EQ(Relocation::copyTree(tree.source, copy).error(), Relocation::Failure::copyFailed("ditto 2"));
    EXPECT_EQ(readFile(copy + "/earlier.txt"), "keep");
    // Removed here by the test, since the next check expects that nothing is at this place.
    fs::remove_all(copy);

    // A copier that cannot start gives the system's reason.
    fs::permissions(tools / "usr/bin/ditto", fs::perms(0644));
    // No process ran, so there is no exit code to report, and the text is that of the error from
    // starting it.
    EXPECT_EQ(Relocation::copyTree(tree.source, copy).error(), Relocation::Failure::copyFailed(std::strerror(EACCES)));
    EXPECT_FALSE(fs::exists(copy));

    // A copier that adds a file succeeds, and the comparison tells.
    writeTool(tools, "/usr/bin/ditto", "cp -a -T -- \"$1\" \"$2\" && echo x > \"$2/deep/extra\"");
    // The exit code alone decides the result of the copy, so a caller has to compare the trees
    // before giving up the source.
    ASSERT_TRUE(Relocation::copyTree(tree.source, copy));
    // Counted from the source, so the expected text stays right when the fixture gains entries.
    const auto count = Relocation::treeEntries(tree.source)->size();
    EXPECT_EQ(Relocation::compareTrees(tree.source, copy),
              std::to_string(count) + " entries against " + std::to_string(count + 1));
}

TEST(RelocationMechanics, TreeEntriesAndComparison) {
    TempFolder temp;
    temp.write("a/file", "12345");
    fs::create_directories(temp / "a" / "sub");
    fs::create_symlink("../file", temp / "a" / "sub" / "link");
    // Each path relative to the top, which is itself not listed, maps to a letter for its type
    // plus a detail: the size in bytes for a file, the target for a link. The five bytes of
    // "12345" give "f5".
    EXPECT_EQ(Relocation::treeEntries((temp / "a").string()),
              (std::map<std::string, std::string>{{"file", "f5"}, {"sub", "d"}, {"sub/link", "l../file"}}));
    // No map at all instead of an empty one, so a folder that cannot be read is not mistaken for
    // an empty folder.
    EXPECT_EQ(Relocation::treeEntries((temp / "missing").string()), std::nullopt);

    const std::string a = (temp / "a").string();
    const std::string b = (temp / "b").string();
    // Makes `b` an exact copy of `a` again, so that every case below starts with a single
    // difference. The old one is removed first, or entries added by the case before would remain.
    const auto reset = [&] {
        fs::remove_all(b);
        fs::copy(a, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    reset();
    EXPECT_EQ(Relocation::compareTrees(a, b), std::nullopt);

    // Dates and same-size contents do not count.
    fs::last_write_time(b + "/file", fs::file_time_type(std::chrono::seconds(1'000'000'000)));
    // Five bytes like the original, so both entries read "f5" although the contents differ.
    temp.write("b/file", "54321");
    ::chmod((b + "/file").c_str(), 0600);
    EXPECT_EQ(Relocation::compareTrees(a, b), std::nullopt);

    temp.write("b/file", "123456");
    // "f6" against "f5" with equal counts: the answer is then the relative path of the entry that
    // differs.
    EXPECT_EQ(Relocation::compareTrees(a, b), "file");
    reset();
    fs::remove(b + "/sub/link");
    fs::create_symlink("../other", b + "/sub/link");
    EXPECT_EQ(Relocation::compareTrees(a, b), "sub/link");
    reset();
    fs::remove(b + "/sub/link");
    temp.write("b/sub/link", "x");  // a file in a link's place
    // The name is the same on both sides, but "l../file" against "f1" still differs, since the
    // type is part of the entry.
    EXPECT_EQ(Relocation::compareTrees(a, b), "sub/link");
    reset();
    temp.write("b/sub/.DS_Store", "");
    // Finder's file counts like any other entry here, although clearing up emptied folders
    // disregards it. The first number belongs to the first argument, as the swapped call shows.
    EXPECT_EQ(Relocation::compareTrees(a, b), "3 entries against 4");
    EXPECT_EQ(Relocation::compareTrees(b, a), "4 entries against 3");
    reset();
    fs::remove(b + "/sub/link");
    temp.write("b/sub/other", "");
    // One entry is gone and another was added, so both sides count 3 and the counts cannot tell.
    // The names do, and the answer is the path missing from the second tree.
    EXPECT_EQ(Relocation::compareTrees(a, b), "sub/link");
    EXPECT_EQ(Relocation::compareTrees(a, (temp / "missing").string()), "a folder could not be read");

    fs::create_directories(temp / "e1");
    fs::create_directories(temp / "e2");
    // Two empty folders are equal, which is not the same as two that could not be read.
    EXPECT_EQ(Relocation::compareTrees((temp / "e1").string(), (temp / "e2").string()), std::nullopt);
}

TEST(RelocationMechanics, UnreadableSubfolderSpoilsTheWalk) {
    TempFolder temp;
    // Opened, like "t" and "open" below, so that the child gets as far as "closed" and is stopped
    // there and nowhere else.
    fs::permissions(temp.path(), fs::perms(0755));
    temp.write("t/open/x", "x");
    temp.write("t/closed/y", "y");
    fs::permissions(temp / "t", fs::perms(0755));
    fs::permissions(temp / "t" / "open", fs::perms(0755));
    fs::permissions(temp / "t" / "closed", fs::perms(0700));
    const bool root = ::geteuid() == 0;
    // Mode 0700 keeps out the user that root's child becomes, but not the owner, who runs the test
    // otherwise.
    if (!root) fs::permissions(temp / "t" / "closed", fs::perms::none);
    const int status = testing::inChildProcess([&] {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        // One closed folder voids the whole walk. A partial list could make an incomplete copy
        // look equal to its source.
        return !Relocation::treeEntries((temp / "t").string()).has_value();
    });
    EXPECT_EQ(status, 0);
    fs::permissions(temp / "t" / "closed", fs::perms(0755));
}

// ---- Emptied folders ---------------------------------------------------------------------

TEST(RelocationMechanics, RemoveEmptyParentsStopsAtThePerComputerFolder) {
    TempFolder temp;
    const std::string volume = (temp / "Archive").string();
    const std::string computer = volume + "/" + prefix + "Studio";
    fs::create_directories(computer + "/Library");
    // Finder's file is put in both folders, because it must not keep an otherwise empty folder
    // alive.
    temp.write("Archive/" + prefix + "Studio/Library/.DS_Store", "");
    temp.write("Archive/" + prefix + "Studio/.DS_Store", "");
    // The path is that of the copy that has gone, which need not exist. The climb starts at its
    // parent, removes "Library" and then the per-computer folder, and ends there.
    Relocation::removeEmptyParents(computer + "/Library/Caches");
    EXPECT_FALSE(fs::exists(computer));
    EXPECT_TRUE(fs::is_directory(volume));  // empty, but not ours

    // A folder that still holds anything stays, and so does everything above it.
    fs::create_directories(computer + "/Library");
    fs::create_directories(computer + "/Movies");
    // "Library" is empty and goes, but "Movies" beside it keeps the per-computer folder, although
    // "Movies" is itself empty: the climb looks at parents and not at siblings.
    Relocation::removeEmptyParents(computer + "/Library/Caches");
    EXPECT_FALSE(fs::exists(computer + "/Library"));
    EXPECT_TRUE(fs::is_directory(computer + "/Movies"));
    temp.write("Archive/" + prefix + "Studio/Movies/keep.mov", "m");
    Relocation::removeEmptyParents(computer + "/Movies/Clips");
    EXPECT_TRUE(fs::exists(computer + "/Movies/keep.mov"));

    // The former product's folders are recognised too.
    const std::string former = volume + "/Kestu Norvo \xE2\x80\x94 Studio";
    fs::create_directories(former + "/Library");
    Relocation::removeEmptyParents(former + "/Library/Caches");
    EXPECT_FALSE(fs::exists(former));

    // Outside a per-computer folder nothing is touched.
    fs::create_directories(volume + "/Other");
    // No folder on this path bears one of the two prefixes, so even an empty parent is left alone.
    Relocation::removeEmptyParents(volume + "/Other/Caches");
    EXPECT_TRUE(fs::is_directory(volume + "/Other"));

    // A link in a folder's place is not followed.
    fs::create_directories(temp / "target");
    fs::create_directories(computer);
    fs::create_directory_symlink(temp / "target", computer + "/Linked");
    // The link's target is empty, so following the link would have removed a folder that lies
    // outside the volume.
    Relocation::removeEmptyParents(computer + "/Linked/Caches");
    EXPECT_TRUE(fs::is_symlink(computer + "/Linked"));
    EXPECT_TRUE(fs::is_directory(temp / "target"));
}

// ---- What lies under a volume ------------------------------------------------------------

TEST(RelocationMechanics, DiskImageAndEncryptionFromTheBlockDevices) {
    TempFolder mounted;
    struct stat info {};
    ASSERT_EQ(::stat(mounted.path().c_str(), &info), 0);
    // Sysfs names devices as "major:minor". Giving this number to an invented device makes the
    // temporary folder appear to be mounted from it.
    const std::string number = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    const std::string volume = mounted.path().string();
    // Makes the folders above the file as well and ends the text with a newline, as sysfs
    // attributes do.
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << '\n';
    };

    {
        TempFolder sys;
        testing::SysBlockTree tree(sys.path());
        // The volume's number belongs to the loop device itself, which is the shortest way to a
        // disk image.
        tree.disk("virtual", "loop3", number);
        const auto devices = BlockDevices::fromSysfs(sys.path());
        EXPECT_EQ(Relocation::isDiskImage(volume, *devices), (BlockDevices::Backing{true, false}));
    }
    {
        // A crypt mapping over a partition of a loop device: both.
        TempFolder sys;
        testing::SysBlockTree tree(sys.path());
        // Just the crypt mapping carries the volume's number. The loop device has to be found
        // through "slaves", from the partition up to the disk it belongs to.
        const auto loop = tree.disk("virtual", "loop0", "7:201");
        tree.partition(loop, "loop0p1", "259:201");
        const auto crypt = tree.disk("virtual", "dm-0", number);
        write(crypt / "dm" / "uuid", "CRYPT-LUKS2-0123456789abcdef-luks");
        fs::create_directories(crypt / "slaves");
        fs::create_directory_symlink(loop / "loop0p1", crypt / "slaves" / "loop0p1");
        const auto devices = BlockDevices::fromSysfs(sys.path());
        // The encryption is read from the start of the mapping's uuid and the image from the loop
        // device beneath, so one walk down the stack has to gather both.
        EXPECT_EQ(Relocation::isDiskImage(volume, *devices), (BlockDevices::Backing{true, true}));
    }
    {
        // A volume group mapping on a crypt mapping on a disk: encrypted only.
        TempFolder sys;
        testing::SysBlockTree tree(sys.path());
        tree.disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:201");
        const auto crypt = tree.disk("virtual", "dm-0", "253:201");
        write(crypt / "dm" / "uuid", "CRYPT-LUKS2-abc");
        fs::create_directories(crypt / "slaves");
        fs::create_directory_symlink(sys.path() / "block" / "sda", crypt / "slaves" / "sda");
        // The volume sits on the group, whose own uuid says nothing of encryption. The answer lies
        // one mapping further down, so the walk must not stop at the first.
        const auto group = tree.disk("virtual", "dm-1", number);
        write(group / "dm" / "uuid", "LVM-abc");
        fs::create_directories(group / "slaves");
        fs::create_directory_symlink(crypt, group / "slaves" / "dm-0");
        const auto devices = BlockDevices::fromSysfs(sys.path());
        EXPECT_EQ(Relocation::isDiskImage(volume, *devices), (BlockDevices::Backing{false, true}));
    }
    {
        // A plain disk, and a volume whose device is not listed: neither.
        TempFolder sys;
        testing::SysBlockTree tree(sys.path());
        tree.disk("pci0000:00/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", number, true);
        const auto devices = BlockDevices::fromSysfs(sys.path());
        // A default Backing has both flags false, so it stands for "neither" and also for "nothing
        // known".
        EXPECT_EQ(Relocation::isDiskImage(volume, *devices), (BlockDevices::Backing{}));
        // For this path there is no device number to look up, and the answer is the same as for a
        // plain disk and not an error.
        EXPECT_EQ(Relocation::isDiskImage((mounted / "missing").string(), *devices), (BlockDevices::Backing{}));
        TempFolder empty;
        EXPECT_EQ(Relocation::isDiskImage(volume, *BlockDevices::fromSysfs(empty.path())), (BlockDevices::Backing{}));
    }
}

}  // namespace
}  // namespace norvo
