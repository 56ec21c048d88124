// The system walk against glibc's fts with a physical walk, no change of directory and
// one file system: the same entries, in the same order, with the same status.
#include "NorvoCore/Platform/TreeWalk.hpp"

#include "tests/support/MountNamespace.hpp"
#include "tests/support/DeepFolders.hpp"
#include "tests/support/SmallStack.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <fts.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

// A namespace of its own: this file may be compiled together with the folder's others.
namespace norvo::treewalktest {
namespace {

using Kind = TreeWalk::Kind;
using testing::TempFolder;
namespace fs = std::filesystem;

// What both walks can tell: everything but the birth time.
struct Row {
    // Compared as text, so both walks must also join the parts of a path alike, slashes included.
    std::string path;
    int depth = 0;
    Kind kind = Kind::noStatus;
    // Device, inode, link count, blocks, modification time in seconds and whether it is a regular
    // file, in this order on both sides. Empty where the entry came without a status.
    std::optional<std::tuple<uint64_t, uint64_t, uint64_t, int64_t, int64_t, bool>> status;

    // Takes in all four members, so a difference in the status alone makes two rows unequal.
    bool operator==(const Row&) const = default;
};

// Lets gtest print readable rows when a comparison fails. Elements 1 and 3 of the status are the
// inode and the block count.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    out << row.path << " depth " << row.depth << " kind " << static_cast<int>(row.kind);
    if (row.status) out << " inode " << std::get<1>(*row.status) << " blocks " << std::get<3>(*row.status);
    return out;
}

// FTS_NS, which fts gives when it could not get a status, has no case of its own and ends in the
// default, as does any other code not listed.
Kind kindOf(int info) {
    switch (info) {
    case FTS_D: return Kind::folderIn;
    case FTS_DP: return Kind::folderOut;
    case FTS_DNR: return Kind::unreadableFolder;
    case FTS_ERR: return Kind::error;
    case FTS_F: return Kind::file;
    case FTS_SL: return Kind::link;
    case FTS_SLNONE: return Kind::danglingLink;
    case FTS_DEFAULT: return Kind::other;
    case FTS_DC: return Kind::cycle;
    case FTS_DOT: return Kind::dot;
    default: return Kind::noStatus;
    }
}

// The reference: fts's rows in the order it returns them. A folder in `skip` still gives its own
// rows, but nothing below it does.
std::vector<Row> ftsRows(const std::string& root, const std::set<std::string>& skip = {}) {
    std::vector<Row> rows;
    // fts_open wants a null-terminated array of non-const pointers, hence the cast.
    char* paths[] = {const_cast<char*>(root.c_str()), nullptr};
    // Without a comparison function, fts returns siblings in the order the folder lists them, and
    // that is the order the walk has to match.
    FTS* walk = ::fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (!walk) return rows;
    while (FTSENT* entry = ::fts_read(walk)) {
        Row row{entry->fts_path, entry->fts_level, kindOf(entry->fts_info), std::nullopt};
        // For an entry without a status the contents of fts_statp are undefined, so they are not
        // read.
        if (row.kind != Kind::noStatus && entry->fts_statp) {
            const struct stat& info = *entry->fts_statp;
            row.status = std::tuple(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                                    static_cast<uint64_t>(info.st_nlink), static_cast<int64_t>(info.st_blocks),
                                    static_cast<int64_t>(info.st_mtim.tv_sec), S_ISREG(info.st_mode));
        }
        // The instruction acts on the entry just returned, so it is given before the next
        // fts_read. fts then leaves out the children and goes on to the folder's FTS_DP visit.
        if (entry->fts_info == FTS_D && skip.contains(row.path)) ::fts_set(walk, entry, FTS_SKIP);
        rows.push_back(std::move(row));
    }
    ::fts_close(walk);
    return rows;
}

// Drains a walk into rows until next() returns null. `eachEntry` runs once an entry is recorded
// and before the next one is asked for, so a test can measure the process or change the tree
// between two steps.
std::vector<Row> walkRows(TreeWalk& walk, const std::set<std::string>& skip = {},
                          const std::function<void()>& eachEntry = {}) {
    std::vector<Row> rows;
    while (const TreeWalk::Entry* entry = walk.next()) {
        Row row{entry->path, entry->depth, entry->kind, std::nullopt};
        if (entry->status) {
            const auto& status = *entry->status;
            row.status = std::tuple(status.device, status.inode, status.links, status.blocks, status.modified,
                                    status.regular);
        }
        // skip() takes no path: it concerns the folder just handed out, so it is called before
        // next() moves on.
        if (entry->kind == Kind::folderIn && skip.contains(row.path)) walk.skip();
        rows.push_back(std::move(row));
        if (eachEntry) eachEntry();
    }
    return rows;
}

// Makes the walk as well. With 0 readers everything is read on the caller's thread. A walk that
// cannot be made gives no rows.
std::vector<Row> walkRows(const std::string& root, int readers, const std::set<std::string>& skip = {}) {
    auto walk = TreeWalk::system(root, {}, readers);
    if (!walk) return {};
    return walkRows(*walk, skip);
}

// The iterator's own descriptor is counted too, but equally in each call, so the difference
// between two counts is right.
int descriptorsOpen() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Linux keeps one entry in /proc/self/task for each thread of the process.
int threads() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Nested and empty folders, a folder to skip, links that lead somewhere and nowhere, a FIFO
// and a pair of hard links in two folders.
void buildFixture(const TempFolder& temp) {
    temp.write("tree/a/one.txt", "one");
    temp.write("tree/a/b/c/deep.txt", std::string(10000, 'x'));
    temp.write("tree/a/b/two.txt", "two");
    temp.write("tree/skipme/hidden.txt", "hidden");
    temp.write("tree/skipme/inner/more.txt", "more");
    temp.write("tree/top.txt", "top");
    fs::create_directories(temp / "tree/empty");
    fs::create_directories(temp / "tree/a/b/empty2");
    // The target is relative to the link's own folder, so this leads to tree/a/one.txt.
    fs::create_symlink("one.txt", temp / "tree/a/link");
    fs::create_symlink("nowhere", temp / "tree/a/dangling");
    // Leads back to a folder of the same tree. A physical walk reports the link itself and does
    // not go through it, so the files of tree/a do not appear a second time.
    fs::create_directory_symlink(temp / "tree/a", temp / "tree/folderlink");
    ::mkfifo((temp / "tree/a/pipe").c_str(), 0644);
    // Both names share one inode with a link count of 2, and each must give a row with the same
    // status.
    fs::create_hard_link(temp / "tree/a/one.txt", temp / "tree/a/b/hard.txt");
    for (int i = 0; i < 40; ++i) temp.write("tree/many/f" + std::to_string(i), "x");
}

TEST(TreeWalkTest, GivesTheSameEntriesAsFtsInTheSameOrder) {
    TempFolder temp;
    buildFixture(temp);
    const std::string root = (temp / "tree").string();
    const std::set<std::string> skip{root + "/skipme"};
    const auto expected = ftsRows(root, skip);
    // Two empty lists would be equal, so the reference must hold real rows before a comparison
    // means anything.
    ASSERT_GT(expected.size(), 20u);
    // The number of readers may change who reads a folder, but neither the rows nor their order.
    for (const int readers : {0, 1, 4}) {
        EXPECT_EQ(walkRows(root, readers, skip), expected) << readers << " readers";
        EXPECT_EQ(walkRows(root, readers), ftsRows(root)) << readers << " readers, nothing skipped";
    }
    // A root given with a trailing "/" keeps it and adds no second one.
    EXPECT_EQ(walkRows(root + "/", 2), ftsRows(root + "/"));
}

TEST(TreeWalkTest, RootsThatAreNoFolders) {
    TempFolder temp;
    buildFixture(temp);
    // The last root passes through a regular file, so its lookup fails with ENOTDIR, where
    // "missing" fails with ENOENT.
    for (const std::string root : {"tree/top.txt", "tree/a/link", "tree/a/dangling", "tree/a/pipe", "missing",
                                   "tree/a/one.txt/below"}) {
        const auto rows = walkRows((temp / root).string(), 2);
        EXPECT_EQ(rows, ftsRows((temp / root).string())) << root;
        // What is no folder is not left again either, so there is one row and no folderOut.
        EXPECT_EQ(rows.size(), 1u) << root;
    }
    EXPECT_EQ(walkRows((temp / "missing").string(), 2).front().kind, Kind::noStatus);
    // An empty root gives no walk at all, while a missing one gives a walk with a single noStatus
    // entry.
    EXPECT_EQ(TreeWalk::system("", {}, 2), nullptr);
}

TEST(TreeWalkTest, BirthTimeComesWithTheStatusWhereTheFileSystemKeepsIt) {
    TempFolder temp;
    temp.write("tree/file", "x");
    auto walk = TreeWalk::system((temp / "tree").string(), {}, 0);
    ASSERT_TRUE(walk);
    // The first entry is the root; the second is the one file in it.
    walk->next();
    const TreeWalk::Entry* file = walk->next();
    ASSERT_TRUE(file && file->status);
    struct statx info {};
    ASSERT_EQ(::statx(AT_FDCWD, (temp / "tree/file").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info), 0);
    // statx succeeds even where there is no birth time to give; the mask tells whether the field
    // was filled in.
    if (info.stx_mask & STATX_BTIME)
        EXPECT_EQ(file->status->born, info.stx_btime.tv_sec);
    else
        EXPECT_FALSE(file->status->born);
}

TEST(TreeWalkTest, DeepTreesKeepFewDescriptorsOpen) {
    TempFolder temp;
    // Every level has a second, empty folder, so that each parent is needed again later.
    std::string path = (temp / "deep").string();
    for (int level = 0; level < 400; ++level) {
        fs::create_directories(path + "/later");
        path += "/d";
    }
    fs::create_directories(path);
    std::ofstream(path + "/leaf") << "leaf";
    const int before = descriptorsOpen();
    for (const int readers : {0, 3}) {
        auto walk = TreeWalk::system((temp / "deep").string(), {}, readers);
        ASSERT_TRUE(walk);
        int most = 0;
        // Taken after each entry and less the count from before the walk, so `most` is the highest
        // number of extra descriptors seen, those of the readers included.
        const auto rows = walkRows(*walk, {}, [&] { most = std::max(most, descriptorsOpen() - before); });
        EXPECT_EQ(rows, ftsRows((temp / "deep").string())) << readers << " readers";
        // The chain is 400 folders deep, so a walk that kept one descriptor open for each folder
        // it is inside would go past 300.
        EXPECT_LT(most, 300) << readers << " readers";
    }
    EXPECT_EQ(descriptorsOpen(), before);
    // Under a limit of 64 open files beyond those the process holds already (other tests may
    // have left files open for the life of the process), far below the tree's depth, nothing
    // fails to open.
    const int status = testing::inChildProcess([&] {
        // The hard limit goes down with the soft one, and an ordinary process cannot raise it
        // again, so this is done in a child. With 6 descriptors open the limit becomes 70, against
        // 400 levels.
        const auto limit = static_cast<rlim_t>(descriptorsOpen() + 64);
        const rlimit low{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
        const auto expected = ftsRows((temp / "deep").string());
        return walkRows((temp / "deep").string(), 0) == expected && walkRows((temp / "deep").string(), 3) == expected;
    });
    EXPECT_EQ(status, 0);
}

TEST(TreeWalkTest, AWalkLeftHalfwayLeavesNoThreadOrDescriptor) {
    TempFolder temp;
    // 60 folders of 30 files make 1800 files, so after the 200 entries taken below most of the
    // tree is still to come.
    for (int folder = 0; folder < 60; ++folder)
        for (int file = 0; file < 30; ++file)
            temp.write("tree/f" + std::to_string(folder) + "/g/x" + std::to_string(file), "x");
    const int descriptors = descriptorsOpen();
    const int running = threads();
    {
        auto walk = TreeWalk::system((temp / "tree").string(), {}, 4);
        ASSERT_TRUE(walk);
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(walk->next());
    }
    // Counted as soon as the block has destroyed the walk: its threads must have ended and its
    // folders must be closed by the time the destructor returns.
    EXPECT_EQ(descriptorsOpen(), descriptors);
    EXPECT_EQ(threads(), running);
}

TEST(TreeWalkTest, FoldersKeptOutAreNotReadAheadButStillWalkedWhenAsked) {
    TempFolder temp;
    buildFixture(temp);
    const std::string root = (temp / "tree").string();
    // With 4 readers the function below may be called on another thread than this one, so the
    // counter is atomic.
    std::atomic<int> asked{0};
    auto walk = TreeWalk::system(root, [&](const std::string& path) {
        ++asked;
        return path.ends_with("/a");
    }, 4);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walkRows(*walk), ftsRows(root));
    // The rows are the same whether or not the function is asked, so the comparison above would
    // not notice if it were ignored.
    EXPECT_GT(asked.load(), 0);
}

TEST(TreeWalkTest, FoldersExchangedAfterTheirListingAreEnteredUnderNeitherName) {
    TempFolder temp;
    temp.write("tree/one/a.txt", "a");
    temp.write("tree/two/b.txt", "b");
    temp.write("tree/two/c.txt", "c");
    const std::string root = (temp / "tree").string();
    const std::string one = root + "/one";
    const std::string two = root + "/two";
    // A trial of the exchange, to skip the test where it is not supported. It leaves the two
    // folders swapped, which does not matter: the expected rows name no file of either.
    if (::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, two.c_str(), RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "this file system cannot exchange folders";
    // On the caller's thread alone, nothing is read before the walk comes to it: the two are
    // exchanged once the tree is listed (its first entry handed out), before either is opened.
    auto walk = TreeWalk::system(root, {}, 0);
    ASSERT_TRUE(walk);
    int handed = 0;
    bool exchanged = false;
    const auto rows = walkRows(*walk, {}, [&] {
        // Entry 1 is the root and entry 2 the first of the two folders, so the exchange falls
        // after that folder is announced and before its contents are read.
        if (++handed == 2) exchanged = ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, two.c_str(), RENAME_EXCHANGE) == 0;
    });
    ASSERT_TRUE(exchanged);
    std::vector<std::pair<std::string, Kind>> seen;
    for (const auto& row : rows) seen.emplace_back(row.path, row.kind);
    // Which of the two folders is listed first is not fixed, so the rows between the root's own
    // two are sorted. The root's rows stay out of the sort, and their places are still checked.
    // Rows with the same path sort by the value of Kind, which puts folderIn before error.
    std::sort(seen.begin() + 1, seen.end() - 1);
    // Each folder comes in and then ends in an error: no folderOut, and no file of either under
    // the wrong name.
    const std::vector<std::pair<std::string, Kind>> expected{
        {root, Kind::folderIn}, {one, Kind::folderIn}, {one, Kind::error},
        {two, Kind::folderIn},  {two, Kind::error},    {root, Kind::folderOut}};
    EXPECT_EQ(seen, expected);
}

// A bind mount of the tree inside itself is a cycle, as for the system walker; a folder
// mounted a second time is entered once, and met again as a cycle.
TEST(TreeWalkTest, FoldersMountedTwiceInTheTreeAreEnteredOnce) {
    if (const auto why = testing::whyNoBindMounts()) GTEST_SKIP() << *why;
    TempFolder temp;
    temp.write("tree/a/file.txt", "file");
    fs::create_directories(temp / "tree/a/loop");
    fs::create_directories(temp / "tree/b");
    const std::string root = (temp / "tree").string();
    // The first mount shows the whole tree again below itself, at an ancestor's place; the second
    // shows `a` again as its sibling `b`.
    const auto status = testing::withBindMounts({{temp / "tree", temp / "tree/a/loop"}, {temp / "tree/a", temp / "tree/b"}}, [&] {
        const auto all = ftsRows(root);
        for (const int readers : {0, 4}) {
            const auto rows = walkRows(root, readers);
            // The copy met second comes as a cycle, and nothing of it follows.
            std::vector<std::string> again;
            // Depth 1 picks out whichever of `a` and `b` was met second. The loop lies deeper and
            // is looked at separately below.
            for (const auto& row : rows)
                if (row.kind == Kind::cycle && row.depth == 1) again.push_back(row.path);
            if (again.size() != 1) return false;
            std::vector<Row> expected;
            // fts compares a folder with its ancestors alone, so it enters both `a` and `b`. Its
            // rows are rewritten to what the walk should give: if `a` came first, tree/b turns
            // from folderIn into cycle, and its folderOut and everything under tree/b/ are
            // dropped.
            for (Row row : all) {
                if (row.path.starts_with(again[0] + "/") || (row.path == again[0] && row.kind == Kind::folderOut)) continue;
                if (row.path == again[0]) row.kind = Kind::cycle;
                expected.push_back(row);
            }
            if (rows != expected) {
                for (const auto& row : rows) std::fprintf(stderr, "walk %s %d\n", row.path.c_str(), static_cast<int>(row.kind));
                for (const auto& row : expected) std::fprintf(stderr, "want %s %d\n", row.path.c_str(), static_cast<int>(row.kind));
                return false;
            }
            const auto loop = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.path.ends_with("/loop"); });
            // Asked where `b` was the copy met second, so that `a` was the one entered: its loop
            // must then be listed, and as a cycle.
            if (again[0] == root + "/b" && (loop == rows.end() || loop->kind != Kind::cycle)) return false;
        }
        return true;
    });
    // No status means the mounts could not be made, which skips the test; a nonzero one means the
    // body found a difference.
    if (!status) GTEST_SKIP() << status.error();
    EXPECT_EQ(*status, 0);
}

TEST(TreeWalkTest, AWalkLeftDeepDownEndsWithoutRecursing) {
    testing::DeepTempFolder temp;
    fs::create_directories(temp / "tree");
    ASSERT_TRUE(testing::makeChain(temp / "tree", 6000));
    for (const int readers : {0, 3}) {
        auto walk = TreeWalk::system((temp / "tree").string(), {}, readers);
        ASSERT_TRUE(walk);
        int folders = 0;
        while (const TreeWalk::Entry* entry = walk->next()) {
            // On the way down a chain nothing but folders being entered may turn up; a folderOut
            // or an error here would mean the walk turned back early.
            ASSERT_EQ(entry->kind, Kind::folderIn) << entry->depth;
            ++folders;
            if (entry->depth == 6000) break;
        }
        // Depths 0 to 6000, the root being 0, make 6001 folders.
        EXPECT_EQ(folders, 6001);
        // What the walk holds goes one folder at a time: a small stack is enough.
        ASSERT_TRUE(testing::onSmallStack([&] { walk.reset(); }, 64 * 1024));
    }
}

// As a user without rights to some folders: root reads every folder anyway.
TEST(TreeWalkTest, UnreadableFoldersComeInAndThenAsUnreadable) {
    TempFolder temp;
    buildFixture(temp);
    // The child below may change to another user, who must be able to pass through the temporary
    // folder to reach the tree at all.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    temp.write("tree/closed/inside.txt", "secret");
    // With mode 0444 the names in this folder can be read but not looked up, so the file is listed
    // and gets no status.
    temp.write("tree/listable/inside.txt", "listed, but no status");
    temp.write("tree/a/b/closed2/x", "x");
    ::chmod((temp / "tree/closed").c_str(), 0);
    ::chmod((temp / "tree/a/b/closed2").c_str(), 0);
    ::chmod((temp / "tree/listable").c_str(), 0444);
    const std::string root = (temp / "tree").string();
    const int status = testing::inChildProcess([&] {
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        // If the folder can be read in spite of its mode, the case under test does not arise.
        if (::access((temp / "tree/closed").c_str(), R_OK) == 0) return false;
        const auto expected = ftsRows(root);
        const bool hasUnreadable = std::any_of(expected.begin(), expected.end(), [](const Row& row) {
            return row.kind == Kind::unreadableFolder;
        });
        const bool hasNoStatus = std::any_of(expected.begin(), expected.end(), [](const Row& row) {
            return row.kind == Kind::noStatus;
        });
        // The reference must contain both kinds, or equal rows would say nothing about folders
        // without rights.
        return hasUnreadable && hasNoStatus && walkRows(root, 0) == expected && walkRows(root, 4) == expected;
    });
    ::chmod((temp / "tree/closed").c_str(), 0755);
    ::chmod((temp / "tree/a/b/closed2").c_str(), 0755);
    ::chmod((temp / "tree/listable").c_str(), 0755);
    if (::geteuid() != 0 && status != 0) GTEST_SKIP() << "no unprivileged user to test with";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace norvo::treewalktest
