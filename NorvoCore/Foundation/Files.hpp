// Whole-file reads, atomic whole-file replacement, and damaged files set aside.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace norvo {

// The largest file `readFile` reads; a larger one counts as damaged.
inline constexpr std::size_t maxFileBytes = 64u << 20;

// The whole content of a regular file, or nothing when it cannot be read, is not a regular
// file (a FIFO, a device, a folder) or holds more than `maxFileBytes`. Never blocks on the
// file's kind.
std::optional<std::string> readFile(const std::filesystem::path& file);

// Whether anything is at the path, links followed; a failure to look counts as nothing.
bool pathExists(const std::filesystem::path& path);
// Whether an entry is at the path itself, a link (even a dangling one) counting as one.
bool entryExists(const std::string& path);
// Whether a folder is at the path, links followed.
bool isFolder(const std::string& path);
// The path with every link resolved, or nothing when it cannot be resolved.
std::optional<std::string> realPath(const std::string& path);
// The modification time a status record holds.
Date modificationDate(const struct stat& status);

// The same, or the system's error number when the file cannot be read (ENOENT when nothing
// is there, EISDIR for a folder, EINVAL for another kind of file, EFBIG for one too large),
// for callers that must tell a missing file from one they may not read.
std::expected<std::string, int> readFileOrError(const std::filesystem::path& file);

// The same for the entry `name` of the open folder `folder`, never through a link in its place
// (ELOOP): for folders whose entries other processes may plant. Like every operation below on
// an entry of an open folder, it takes `name` only as one component (`isPlainName`: no "/",
// no NUL, not empty, "." or ".."), and refuses any other with EINVAL.
std::expected<std::string, int> readFileIn(int folder, const std::string& name);
// The same into `content`, in place of what it held (also when the read fails), using the room
// it has: for a caller that reads many files one after another, which then touches that memory
// once.
std::expected<void, int> readFileIn(int folder, const std::string& name, std::string& content);

// `readFileIn` of the file's own entry in the folder holding it, which is opened as given (the
// store folder, or a folder its owner names): a link in the file's place is never followed
// (ELOOP). For store files that other processes of the user may replace with anything.
std::expected<std::string, int> readFileItself(const std::filesystem::path& file);
// Removes the file's own entry from the folder holding it (opened as given), a link itself and
// never what it points to; true when it is gone (also when it was not there). Not a folder.
bool removeFileItself(const std::filesystem::path& file);

// Replaces the whole file in one step: the bytes go to a uniquely named temporary file
// in the same folder, which is then renamed over the destination. Readers see the old
// or the new content, never a mixture. On failure the old file stays and no temporary
// file is left behind; temporaries of this file that a killed writer left behind (older
// than a minute) are removed. The file gets `mode` less the process's umask.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0644);
// The same for the entry `name` of the open folder `folder`: the temporary file is made there,
// never through a link, and renamed over whatever has the name (a link is replaced, not followed).
// On failure errno tells why.
bool writeFileAtomicallyIn(int folder, const std::string& name, std::string_view bytes, unsigned mode = 0644);

// A file made new in an open folder: its descriptor (for writing, close-on-exec; the caller
// closes it) and its name there.
struct NewFile {
    int descriptor = -1;
    std::string name;
};
// Makes "<prefix>" followed by six random letters in the open folder, with `mode` less the
// umask, never replacing or following anything already there; the errno value when none could be
// made.
std::expected<NewFile, int> createUniqueIn(int folder, std::string_view prefix, unsigned mode = 0600);

// Writes all the bytes to the open descriptor, going on after a short write or an
// interruption; false at the first write that fails (errno tells why, when it set one).
bool writeAll(int descriptor, std::string_view bytes);

// One entry of a folder's listing: its name and the kind the listing gives (a `d_type`
// value: DT_DIR, DT_LNK, ..., DT_UNKNOWN where the file system does not say).
struct FolderEntry {
    std::string name;
    unsigned char type = 0;
};

// The entries of the folder open at `folder`, "." and ".." left out, read from the start
// through a copy of the descriptor (which stays open and usable); the errno value when the
// folder cannot be listed or the listing fails part-way.
std::expected<std::vector<FolderEntry>, int> folderEntries(int folder);

// Creates the folder and every missing parent, each new one with `mode` (0700 by default:
// the store holds command lines of the owner's processes). True when the folder exists.
bool makeFolders(const std::filesystem::path& folder, unsigned mode = 0700);

// Moves a store file that cannot be decoded out of the way, keeping its content for a later
// look: it becomes "<name>.damaged-<whole seconds since 1970 of now>" in the same folder, with
// "-2", "-3" … added when that name is taken. Nothing is ever replaced. True when the file is
// gone from its place (also when it was not there at all).
bool setAside(const std::filesystem::path& file, Date now);
// The same with another word than "damaged" for why it was set aside:
// "<name>.<reason>-<seconds>".
bool setAside(const std::filesystem::path& file, Date now, std::string_view reason);
// The same for the entry `name` of the open folder `folder` (a link in its place is moved itself),
// with errno telling why it failed. A name too long to take the suffix keeps its start, cut to
// fit, followed by "~" and the 16 hexadecimal digits of the whole name's 64-bit FNV-1a hash, so
// that any name can be set aside and traced back. After 9999 names taken in one second it gives
// up (EEXIST); a reason too long to go into a file name beside that hash is refused
// (ENAMETOOLONG), the entry left in its place.
bool setAsideIn(int folder, const std::string& name, Date now, std::string_view reason = "damaged");

}  // namespace norvo
