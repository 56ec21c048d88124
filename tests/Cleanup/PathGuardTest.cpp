#include "NorvoCore/Cleanup/PathGuard.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A root holding a small tree and, beside it, an outside folder that must never be touched.
struct GuardedTree {
    TempFolder temp;
    std::string root = (temp / "root").string();
    std::string outside = (temp / "outside").string();

    GuardedTree() {
        temp.write("root/tree/a.txt", "a");
        temp.write("root/tree/deep/b.txt", "b");
        temp.write("root/keep.txt", "k");
        temp.write("outside/precious.txt", "p");
    }
    bool outsideIntact() const { return fs::exists(fs::path(outside) / "precious.txt"); }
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
        EXPECT_FALSE(PathGuard::move(path, root + "/moved", {root})) << path;
    }
    EXPECT_TRUE(fs::exists(root + "/tree/deep/b.txt"));
    EXPECT_TRUE(fixture.outsideIntact());
    // A root given with a trailing slash is the same root.
    EXPECT_TRUE(PathGuard::remove(root + "/keep.txt", {root + "/"}));
}

TEST(PathGuard, RemovesFilesAndWholeTreesWithoutFollowingLinks) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    fs::create_symlink(fixture.outside, root + "/tree/deep/to-outside");
    fs::create_symlink(fixture.outside + "/precious.txt", root + "/tree/to-file");
    ::mkfifo((root + "/tree/pipe").c_str(), 0600);
    fs::create_directories(root + "/tree/empty");

    ASSERT_TRUE(PathGuard::remove(root + "/tree", {root}));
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
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(PathGuard, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    const std::string path = root + "/tree/deep/precious.txt";
    // The caller checked the path; then "deep" is replaced by a link to the outside folder,
    // which holds a file of the same name.
    fs::remove_all(root + "/tree/deep");
    fs::create_directory_symlink(fixture.outside, root + "/tree/deep");

    const auto removed = PathGuard::remove(path, {root});
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().code == ELOOP || removed.error().code == ENOTDIR) << removed.error().text;
    EXPECT_FALSE(PathGuard::move(path, root + "/taken.txt", {root}));
    EXPECT_FALSE(PathGuard::move(root + "/keep.txt", path, {root}));
    EXPECT_TRUE(PathGuard::removeContents(root + "/tree/deep", {root}).size() == 1);
    EXPECT_TRUE(fixture.outsideIntact());
    EXPECT_TRUE(fs::exists(root + "/keep.txt"));

    // A link among the roots' own folders is trusted: the roots are the anchors.
    fs::create_directory_symlink(root, fixture.temp / "root-link");
    EXPECT_TRUE(PathGuard::remove((fixture.temp / "root-link/keep.txt").string(), {(fixture.temp / "root-link").string()}));
}

TEST(PathGuard, CheckFindsEntriesOnlyThroughRealFolders) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    fs::create_directory_symlink(fixture.outside, root + "/link");
    EXPECT_TRUE(PathGuard::check(root + "/tree/deep/b.txt", {root}));
    EXPECT_TRUE(PathGuard::check(root + "/tree", {"/elsewhere", root}));
    // The entry itself may be a link (it is what a move takes), but nothing is reached through one.
    EXPECT_TRUE(PathGuard::check(root + "/link", {root}));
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
        EXPECT_EQ(found.error().path, path);
    }
}

TEST(PathGuard, RemoveContentsGoesOnPastWhatItCannotRemove) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    fixture.temp.write("root/tree/locked/inner.txt", "i");
    fixture.temp.write("root/tree/z.txt", "z");
    // Root removes everything: the child drops to an unprivileged user, who owns the tree
    // but cannot change the locked folder.
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
        for (const auto& entry : fs::recursive_directory_iterator(fixture.temp.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(fixture.temp.path().c_str(), 65534, 65534), 0);
    }
    fs::permissions(root + "/tree/locked", fs::perms(0555));
    const int status = testing::inChildProcess([&] {
        if (privileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        const auto failures = PathGuard::removeContents(root + "/tree", {root});
        return failures.size() == 1 && failures[0].path == root + "/tree/locked" && failures[0].code == EACCES;
    });
    EXPECT_EQ(status, 0);
    fs::permissions(root + "/tree/locked", fs::perms(0755));
    EXPECT_TRUE(fs::exists(root + "/tree/locked/inner.txt"));
    EXPECT_FALSE(fs::exists(root + "/tree/a.txt"));
    EXPECT_FALSE(fs::exists(root + "/tree/deep"));
    EXPECT_FALSE(fs::exists(root + "/tree/z.txt"));
    EXPECT_TRUE(fs::is_directory(root + "/tree"));

    // The contents of a root itself may be removed; the root stays.
    EXPECT_TRUE(PathGuard::removeContents(root, {root}).empty());
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fixture.outsideIntact());
}

TEST(PathGuard, MoveNeverReplacesAnything) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    const std::string second = (fixture.temp / "second").string();
    fs::create_directories(root + "/empty");

    const auto onEmpty = PathGuard::move(root + "/tree", root + "/empty", {root});
    ASSERT_FALSE(onEmpty);
    EXPECT_EQ(onEmpty.error().code, EEXIST);
    EXPECT_FALSE(PathGuard::move(root + "/keep.txt", root + "/tree/a.txt", {root}));
    EXPECT_TRUE(fs::exists(root + "/tree/deep/b.txt"));

    // Between two roots on one file system; the target's folder must exist.
    fs::create_directories(second);
    ASSERT_TRUE(PathGuard::move(root + "/tree", second + "/tree", {root, second}));
    EXPECT_TRUE(fs::exists(second + "/tree/deep/b.txt"));
    EXPECT_FALSE(fs::exists(root + "/tree"));
    const auto noFolder = PathGuard::move(root + "/keep.txt", second + "/missing/keep.txt", {root, second});
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().code, ENOENT);
    // Either end outside the roots refuses.
    EXPECT_EQ(PathGuard::move(root + "/keep.txt", second + "/keep.txt", {root}).error().code, EPERM);
}

TEST(PathGuard, LinkIsMadeOnlyInAFreePlaceUnderTheRoots) {
    GuardedTree fixture;
    const auto& root = fixture.root;
    ASSERT_TRUE(PathGuard::link(root + "/tree/to-outside", fixture.outside, {root}));
    EXPECT_EQ(fs::read_symlink(root + "/tree/to-outside"), fixture.outside);  // the target as given

    const auto taken = PathGuard::link(root + "/keep.txt", fixture.outside, {root});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, EEXIST);
    EXPECT_EQ(PathGuard::link(fixture.outside + "/new", root, {root}).error().code, EPERM);
    // A parent swapped for a link is not followed.
    fs::remove_all(root + "/tree/deep");
    fs::create_directory_symlink(fixture.outside, root + "/tree/deep");
    EXPECT_FALSE(PathGuard::link(root + "/tree/deep/new", root, {root}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fixture.outside + "/new")));
}

}  // namespace
}  // namespace norvo
