#include "NorvoCore/Cleanup/Leftovers.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <climits>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo::Uninstall {
namespace {

// Endings that files named after a bundle identifier carry, cut in this order, each once.
constexpr std::array<std::string_view, 3> entryEndings{".plist", ".savedState", ".binarycookies"};
// More links than this on one path is a loop.
constexpr int mostLinks = 40;

// Something is there, a link followed.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string withoutEndings(std::string name) {
    for (const auto ending : entryEndings)
        if (name.ends_with(ending)) name.resize(name.size() - ending.size());
    return name;
}

// The entry belongs to the identifier: its name is the identifier, or the identifier and more
// after a dot.
bool belongsTo(std::string_view base, std::string_view identifier) {
    return base == identifier || (base.size() > identifier.size() && base.starts_with(identifier) &&
                                  base[identifier.size()] == '.');
}

std::deque<std::string> components(std::string_view path) {
    std::deque<std::string> parts;
    for (const auto part : splitDroppingEmpty(path, '/')) parts.emplace_back(part);
    return parts;
}

std::string joinedPath(bool absolute, const std::vector<std::string>& parts) {
    return (absolute ? "/" : "") + joined(parts, "/");
}

// The path with every link in the part that exists resolved (a dangling link too); the part
// after the first missing component stays as written. Empty when the links loop.
std::string resolvingLinks(const std::string& path) {
    bool absolute = path.starts_with('/');
    std::vector<std::string> done;
    auto pending = components(path);
    bool missing = false;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty() && done.back() != "..") done.pop_back();
            else if (!absolute) done.push_back(part);  // ".." at the root stays there
            continue;
        }
        done.push_back(part);
        if (missing) continue;
        const std::string sofar = joinedPath(absolute, done);
        struct stat info {};
        if (::lstat(sofar.c_str(), &info) != 0) {
            missing = true;
            continue;
        }
        if (!S_ISLNK(info.st_mode)) continue;
        if (++links > mostLinks) return {};
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(sofar.c_str(), target.data(), target.size());
        if (length < 0) return {};
        target.resize(static_cast<std::size_t>(length));
        done.pop_back();
        if (target.starts_with('/')) {
            absolute = true;
            done.clear();
        }
        const auto through = components(target);
        pending.insert(pending.begin(), through.begin(), through.end());
    }
    return joinedPath(absolute, done);
}

}  // namespace

bool insideLibrary(const std::string& path, const std::string& home) {
    const std::string standard = standardized(path, home);
    const std::string library = home + "/Library/";
    return standard.starts_with(library) && standard.size() > library.size() && resolvingLinks(standard) == standard;
}

std::vector<std::string> appGroups(const std::string& bundlePath, AppMetadata& metadata) {
    return metadata.appGroups(bundlePath);
}

std::optional<std::string> bundleName(const std::string& bundlePath) {
    const auto info = PropertyList::dictionary(bundlePath + "/Contents/Info.plist");
    if (!info) return std::nullopt;
    const auto found = info->find("CFBundleName");
    if (found == info->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::vector<Leftover> leftovers(const App& app, const std::vector<App>& others, bool measure, double timeout,
                                const std::string& home, const Measurer& measurer, AppMetadata& metadata) {
    const std::string library = home + "/Library";
    std::map<std::string, Leftover> found;  // by path; ordered as the result is

    const std::string identifier = app.bundleID.value_or("");
    if (!identifier.empty()) {
        // An entry that also belongs to another app's longer identifier is that app's.
        std::vector<std::string> longer;
        const std::size_t ownLength = characterCount(identifier);
        for (const auto& other : others)
            if (other.bundleID && *other.bundleID != identifier && characterCount(*other.bundleID) > ownLength)
                longer.push_back(*other.bundleID);
        for (const auto folder : leftoverFolders) {
            const std::string folderPath = library + "/" + std::string(folder);
            for (const auto& name : listFolder(folderPath).value_or(std::vector<std::string>{})) {
                const std::string base = withoutEndings(name);
                if (!belongsTo(base, identifier)) continue;
                if (std::ranges::any_of(longer, [&](const std::string& other) { return belongsTo(base, other); }))
                    continue;
                const std::string path = folderPath + "/" + name;
                found.try_emplace(path, Leftover{path, std::string(folder), std::nullopt, false});
            }
        }

        std::set<std::string> sharedGroups;
        for (const auto& other : others)
            if (other.path != app.path)
                for (auto& group : appGroups(other.path, metadata)) sharedGroups.insert(std::move(group));
        for (const auto& group : appGroups(app.path, metadata)) {
            // A group is joined into a path: only a plain name may be, or "../Preferences" would
            // offer a whole Library folder.
            if (sharedGroups.contains(group) || !isPlainName(group)) continue;
            const std::string path = library + "/" + std::string(groupContainers) + "/" + group;
            if (exists(path)) found.insert_or_assign(path, Leftover{path, std::string(groupContainers), std::nullopt, false});
        }
    }

    std::set<std::string> otherNames;
    for (const auto& other : others)
        if (other.path != app.path) otherNames.insert(lowercased(other.name));
    const std::pair<std::string, bool> candidates[] = {{app.name, false}, {bundleName(app.path).value_or(""), true}};
    for (const auto& [name, byName] : candidates) {
        // The bundle's own name is joined into a path as well: the same rule as for groups.
        if (!isPlainName(name) || characterCount(name) < 3 || otherNames.contains(lowercased(name))) continue;
        for (const auto folder : nameMatchFolders) {
            const std::string path = library + "/" + std::string(folder) + "/" + name;
            if (!found.contains(path) && exists(path))
                found.emplace(path, Leftover{path, std::string(folder), std::nullopt, byName});
        }
    }

    std::vector<Leftover> kept;
    for (auto& [path, leftover] : found)
        if (insideLibrary(path, home)) kept.push_back(std::move(leftover));

    if (measure) {
        std::vector<std::size_t> measured;
        std::vector<std::string> paths;
        for (std::size_t index = 0; index < kept.size(); ++index) {
            if (kept[index].folder == "Containers" || kept[index].folder == groupContainers) continue;
            measured.push_back(index);
            paths.push_back(kept[index].path);
        }
        const auto sizes = measureBytes(paths, timeout, measurer);
        for (std::size_t slot = 0; slot < measured.size(); ++slot) kept[measured[slot]].bytes = sizes[slot];
    }
    return kept;
}

}  // namespace norvo::Uninstall
