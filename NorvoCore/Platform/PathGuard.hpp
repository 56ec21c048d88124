// Removal and moves that cannot be led outside their allowed folders. A check by name acted
// on later can be fooled by a folder swapped for a link in between, so every operation walks
// its path from an opened, trusted root one component at a time through descriptors, never
// following a link; nothing outside a root is ever reached.
//
// A path is refused unless it is absolute, holds no NUL and has no empty, "." or ".."
// component, and unless it begins with one of the roots followed by "/" (a root itself is
// never removed, emptied or moved). Every mount point below a root counts as another file
// system, a bind mount of the same disk too: a path through one, or an entry that is one,
// fails with EXDEV and nothing below it is touched. Failures carry the system's error number
// and text (strerror); callers put the text after ": ".
#pragma once
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::PathGuard {

struct Error {
    std::string path;  // the entry the failure is about
    int code = 0;      // the errno value; EINVAL for a refused path, EPERM for one outside every root,
                       // EXDEV for a mount point
    std::string text;  // strerror(code)
};

// Deletes the entry at `path` and, for a folder, everything below it. Links inside are
// unlinked, never followed, and nothing on another file system or mount is entered (that
// entry fails with EXDEV and the walk goes on; the first failure is answered).
std::expected<void, Error> remove(std::string_view path, const std::vector<std::string>& roots);

// `remove`, taking only what `owner` owns: an entry of anyone else stays whole, and so do the
// folders above it, and the first such entry is answered with EPERM. For folders that others
// may write into, such as an entry of the temporary folder.
std::expected<void, Error> remove(std::string_view path, const std::vector<std::string>& roots, uid_t owner);

// Deletes the entry `name` of the open folder `folder` as `remove` does below the walk (no
// link followed, no mount entered); `path` names it in failures. For an entry of a folder the
// caller already holds open, such as an item just moved into the Trash.
std::expected<void, Error> removeIn(int folder, const std::string& name, std::string_view path);

// Removes each entry of `folder` (the folder itself stays), going on after a failure; answers
// every entry that could not be removed, by its path. Empty when all went. `folder` lies below
// a root like every other path: to empty a root, pass the root above it.
std::vector<Error> removeContents(std::string_view folder, const std::vector<std::string>& roots);
// The same for the folder open at `folder`, walked to by the caller; `path` names it in failures.
std::vector<Error> removeContentsIn(int folder, std::string_view path);

// Renames `from` to `to` (both under the roots, possibly under different ones on the same
// file system) without ever replacing anything at `to`: an existing entry there, even an
// empty folder, fails with EEXIST.
std::expected<void, Error> move(std::string_view from, std::string_view to, const std::vector<std::string>& roots);

// The open folder that holds an entry, and the entry's name in it.
struct Parent {
    Descriptor folder;
    std::string name;
};

// Opens the folder holding the entry at `path` the way the operations above reach it, and
// finds the entry there, no mount point (it may itself be a link). For acts the guard cannot
// do itself, such as a move to the Trash: made on this folder by this name, the check and the
// act are one, and a folder swapped for a link meanwhile cannot lead the act elsewhere.
std::expected<Parent, Error> parentOf(std::string_view path, const std::vector<std::string>& roots);

// Finds the entry at `path` the way the operations above reach it: under a root, through
// real folders only; the entry itself may be a link.
std::expected<void, Error> check(std::string_view path, const std::vector<std::string>& roots);

// Opens the folder at `path`, a root itself (opened as given: the roots are the anchors) or a
// folder below one, walking down without following any link or crossing a mount. With
// `make`, every missing folder on the way, and the folder itself, is made with that mode.
std::expected<Descriptor, Error> openFolder(std::string_view path, const std::vector<std::string>& roots,
                                            std::optional<mode_t> make = std::nullopt);

// Opens the folder `relative` (one or more components, none empty, "." or "..") below the open
// folder `root`, walking down as `openFolder` does below a root: no link followed, no mount
// crossed. With `make`, every missing folder on the way, and the folder itself, is made with
// that mode. `path` names the folder in failures. For acts that keep one descriptor of their
// root from start to end, so that not even the root's own name is looked up again.
std::expected<Descriptor, Error> openFolderIn(int root, std::string_view relative, std::string_view path,
                                              std::optional<mode_t> make = std::nullopt);

// Makes a symbolic link at `path` (under the roots) whose target is `target`, stored as given;
// an existing entry at `path` fails with EEXIST.
std::expected<void, Error> link(std::string_view path, const std::string& target,
                                const std::vector<std::string>& roots);

}  // namespace norvo::PathGuard
