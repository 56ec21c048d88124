/*
 * Checks which folders are offered for moving, which mounted disks can receive them and why a
 * hand-picked folder is refused. The folders are real ones in a temporary home, while sizes,
 * volumes and block devices come from fakes that each test fills before the call. Moved folders
 * are made known by saving records to a store folder, which the calls then receive as an argument.
 * Cases that need a denied permission run in a child process, since root passes over permission
 * bits. Problems and refusals are compared as whole strings, so a change of wording fails here
 * too.
 */
#include "NorvoCore/Cleanup/RelocationCandidates.hpp"

#include "NorvoCore/Cleanup/RelocationRecords.hpp"
#include "tests/support/FakeBlockDevices.hpp"
#include "tests/support/FakeSystemHost.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

// Answers from a table of KiB by path (nothing for a path not in it, as for a timeout) and
// remembers what it was asked.
struct FolderSizes {
    std::map<std::string, int64_t> kibibytes;
    // Held while the table is read and the question noted, so the measurer may be called from
    // several threads at once. The tests read `asked` without it, once the measuring call has
    // returned.
    std::mutex lock;
    // A second question about the same path overwrites the first, so the size of this map counts
    // distinct paths and not calls.
    std::map<std::string, double> asked;  // path → timeout

    // The returned function holds a pointer to this object, which must therefore outlive it and
    // stay where it is.
    Relocation::Measurer measurer() {
        return [this](const std::string& path, double timeout) -> std::optional<int64_t> {
            std::lock_guard guard(lock);
            asked[path] = timeout;
            const auto found = kibibytes.find(path);
            if (found == kibibytes.end()) return std::nullopt;
            return found->second;
        };
    }
};

// Joins the ids with single spaces in list order, so one string comparison checks both what is in
// the list and its order. An empty list gives an empty string.
std::string ids(const std::vector<Relocation::Candidate>& list) {
    std::string text;
    for (const auto& candidate : list) text += (text.empty() ? "" : " ") + candidate.id;
    return text;
}

TEST(RelocationCandidates, TableAndJSON) {
    // Rows are checked by index because their order matters: it decides between candidates of
    // equal size.
    const auto table = Relocation::targets();
    ASSERT_EQ(table.size(), 16u);
    EXPECT_EQ(table[0], (Relocation::Target{"xcode-derived-data", "Xcode DerivedData",
                                            "Library/Developer/Xcode/DerivedData", true, false}));
    EXPECT_EQ(table[7], (Relocation::Target{"iphone-backups", "iPhone and iPad backups",
                                            "Library/Application Support/MobileSync/Backup", false, true}));
    EXPECT_EQ(table[15].id, "swiftpm-cache");
    EXPECT_EQ(Relocation::worthBytes, 200000000);

    const Relocation::Candidate bare{"npm-cache", "npm cache", "/h/.npm", std::nullopt, true, std::nullopt};
    // Keys come out sorted, slashes are escaped, and the two absent optionals, size and block
    // reason, are left out instead of being written as null.
    EXPECT_EQ(NorvoStore::encoder().encode(bare),
              R"({"id":"npm-cache","path":"\/h\/.npm","regrows":true,"title":"npm cache"})");
    EXPECT_EQ(NorvoStore::decoder().decode<Relocation::Candidate>(*NorvoStore::encoder().encode(bare)), bare);
    // "regrows" is missing here. Unlike the optional fields it has no fallback, so the whole
    // candidate is rejected.
    EXPECT_FALSE(NorvoStore::decoder().decode<Relocation::Candidate>(R"({"id":"a","path":"/h","title":"t"})"));

    const Relocation::Disk disk{"/media/x", "X", 10, 5, "ext4", true, std::nullopt};
    EXPECT_EQ(NorvoStore::encoder().encode(disk),
              R"({"encrypted":true,"format":"ext4","freeBytes":5,"name":"X","path":"\/media\/x","totalBytes":10})");
    auto unfit = disk;
    unfit.problem = "read-only";
    EXPECT_EQ(NorvoStore::decoder().decode<Relocation::Disk>(*NorvoStore::encoder().encode(unfit)), unfit);
    // The two disks differ in nothing but the problem, so the hash has to take that field in.
    EXPECT_NE(std::hash<Relocation::Disk>{}(disk), std::hash<Relocation::Disk>{}(unfit));
}

TEST(RelocationCandidates, OffersWorthyRealFoldersLargestFirst) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    const std::string home = (temp / "home").string();
    const auto store = temp / "store";
    // Makes the folder and returns its full path, so that the key in the size table is the same
    // text as the path the code will ask about.
    const auto folder = [&](const std::string& relative) {
        fs::create_directories(home + "/" + relative);
        return home + "/" + relative;
    };
    FolderSizes measure;
    // The limit of 200000000 bytes falls between two neighbouring KiB counts, so this folder and
    // the next pin it to within one KiB.
    measure.kibibytes[folder("Library/Developer/Xcode/DerivedData")] = 195313;  // 200000512 bytes: kept
    measure.kibibytes[folder("Library/Developer/Xcode/Archives")] = 195312;     // 199999488 bytes: dropped
    folder("Library/Developer/Xcode/iOS DeviceSupport");                         // no answer in time: kept last
    measure.kibibytes[folder(".npm")] = 10'000'000;
    measure.kibibytes[folder("Library/Caches/pip")] = 195313;  // as large as DerivedData: table order
    fs::create_directories(temp / "elsewhere");
    fs::create_directories(home + "/.cache");
    fs::create_directory_symlink(temp / "elsewhere", home + "/.cache/huggingface");  // a link: never offered
    measure.kibibytes[folder(".ollama/models")] = 10'000'000;                       // recorded as moved
    // The folder at the record's source is real and its table size would put it level with the
    // largest, so the record alone has to keep it off the list.
    ASSERT_TRUE(Relocation::saveRecords(
        {{"ollama-models", "AI models (Ollama)", home + "/.ollama/models", "/v/models", "V", 1, Date(), false, true, {}, {}, {}, {}}},
        store));

    const auto list = Relocation::candidates(home, 7.5, measure.measurer(), store);
    // npm has 10240000000 bytes and leads. DerivedData and pip tie at 200000512 and keep their
    // table order, and the folder without a size closes the list.
    EXPECT_EQ(ids(list), "npm-cache xcode-derived-data pip-cache ios-device-support");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (Relocation::Candidate{"npm-cache", "npm cache", home + "/.npm", 10'240'000'000, true,
                                              std::nullopt}));
    EXPECT_EQ(list[1].bytes, 200000512);
    // A measurement without an answer leaves the size empty but does not block the folder: it is
    // still offered.
    EXPECT_EQ(list[3].bytes, std::nullopt);
    EXPECT_FALSE(list[3].blocked);
    // Only real, unrecorded folders are measured, each with the caller's deadline.
    std::set<std::string> asked;
    for (const auto& [path, timeout] : measure.asked) {
        asked.insert(path.substr(home.size() + 1));
        EXPECT_EQ(timeout, 7.5);
    }
    // The linked and the recorded folder are absent from this set, so both were ruled out before
    // any time was spent on measuring them.
    EXPECT_EQ(asked, (std::set<std::string>{"Library/Developer/Xcode/DerivedData", "Library/Developer/Xcode/Archives",
                                            "Library/Developer/Xcode/iOS DeviceSupport", ".npm",
                                            "Library/Caches/pip"}));
}

TEST(RelocationCandidates, ProtectedFolderIsBlockedWithoutBeingMeasured) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    const std::string home = (temp / "home").string();
    const std::string backups = home + "/Library/Application Support/MobileSync/Backup";
    fs::create_directories(backups);
    // Opens each folder from the backups up to the temporary folder, so that another user can get
    // as far as the protected one. This has to come before the next change of permissions, which
    // it would otherwise undo.
    for (fs::path up = backups; up != temp.path().parent_path(); up = up.parent_path())
        fs::permissions(up, fs::perms(0755));
    // Root reads everything: the child drops to an unprivileged user first.
    const bool root = ::geteuid() == 0;
    // A folder of root's with mode 0700 already shuts out the user the child becomes. Without root
    // the test runs as the owner, whom 0700 would still let in, so every right has to go.
    fs::permissions(backups, root ? fs::perms(0700) : fs::perms::none);
    const auto store = temp / "store";
    // A failed expectation in the child would not reach the parent's test result, so all checks
    // are folded into one bool, and true comes back as status 0. The group is changed before the
    // user, because after giving up root the process may no longer change its group.
    const int status = testing::inChildProcess([&] {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        FolderSizes measure;
        // A size well over the limit is on offer, so an empty size in the result shows that the
        // table was not consulted.
        measure.kibibytes[backups] = 10'000'000;
        const auto list = Relocation::candidates(home, 60, measure.measurer(), store);
        return list.size() == 1 &&
               list[0] == Relocation::Candidate{"iphone-backups", "iPhone and iPad backups", backups, std::nullopt,
                                                false, "needs Full Disk Access for Kestu Velsar"} &&
               measure.asked.empty();
    });
    EXPECT_EQ(status, 0);
    fs::permissions(backups, fs::perms(0755));

    // With the right to read it, it is measured like any other.
    FolderSizes measure;
    // 10 KiB are 10240 bytes, far below the limit. The list is empty as it would be for a skipped
    // folder, so the single entry in `asked` is what proves the measuring.
    measure.kibibytes[backups] = 10;  // too small
    EXPECT_TRUE(Relocation::candidates(home, 60, measure.measurer(), store).empty());
    EXPECT_EQ(measure.asked.size(), 1u);
}

TEST(RelocationCandidates, SizeIsKibibytesTimes1024OrZero) {
    FolderSizes measure;
    measure.kibibytes["/a"] = 3;
    // Times 1024 this no longer fits in 64 bits. The result stops at the largest value instead of
    // wrapping round to a wrong or negative size.
    measure.kibibytes["/huge"] = INT64_MAX / 2;
    EXPECT_EQ(Relocation::size("/a", 1, measure.measurer()), 3072);
    // A plain number has no room for "unknown", so here a missing answer becomes 0, while a
    // candidate keeps its size empty.
    EXPECT_EQ(Relocation::size("/missing", 1, measure.measurer()), 0);
    EXPECT_EQ(Relocation::size("/huge", 1, measure.measurer()), INT64_MAX);
}

// ---- Disks -------------------------------------------------------------------------------

struct Volumes {
    // The mount points are real folders although the volumes are invented, because backup markers,
    // write permission and free space are looked up on the file system itself.
    TempFolder temp;
    testing::FakeSystemHost host;
    testing::FakeBlockDevices devices;

    // A mounted volume at a folder of its own; `type` is the file system's own name.
    std::string add(const std::string& name, const std::optional<std::string>& type, const std::string& format,
                    int64_t free = 1000, bool internal = false, bool startup = false) {
        const auto path = (temp / name).string();
        fs::create_directories(path);
        SystemHost::VolumeValues values;
        values.name = name;
        values.totalCapacity = 1 << 20;
        values.availableCapacity = free;
        values.isLocal = true;
        values.isReadOnly = false;
        values.isInternal = internal;
        values.isRootFileSystem = startup;
        values.formatDescription = format;
        values.fileSystemType = type;
        host.volumes->push_back({path, values});
        // A volume without a type is put in the list but gets no entry of its own here, so its
        // type stays unknown in both places.
        if (type) host.single[path] = values;
        return path;
    }
    std::map<std::string, Relocation::Disk> disks() {
        std::map<std::string, Relocation::Disk> byName;
        // Keyed by name, so volumes in one fixture need different names: of two alike, the later
        // would replace the earlier.
        for (auto& disk : Relocation::disks(host, devices)) byName[disk.name] = disk;
        return byName;
    }
};

TEST(RelocationDisks, ProblemsInTheirOrder) {
    ScopedEnv noImages("KESTU_MOVE_ALLOW_IMAGES", nullptr);
    Volumes volumes;
    // This volume and the next are absent from the expected table. The startup disk and internal
    // disks are left out altogether, not listed with a problem.
    volumes.add("Startup", "ext4", "ext4", 1000, true, true);
    volumes.add("Inside", "ext4", "ext4", 1000, true);
    // An unfit file system is named and nothing else is checked.
    const auto fat = volumes.add("FAT", "vfat", "MS-DOS (FAT32)");
    // This volume is also an image and holds a backup folder, so its expected text shows that the
    // file system is judged before both.
    volumes.devices.backings[fat] = {true, false};
    fs::create_directories(fat + "/Backups.backupdb");
    // With an empty description the message falls back on the type, which gives "exfat" at its
    // start.
    volumes.add("ExFAT", "exfat", "");
    volumes.add("Unknown", std::nullopt, "ext4");  // the type decides, not the description
    volumes.devices.backings[volumes.add("Image", "ext4", "ext4")] = {true, false};
    // Both an image and a backup disk: the image is reported first, and the backup shows once
    // images are let through.
    const auto imageBackup = volumes.add("ImageBackup", "ext4", "ext4");
    volumes.devices.backings[imageBackup] = {true, true};
    fs::create_directories(imageBackup + "/Backups.backupdb");
    fs::create_directories(volumes.add("Backup", "btrfs", "btrfs") + "/Backups.backupdb");
    // Written before the volume is added, into the very folder that `add` will use, since making a
    // folder that already exists does no harm.
    volumes.temp.write("Marked/.com.apple.TimeMachine.supported", "");
    volumes.add("Marked", "xfs", "xfs");
    // Its type is an accepted one and the folder is empty, so the volume's name alone has to give
    // it away.
    volumes.add("Time Machine Backups", "apfs", "APFS");
    // Encryption is a property to show and not a problem: the disk stays fit and just has its flag
    // set.
    volumes.devices.backings[volumes.add("Vault", "ext4", "ext4")] = {false, true};

    auto disks = volumes.disks();
    const std::string lost = ": permissions and links are lost there; format the disk as APFS";
    const std::map<std::string, std::optional<std::string>> expected{
        {"FAT", "MS-DOS (FAT32)" + lost},
        {"ExFAT", "exfat" + lost},
        {"Unknown", "ext4" + lost},
        {"Image", "a disk image"},
        {"ImageBackup", "a disk image"},
        {"Backup", "a Time Machine disk"},
        {"Marked", "a Time Machine disk"},
        {"Time Machine Backups", "a Time Machine disk"},
        {"Vault", std::nullopt},
    };
    // The count has to hold before the loop, because looking up a missing name in the map would
    // add an empty disk, and one without a problem would pass for "Vault".
    ASSERT_EQ(disks.size(), expected.size());
    for (const auto& [name, problem] : expected) EXPECT_EQ(disks[name].problem, problem) << name;
    EXPECT_TRUE(disks["Vault"].encrypted);
    EXPECT_TRUE(disks["ImageBackup"].encrypted);
    EXPECT_FALSE(disks["Image"].encrypted);

    // The variable's presence lets images through, even when empty.
    ScopedEnv images("KESTU_MOVE_ALLOW_IMAGES", "");
    // Asked afresh, because the variable is looked at when the disks are judged and the earlier
    // results do not change.
    disks = volumes.disks();
    EXPECT_EQ(disks["Image"].problem, std::nullopt);
    EXPECT_EQ(disks["ImageBackup"].problem, "a Time Machine disk");
    EXPECT_EQ(disks["FAT"].problem, "MS-DOS (FAT32)" + lost);

    // Every accepted type keeps owners, permissions and links.
    for (const auto type : Relocation::keepingFileSystems()) {
        // A new fixture for each type, so the volumes do not share a folder or a name.
        Volumes one;
        one.add("Disk", std::string(type), "");
        EXPECT_EQ(one.disks()["Disk"].problem, std::nullopt) << type;
    }
}

TEST(RelocationDisks, MountPointThatCannotBeWrittenIsReadOnly) {
    Volumes volumes;
    // The child must be able to reach the mount point, so that writing to it is the one thing
    // refused.
    fs::permissions(volumes.temp.path(), fs::perms(0755));
    const auto path = volumes.add("Locked", "ext4", "ext4");
    const bool root = ::geteuid() == 0;
    fs::permissions(path, fs::perms(0555));
    const int status = testing::inChildProcess([&] {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        // Were the disk not listed at all, the lookup would give one without a problem, and the
        // comparison would fail as it should.
        return volumes.disks()["Locked"].problem == std::optional<std::string>("read-only");
    });
    EXPECT_EQ(status, 0);
    fs::permissions(path, fs::perms(0755));
}

TEST(RelocationDisks, FreeSpaceIsTheLargerFigure) {
    Volumes volumes;
    const auto path = volumes.add("Small", "ext4", "ext4", 0);
    // This figure is far above what the file system reports, so the host's number wins here, while
    // for "Small" its 0 loses to the measured space.
    volumes.add("Large", "ext4", "ext4", int64_t{1} << 62);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(path.c_str(), &info), 0);
    // Blocks open to ordinary users times the fragment size, which is the unit statvfs counts them
    // in.
    const auto measured = static_cast<int64_t>(info.f_bavail * info.f_frsize);

    auto disks = volumes.disks();
    EXPECT_EQ(disks["Large"].freeBytes, int64_t{1} << 62);
    EXPECT_GT(disks["Small"].freeBytes, 0);
    // Other programs may write to the same file system between the two readings, hence the
    // tolerance of 1e9 bytes.
    EXPECT_NEAR(static_cast<double>(disks["Small"].freeBytes), static_cast<double>(measured), 1e9);
    EXPECT_EQ(disks["Small"].totalBytes, 1 << 20);
    EXPECT_EQ(disks["Small"].format, "ext4");
    EXPECT_EQ(disks["Small"].path, path);

    // A volume gone from its mount point keeps the record's figure, never below 0.
    DiskUsage::Volume gone{(volumes.temp / "gone").string(), "Gone", 10, 77, 0, false, false, "ext4"};
    EXPECT_EQ(Relocation::checkDisk(gone, volumes.host, volumes.devices).freeBytes, 77);
    gone.freeBytes = -5;
    EXPECT_EQ(Relocation::checkDisk(gone, volumes.host, volumes.devices).freeBytes, 0);
}

// ---- Refusal -----------------------------------------------------------------------------

TEST(RelocationRefusal, HandPickedFolders) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    const std::string home = (temp / "home").string();
    const auto store = temp / "store";
    // These folders really exist, so that "not a folder" cannot turn up where another reason is
    // expected.
    for (const auto* folder :
         {"Movies/Big", "Library/Caches/Homebrew/sub", "Library/Application Support/App", "Projects/Library/CloudStorage/x",
          "Projects/Library/Mobile Documents/y", "Documents/Work", "Desktop/Work",
          "Library/Mobile Documents/com~apple~CloudDocs/Documents", "Media/Photos Library.PhotosLibrary/x",
          "Apps/Tool.APP", "Projects/moved/inner", "Projects/moved2", ".ssh", "Other"})
        fs::create_directories(home + "/" + folder);
    // The target by itself is accepted, so the refusal of this path can come from nothing but the
    // link.
    fs::create_directory_symlink(home + "/Movies/Big", home + "/Linked");
    fs::create_directories(temp / "outside");
    // "moved2" beside this source shares its prefix and must stay free, so paths have to be
    // compared by whole components.
    ASSERT_TRUE(Relocation::saveRecords(
        {{"x", "X", home + "/Projects/moved", "/v/moved", "V", 1, Date(), true, true, {}, {}, {}, {}}}, store));

    const std::string outsideHome = "only folders inside your home folder";
    const std::string notFolder = "not a folder (or already a link)";
    const std::string main = "a main folder of your home: move what is inside it instead";
    const std::string library = "app data in Library: programs expect it on the Mac";
    const std::string cloud = "an iCloud or cloud drive folder";
    const std::string bundle = "a Photos, Music or app bundle: use that program's own way to move it";
    const std::string moved = "inside or around a folder already moved";
    // Paths are tidied before they are judged: "~" becomes the home, "." and doubled slashes go,
    // and "Movies/Big/.." turns into the main folder "Movies". Documents is refused and Desktop
    // accepted because the iCloud folder made above holds just a "Documents". Cloud and bundle
    // names count at any of the depths tried here, and bundle endings match in either case.
    const struct {
        std::string path;
        std::optional<std::string> refusal;
    } cases[] = {
        {home + "/Movies/Big", std::nullopt},
        {"~/Movies/Big/", std::nullopt},
        {home + "/./Movies//Big/", std::nullopt},
        {home, outsideHome},
        {home + "/", outsideHome},
        {(temp / "outside").string(), outsideHome},
        {home + "/../outside", outsideHome},
        {home + "2/x", outsideHome},
        {home + "/Movies/Big/..", main},
        {home + "/Linked", notFolder},
        {home + "/Missing", notFolder},
        {home + "/Library", main},
        {home + "/.ssh", main},
        {home + "/Other", std::nullopt},
        {home + "/Library/Caches/Homebrew", std::nullopt},
        {home + "/Library/Caches/Homebrew/sub", library},
        {home + "/Library/Application Support/App", library},
        {home + "/Projects/Library/CloudStorage/x", cloud},
        {home + "/Projects/Library/Mobile Documents/y", cloud},
        {home + "/Documents/Work", "synced with iCloud (Desktop and Documents in iCloud Drive)"},
        {home + "/Desktop/Work", std::nullopt},
        {home + "/Media/Photos Library.PhotosLibrary/x", bundle},
        {home + "/Apps/Tool.APP", bundle},
        {home + "/Projects", moved},
        {home + "/Projects/moved/inner", moved},
        {home + "/Projects/moved", moved},  // the stand-in folder at a moved source
        {home + "/Projects/moved2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Relocation::refusal(c.path, home, store), c.refusal) << c.path;
    // A trailing slash on the home itself makes no difference either.
    EXPECT_EQ(Relocation::refusal(home + "/Movies/Big", home + "/", store), std::nullopt);
    // Without a known home nothing lies inside it.
    for (const auto* unknown : {"", "/", "relative/home"})
        EXPECT_EQ(Relocation::refusal(home + "/Movies/Big", unknown, store), outsideHome) << unknown;
}

}  // namespace
}  // namespace norvo
