// Path helpers shared by every subsystem. All of them work on the text alone (no link is
// resolved, nothing is case-folded) and touch no file, except `home`, which may read the
// password database.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

// The user's home folder: $HOME when set and not empty, else the password database's
// entry for the real user id; empty when neither knows it.
std::string home();

// The last component, a trailing "/" ignored: "/a/b/" gives "b", "/" gives "/".
std::string lastComponent(std::string_view path);

// The path without its last component, a trailing "/" ignored: "/a/b" gives "/a", "/a"
// and "/" give "/", a plain name gives "".
std::string parentPath(std::string_view path);

// The extension of the last component in lower case, without its dot; empty when there is
// none. A name whose only dot is its first character (".backup") has none.
std::string extensionLowercased(std::string_view path);

// The path equals the folder or lies inside it: "/a/b/c" is under "/a/b", "/a/bc" is not.
bool isUnder(std::string_view path, std::string_view folder);

// A leading "~" replaced by the home folder ("~/x" → home + "/x"; "~bob/x" → home + "bob/x");
// any other path unchanged.
std::string expandTilde(std::string_view path, std::string_view homeFolder = home());

// The tilde expanded, then ".", ".." and empty components and a trailing "/" removed;
// ".." at the root stays at the root, and a relative path keeps the ".." it cannot resolve.
std::string standardized(std::string_view path, std::string_view homeFolder = home());

// One plain path component: not empty, not "." or "..", no "/" and no NUL.
bool isPlainName(std::string_view text);

// The outermost app bundle of a path: the path up to and including the first ".app"
// followed by "/", or the path itself when it ends in ".app"; none otherwise.
std::optional<std::string> outermostBundle(std::string_view path);

}  // namespace norvo
