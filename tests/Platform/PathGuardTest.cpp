/*
 * Checks that PathGuard acts only on entries below the roots it is given, and that no link or
 * mount point on the way leads it elsewhere. GuardedTree puts a root beside an outside folder; the
 * tests aim operations at the outside, directly or through a link or mount, and then ask whether
 * it is unchanged. An operation takes the list of roots and reports failures as an errno code with
 * a path: one error from remove, move, link and check, a list from removeContents. Cases that
 * depend on permissions run as an unprivileged user, since permission bits do not stop root.
 */
#include "NorvoCore/Platform/PathGuard.hpp"

#include "tests/support/MountNamespace.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A root holding a small tree and, beside it, an outside folder that must never change; all
// of it owned by `owner` (the unprivileged user's cases need their own files to act on).
struct GuardedTree {
    // The owner is changed only after the files are written, because new files belong to the
    // running user. Whatever a test adds later has to be handed over separately.
    explicit GuardedTree(uid_t owner = ::geteuid()) : outsideFolder(temp / "outside", owner) {
        temp.write("root/tree/a.txt", "a");
        temp.write("root/tree/deep/b.txt", "b");
        temp.write("root/keep.txt", "k");
        if (owner != ::geteuid()) {
            testing::giveTo(temp.path(), owner);
            testing::giveTo(root, owner, true);
        }
    }
    ::testing::AssertionResult outsideIntact() const { return outsideFolder.unchanged(); }

    // Declared first because the root and the outside folder are built from its path. It is
    // therefore also destroyed last.
    TempFolder temp;
    std::string root = (temp / "root").string();
    testing::OutsideFolder outsideFolder;
    std::string outside = outsideFolder.string();
};

TEST(PathGuard, RefusesMalformedPathsAndPathsOutsideEveryRoot) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {"tree", EINVAL},                                  // relative
        {"", EINVAL},
        {root + "/tree/../keep.txt", EINVAL},
        {root + "/./tree", EINVAL},
        {root + "//tree", EINVAL},
        {root + "/tree/", EINVAL},
        {root + "/tr" + std::string(1, '\0') + "ee", EINVAL},
        {root, EPERM},                                     // a root itself
        {root + "2/tree", EPERM},                          // shares the root's prefix only
        {fixture.outside + "/precious.txt", EPERM},
    };
    for (const auto& [path, code] : cases) {
        const auto removed = PathGuard::remove(path, {root});
        ASSERT_FALSE(removed) << path;
        EXPECT_EQ(removed.error().code, code) << path;
        EXPECT_EQ(removed.error().text, std::strerror(code));
        // The same path as the source of a move must be refused too, although the target is a free
        // place in the root.
        EXPECT_FALSE(PathGuard::move(path, root + "/moved", {root})) << path;
    }
    EXPECT_TRUE(fs::exists(root + "/tree/deep/b.txt"));
    EXPECT_TRUE(fixture.outsideIntact());
    // A root given with a trailing slash is the same root.
    EXPECT_TRUE(PathGuard::remove(root + "/keep.txt", {root + "/"}));
}

// The tree holds links to a folder and to a file, a named pipe and an empty folder, because
// removal has to handle them by kind. Opening the pipe for reading, for instance, could wait
// forever for a writer.
TEST(PathGuard, RemovesFilesAndWholeTreesWithoutFollowingLinks) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    fs::create_symlink(fixture.outside, root + "/tree/deep/to-outside");
    fs::create_symlink(fixture.outside + "/precious.txt", root + "/tree/to-file");
    ::mkfifo((root + "/tree/pipe").c_str(), 0600);
    fs::create_directories(root + "/tree/empty");

    ASSERT_TRUE(PathGuard::remove(root + "/tree", {root}));
    // The status is taken of the entry itself. A plain exists() would follow a link and answer for
    // its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/tree")));
    EXPECT_TRUE(fs::exists(root + "/keep.txt"));
    EXPECT_TRUE(fixture.outsideIntact());

    // A link as the entry itself: the link goes, its target stays.
    fs::create_directory_symlink(fixture.outside, root + "/link");
    ASSERT_TRUE(PathGuard::remove(root + "/link", {root}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/link")));
    EXPECT_TRUE(fixture.outsideIntact());

    const auto missing = PathGuard::remove(root + "/missing", {root});
    ASSERT_FALSE(missing);
    // Removing what is not there is an error, not a silent success.
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(PathGuard, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    // The name exists in the outside folder, so a removal that followed the new link would find
    // something to delete.
    const std::string path = root + "/tree/deep/precious.txt";
    // The caller checked the path; then "deep" is replaced by a link to the outside folder,
    // which holds a file of the same name.
    fs::remove_all(root + "/tree/deep");
    fs::create_directory_symlink(fixture.outside, root + "/tree/deep");

    const auto removed = PathGuard::remove(path, {root});
    ASSERT_FALSE(removed);
    // Opening a link where a real folder is required can fail with either code, depending on the
    // system and the flags.
    EXPECT_TRUE(removed.error().code == ELOOP || removed.error().code == ENOTDIR) << removed.error().text;
    // Both ends of a move are walked in the same way: the first call has the link in its source,
    // the second in its target.
    EXPECT_FALSE(PathGuard::move(path, root + "/taken.txt", {root}));
    EXPECT_FALSE(PathGuard::move(root + "/keep.txt", path, {root}));
    // Here the link is the last part of the path. Removing it would be allowed, but emptying it
    // would mean entering the outside folder, so the one failure is the link itself.
    EXPECT_TRUE(PathGuard::removeContents(root + "/tree/deep", {root}).size() == 1);
    EXPECT_TRUE(fixture.outsideIntact());
    EXPECT_TRUE(fs::exists(root + "/keep.txt"));

    // A link among the roots' own folders is trusted: the roots are the anchors.
    fs::create_directory_symlink(root, fixture.temp / "root-link");
    // The path and the root are both written through the link. This call really deletes keep.txt,
    // so it has to come after the check above that the file still exists.
    EXPECT_TRUE(PathGuard::remove((fixture.temp / "root-link/keep.txt").string(), {(fixture.temp / "root-link").string()}));
}

TEST(PathGuard, CheckFindsEntriesOnlyThroughRealFolders) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    fs::create_directory_symlink(fixture.outside, root + "/link");
    EXPECT_TRUE(PathGuard::check(root + "/tree/deep/b.txt", {root}));
    // One root that holds the path is enough; the others in the list, even those that do not
    // match, do not spoil it.
    EXPECT_TRUE(PathGuard::check(root + "/tree", {"/elsewhere", root}));
    // The entry itself may be a link (it is what a move takes), but nothing is reached through one.
    EXPECT_TRUE(PathGuard::check(root + "/link", {root}));
    // Code 0 is no errno here but a mark for "either of two codes". In keep.txt/x a file stands
    // where a folder is needed, which gives ENOTDIR rather than ENOENT.
    const struct {
        std::string path;
        int code;
    } refused[] = {
        {root + "/link/precious.txt", 0},  // ELOOP or ENOTDIR, as the system words it
        {root + "/missing", ENOENT},
        {root + "/keep.txt/x", ENOTDIR},
        {fixture.outside + "/precious.txt", EPERM},
        {root, EPERM},
        {root + "/tree/../keep.txt", EINVAL},
    };
    for (const auto& [path, code] : refused) {
        const auto found = PathGuard::check(path, {root});
        ASSERT_FALSE(found) << path;
        if (code == 0) EXPECT_TRUE(found.error().code == ELOOP || found.error().code == ENOTDIR) << path;
        else EXPECT_EQ(found.error().code, code) << path;
        // The error carries the path as the caller gave it, not the part at which the walk
        // stopped.
        EXPECT_EQ(found.error().path, path);
    }
}

TEST(PathGuard, RemoveContentsGoesOnPastWhatItCannotRemove) {
    // Root removes everything: the child drops to an unprivileged user, who owns the tree
    // but cannot change the locked folder.
    const bool privileged = ::geteuid() == 0;
    GuardedTree fixture(privileged ? testing::unprivilegedID : ::geteuid());
    const auto& root = fixture.root;
    fixture.temp.write("root/tree/locked/inner.txt", "i");
    fixture.temp.write("root/tree/z.txt", "z");
    // The two files above were written after the fixture changed owners, so they still belong to
    // root and have to be handed over. lchown changes an entry itself, never the target of a link.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_TRUE(!privileged || ::lchown(entry.path().c_str(), 65534, 65534) == 0);
    // Without write permission on the folder its owner cannot unlink inner.txt. This must follow
    // the writing of that file and come before the child starts.
    fs::permissions(root + "/tree/locked", fs::perms(0555));
    // The identity is dropped in a child because a process that gives up root this way cannot take
    // it back, and the parent still has to restore and inspect the tree.
    const int status = testing::inChildProcess([&] {
        // The group goes first: after setuid the process would no longer be allowed to change it.
        if (privileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        const auto failures = PathGuard::removeContents(root + "/tree", {root});
        // The one failure names the locked folder, not the file inside it, and carries the code of
        // the refused unlink.
        return failures.size() == 1 && failures[0].path == root + "/tree/locked" && failures[0].code == EACCES;
    });
    EXPECT_EQ(status, 0);
    // Made writable again so that the last step, which empties the whole root, succeeds for an
    // ordinary user too.
    fs::permissions(root + "/tree/locked", fs::perms(0755));
    EXPECT_TRUE(fs::exists(root + "/tree/locked/inner.txt"));
    // The other entries are gone in whatever order the folder was read, so the failure did not end
    // the work early.
    EXPECT_FALSE(fs::exists(root + "/tree/a.txt"));
    EXPECT_FALSE(fs::exists(root + "/tree/deep"));
    EXPECT_FALSE(fs::exists(root + "/tree/z.txt"));
    EXPECT_TRUE(fs::is_directory(root + "/tree"));

    // A root is emptied through the root above it; it stays.
    EXPECT_TRUE(PathGuard::removeContents(root, {fixture.temp.path().string()}).empty());
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fixture.outsideIntact());
}

TEST(PathGuard, ARootItselfIsNeverEmptied) {
    // A new tree for each user, because the last call in the body empties part of it.
    for (const bool unprivileged : testing::asUsers) {
        GuardedTree fixture(unprivileged ? testing::unprivilegedID : ::geteuid());
        const auto& root = fixture.root;
        EXPECT_TRUE(testing::runAs(unprivileged, [&] {
            // The refusal comes back as a list with one entry, EPERM with the root's own path. A
            // trailing slash on the root in the list makes no difference.
            const auto itself = PathGuard::removeContents(root, {root});
            const auto slashed = PathGuard::removeContents(root, {root + "/"});
            // The same root list does allow emptying a folder below it. That call runs only if the
            // two refusals were right, and its effect is checked after the child has ended.
            return itself.size() == 1 && itself[0].path == root && itself[0].code == EPERM && slashed.size() == 1 &&
                   slashed[0].code == EPERM && PathGuard::removeContents(root + "/tree", {root}).empty();
        })) << unprivileged;
        EXPECT_TRUE(fs::exists(root + "/keep.txt"));
        EXPECT_TRUE(fs::is_directory(root + "/tree"));
        EXPECT_FALSE(fs::exists(root + "/tree/deep"));
        EXPECT_TRUE(fixture.outsideIntact());
    }
}

// The failures of one operation, none when it succeeded.
std::vector<PathGuard::Error> failuresOf(const std::expected<void, PathGuard::Error>& done) {
    // Gives single results the same form as the list from removeContents, so that one table can
    // hold both kinds of operation.
    return done ? std::vector<PathGuard::Error>{} : std::vector<PathGuard::Error>{done.error()};
}

// A folder outside bind-mounted inside the root lies on the same disk, with the same device
// number; every operation must still stop at its mount point, and so at a mounted file.
TEST(PathGuard, AMountPointIsAnotherFileSystemEvenOnTheSameDisk) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    for (const bool unprivileged : testing::asUsers) {
        const uid_t owner = unprivileged ? testing::unprivilegedID : ::geteuid();
        GuardedTree fixture(owner);
        const auto& root = fixture.root;
        const std::vector<std::string> roots{root};
        const std::string bind = root + "/tree/bind";
        const std::string file = root + "/tree/a.txt";
        // A mount needs an existing place to go. The folder is made after the fixture, so its
        // owner is set separately.
        fs::create_directories(bind);
        testing::giveTo(bind, owner);
        // The path is the one expected in the error. For a move it is the end that lies at the
        // mount, which is the target in "move below" and the source in the other two.
        const struct {
            const char* what;
            std::function<std::vector<PathGuard::Error>()> act;
            std::string path;  // fails with EXDEV
        } cases[] = {
            {"remove below", [&] { return failuresOf(PathGuard::remove(bind + "/precious.txt", roots)); },
             bind + "/precious.txt"},
            {"remove the mount point", [&] { return failuresOf(PathGuard::remove(bind, roots)); }, bind},
            {"remove a mounted file", [&] { return failuresOf(PathGuard::remove(file, roots)); }, file},
            {"empty the mount point", [&] { return PathGuard::removeContents(bind, roots); }, bind},
            {"empty below", [&] { return PathGuard::removeContents(bind + "/deep", roots); }, bind + "/deep"},
            {"check the mount point", [&] { return failuresOf(PathGuard::check(bind, roots)); }, bind},
            {"check below", [&] { return failuresOf(PathGuard::check(bind + "/link", roots)); }, bind + "/link"},
            {"move the mount point", [&] { return failuresOf(PathGuard::move(bind, root + "/moved", roots)); },
             bind},
            {"move from below",
             [&] { return failuresOf(PathGuard::move(bind + "/precious.txt", root + "/taken", roots)); },
             bind + "/precious.txt"},
            {"move below", [&] { return failuresOf(PathGuard::move(root + "/keep.txt", bind + "/keep", roots)); },
             bind + "/keep"},
            {"link below", [&] { return failuresOf(PathGuard::link(bind + "/new", root, roots)); }, bind + "/new"},
            {"link at the mount point", [&] { return failuresOf(PathGuard::link(bind, root, roots)); }, bind},
        };
        // A folder is mounted over a folder and a file over a file. Without the second mount, a
        // guard that looks only at folders would go unnoticed.
        const std::vector<testing::BindMount> mounts{{fixture.outside, bind},
                                                     {fixture.outside + "/precious.txt", file}};
        const auto ran = testing::withBindMounts(mounts, [&] {
            // The identity is dropped only after the mounts are in place, since making them takes
            // rights that the unprivileged user lacks.
            if (unprivileged && !testing::becomeUnprivileged()) return false;
            bool passed = true;
            // Prints a mismatch and goes on, so one run shows each case that went wrong. The body
            // hands back only a bool, so the details would otherwise be lost.
            const auto expect = [&](const char* what, const std::vector<PathGuard::Error>& failures,
                                    const std::vector<std::string>& paths) {
                // Compares by position, so a list with several failures has to be sorted before it
                // comes here.
                bool matches = failures.size() == paths.size();
                for (size_t index = 0; matches && index < paths.size(); ++index)
                    matches = failures[index].code == EXDEV && failures[index].path == paths[index];
                if (!matches) {
                    std::fprintf(stderr, "%s: %s\n", what, failures.empty() ? "done" : failures[0].text.c_str());
                    passed = false;
                }
            };
            // These calls are expected to change nothing, so their order is free. They must still
            // run before the two below, which take the tree apart.
            for (const auto& [what, act, path] : cases) expect(what, act(), {path});
            // The tree around the mounts goes; each mount point stays, reported once.
            auto around = PathGuard::removeContents(root + "/tree", roots);
            // Folders are read in no fixed order. Sorted by path, a.txt comes before bind, as the
            // expected list has it.
            std::sort(around.begin(), around.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
            expect("empty around", around, {file, bind});
            const auto whole = PathGuard::remove(root + "/tree", roots);
            // Which mount stops the removal depends on the reading order, so the path is taken
            // from the error and only the code EXDEV is really tested. Had the removal succeeded,
            // no failure would stand against one expected path, and the case would still fail.
            expect("remove around", failuresOf(whole), {whole ? "" : whole.error().path});
            return passed && !fs::exists(root + "/tree/deep");
        });
        // No result means that the mounts could not be set up, which says nothing about PathGuard;
        // the test is skipped instead of failed.
        if (!ran) GTEST_SKIP() << ran.error();
        EXPECT_EQ(*ran, 0) << unprivileged;
        EXPECT_TRUE(fixture.outsideIntact()) << unprivileged;
        EXPECT_TRUE(fs::exists(root + "/keep.txt"));
    }
}

TEST(PathGuard, MoveNeverReplacesAnything) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    const std::string second = (fixture.temp / "second").string();
    fs::create_directories(root + "/empty");

    // A plain rename() would replace an empty folder without a word, so EEXIST here shows that the
    // move refuses a target that exists.
    const auto onEmpty = PathGuard::move(root + "/tree", root + "/empty", {root});
    ASSERT_FALSE(onEmpty);
    EXPECT_EQ(onEmpty.error().code, EEXIST);
    // A rename() would overwrite this file as well.
    EXPECT_FALSE(PathGuard::move(root + "/keep.txt", root + "/tree/a.txt", {root}));
    EXPECT_TRUE(fs::exists(root + "/tree/deep/b.txt"));

    // Between two roots on one file system; the target's folder must exist.
    fs::create_directories(second);
    ASSERT_TRUE(PathGuard::move(root + "/tree", second + "/tree", {root, second}));
    EXPECT_TRUE(fs::exists(second + "/tree/deep/b.txt"));
    EXPECT_FALSE(fs::exists(root + "/tree"));
    // The missing parent folder is not created on the way; the move fails and keep.txt stays for
    // the next step.
    const auto noFolder = PathGuard::move(root + "/keep.txt", second + "/missing/keep.txt", {root, second});
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().code, ENOENT);
    // Either end outside the roots refuses.
    EXPECT_EQ(PathGuard::move(root + "/keep.txt", second + "/keep.txt", {root}).error().code, EPERM);
}

TEST(PathGuard, LinkIsMadeOnlyInAFreePlaceUnderTheRoots) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    // The first path is where the link is made, the second what it points to. Only the place has
    // to lie below a root: this target is outside and is accepted.
    ASSERT_TRUE(PathGuard::link(root + "/tree/to-outside", fixture.outside, {root}));
    EXPECT_EQ(fs::read_symlink(root + "/tree/to-outside"), fixture.outside);  // the target as given

    const auto taken = PathGuard::link(root + "/keep.txt", fixture.outside, {root});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, EEXIST);
    // The reverse case: the target is inside the root, but the place is not, so EPERM.
    EXPECT_EQ(PathGuard::link(fixture.outside + "/new", root, {root}).error().code, EPERM);
    // A parent swapped for a link is not followed.
    fs::remove_all(root + "/tree/deep");
    fs::create_directory_symlink(fixture.outside, root + "/tree/deep");
    // Had the parent been followed, the link would have appeared as "new" in the outside folder,
    // which the next check looks for without following it.
    EXPECT_FALSE(PathGuard::link(root + "/tree/deep/new", root, {root}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fixture.outside + "/new")));
}

}  // namespace
}  // namespace norvo
