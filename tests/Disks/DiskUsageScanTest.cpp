#include "NorvoCore/Disks/DiskUsageScan.hpp"

#include "NorvoCore/Disks/DiskHistory.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/DeepFolders.hpp"
#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A namespace of its own: this file may be compiled together with the folder's others.
namespace norvo::scantest {
namespace {

using testing::allocateAt;
using testing::DeepTempFolder;
using testing::FakeSystemHost;
using testing::makeChain;
using testing::TempFolder;
using Kind = TreeWalk::Kind;
using Node = DiskUsage::Node;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1 << 20;
const Date scanNow = Date::since1970(1'750'000'000);
const double cutoff = scanNow.secondsSince1970 - 604800;

// Entries handed out from a list, or made one by one by a function; records what it was
// asked to skip.
class ScriptedWalk final : public TreeWalk {
public:
    explicit ScriptedWalk(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    explicit ScriptedWalk(std::function<bool(Entry&)> make) : make_(std::move(make)) {}
    const Entry* next() override {
        if (make_) return make_(made_) ? &made_ : nullptr;
        return at_ < entries_.size() ? &entries_[at_++] : nullptr;
    }
    void skip() override { skipped.push_back(at_ > 0 ? entries_[at_ - 1].path : made_.path); }
    std::vector<std::string> skipped;

private:
    std::vector<Entry> entries_;
    std::size_t at_ = 0;
    std::function<bool(Entry&)> make_;
    Entry made_;
};

TreeWalk::Status status(int64_t bytes, int64_t modified = 0, std::optional<int64_t> born = std::nullopt,
                        uint64_t links = 1, uint64_t inode = 1, bool regular = true) {
    return {1, inode, links, bytes / 512, modified, born, regular};
}

TreeWalk::Entry entry(std::string path, int depth, Kind kind, std::optional<TreeWalk::Status> given = status(0)) {
    return {std::move(path), depth, kind, given, 0};
}

TreeWalk::Factory scripted(std::map<std::string, std::vector<TreeWalk::Entry>> trees) {
    return [trees = std::move(trees)](const std::string& root, const TreeWalk::KeepOut&) -> std::unique_ptr<TreeWalk> {
        const auto found = trees.find(root);
        if (found == trees.end()) return nullptr;
        return std::make_unique<ScriptedWalk>(found->second);
    };
}

DiskUsage::Walker walkerOver(TreeWalk::Factory walks, DiskUsage::Progress& progress, const DiskUsage::Access& access = {},
                             const std::string& home = "/home/u") {
    return DiskUsage::Walker(access, home, 1e18, progress, cutoff, std::move(walks));
}

// A scan that reads no machine: no volumes, a store of its own, a given walk factory.
struct Scanner {
    TempFolder store;
    FakeSystemHost host;
    DiskUsage::Progress progress;
    TreeWalk::Factory walks = TreeWalk::systemFactory(4);

    DiskUsage::Report scan(const std::optional<std::string>& path, const std::optional<DiskUsage::Volume>& volume = {},
                           const DiskUsage::Access& access = {}, double deadline = 1e9, std::string home = "/home/u") {
        DiskUsage::Scanning scanning{walks, &host, nullptr, store.path()};
        return DiskUsage::scan(path, volume, access, deadline, progress, home, scanning);
    }
};

int64_t allocated(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_blocks) * 512 : -1;
}

bool allocate(const fs::path& path, int64_t bytes) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool done = ::posix_fallocate(fd, 0, bytes) == 0;
    ::close(fd);
    return done;
}

const Node* child(const Node& node, const std::string& name) {
    for (const auto& each : node.children)
        if (each.name == name) return &each;
    return nullptr;
}

// ---- Real trees ------------------------------------------------------------------------

TEST(DiskUsageScanTest, HardLinkedFilesCountOnceAcrossTheFoldersOfOneScan) {
    TempFolder temp;
    temp.write("one/a/file", std::string(20000, 'x'));
    temp.write("one/own", "own");
    fs::create_directories(temp / "two");
    fs::create_hard_link(temp / "one/a/file", temp / "one/second");
    fs::create_hard_link(temp / "one/a/file", temp / "two/third");
    const int64_t file = allocated(temp / "one/a/file");
    const int64_t own = allocated(temp / "one/own");

    DiskUsage::Progress progress;
    auto walker = walkerOver(TreeWalk::systemFactory(2), progress);
    const auto one = walker.walk((temp / "one").string());
    const auto two = walker.walk((temp / "two").string());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->bytes, file + own);
    EXPECT_EQ(one->files, 2);
    EXPECT_EQ(two->bytes, 0);
    EXPECT_EQ(two->files, 0);
    EXPECT_EQ(walker.totalBytes, file + own);
    EXPECT_EQ(walker.totalFiles, 2);
    EXPECT_EQ(walker.seenInodes.size(), 1u);  // a file with one link never enters the set
    // A folder's own blocks are never counted.
    EXPECT_GT(allocated(temp / "one/a"), 0);
    EXPECT_EQ(child(*one, "a"), nullptr);  // below 1 MiB: counted, not shown
}

TEST(DiskUsageScanTest, BigFilesAreRegularFilesOfAtLeast200MiB) {
    TempFolder temp;
    const int64_t big = 200 * MiB;
    if (!allocate(temp / "tree/big", big) || !allocate(temp / "tree/short", big - 4096) ||
        allocated(temp / "tree/big") != big || allocated(temp / "tree/short") != big - 4096)
        GTEST_SKIP() << "this file system does not allocate to the block";
    fs::create_symlink(temp / "tree/big", temp / "tree/link");
    Scanner scanner;
    const auto report = scanner.scan((temp / "tree").string());
    ASSERT_EQ(report.bigFiles.size(), 1u);
    EXPECT_EQ(report.bigFiles[0].path, (temp / "tree/big").string());
    EXPECT_EQ(report.bigFiles[0].bytes, big);
    EXPECT_EQ(report.root.bytes, 2 * big - 4096 + allocated(temp / "tree/link"));
    EXPECT_EQ(report.root.files, 3);

    // The path of a single file yields no node, while the file is still a big file.
    const auto single = scanner.scan((temp / "tree/big").string());
    EXPECT_EQ(single.root.name, "big");
    EXPECT_EQ(single.root.lock, DiskUsage::Lock::noAccess);
    EXPECT_EQ(single.root.bytes, 0);
    EXPECT_TRUE(single.complete);
    ASSERT_EQ(single.bigFiles.size(), 1u);
    EXPECT_EQ(single.bigFiles[0].bytes, big);
}

TEST(DiskUsageScanTest, AFolderShowsItsLargest300ChildrenOf1MiBOrMore) {
    TempFolder temp;
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(allocate(temp / ("tree/d" + std::to_string(i)) / "f", 2 * MiB + (i % 7) * 4096));
    ASSERT_TRUE(allocate(temp / "tree/small/f", MiB - 4096));
    Scanner scanner;
    const auto report = scanner.scan((temp / "tree").string());
    ASSERT_EQ(report.root.children.size(), 300u);
    EXPECT_TRUE(std::is_sorted(report.root.children.begin(), report.root.children.end(),
                               [](const Node& a, const Node& b) { return a.bytes > b.bytes; }));
    EXPECT_EQ(report.root.children.back().bytes, 2 * MiB + 4096);  // the 100 smallest went
    EXPECT_EQ(child(report.root, "small"), nullptr);
    int64_t sum = MiB - 4096;
    for (int i = 0; i < 400; ++i) sum += 2 * MiB + (i % 7) * 4096;
    EXPECT_EQ(report.root.bytes, sum);  // sizes keep what is not shown
    EXPECT_EQ(report.root.files, 401);
}

TEST(DiskUsageScanTest, ADeadlineStopsAtThe5000thEntryOfTheWalkBeforeHandlingIt) {
    TempFolder temp;
    for (int i = 0; i < 6000; ++i) temp.write("tree/f" + std::to_string(i), "x");
    // The walk's 5000th entry: the root's way in, then the 4999th file.
    std::string fifthThousandth;
    {
        auto walk = TreeWalk::system((temp / "tree").string(), {}, 0);
        for (int i = 0; i < 5000; ++i) fifthThousandth = walk->next()->path;
    }
    Scanner scanner;
    const DiskUsage::Volume volume{(temp / "tree").string(), "Tree", 1000 * MiB, 500 * MiB, 0, false, false, ""};
    const auto report = scanner.scan(std::nullopt, volume, {}, 0);
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(scanner.progress.path(), fifthThousandth);
    EXPECT_EQ(scanner.progress.files(), 4998);
    EXPECT_EQ(report.root.files, 4998);  // a stopped walk still gives what it counted
    EXPECT_EQ(report.root.path, (temp / "tree").string());
    EXPECT_FALSE(fs::exists(DiskHistory::snapshotFile(volume.path, scanner.store.path())));

    TempFolder few;
    for (int i = 0; i < 100; ++i) few.write("tree/f" + std::to_string(i), "x");
    Scanner complete;
    const DiskUsage::Volume small{(few / "tree").string(), "Few", 1000 * MiB, 500 * MiB, 0, false, false, ""};
    const auto done = complete.scan(std::nullopt, small, {}, 0);
    EXPECT_TRUE(done.complete);
    EXPECT_EQ(done.root.files, 100);
    EXPECT_TRUE(fs::exists(DiskHistory::snapshotFile(small.path, complete.store.path())));
}

TEST(DiskUsageScanTest, ACancelFromAnotherThreadStopsTheScan) {
    int64_t made = 0;
    Scanner scanner;
    scanner.walks = [&](const std::string& root, const TreeWalk::KeepOut&) -> std::unique_ptr<TreeWalk> {
        // Files without end, below a folder: only a stop ends this walk.
        return std::make_unique<ScriptedWalk>([&made, root](TreeWalk::Entry& next) {
            next = made == 0 ? entry(root, 0, Kind::folderIn)
                             : entry(root + "/f" + std::to_string(made), 1, Kind::file, status(4096));
            ++made;
            return true;
        });
    };
    std::thread canceller([&] {
        while (scanner.progress.files() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        scanner.progress.cancel();
    });
    const auto report = scanner.scan("/data");
    canceller.join();
    EXPECT_FALSE(report.complete);
    EXPECT_GT(report.root.files, 0);
    EXPECT_EQ(made % 5000, 0);
    EXPECT_EQ(report.root.bytes, report.root.files * 4096);
}

TEST(DiskUsageScanTest, PrivacyFoldersAreSkippedByAccess) {
    TempFolder temp;
    const std::string home = (temp / "home").string();
    for (const std::string folder : {"Desktop", "Documents", "Library/CloudStorage", "Library/Containers", "Music"})
        temp.write("home/" + folder + "/file", "x");
    const auto scanned = [&](const DiskUsage::Access& access) {
        Scanner scanner;
        const auto report = scanner.scan(home, std::nullopt, access, 1e9, home);
        std::vector<std::string> skipped;
        for (const auto& node : report.skipped) {
            EXPECT_EQ(node.lock, DiskUsage::Lock::privacy);
            skipped.push_back(node.name);
        }
        std::sort(skipped.begin(), skipped.end());
        return std::pair(skipped, report.root.files);
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(scanned({}), std::pair(Names{"CloudStorage", "Containers", "Desktop", "Documents"}, int64_t{1}));
    EXPECT_EQ(scanned({false, true, {}}), std::pair(Names{"CloudStorage", "Containers"}, int64_t{3}));
    EXPECT_EQ(scanned({true, false, {}}), std::pair(Names{"CloudStorage"}, int64_t{4}));
    EXPECT_EQ(scanned({true, false, {home + "/Library/CloudStorage"}}), std::pair(Names{}, int64_t{5}));
}

TEST(DiskUsageScanTest, SkipRules) {
    const std::string home = "/Users/u";
    const DiskUsage::Access none;
    const DiskUsage::Access user{false, true, {}};
    const DiskUsage::Access full{true, false, {}};
    const DiskUsage::Access allowed{false, false, {"/Users/u/Library/Mobile Documents", "/Users/u/Library/CloudStorage"}};
    struct Case {
        std::string path;
        const DiskUsage::Access& access;
        bool skip;
    };
    const Case cases[] = {
        {"/Users/u/Desktop", none, true},
        {"/Users/u/Desktop", user, false},
        {"/Users/u/Downloads", user, false},
        {"/Users/u/Library/Group Containers", user, true},
        {"/Users/u/Library/Daemon Containers", full, false},
        {"/Users/u/Library/CloudStorage", full, true},
        {"/Users/u/Library/CloudStorage", allowed, false},
        {"/Users/u/Library/Mobile Documents", allowed, false},
        {"/Users/u/Library/Containers", allowed, true},
        {"/Users/u/Desktop/inner", none, false},  // only the folders themselves
        {"/Users/uDesktop", none, false},
        {"/Users/other/Desktop", none, false},
        {"/Users/other/Library/CloudStorage", none, false},
        {"/Users/u/Music", none, false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(DiskUsage::Walker::skip(each.path, home, each.access), each.skip) << each.path;
}

TEST(DiskUsageScanTest, AMissingPathGivesAnUnreadableRoot) {
    Scanner scanner;
    const auto report = scanner.scan("/no/such/folder");
    EXPECT_EQ(report.root.name, "folder");
    EXPECT_EQ(report.root.path, "/no/such/folder");
    EXPECT_EQ(report.root.lock, DiskUsage::Lock::noAccess);
    EXPECT_EQ(report.root.bytes, 0);
    EXPECT_TRUE(report.root.isFolder);
    EXPECT_TRUE(report.complete);
    EXPECT_FALSE(report.recentSince);
}

TEST(DiskUsageScanTest, TheSameTreeScannedTwiceGivesTheSameReport) {
    TempFolder temp;
    for (int folder = 0; folder < 30; ++folder)
        for (int file = 0; file < 20; ++file)
            ASSERT_TRUE(allocate(temp / ("tree/f" + std::to_string(folder)) / ("s" + std::to_string(file % 3)) /
                                     ("x" + std::to_string(file)),
                                 (folder * 20 + file + 1) * 8192));
    fs::create_hard_link(temp / "tree/f1/s1/x1", temp / "tree/f2/hard");
    fs::create_symlink("nowhere", temp / "tree/f3/dangling");
    const auto scanned = [&](int readers) {
        Scanner scanner;
        scanner.walks = TreeWalk::systemFactory(readers);
        auto report = scanner.scan((temp / "tree").string());
        report.date = {};
        report.seconds = 0;
        return report;
    };
    const auto first = scanned(4);
    EXPECT_EQ(first.root.files, 601);  // the link counts, the second name of a file does not
    EXPECT_EQ(scanned(4), first);
    EXPECT_EQ(scanned(0), first);
}

TEST(DiskUsageScanTest, TheReportOfA1000LevelTreeIsStoredAndReadBackEqual) {
    TempFolder temp;
    std::string bottom = (temp / "tree").string();
    ASSERT_EQ(::mkdir(bottom.c_str(), 0755), 0);
    for (int level = 0; level < 1000; ++level) {
        bottom += "/d";
        ASSERT_EQ(::mkdir(bottom.c_str(), 0755), 0) << level;  // create_directories gives up on a path this deep
    }
    ASSERT_TRUE(allocate(fs::path(bottom) / "f", MiB));
    Scanner scanner;
    auto report = scanner.scan((temp / "tree").string());
    report.date = Date::since1970(std::floor(report.date.secondsSince1970));  // the stored form keeps whole seconds
    int shown = 0;  // every folder of the chain holds the MiB, so each is shown
    for (const Node* node = &report.root; !node->children.empty() && node->children[0].isFolder;
         node = &node->children[0])
        ++shown;
    ASSERT_EQ(shown, 1000);

    const fs::path& store = scanner.store.path();
    ASSERT_TRUE(NorvoStore::writeJSON(report, store / "scan.json"));
    EXPECT_EQ(NorvoStore::readJSON<DiskUsage::Report>(store / "scan.json"), report);

    const NorvoStore::ScanRequest request(std::nullopt, (temp / "tree").string());
    ASSERT_TRUE(NorvoStore::postScan(request, store));
    const auto text = NorvoStore::encoder().encode(report);
    ASSERT_TRUE(text);
    ASSERT_TRUE(NorvoStore::completeScan(request.id, *text, store));
    const auto answer = NorvoStore::scanResult(request.id, store);
    ASSERT_TRUE(answer);
    EXPECT_EQ(NorvoStore::decoder().decode<DiskUsage::Report>(*answer), report);

    // A file of the same shape nested 100,000 folders deep is refused before anything is built.
    std::string hostile = R"({"root":)";
    for (int level = 0; level < 100000; ++level) hostile += R"({"name":"d","children":[)";
    for (int level = 0; level < 100000; ++level) hostile += "]}";
    ASSERT_TRUE(writeFileAtomically(store / "hostile.json", hostile + "}"));
    EXPECT_FALSE(NorvoStore::readJSON<DiskUsage::Report>(store / "hostile.json"));
}

// A report stored and read back through the store's coders: equal to what was written.
void expectStoredAndReadBackEqual(DiskUsage::Report report, const fs::path& store) {
    report.date = Date::since1970(std::floor(report.date.secondsSince1970));  // the stored form keeps whole seconds
    const auto text = NorvoStore::encoder().encode(report);
    ASSERT_TRUE(text) << "the report cannot be written";
    EXPECT_EQ(NorvoStore::decoder().decode<DiskUsage::Report>(*text), report);
    ASSERT_TRUE(NorvoStore::writeJSON(report, store / "scan.json"));
    EXPECT_EQ(NorvoStore::readJSON<DiskUsage::Report>(store / "scan.json"), report);
}

TEST(DiskUsageScanTest, AChainDeeperThanAPathCanNameIsFoldedAndItsReportStored) {
    DeepTempFolder temp;
    fs::create_directories(temp / "tree");
    // 5,000 folders, the MiB at the bottom: every folder of the chain would be shown.
    ASSERT_TRUE(makeChain(temp / "tree", 5000, [](int fd, int level) { return level < 5000 || allocateAt(fd, "f", MiB); }));
    Scanner scanner;
    const auto report = scanner.scan((temp / "tree").string());
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.root.bytes, MiB);
    EXPECT_EQ(report.root.files, 1);

    // Named down to the last folder whose path the system could take; that one holds the rest.
    int levels = 0;
    const Node* deepest = &report.root;
    while (!deepest->children.empty()) {
        EXPECT_FALSE(deepest->folded) << deepest->path.size();
        ASSERT_EQ(deepest->children.size(), 1u);
        deepest = &deepest->children[0];
        ++levels;
    }
    EXPECT_LE(deepest->path.size(), DiskUsage::longestPath);
    EXPECT_GT(deepest->path.size() + 2, DiskUsage::longestPath);  // its subfolder's would not fit
    EXPECT_EQ(levels, static_cast<int>(deepest->path.size() - report.root.path.size()) / 2);
    EXPECT_EQ(deepest->folded, true);
    EXPECT_EQ(deepest->bytes, MiB);
    EXPECT_EQ(deepest->files, 1);
    EXPECT_EQ(deepest->recentBytes, MiB);
    EXPECT_TRUE(report.skipped.empty());
    expectStoredAndReadBackEqual(report, scanner.store.path());
    EXPECT_NE(NorvoStore::encoder().encode(report)->find(R"("folded":true)"), std::string::npos);
}

TEST(DiskUsageScanTest, FoldedFoldersKeepTheirSizesInTheDeepestAncestorThatFits) {
    const std::string a = "/r/a";
    const std::string far = a + "/" + std::string(DiskUsage::longestPath - a.size(), 'x');  // one byte too long
    const std::string near = "/r/" + std::string(DiskUsage::longestPath - 3, 'y');         // just fits
    std::vector<TreeWalk::Entry> entries{
        entry("/r", 0, Kind::folderIn),
        entry(a, 1, Kind::folderIn),
        entry(far, 2, Kind::folderIn),
        entry(far + "/f", 3, Kind::file, status(2 * MiB)),
        entry(far + "/g", 3, Kind::folderIn),
        entry(far + "/g/f", 4, Kind::file, status(3 * MiB, 0, {}, 1, 2)),
        entry(far + "/g", 3, Kind::folderOut),
        entry(far + "/closed", 3, Kind::folderIn),
        entry(far + "/closed", 3, Kind::unreadableFolder),
        entry(far, 2, Kind::folderOut),
        entry(a + "/f", 2, Kind::file, status(MiB, 0, {}, 1, 3)),
        entry(a, 1, Kind::folderOut),
        entry(near, 1, Kind::folderIn),
        entry(near + "/closed", 2, Kind::folderIn),
        entry(near + "/closed", 2, Kind::unreadableFolder),
        entry(near + "/f", 2, Kind::file, status(4 * MiB, 0, {}, 1, 4)),
        entry(near, 1, Kind::folderOut),
        entry("/r", 0, Kind::folderOut),
    };
    DiskUsage::Progress progress;
    auto walker = walkerOver(scripted({{"/r", entries}}), progress);
    const auto root = walker.walk("/r");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->bytes, 10 * MiB);
    EXPECT_EQ(root->files, 4);
    EXPECT_FALSE(root->folded);
    ASSERT_EQ(root->children.size(), 2u);
    const Node& shown = root->children[0];
    EXPECT_EQ(shown.path, a);
    EXPECT_EQ(shown.bytes, 6 * MiB);
    EXPECT_EQ(shown.files, 3);
    EXPECT_EQ(shown.folded, true);
    EXPECT_TRUE(shown.children.empty());
    // A folder whose path fits is named, with its unreadable subfolder that does not.
    const Node& fits = root->children[1];
    EXPECT_EQ(fits.path, near);
    EXPECT_EQ(fits.folded, true);
    EXPECT_TRUE(fits.children.empty());
    EXPECT_TRUE(walker.skipped.empty());
}

// Shapes of the same number of folders (6,000) and files (6,000), however deep.
struct Shape {
    const char* name;
    std::function<bool(const fs::path& top)> make;
};

bool fileIn(int fd, int number) { return allocateAt(fd, "f" + std::to_string(number), 0); }

const Shape shapes[] = {
    {"a chain of 6,000 folders", [](const fs::path& top) {
         return makeChain(top, 6000, [](int fd, int) { return fileIn(fd, 0); });
     }},
    {"a chain of 2,000 folders, two empty ones beside each",
     [](const fs::path& top) {
         return makeChain(top, 2000, [](int fd, int) {
             return ::mkdirat(fd, "a", 0755) == 0 && ::mkdirat(fd, "b", 0755) == 0 && fileIn(fd, 0) && fileIn(fd, 1) &&
                    fileIn(fd, 2);
         });
     }},
    {"a wide folder",
     [](const fs::path& top) {
         const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         bool made = fd >= 0;
         for (int i = 0; made && i < 6000; ++i)
             made = ::mkdirat(fd, ("d" + std::to_string(i)).c_str(), 0755) == 0 && fileIn(fd, i);
         if (fd >= 0) ::close(fd);
         return made;
     }},
    {"a balanced tree",
     [](const fs::path& top) {
         // Folder i lies in folder (i - 1) / 8, folder 0 being the top: eight to a folder.
         std::vector<fs::path> folders{top};
         for (int i = 1; i <= 6000; ++i) {
             folders.push_back(folders[static_cast<std::size_t>((i - 1) / 8)] / ("d" + std::to_string(i)));
             if (::mkdir(folders.back().c_str(), 0755) != 0) return false;
             std::ofstream(folders.back() / "f");
         }
         return true;
     }},
};

// What a folder costs whatever the shape is measured in bench/ (DiskUsageScanBench's deep
// chain beside the tree): a busy machine makes timings here mean nothing. Here every shape
// is scanned whole, however deep.
TEST(DiskUsageScanTest, EveryShapeOfTheTreeIsScannedWhole) {
    DeepTempFolder temp;
    int made = 0;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const fs::path top = temp / ("shape" + std::to_string(made++));
        fs::create_directories(top);
        ASSERT_TRUE(shape.make(top));
        Scanner scanner;
        scanner.walks = TreeWalk::systemFactory(0);  // no readers: the consumer's own walk
        const auto report = scanner.scan(top.string());
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.root.files, 6000);
    }
}

// Two folders exchanged (RENAME_EXCHANGE) over and over while they are scanned: neither is
// ever read under both names, so no scan counts more than there is.
TEST(DiskUsageScanTest, FoldersExchangedDuringTheScanAreNeverCountedTwice) {
    TempFolder temp;
    const fs::path top = temp / "tree";
    int64_t exists = 0;
    int64_t files = 0;
    for (const auto& [folder, count] : {std::pair{"small", 20}, std::pair{"large", 200}})
        for (int i = 0; i < count; ++i) {
            const auto file = top / folder / ("f" + std::to_string(i));
            ASSERT_TRUE(allocate(file, 64 * 1024));
            exists += allocated(file);
            ++files;
        }
    const std::string small = (top / "small").string();
    const std::string large = (top / "large").string();
    if (::renameat2(AT_FDCWD, small.c_str(), AT_FDCWD, large.c_str(), RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "this file system cannot exchange folders";
    std::atomic<bool> racing{true};
    std::thread exchanger([&] {
        while (racing.load()) ::renameat2(AT_FDCWD, small.c_str(), AT_FDCWD, large.c_str(), RENAME_EXCHANGE);
    });
    for (int round = 0; round < 100; ++round) {
        Scanner scanner;
        scanner.walks = TreeWalk::systemFactory(round % 2 == 0 ? 0 : 4);
        const auto report = scanner.scan(top.string());
        EXPECT_LE(report.root.bytes, exists) << "round " << round;
        EXPECT_LE(report.root.files, files) << "round " << round;
    }
    racing.store(false);
    exchanger.join();
}

TEST(DiskUsageScanTest, AStoppedScanLeavesNoThreadOrDescriptor) {
    TempFolder temp;
    for (int folder = 0; folder < 100; ++folder)
        for (int file = 0; file < 100; ++file)
            temp.write("tree/f" + std::to_string(folder) + "/x" + std::to_string(file), "x");
    const auto count = [](const char* folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    const auto descriptors = count("/proc/self/fd");
    const auto threads = count("/proc/self/task");
    Scanner scanner;
    const auto report = scanner.scan((temp / "tree").string(), std::nullopt, {}, 0);
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(count("/proc/self/fd"), descriptors);
    EXPECT_EQ(count("/proc/self/task"), threads);
}

// ---- Volumes ---------------------------------------------------------------------------

TEST(DiskUsageScanTest, AStartupVolumeBooksWhatItDidNotWalkAsTheRemainder) {
    constexpr int64_t GB = 1'000'000'000;
    const auto homeOf = [](int64_t bytes) {
        return scripted({{"/home/u",
                          {entry("/home/u", 0, Kind::folderIn), entry("/home/u/f", 1, Kind::file, status(bytes)),
                           entry("/home/u", 0, Kind::folderOut)}}});
    };
    const DiskUsage::Volume volume{"/", "Disk", 1000 * GB, 400 * GB, 0, true, true, "ext4"};
    Scanner scanner;
    scanner.walks = homeOf(450 * GB);
    const auto report = scanner.scan(std::nullopt, volume);
    EXPECT_EQ(report.root.name, "Disk");
    EXPECT_EQ(report.root.path, "/");
    EXPECT_EQ(report.root.bytes, 600 * GB);
    ASSERT_EQ(report.root.children.size(), 2u);
    EXPECT_EQ(report.root.children[0].path, "/home/u");
    const Node& rest = report.root.children[1];
    EXPECT_EQ(rest.name, "macOS, system and not counted");
    EXPECT_EQ(rest.path, "/System");
    EXPECT_EQ(rest.bytes, 150 * GB);
    EXPECT_FALSE(rest.isFolder);
    EXPECT_TRUE(report.complete);
    EXPECT_TRUE(fs::exists(DiskHistory::snapshotFile("/", scanner.store.path())));

    scanner.walks = homeOf(650 * GB);
    const auto over = scanner.scan(std::nullopt, volume);
    EXPECT_EQ(over.root.bytes, 650 * GB);
    EXPECT_EQ(over.root.children.size(), 1u);
}

TEST(DiskUsageScanTest, AStartupVolumeOfTheRealMachineWalksTheHomeAndApplications) {
    TempFolder temp;
    temp.write("home/file", std::string(5000, 'x'));
    Scanner scanner;
    std::vector<std::string> walked;
    scanner.walks = [&](const std::string& root, const TreeWalk::KeepOut& keepOut) {
        walked.push_back(root);
        return TreeWalk::system(root, keepOut, 0);
    };
    const DiskUsage::Volume volume{"/", "Disk", 0, 0, 0, true, true, ""};
    const auto report = scanner.scan(std::nullopt, volume, {}, 1e9, (temp / "home").string());
    EXPECT_EQ(walked, (std::vector<std::string>{(temp / "home").string(), "/Applications"}));
    if (!fs::exists("/Applications")) {
        EXPECT_EQ(report.root.files, 1);
        ASSERT_EQ(report.root.children.size(), 1u);  // nothing in use on this volume: no remainder
        EXPECT_EQ(report.root.children[0].path, (temp / "home").string());
    }
}

// ---- Synthetic walks -------------------------------------------------------------------

TEST(DiskUsageScanTest, RecentMeansTheLaterOfModificationAndBirthAtOrAfterTheCutoff) {
    const auto at = static_cast<int64_t>(cutoff);
    ASSERT_EQ(static_cast<double>(at), cutoff);
    DiskUsage::Progress progress;
    auto walker = walkerOver(scripted({{"/r",
                                        {entry("/r", 0, Kind::folderIn),
                                         entry("/r/born", 1, Kind::file, status(1024, 0, at)),
                                         entry("/r/changed", 1, Kind::file, status(2048, at, 0)),
                                         entry("/r/before", 1, Kind::file, status(4096, at - 1, at - 1)),
                                         entry("/r/nobirth", 1, Kind::file, status(8192, at - 1)),
                                         entry("/r", 0, Kind::folderOut)}}}),
                             progress);
    const auto node = walker.walk("/r");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->recentBytes, 1024 + 2048);
    EXPECT_EQ(node->bytes, 1024 + 2048 + 4096 + 8192);
    EXPECT_EQ(node->name, "/r");  // the walked folder is named with its whole path
}

TEST(DiskUsageScanTest, TwoHundredBigFilesLeaveTheSixtyLargest) {
    std::vector<TreeWalk::Entry> entries{entry("/r", 0, Kind::folderIn)};
    for (int i = 0; i < 200; ++i) {
        // Sizes in a scrambled order, so that trimming has to sort.
        const int64_t bytes = 200 * MiB + ((i * 37) % 200) * MiB;
        entries.push_back(entry("/r/f" + std::to_string(i), 1, Kind::file, status(bytes, 0, {}, 1, 100 + i)));
    }
    entries.push_back(entry("/r/other", 1, Kind::other, status(900 * MiB, 0, {}, 1, 1, false)));
    entries.push_back(entry("/r", 0, Kind::folderOut));
    Scanner scanner;
    scanner.walks = scripted({{"/r", entries}});
    const auto report = scanner.scan("/r");
    ASSERT_EQ(report.bigFiles.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(report.bigFiles[static_cast<std::size_t>(i)].bytes, (399 - i) * MiB);
    EXPECT_EQ(report.root.files, 201);
}

TEST(DiskUsageScanTest, AnUnreadableFolderLosesWhatItCounted) {
    const std::string home = "/home/u";
    std::vector<TreeWalk::Entry> entries{
        entry(home, 0, Kind::folderIn),
        entry(home + "/Mail", 1, Kind::folderIn),
        entry(home + "/Mail/in", 1, Kind::file, status(4 * MiB)),
        entry(home + "/Mail", 1, Kind::unreadableFolder),
        entry(home + "/deep", 1, Kind::folderIn),
        entry(home + "/deep/x", 2, Kind::folderIn),
        entry(home + "/deep/x", 2, Kind::unreadableFolder),
        entry(home + "/deep/y", 2, Kind::file, status(2 * MiB)),
        entry(home + "/deep", 1, Kind::folderOut),
        entry(home + "/cycle", 1, Kind::cycle),
        entry(home + "/gone", 1, Kind::noStatus, std::nullopt),
        entry(home, 0, Kind::folderOut),
    };
    Scanner scanner;
    scanner.walks = scripted({{home, entries}});
    const auto report = scanner.scan(home, std::nullopt, {}, 1e9, home);
    EXPECT_EQ(report.root.bytes, 2 * MiB);
    const Node* mail = child(report.root, "Mail");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->bytes, 0);
    EXPECT_EQ(mail->lock, DiskUsage::Lock::noAccess);
    const Node* deep = child(report.root, "deep");
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->children.size(), 1u);
    EXPECT_EQ(deep->children[0].lock, DiskUsage::Lock::noAccess);
    // Only the unreadable folder directly in the home is listed as skipped.
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].path, home + "/Mail");
}

}  // namespace
}  // namespace norvo::scantest
