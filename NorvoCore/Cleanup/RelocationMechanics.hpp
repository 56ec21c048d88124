// The low-level steps of moving a home folder to another disk and back: who holds files in
// a folder, where on the disk the copy goes, copying a tree and checking the copy, removing
// the folders a way back leaves empty, and what lies under a volume. No state, no locks;
// everything runs on the caller's thread.
#pragma once
#include "NorvoCore/Cleanup/RelocationRecords.hpp"
#include "NorvoCore/Platform/BlockDevices.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::Relocation {

// Why a move or a way back did not happen; the text is for people and is the description.
struct Failure {
    enum class Case {
        refused,     // a check failed before anything changed
        copyFailed,  // the copy failed; no partial copy is left
        mismatch,    // the copy differs from what was copied and was removed
        linkFailed,  // a rename, the link or the final move failed; the earlier state is restored as far as possible
    };

    Case which = Case::refused;
    std::string text;

    static Failure refused(std::string text) { return {Case::refused, std::move(text)}; }
    static Failure copyFailed(std::string text) { return {Case::copyFailed, std::move(text)}; }
    static Failure mismatch(std::string text) { return {Case::mismatch, std::move(text)}; }
    static Failure linkFailed(std::string text) { return {Case::linkFailed, std::move(text)}; }

    const std::string& description() const { return text; }

    bool operator==(const Failure&) const = default;
};

// Processes never reported as users of a folder: the monitor under its two names, its
// command-line tool, the system's indexers and the listing tool itself.
inline constexpr std::array<std::string_view, 7> ignoredUsers{
    "Kestu Velsar", "Kestu Norvo", "kstnorvo", "mds_stores", "mdworker_shared", "mds", "lsof"};

// Names of the per-computer folders on a disk (product name, space, em dash, space). New
// ones use the first; both are recognised when emptied folders are removed.
inline constexpr std::array<std::string_view, 2> folderPrefixes{"Kestu Velsar \u2014 ", "Kestu Norvo \u2014 "};

// The entry at the path itself (a link not followed) is a folder, respectively a symbolic
// link; false when it cannot be read.
bool isRealFolder(const std::string& path);
bool isLink(const std::string& path);

// The inode and birth time of the real folder at the path (a link not followed); nothing for
// anything else.
std::optional<StandIn> folderIdentity(const std::string& path);
// The same of the entry `name` of the open folder `folder`.
std::optional<StandIn> folderIdentity(int folder, const std::string& name);

// Whether the record says a stand-in is at its source and the real folder there is the very
// one the upkeep made: only that folder may be deleted on the record's word.
bool isOwnStandIn(const Record& record);

// The names of the current user's processes that hold files in the folder `of` (written as
// lsof prints paths: absolute, no trailing "/"), sorted, each once, without `ignoredUsers`.
// When lsof cannot start or gives no answer within a minute nobody can be said to be free of
// the folder: the failure is refused with "cannot tell which programs use <of>: <reason>".
std::expected<std::vector<std::string>, Failure> users(std::string_view of);

// The computer's name for people: PRETTY_HOSTNAME of `machineInfo`, else the host name.
std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The computer's name as the per-computer folder's name holds it: "Mac" for a name that is
// empty or not one plain path component.
std::string plainComputerName(std::string_view computer = computerName());

// Where the copy of `source` would go on the volume mounted at `volume`: the volume, "/",
// the first folder prefix with the computer's name, "/", the source relative to `home` (its
// last component when it lies outside). When anything is there, a link too, " 2", " 3" …
// is appended. A computer name that is empty or not one plain path component is "Mac".
// Nothing is created.
std::string destination(std::string_view source, std::string_view volume, std::string_view home,
                        std::string_view computer = computerName());

// Copies the tree at `from` to `to` with links kept as links and modes and times kept. On
// failure, whatever this call created at `to` is removed, and the failure is copyFailed with
// the copier's first error line, else "ditto " and its exit status, else why it did not start.
std::expected<void, Failure> copyTree(const std::string& from, const std::string& to);

// The path that reaches exactly the folder open at `folder`, through this process's descriptor,
// whatever is done meanwhile to the names leading to it: for a copier that runs as another
// program of the same user.
std::string descriptorPath(int folder);

// A fresh folder of this user's alone (mode 0700), made by descriptor in the open folder
// `parent` (which the caller keeps open) as `base` + ".norvo-copy", or with " 2", " 3" …: a
// copy made inside it cannot be changed by anyone else until it is checked and moved out.
// It goes, with whatever it still holds, when this ends.
class PrivateFolder {
public:
    static std::expected<PrivateFolder, Failure> make(int parent, const std::string& base);
    PrivateFolder(PrivateFolder&&) noexcept = default;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder();

    // The folder's `descriptorPath`.
    std::string path() const { return descriptorPath(folder_.get()); }
    // Renames its entry `name` to `target` in the parent, never replacing anything there; the
    // errno value, 0 when done.
    int moveOut(const std::string& name, const std::string& target) const;

private:
    PrivateFolder(int parent, std::string name, Descriptor folder)
        : parent_(parent), name_(std::move(name)), folder_(std::move(folder)) {}

    int parent_;
    std::string name_;
    Descriptor folder_;
};

// Nothing when the two trees hold the same entries with the same kind, size and link target;
// else "a folder could not be read", "<n> entries against <m>", or the relative path of an
// entry that differs.
std::optional<std::string> compareTrees(const std::string& source, const std::string& copy);

// Every entry below `folder` by its relative path: "d" for a folder, "l" and the target for a
// link, "f" and the size for anything else. Nothing when any part cannot be read.
std::optional<std::map<std::string, std::string>> treeEntries(const std::string& folder);

// After a disk copy at `path` was removed: removes its parent folders upward while they are
// empty (".DS_Store" files aside) and lie in a per-computer folder, the per-computer folder
// itself last.
void removeEmptyParents(std::string_view path);

// Whether the volume mounted at `volume` is a disk image, and whether it is encrypted.
BlockDevices::Backing isDiskImage(const std::string& volume, BlockDevices& devices = BlockDevices::system());

}  // namespace norvo::Relocation
