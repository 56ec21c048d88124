// The low-level steps of moving a home folder to another disk and back: who holds files in
// a folder, where on the disk the copy goes, copying a tree and checking the copy, removing
// the folders a way back leaves empty, and what lies under a volume. No state, no locks;
// everything runs on the caller's thread.
#pragma once
#include "NorvoCore/Cleanup/RelocationRecords.hpp"
#include "NorvoCore/Platform/BlockDevices.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// The file handle, inode and birth time of the real folder at the path (a link not followed;
// no handle where the file system gives none); nothing for anything else.
std::optional<StandIn> folderIdentity(const std::string& path);
// The same of the entry `name` of the open folder `folder` (of that folder itself for "").
std::optional<StandIn> folderIdentity(int folder, const std::string& name);

// How far apart the file system's clock puts two birth times at least: the tick of the coarse
// clock that stamps files, in nanoseconds.
int64_t fileClockTick();

// Whether `found`, a folder's identity as read now, is the stand-in `record` names: the same
// handle, inode and birth time; for an identity recorded without a handle, the same inode and
// birth time, born later than one tick of the file system's clock after the record's `date`.
bool isStandIn(const Record& record, const std::optional<StandIn>& found);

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

// Where the copier finds a tree: at `path`, or at `path` below the folder open at `folder`
// ("." for that folder itself), which the copier is handed as a descriptor of its own, so that
// it reaches exactly that folder whatever is done meanwhile to the names leading to it.
struct TreeAt {
    int folder = -1;
    std::string path;
};

// Copies the tree at `from` to `to` with links kept as links and modes and times kept. On
// failure, whatever this call created at `to` is removed, and the failure is copyFailed with
// the copier's first error line, else "ditto " and its exit status, else why it did not start.
std::expected<void, Failure> copyTree(const std::string& from, const std::string& to);
std::expected<void, Failure> copyTree(const TreeAt& from, const TreeAt& to);

// The path that reaches exactly the folder open at `folder` in this process, whatever is done
// meanwhile to the names leading to it: "/proc/self/fd/<folder>".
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

    // The folder, open.
    int descriptor() const { return folder_.get(); }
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

// Identity of one entry, a link itself rather than what it names: an inode number is soon
// given to the next new entry, so its kind and birth time (0 where the file system keeps none)
// go with it.
struct EntryIdentity {
    dev_t device = 0;
    uint64_t inode = 0;
    mode_t kind = 0;   // S_IFMT bits
    int64_t born = 0;  // nanoseconds since 1970
    bool operator==(const EntryIdentity&) const = default;
};
// The identity of the entry `name` of the open folder `folder`, a link not followed.
std::optional<EntryIdentity> entryIdentity(int folder, const std::string& name);

// How `replaceEntry` ended.
enum class Replacement {
    replaced,  // the expected entry is out of the way, under the replacement's former name
    placed,    // nothing stood at the name; the replacement took it
    kept,      // something else stands there; it stays, and so does the replacement beside it
    failed,    // a rename failed (`code`); nothing changed
};
struct Replaced {
    Replacement outcome = Replacement::failed;
    int code = 0;
};

// Puts the entry `replacement` of the open folder `folder` at `name` in one exchange, so that
// the name never stands for nothing, when what stood there passes `expected` (asked of the
// folder and the replacement's name, where it then is). Anything else is exchanged back at
// once: nothing found at a name is ever removed or replaced on the word of an earlier look.
// Where the file system cannot exchange two entries, what stands at the name is set aside
// under a free name instead, looked at there and put back unless expected.
Replaced replaceEntry(int folder, const std::string& name, const std::string& replacement,
                      const std::function<bool(int folder, const std::string& name)>& expected);

// Nothing when the two trees hold the same entries with the same kind, size and link target;
// else "a folder could not be read", "<n> entries against <m>", or the relative path of an
// entry that differs.
std::optional<std::string> compareTrees(const std::string& source, const std::string& copy);

// Every entry below `folder` by its relative path: "d" for a folder, "l" and the target for a
// link, "f" and the size for anything else. Nothing when any part cannot be read.
std::optional<std::map<std::string, std::string>> treeEntries(const std::string& folder);

// After the disk copy at `below` (relative to the open folder `anchor`: the disk's mount point
// or the destination root, opened when the act began) was removed: removes its parent folders
// upward while they are empty (".DS_Store" files aside) and lie in a per-computer folder, the
// per-computer folder itself last. They are walked to from `anchor` without following a link
// or crossing a mount, and removed through the folder above them: when one cannot be reached
// that way, nothing is removed. The anchor itself always stays.
void removeEmptyParents(int anchor, std::string_view below);
// The same, from the folder that holds the path's first per-computer folder, opened as given.
void removeEmptyParents(std::string_view path);

// Whether the volume mounted at `volume` is a disk image, and whether it is encrypted.
BlockDevices::Backing isDiskImage(const std::string& volume, BlockDevices& devices = BlockDevices::system());

}  // namespace norvo::Relocation
