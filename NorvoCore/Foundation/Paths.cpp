/*
 * Splits, compares and normalizes paths as text, handing back new strings. The function
 * standardized builds on expandTilde, and both take the home folder as a parameter, so a caller
 * can pass one of its own. Both lastComponent and parentPath drop trailing slashes first, so they
 * agree on where the last component begins.
 */
#include "NorvoCore/Foundation/Paths.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace norvo {

std::string home() {
    if (const char* named = std::getenv("HOME"); named && named[0]) return named;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry also gives 0 but leaves found null, so both are tested. The entry's
    // strings lie in buffer, and the return copies pw_dir before buffer is destroyed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string lastComponent(std::string_view path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? "" : "/";
    path = path.substr(0, end + 1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentPath(std::string_view path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? "" : "/";
    const auto slash = path.substr(0, end + 1).rfind('/');
    if (slash == std::string_view::npos) return {};
    // Repeated slashes before the last component go too: "/a//b" is cut at its last slash to
    // "/a/", then to "/a". If only slashes remain, the parent is the root.
    const auto keep = path.substr(0, slash).find_last_not_of('/');
    return keep == std::string_view::npos ? "/" : std::string(path.substr(0, keep + 1));
}

bool isUnder(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    // Equal lengths must return here, as the index below would lie past the end of path.
    if (path.size() == folder.size()) return true;
    // A folder written with its trailing "/" ("/") already carries the separator.
    return folder.ends_with('/') || path[folder.size()] == '/';
}

std::string expandTilde(std::string_view path, std::string_view homeFolder) {
    if (!path.starts_with('~')) return std::string(path);
    std::string expanded(homeFolder);
    expanded += path.substr(1);
    return expanded;
}

std::string standardized(std::string_view path, std::string_view homeFolder) {
    const std::string expanded = expandTilde(path, homeFolder);
    const bool absolute = expanded.starts_with('/');
    // The parts are views into expanded, which must stay unchanged until they are joined.
    std::vector<std::string_view> parts;
    std::string_view rest = expanded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // "a/../../b" pushes "a", pops it, keeps the second ".." because nothing is left to
            // drop, and ends as "../b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return absolute ? "/" : expanded.empty() ? "" : ".";
    std::string result;
    for (const auto part : parts) {
        if (absolute || !result.empty()) result += '/';
        result += part;
    }
    return result;
}

bool isPlainName(std::string_view text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

std::optional<std::string> outermostBundle(std::string_view path) {
    // "/A.app/Contents/B.app/x" gives "/A.app": the first hit is the outermost bundle, and at + 4
    // keeps ".app" without the slash.
    if (const auto at = path.find(".app/"); at != std::string_view::npos) return std::string(path.substr(0, at + 4));
    if (path.ends_with(".app")) return std::string(path);
    return std::nullopt;
}

}  // namespace norvo
