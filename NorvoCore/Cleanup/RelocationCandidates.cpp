// Linux has no "apfs"/"hfs" test to copy: a destination must keep owners, permissions and
// links, so the file systems that do are accepted. Access checks are access(2), free space
// statvfs; what lies under a volume comes from the block-device seam.
#include "NorvoCore/Cleanup/RelocationCandidates.hpp"

#include "NorvoCore/Cleanup/RelocationMechanics.hpp"
#include "NorvoCore/Cleanup/RelocationRecords.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Workload/DiskReport.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace norvo::Relocation {
namespace {

constexpr std::string_view needsFullDiskAccess = "needs Full Disk Access for Kestu Velsar";

// Compared exactly with the type the host reports, so a type that is unknown or spelled otherwise
// is refused as a destination.
constexpr std::array<std::string_view, 10> keeping{"apfs", "hfs",   "ext2", "ext3", "ext4",
                                                   "xfs",  "btrfs", "f2fs", "zfs",  "bcachefs"};

// Refused only as a whole and directly in the home folder: "Documents" is, "Documents/Work" passes
// this test.
constexpr std::array<std::string_view, 13> mainFolders{"Desktop",  "Documents", "Downloads", "Library", "Pictures",
                                                       "Music",    "Movies",    "Applications", "Public", ".Trash",
                                                       ".ssh",     ".config",   ".local"};

// Without the dot and in lower case, as the extension they are compared with is lowercased first.
constexpr std::array<std::string_view, 5> bundleExtensions{"photoslibrary", "musiclibrary", "tvlibrary",
                                                           "photolibrary", "app"};

// Every entry of the folder lists without an error.
bool listsWholly(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool whole = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        if (::readdir(dir)) continue;
        whole = errno == 0;
        break;
    }
    ::closedir(dir);
    return whole;
}

// An absent size stays absent, and a huge one stops at the largest value instead of overflowing: 3
// KiB gives 3072.
std::optional<int64_t> bytesOf(std::optional<int64_t> kibibytes) {
    if (!kibibytes) return std::nullopt;
    return saturatingMultiply(*kibibytes, 1024);
}

// Only the exact path of a target counts: "Library/Caches/pip" does, a folder inside it does not.
bool isLibraryTarget(std::string_view relative) {
    const auto all = targets();
    return std::any_of(all.begin(), all.end(), [&](const Target& target) { return target.path == relative; });
}

}  // namespace

// The table is static, so the span stays valid after the call. An entry has two effects:
// candidates() offers its folder, and refusal() lets that path through when it lies in Library.
// Paths are relative to the home folder, without a leading slash, because both uses depend on that
// form.
std::span<const Target> targets() {
    static const std::vector<Target> table{
        {"xcode-derived-data", "Xcode DerivedData", "Library/Developer/Xcode/DerivedData", true, false},
        {"xcode-archives", "Xcode archives", "Library/Developer/Xcode/Archives", false, false},
        {"ios-device-support", "iOS device symbols", "Library/Developer/Xcode/iOS DeviceSupport", true, false},
        {"watchos-device-support", "watchOS device symbols", "Library/Developer/Xcode/watchOS DeviceSupport", true,
         false},
        {"huggingface-models", "AI models (Hugging Face)", ".cache/huggingface", false, false},
        {"ollama-models", "AI models (Ollama)", ".ollama/models", false, false},
        {"lmstudio-models", "AI models (LM Studio)", ".lmstudio/models", false, false},
        {"iphone-backups", "iPhone and iPad backups", "Library/Application Support/MobileSync/Backup", false, true},
        {"npm-cache", "npm cache", ".npm", true, false},
        {"pip-cache", "pip cache", "Library/Caches/pip", true, false},
        {"homebrew-cache", "Homebrew downloads", "Library/Caches/Homebrew", true, false},
        {"yarn-cache", "Yarn cache", "Library/Caches/Yarn", true, false},
        {"gradle-cache", "Gradle caches", ".gradle/caches", true, false},
        {"go-build-cache", "Go build cache", "Library/Caches/go-build", true, false},
        {"cocoapods-cache", "CocoaPods cache", "Library/Caches/CocoaPods", true, false},
        {"swiftpm-cache", "Swift package cache", "Library/Caches/org.swift.swiftpm", true, false},
    };
    return table;
}

// Collects the targets that exist as real folders, measures them side by side, then drops the
// small ones and sorts. Records are read once at the start, so a move recorded during the call is
// not noticed.
std::vector<Candidate> candidates(const std::string& home, double timeout, const Measurer& measure,
                                  const std::filesystem::path& store) {
    std::set<std::string> moved;
    for (const auto& record : records(store)) moved.insert(record.source);

    std::vector<Candidate> found;
    for (const auto& target : targets()) {
        const std::string path = home + "/" + target.path;
        // A link a move left behind is never offered, even when its record is gone.
        if (moved.contains(path) || !isRealFolder(path)) continue;
        std::optional<std::string> blocked;
        // Read permission alone is not enough for a protected target, as the listing itself may
        // still be denied; so the folder is really read. A blocked one stays in the result with
        // its reason.
        if (target.isProtected && (::access(path.c_str(), R_OK) != 0 || !listsWholly(path)))
            blocked = std::string(needsFullDiskAccess);
        found.push_back({target.id, target.title, path, std::nullopt, target.regrows, blocked});
    }

    std::vector<std::optional<int64_t>> sizes(found.size());
    std::mutex lock;
    // Each folder gets the whole timeout, and blocked ones are left without a size. `found` is
    // only read meanwhile; results go to `sizes` by index, so the order in which measurements end
    // does not matter.
    concurrentPerform(found.size(), [&](std::size_t index) {
        if (found[index].blocked) return;
        const auto bytes = bytesOf(measure(found[index].path, timeout));
        // Taken after measuring, so the slow part runs in parallel and only the store is
        // serialised.
        std::lock_guard guard(lock);
        sizes[index] = bytes;
    });
    for (std::size_t index = 0; index < found.size(); ++index) found[index].bytes = sizes[index];

    // Only a size that is known and too small removes a candidate. One whose measurement failed
    // stays, since its size may well be worth a move.
    std::erase_if(found, [](const Candidate& candidate) {
        return !candidate.blocked && candidate.bytes && *candidate.bytes < worthBytes;
    });
    // Absent sizes count as 0 and go last; being stable, the sort keeps the table's order among
    // equals.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.bytes.value_or(0) > b.bytes.value_or(0);
    });
    return found;
}

// Disks that cannot be used are returned too, with `problem` saying why, so a caller must look at
// it before choosing one.
std::vector<Disk> disks(SystemHost& host, BlockDevices& devices) {
    std::vector<Disk> found;
    for (const auto& volume : DiskUsage::volumes(host))
        if (!volume.isStartup && !volume.isInternal) found.push_back(checkDisk(volume, host, devices));
    return found;
}

std::span<const std::string_view> keepingFileSystems() { return keeping; }

// The tests run in order and the first that applies gives the text, so a disk image that is also
// read-only is reported as a disk image. No problem means the disk is accepted.
Disk checkDisk(const DiskUsage::Volume& volume, SystemHost& host, BlockDevices& devices) {
    std::string type;
    // Without values from the host the type stays empty, which is not in the list, so the volume
    // is refused.
    if (const auto values = host.volumeValues(volume.path)) type = values->fileSystemType.value_or("");
    const auto backing = isDiskImage(volume.path, devices);

    std::optional<std::string> problem;
    if (std::find(keeping.begin(), keeping.end(), type) == keeping.end()) {
        problem = (volume.format.empty() ? type : volume.format) +
                  ": permissions and links are lost there; format the disk as APFS";
    } else if (backing.diskImage && !std::getenv("KESTU_MOVE_ALLOW_IMAGES")) {
        // Lifted when KESTU_MOVE_ALLOW_IMAGES is set, whatever its value, even an empty one.
        problem = "a disk image";
    } else if (pathExists(volume.path + "/Backups.backupdb") ||
               pathExists(volume.path + "/.com.apple.TimeMachine.supported") ||
               volume.name.starts_with("Time Machine")) {
        // Either marker entry at the top of the volume is enough, and so is a name that begins
        // with "Time Machine".
        problem = "a Time Machine disk";
    } else if (::access(volume.path.c_str(), W_OK) != 0) {
        // access(2) answers for the calling user, so missing permission on the volume's top folder
        // ends here as well as a read-only mount.
        problem = "read-only";
    }

    // Used when statvfs fails; a negative figure from the volume becomes 0.
    int64_t freeBytes = std::max<int64_t>(volume.freeBytes, 0);
    struct statvfs info {};
    if (::statvfs(volume.path.c_str(), &info) == 0) {
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of
        // 4096 give 4,096,000 bytes. The division tests for overflow before multiplying, and the
        // test for 0 keeps it from dividing by zero.
        const auto blocks = static_cast<uint64_t>(info.f_bavail);
        const auto size = static_cast<uint64_t>(info.f_frsize);
        constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        const int64_t available =
            size != 0 && blocks > largest / size ? std::numeric_limits<int64_t>::max()
                                                 : static_cast<int64_t>(blocks * size);
        // The larger of the two figures wins. `available` is not negative, so neither is the
        // result.
        freeBytes = std::max(available, volume.freeBytes);
    }
    return {volume.path, volume.name, volume.totalBytes, freeBytes, volume.format, backing.encrypted, problem};
}

// The reason why a folder may not be moved, or none when it may. Both paths are standardised
// first, so the prefix tests compare like with like. With the home "/home/u", "/home/u/Work"
// passes the first test, while "/home/user2" fails it, since a slash must follow the home, and so
// does the home itself.
std::optional<std::string> refusal(std::string_view path, std::string_view home, const std::filesystem::path& store) {
    const std::string folder = standardized(path, home);
    const std::string base = standardized(home, home);
    // An unknown home ("" or "/") would hold every folder of the machine.
    if (!base.starts_with('/') || base == "/" ||
        !(folder.size() > base.size() + 1 && folder.starts_with(base) && folder[base.size()] == '/'))
        return "only folders inside your home folder";
    if (!isRealFolder(folder)) return "not a folder (or already a link)";

    const std::string_view relative = std::string_view(folder).substr(base.size() + 1);
    const auto parts = splitDroppingEmpty(relative, '/');
    if (parts.size() == 1 && std::find(mainFolders.begin(), mainFolders.end(), parts[0]) != mainFolders.end())
        return "a main folder of your home: move what is inside it instead";
    // Library is closed except for the exact folders in the table of targets.
    if (parts[0] == "Library" && !isLibraryTarget(relative)) return "app data in Library: programs expect it on the Mac";
    // Searched anywhere in the path, as the test before sees only a Library directly in the home:
    // "Old/Library/CloudStorage/x" is caught here.
    if (relative.find("Library/Mobile Documents") != std::string_view::npos ||
        relative.find("Library/CloudStorage") != std::string_view::npos)
        return "an iCloud or cloud drive folder";
    // An entry of the same name in the iCloud Drive folder is taken as the sign of syncing. It
    // bars everything below as well, such as "Documents/Work".
    if ((parts[0] == "Desktop" || parts[0] == "Documents") &&
        entryExists(base + "/Library/Mobile Documents/com~apple~CloudDocs/" + std::string(parts[0])))
        return "synced with iCloud (Desktop and Documents in iCloud Drive)";
    // Every component is tested, not just the last, so a folder inside a bundle is refused too:
    // "Pictures/Old.photoslibrary/originals".
    for (const auto part : parts)
        if (const auto extension = extensionLowercased(part);
            std::find(bundleExtensions.begin(), bundleExtensions.end(), extension) != bundleExtensions.end())
            return "a Photos, Music or app bundle: use that program's own way to move it";
    // The recorded folder itself counts too: a stand-in folder at a moved source must not be
    // moved over the record that leads back to the real one.
    for (const auto& record : records(store))
        if (!record.source.empty() && (isUnder(folder, record.source) || isUnder(record.source, folder)))
            return "inside or around a folder already moved";
    return std::nullopt;
}

// The qualification is needed: a plain home() here would call itself.
std::string home() { return norvo::home(); }

// An unknown size gives 0, so a caller cannot tell a failed measurement from an empty folder.
int64_t size(const std::string& path, double timeout, const Measurer& measure) {
    return bytesOf(measure(path, timeout)).value_or(0);
}

}  // namespace norvo::Relocation
