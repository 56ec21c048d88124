/*
 * Checks how Cleanup finds removable things: stale temporary files, old logs, partial downloads
 * and what a Homebrew preview reports. The fixture builds a private home, temporary folder and
 * tool root, then points the environment at them, so a test only has to create files, set their
 * times and compare the returned paths. Times are set after the files are written, because
 * creating an entry refreshes the times that the rules judge. Tool lookups run small shell scripts
 * planted under the tool root instead of real programs. Cases about file ownership need root and
 * hand part of their work to an unprivileged user.
 */
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "tests/Cleanup/FileTimes.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

using testing::day;

using testing::setModified;
using testing::setModifiedTree;

// The parents are made first because an output stream creates a file but not its folders. An
// existing file is cut back to one byte, which also refreshes its modification time.
void makeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// The names of the folder in the order the system lists them.
std::vector<std::string> listingOrder(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    // A folder that cannot be opened yields a null entry at once, so the loop ends and the result
    // is empty. The names stay unsorted on purpose: the 500-name test needs the raw order.
    while (const dirent* entry = listing ? ::readdir(listing) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (listing) ::closedir(listing);
    return names;
}

// A home folder, a temporary folder and an empty tool root of their own, so that no rule
// looks at the machine's real ones.
class SystemItems : public ::testing::Test {
protected:
    // The base is made canonical before the other paths are built from it, because results are
    // compared as strings and a link above the test folder would give the same file two spellings.
    SystemItems()
        : base_(fs::canonical(root_.path())),
          home_((base_ / "home").string()),
          tmp_((base_ / "tmp").string()),
          tools_((base_ / "tools").string()),
          homeEnv_("HOME", home_.c_str()),
          tmpEnv_("TMPDIR", tmp_.c_str()),
          toolEnv_("KSTNORVO_TOOL_ROOT", tools_.c_str()) {
        for (const auto& folder : {home_, tmp_, tools_}) fs::create_directories(folder);
    }

    // Passes the folder explicitly and as not shared, so these tests judge the listing rules
    // alone, without the lookup through TMPDIR that temporaryFolder() does.
    std::vector<std::string> temp(const std::vector<std::string>& processPaths = {}) const {
        return Cleanup::tempFiles(now_, processPaths, Cleanup::TemporaryFolder{tmp_, false});
    }
    std::string inTemp(const std::string& name) const { return tmp_ + "/" + name; }
    std::string inHome(const std::string& relative) const { return home_ + "/" + relative; }

    // Plants a script at the place under tools_ that stands for the usual absolute path, and
    // returns where it really lies, which is what brewPath() is expected to report.
    fs::path brew(const std::string& usual, const std::string& body) const {
        return testing::writeTool(tools_, usual, body);
    }

    // Whole seconds, so that a file time set to exactly now_ minus a limit compares as equal to
    // the limit and is not tipped over it by a rounded fraction.
    const Date now_ = Date::since1970(std::floor(Date::now().secondsSince1970));
    const Date old_ = now_.adding(-10 * day);
    // Members are initialised in this order: base_ needs root_, the three path strings need base_,
    // and the environment guards need the strings. Moving one up would make the constructor read a
    // member that does not exist yet.
    TempFolder root_;
    fs::path base_;
    std::string home_;
    std::string tmp_;
    std::string tools_;
    ScopedEnv homeEnv_;
    ScopedEnv tmpEnv_;
    ScopedEnv toolEnv_;
};

TEST_F(SystemItems, TempFilesLeaveSystemNamesAloneAndJudgeAgeStrictly) {
    // All four are ten days old, so age cannot explain the missing ones: the first three are
    // passed over for their names, and old.txt shows that the age itself is enough.
    for (const auto* name : {"com.apple.launchd.x", ".X11-unix", "TemporaryItems", "old.txt"}) {
        makeFile(inTemp(name));
        setModified(inTemp(name), old_);
    }
    makeFile(inTemp("edge.txt"));
    // The limit is strict. A file exactly tempFileAge old stays out of the list, and one second
    // more puts older.txt in.
    setModified(inTemp("edge.txt"), now_.adding(-Cleanup::tempFileAge));
    makeFile(inTemp("older.txt"));
    setModified(inTemp("older.txt"), now_.adding(-Cleanup::tempFileAge - 1));
    makeFile(inTemp("fresh.txt"));
    EXPECT_EQ(temp(), (std::vector<std::string>{inTemp("old.txt"), inTemp("older.txt")}));
}

TEST_F(SystemItems, TempFolderCountsChangesTwoLevelsDownOnly) {
    // Counted from "near", a is level 1 and recent.txt level 2, so the day-old change is seen and
    // the folder is kept. Under "deep" the same file sits at level 3, goes unseen, and the folder
    // is offered as old.
    makeFile(inTemp("near/a/recent.txt"));
    setModifiedTree(inTemp("near"), old_);
    // This must follow setModifiedTree, which would otherwise overwrite the one recent time with
    // the old one.
    setModified(inTemp("near/a/recent.txt"), now_.adding(-day));
    makeFile(inTemp("deep/a/b/recent.txt"));
    setModifiedTree(inTemp("deep"), old_);
    setModified(inTemp("deep/a/b/recent.txt"), now_.adding(-day));
    EXPECT_EQ(temp(), std::vector<std::string>{inTemp("deep")});
    EXPECT_EQ(Cleanup::newestChange(inTemp("near"), 2), now_.adding(-day));
    // With a depth of 1 only the folder a is reached, whose time is still old, so the recent file
    // below it does not count.
    EXPECT_EQ(Cleanup::newestChange(inTemp("near"), 1), old_);
    // A missing path gives the earliest date instead of an error.
    EXPECT_EQ(Cleanup::newestChange(inTemp("missing"), 2), Date::distantPast());
}

TEST_F(SystemItems, TempFolderOfManyEntriesIsJudgedByItsFirstFiveHundredNames) {
    const fs::path many = inTemp("many");
    for (int index = 0; index < 600; ++index) makeFile(many / ("f" + std::to_string(index)));
    setModifiedTree(many, old_);
    // The order is read from the system after all the files exist, since a directory listing
    // follows neither creation nor name order and the test has to know which names come within the
    // first 500.
    const auto order = listingOrder(many);
    ASSERT_EQ(order.size(), 600U);
    // A change beyond the first 500 names goes unseen.
    setModified(many / order[550], now_);
    // The folder's own time is set to old as well, so that only the entry at index 550 could make
    // it look recent.
    setModified(many, old_);
    EXPECT_EQ(temp(), std::vector<std::string>{many.string()});
    // Index 499 is the 500th name, the last one looked at, so its change alone takes the folder
    // off the list.
    setModified(many / order[499], now_);
    EXPECT_TRUE(temp().empty());
}

TEST_F(SystemItems, TempFilesSkipLinksSocketsAndFoldersInUse) {
    makeFile(inTemp("target.txt"));
    fs::create_symlink(inTemp("target.txt"), inTemp("link"));
    const std::string socketPath = inTemp("service.sock");
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be strictly shorter than the field: the copy below writes no terminator and
    // relies on the zeroed structure for it.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    makeFile(inTemp("runner/bin/tool"));
    makeFile(inTemp("runner2/x"));
    // Everything is made old, so that whatever is absent from the result was left out for its kind
    // or its use, not for its age.
    for (const auto* name : {"target.txt", "link", "service.sock", "runner", "runner2"}) setModifiedTree(inTemp(name), old_);
    // The first process path lies inside runner, which is therefore in use. The second is
    // "runner2x/tool", which only begins with the same letters as runner2, so runner2 is still
    // offered: a match has to end at a path separator.
    EXPECT_EQ(temp({inTemp("runner/bin/tool"), inTemp("runner2") + "x/tool"}),
              (std::vector<std::string>{inTemp("runner2"), inTemp("target.txt")}));
    ::close(socket);
    EXPECT_TRUE(Cleanup::isInUse("/a/b", {"/a/b"}));
    EXPECT_FALSE(Cleanup::isInUse("/a/b", {"/a/bc"}));
}

TEST_F(SystemItems, TempFilesAreOnlyTheUsersOwnEntriesAndNoneOfASharedFolderForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    const auto folder = testing::unprivilegedFolder(root_, "temporary");
    ASSERT_FALSE(folder.empty());
    makeFile(folder / "nobodys.txt");
    makeFile(folder / "nobodys-folder" / "inner.txt");
    makeFile(folder / "roots.txt");
    for (const auto* name : {"nobodys.txt", "nobodys-folder", "nobodys-folder/inner.txt"})
        ASSERT_TRUE(testing::giveToUnprivileged(folder / name));
    setModifiedTree(folder, old_);
    const std::string path = fs::canonical(folder).string();
    // Listed in the order the result is expected in: a hyphen sorts before a full stop, so the
    // folder precedes the file.
    const std::vector<std::string> nobodys{path + "/nobodys-folder", path + "/nobodys.txt"};
    // Each row is a kind of folder, the user who looks, and what that user should be offered. The
    // shared flag changes the answer for root only; the unprivileged user gets the same two
    // entries either way, and never the file that root owns.
    const struct {
        bool shared;
        bool unprivileged;
        std::vector<std::string> offered;
    } cases[] = {
        {false, false, {path + "/roots.txt"}},
        {true, false, {}},  // root's entries there belong to the system's services too
        {false, true, nobodys},
        {true, true, nobodys},
    };
    const Date now = now_;
    for (const auto& [shared, unprivileged, offered] : cases) {
        const auto listed = [&] {
            return Cleanup::tempFiles(now, {}, Cleanup::TemporaryFolder{path, shared}) == offered;
        };
        // asUnprivileged answers with a status that is 0 when the lambda returned true, while root
        // calls the lambda directly. Both are folded into one bool, and the two flags are printed
        // to tell which row failed.
        EXPECT_TRUE(unprivileged ? testing::asUnprivileged(listed) == 0 : listed()) << shared << unprivileged;
    }
}

TEST_F(SystemItems, TemporaryFolderIsSharedByWhatItIsNotByHowItIsNamed) {
    fs::create_symlink(tmp_, base_ / "tmplink");
    fs::create_symlink("/tmp", base_ / "to-tmp");
    const std::string sharedTmp = fs::canonical("/tmp").string();
    // An empty string marks a machine without this folder, and the loop below skips that row.
    const std::string varTmp = fs::is_directory("/var/tmp") ? fs::canonical("/var/tmp").string() : "";
    // The mode is set in a second step, because the mode given at creation is subject to the
    // process's umask and could lose the write bits for others.
    const auto withMode = [&](const std::string& name, fs::perms mode) {
        fs::create_directory(base_ / name);
        fs::permissions(base_ / name, mode);
        return (base_ / name).string();
    };
    // A folder counts as shared when it has the sticky bit and others may write to it. So 01777
    // and 01733 are shared, 0777 lacks the sticky bit, and 01755 lets no one else write. An unset
    // or empty TMPDIR falls back to /tmp, and links are resolved before judging.
    const struct {
        std::optional<std::string> tmpdir;  // absent: unset
        std::string path;
        bool shared;
    } cases[] = {
        {(base_ / "tmplink").string(), tmp_, false},
        {std::nullopt, sharedTmp, true},
        {"", sharedTmp, true},
        {"/tmp", sharedTmp, true},
        {"/tmp/", sharedTmp, true},
        {(base_ / "to-tmp").string(), sharedTmp, true},
        {"/var/tmp", varTmp, true},
        {withMode("sticky-open", fs::perms(01777)), (base_ / "sticky-open").string(), true},
        {withMode("sticky-drop-box", fs::perms(01733)), (base_ / "sticky-drop-box").string(), true},
        {withMode("open", fs::perms(0777)), (base_ / "open").string(), false},
        {withMode("sticky-own", fs::perms(01755)), (base_ / "sticky-own").string(), false},
        {withMode("private", fs::perms(0700)), (base_ / "private").string(), false},
    };
    for (const auto& [tmpdir, path, shared] : cases) {
        if (path.empty()) continue;  // no "/var/tmp" here
        ScopedEnv set("TMPDIR", tmpdir ? tmpdir->c_str() : nullptr);
        EXPECT_EQ(Cleanup::temporaryFolder(), (Cleanup::TemporaryFolder{path, shared})) << tmpdir.value_or("unset");
    }
    ScopedEnv missing("TMPDIR", (base_ / "missing").c_str());
    // A TMPDIR that names nothing gives no folder at all; it does not fall back to /tmp as the
    // empty value does.
    EXPECT_FALSE(Cleanup::temporaryFolder());
}

TEST_F(SystemItems, OldLogsLookFourLevelsDownAtRegularFilesOnly) {
    const std::string logs = inHome("Library/Logs");
    // Depth counts the file itself: a/b/c/level4.log is at level 4 and is found,
    // a/b/c/d/level5.log is one too deep.
    for (const auto* relative : {"top.log", "a/b/c/level4.log", "a/b/c/d/level5.log", "edge.log", "new.log"})
        makeFile(logs + "/" + relative);
    fs::create_symlink(logs + "/top.log", logs + "/link.log");
    setModifiedTree(logs, now_.adding(-40 * day));
    // Exactly logAge old is not yet old enough, as with temporary files. The link made above is
    // also left out, although top.log, which it points to, is listed.
    setModified(logs + "/edge.log", now_.adding(-Cleanup::logAge));
    setModified(logs + "/new.log", now_);
    EXPECT_EQ(Cleanup::oldLogs(now_), (std::vector<std::string>{logs + "/a/b/c/level4.log", logs + "/top.log"}));
}

TEST_F(SystemItems, OldLogsStopAtFiveThousand) {
    const std::string logs = inHome("Library/Logs");
    for (int index = 0; index < 7000; ++index) makeFile(logs + "/many/" + std::to_string(index) + ".log");
    setModifiedTree(logs, old_.adding(-30 * day));
    const auto found = Cleanup::oldLogs(now_);
    // More files are made than the limit admits, and all of them are old, so only the limit can
    // bound the count.
    EXPECT_EQ(found.size(), Cleanup::mostLogFiles);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    // A linked logs folder is refused whole.
    fs::rename(logs, inHome("Library/RealLogs"));
    fs::create_symlink(inHome("Library/RealLogs"), logs);
    // The renamed files are still old and reachable through the link, so the empty result comes
    // from the link alone.
    EXPECT_TRUE(Cleanup::oldLogs(now_).empty());
}

TEST_F(SystemItems, PartialDownloadsOnlyWithTheUserFoldersFlag) {
    const std::string downloads = inHome("Downloads");
    // The upper-case suffix shows that endings are matched without regard to case, and
    // setup.download that a folder counts too. film.mkv is just as old but has no such ending, so
    // it must not appear.
    makeFile(downloads + "/film.mkv.PART");
    fs::create_directories(downloads + "/setup.download");
    makeFile(downloads + "/film.mkv");
    makeFile(downloads + "/recent.crdownload");
    for (const auto* name : {"film.mkv.PART", "setup.download", "film.mkv"})
        setModified(downloads + "/" + name, now_.adding(-2 * day));
    // Exactly at the limit, so it is still taken for a download in progress.
    setModified(downloads + "/recent.crdownload", now_.adding(-Cleanup::partialDownloadAge));
    const std::vector<std::string> expected{downloads + "/film.mkv.PART", downloads + "/setup.download"};
    EXPECT_EQ(Cleanup::partialDownloads(now_), expected);

    // The home has no logs, the temporary folder is empty and no brew is planted, which leaves the
    // downloads as the sole item. Without the flag the same folders yield nothing.
    const auto withFlag = Cleanup::systemItems({}, {}, true, now_);
    ASSERT_EQ(withFlag.size(), 1U);
    EXPECT_EQ(withFlag[0].id, "partial-downloads");
    EXPECT_EQ(withFlag[0].paths, expected);
    EXPECT_EQ(withFlag[0].removal, Cleanup::Removal::trash);
    EXPECT_FALSE(withFlag[0].bytes);
    EXPECT_TRUE(Cleanup::systemItems({}, {}, false, now_).empty());
}

TEST_F(SystemItems, SystemItemsComeInCatalogueOrder) {
    makeFile(inTemp("old.txt"));
    setModified(inTemp("old.txt"), old_);
    makeFile(inHome("Library/Logs/old.log"));
    setModified(inHome("Library/Logs/old.log"), now_.adding(-40 * day));
    brew("/usr/local/bin/brew", "echo 'Would remove: /c/x.tar.gz (1KB)'; echo 'approximately 2KB'");
    // Naming brew as running does not suppress its item: the estimate is still made, and the
    // reason for skipping is set on it.
    const auto items = Cleanup::systemItems({"brew"}, {}, false, now_);
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].id, "temp-files");
    EXPECT_EQ(items[0].paths, std::vector<std::string>{inTemp("old.txt")});
    EXPECT_EQ(items[1].id, "old-logs");
    EXPECT_EQ(items[2].id, "homebrew-old");
    EXPECT_EQ(items[2].paths, std::vector<std::string>{"/c/x.tar.gz"});
    // The preview says 2KB, read as 2 × 1000 and not 2 × 1024. The 1KB beside the path is not
    // added to it.
    EXPECT_EQ(items[2].bytes, 2000);
    EXPECT_EQ(items[2].skipped, "brew is running");
    EXPECT_EQ(items[2].removal, Cleanup::Removal::command);
    std::vector<std::string> ids;
    for (const auto& target : Cleanup::systemTargets()) ids.push_back(target.id);
    // The targets must match the first eight identifiers in both content and order. Adding or
    // moving a target means changing systemIDs() with it, and this count if the number changes.
    EXPECT_EQ(ids, std::vector<std::string>(Cleanup::systemIDs().begin(), Cleanup::systemIDs().begin() + 8));
}

TEST_F(SystemItems, BrewPathPrefersTheAppleSiliconLocation) {
    EXPECT_FALSE(Cleanup::brewPath());
    // A file that cannot be run does not count.
    makeFile(tools_ + "/opt/homebrew/bin/brew");
    const auto usrLocal = brew("/usr/local/bin/brew", "exit 0");
    EXPECT_EQ(Cleanup::brewPath(), usrLocal.string());
    const auto optHomebrew = brew("/opt/homebrew/bin/brew", "exit 0");
    EXPECT_EQ(Cleanup::brewPath(), optHomebrew.string());
}

TEST_F(SystemItems, HomebrewEstimateRunsThePreviewWithItsEnvironment) {
    const std::string seen = (base_ / "seen").string();
    // The script records its arguments and the two variables before it prints, so the test can
    // check how it was called as well as how its output is read. The printed lines include a blank
    // one and a path with a space and no size.
    brew("/opt/homebrew/bin/brew", "echo \"$* $HOMEBREW_NO_AUTO_UPDATE $HOMEBREW_NO_ENV_HINTS\" > '" + seen +
                                       "'\n"
                                       "echo 'Would remove: /Users/o/Library/Caches/Homebrew/wget--1.21.tar.gz (1.2MB)'\n"
                                       "echo ''\n"
                                       "echo 'Would remove: /opt/homebrew/Cellar/a b/1.0'\n"
                                       "echo 'This operation would free approximately 35.5MB of disk space.'");
    const auto estimate = Cleanup::homebrewEstimate();
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->paths, (std::vector<std::string>{"/Users/o/Library/Caches/Homebrew/wget--1.21.tar.gz",
                                                         "/opt/homebrew/Cellar/a b/1.0"}));
    EXPECT_EQ(estimate->bytes, 35'500'000);
    std::ifstream file(seen);
    std::string line;
    std::getline(file, line);
    // The two trailing ones are the values of the variables, and -n is what keeps this call a
    // preview.
    EXPECT_EQ(line, "cleanup --prune=all -n 1 1");

    // A non-zero exit discards the output even though it lists a path. The next script succeeds
    // but lists no path, and a size alone is not an estimate either.
    brew("/opt/homebrew/bin/brew", "echo 'Would remove: /x'; exit 1");
    EXPECT_FALSE(Cleanup::homebrewEstimate());
    brew("/opt/homebrew/bin/brew", "echo 'Nothing to clean'; echo 'approximately 5MB'");
    EXPECT_FALSE(Cleanup::homebrewEstimate());
}

TEST_F(SystemItems, HomebrewSizesReadInDecimalUnits) {
    // Units are powers of 1000. A malformed number such as 1.2.3 counts as 0, as does a missing
    // size, and the first size wins over a later one. 99999999999TB would be about 10^23 bytes,
    // beyond 64 bits, so it stops at INT64_MAX.
    const struct {
        const char* size;
        int64_t bytes;
    } cases[] = {
        {"approximately 1.5GB", 1'500'000'000},
        {"approximately 512B", 512},
        {"approximately 2KB", 2'000},
        {"approximately 3TB", 3'000'000'000'000},
        {"approximately 1.2.3MB", 0},
        {"approximately 99999999999TB", INT64_MAX},
        {"no size given", 0},
        {"approximately 1MB and later approximately 7GB", 1'000'000},
    };
    for (const auto& sample : cases) {
        const auto estimate = Cleanup::parseHomebrewPreview(std::string("Would remove: /p\n") + sample.size);
        ASSERT_TRUE(estimate) << sample.size;
        EXPECT_EQ(estimate->bytes, sample.bytes) << sample.size;
        EXPECT_EQ(estimate->paths, std::vector<std::string>{"/p"});
    }
    EXPECT_FALSE(Cleanup::parseHomebrewPreview("approximately 1MB"));
    // The path ends at the first bracketed part, so "/a (x) (y)" gives "/a".
    EXPECT_EQ(Cleanup::parseHomebrewPreview("Would remove: /a (x) (y)\nWould remove: /b")->paths,
              (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace norvo
