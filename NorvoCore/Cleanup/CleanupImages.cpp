// Downloaded simulator images: found below the system's asset folder, sorted into installed
// and spare ones, and removed with the administrator's consent.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace norvo {
namespace {

// The prefix and suffix serve twice: as a cheap name filter in downloadedImages, and as the parts
// imagePlatform cuts away to leave the platform word.
constexpr std::string_view kindPrefix = "com_apple_MobileAsset_";
constexpr std::string_view kindSuffix = "SimulatorRuntime";

// Anchored at both ends, with letters only in the middle, so a name holding a slash, dot or digit
// between prefix and suffix does not match.
const Pattern& kindPattern() {
    static const Pattern pattern("^com_apple_MobileAsset_[A-Za-z]+SimulatorRuntime$");
    return pattern;
}

const Pattern& assetPattern() {
    static const Pattern pattern(R"(^[0-9a-f]{40}\.asset$)");
    return pattern;
}

// The paths are handed to the script as arguments and quoted there, so no path can change
// the command that runs as root.
constexpr std::string_view removalScript =
    "on run argv\n"
    "    set cmd to \"/bin/rm -rf --\"\n"
    "    repeat with p in argv\n"
    "        set cmd to cmd & \" \" & quoted form of (p as text)\n"
    "    end repeat\n"
    "    do shell script cmd with administrator privileges with prompt \"Kestu Velsar: remove downloaded simulator "
    "images\"\n"
    "end run";

// The folder's entry names, sorted; none when it cannot be listed.
std::vector<std::string> sortedNames(const std::string& folder) {
    auto names = Uninstall::listFolder(folder).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<Date> modificationOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return modificationDate(status);
}

// A missing key and a value that is not a string both give nullopt, so callers need one check or
// one fallback. The argument must already be known to be an object.
std::optional<std::string> textUnder(const Json& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The image of an asset folder that passed the path check; nothing without a disk image or
// a build in its properties.
std::optional<Cleanup::DownloadedImage> imageAt(const std::string& asset, const std::string& kind) {
    const std::string restore = asset + "/AssetData/Restore";
    const auto entries = sortedNames(restore);
    // An empty or unlistable Restore folder gives no entries, so none_of is true and the asset is
    // passed over.
    if (std::none_of(entries.begin(), entries.end(), [](const std::string& name) { return name.ends_with(".dmg"); }))
        return std::nullopt;
    const auto info = PropertyList::dictionary(asset + "/Info.plist");
    if (!info) return std::nullopt;
    const auto properties = info->find("MobileAssetProperties");
    if (properties == info->end() || !properties->is_object()) return std::nullopt;
    const auto build = textUnder(*properties, "Build");
    // The build is what classifyImages compares with the registered runtimes; without one the
    // image could not be matched, so it is dropped.
    if (!build || build->empty()) return std::nullopt;

    std::optional<Date> latest;
    // Keeps the newest date of the asset folder, its Restore folder and the direct entries there.
    // A file still being written thus makes the whole image look recent, even when the outer
    // folder's own date is old. Unreadable paths are ignored.
    const auto consider = [&](const std::string& path) {
        if (const auto date = modificationOf(path); date && (!latest || *date > *latest)) latest = date;
    };
    consider(asset);
    consider(restore);
    for (const auto& name : entries) consider(restore + "/" + name);

    // Only the version and the date have fallbacks. If no date could be read, the present stands
    // in, so the image counts as just changed and not as settled.
    return Cleanup::DownloadedImage{asset, Cleanup::imagePlatform(kind), *build,
                                    textUnder(*properties, "SimulatorVersion").value_or("?"),
                                    latest.value_or(Date::now())};
}

// Builds the list shown after a title, for example "iOS 17.0 (A1), tvOS 17.0 (B2)" for two images.
std::string joinedLabels(const std::vector<Cleanup::DownloadedImage>& images) {
    std::string labels;
    for (const auto& image : images) {
        if (!labels.empty()) labels += ", ";
        labels += image.platform + " " + image.version + " (" + image.build + ")";
    }
    return labels;
}

}  // namespace

// Yields at most one item for installed and one for spare images. A caller may hand in the images
// and runtimes; whichever is absent is read from the disk or the simulator tool.
std::vector<Cleanup::Item> Cleanup::simulatorImages(const std::set<std::string>& running, Date now,
                                                    std::string_view root,
                                                    const std::optional<std::vector<RegisteredRuntime>>& runtimes,
                                                    const std::optional<std::vector<DownloadedImage>>& images) {
    const auto found = images ? *images : downloadedImages(root);
    // Leaving here when no image exists avoids running the simulator tool for nothing.
    if (found.empty()) return {};
    const auto known = runtimes ? runtimes : registeredRuntimes();
    // An unknown runtime list is not the same as an empty one. Going on without it would present
    // every settled image as not installed, including one that a mounted runtime still uses.
    if (!known) return {};
    const auto classes = classifyImages(found, *known, now);

    // Holds a reference to its image list, so classes must stay alive as long as the groups are
    // used.
    struct Group {
        const char* id;
        const std::vector<DownloadedImage>& images;
        const char* title;
        const char* titleRu;
        const char* after;
        const char* afterRu;
    };
    const Group groups[] = {
        {"simulator-images-installed", classes.installed, "Downloaded simulator images, already installed: ",
         "Скачанные образы симулятора, уже установлены: ",
         "already installed: the runtime keeps its own copy; the Mac asks for your password",
         "уже установлены: у среды своя копия; Mac спросит пароль"},
        {"simulator-images-spare", classes.spare, "Downloaded simulator images, not installed: ",
         "Скачанные образы симулятора, не установлены: ",
         "not installed: download again in Xcode → Settings → Components; the Mac asks for your password",
         "не установлены, можно скачать снова в Xcode → Settings → Components; Mac спросит пароль"},
    };
    std::vector<Item> items;
    for (const auto& group : groups) {
        if (group.images.empty()) continue;
        const std::string labels = joinedLabels(group.images);
        const Target target{group.id,     group.title + labels, group.titleRu + labels, {}, Removal::admin,
                            group.after, group.afterRu,         false,                  {"xcodebuild"}};
        std::vector<std::string> paths;
        for (const auto& image : group.images) paths.push_back(image.path);
        std::sort(paths.begin(), paths.end());
        Item item = busyReason(target, paths, running);
        // The command is built from the paths the finished item carries, not from the local list,
        // so the text shown and the item agree.
        item.command = terminalCommand(item.paths);
        items.push_back(std::move(item));
    }
    return items;
}

// Each path is checked again here, whatever the earlier scan said. Refused paths become messages
// while the others go on to removal, and an empty result means that everything asked for is gone.
std::vector<std::string> Cleanup::removeSimulatorImages(const std::vector<std::string>& paths, std::string_view root) {
    std::vector<std::string> errors;
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        if (isDownloadedImage(path, root)) kept.push_back(path);
        else errors.push_back(path + ": refused (not a downloaded simulator image)");
    }
    // With no accepted path the script is not started, so no password prompt appears.
    if (kept.empty()) return errors;

    // osascript takes the text after -e as the script and hands what follows to its run handler as
    // argv. All paths go in one call, so there is one prompt for the whole batch.
    std::vector<std::string> arguments{"-e", std::string(removalScript)};
    arguments.insert(arguments.end(), kept.begin(), kept.end());
    // A cancelled password prompt ends the script with an error, and so counts as a failure.
    if (const auto failure = runTool(ToolPaths::path("/usr/bin/osascript"), arguments)) {
        // One failure stands for the whole batch, so the suggested command names every accepted
        // path.
        errors.push_back(*failure + " — in Terminal: " + terminalCommand(kept));
        return errors;
    }
    // A script that ended without error is not taken as proof, so each path is looked up again.
    // symlink_status does not follow links, and an entry that cannot be examined counts as still
    // there.
    for (const auto& path : kept) {
        std::error_code error;
        if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) continue;
        errors.push_back(path + ": still there (macOS protects it) — in Terminal: " + terminalCommand(kept));
        // One message is enough, since its command already covers all accepted paths.
        break;
    }
    return errors;
}

// Looks exactly two levels below the root, kind folder and then asset folder. Names are filtered
// first, and isDownloadedImage then applies the strict patterns and the directory check before
// imageAt reads any contents.
std::vector<Cleanup::DownloadedImage> Cleanup::downloadedImages(std::string_view root) {
    const std::string base(root);
    std::vector<DownloadedImage> images;
    for (const auto& kind : sortedNames(base)) {
        if (!kind.starts_with(kindPrefix) || !kind.ends_with(kindSuffix)) continue;
        for (const auto& entry : sortedNames(base + "/" + kind)) {
            if (!entry.ends_with(".asset")) continue;
            const std::string asset = base + "/" + kind + "/" + entry;
            if (!isDownloadedImage(asset, root)) continue;
            if (auto image = imageAt(asset, kind)) images.push_back(std::move(*image));
        }
    }
    return images;
}

// Both the scan and the removal go through this check, so they accept the same paths. The path
// must be the root, one kind folder and one asset folder: "/r/<kind>/<asset>" passes, while
// "/r/<kind>", "/r/<kind>/<asset>/AssetData" and a trailing slash fail. The last part must be a
// real directory, since lstat shows a link as a link.
bool Cleanup::isDownloadedImage(std::string_view path, std::string_view root) {
    const std::string prefix = std::string(root) + "/";
    if (!path.starts_with(prefix + std::string(kindPrefix))) return false;
    const std::string_view rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    // The first slash separates kind from asset; a second one would mean a path inside the asset
    // or a trailing slash.
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return false;
    if (!kindPattern().found(rest.substr(0, slash)) || !assetPattern().found(rest.substr(slash + 1))) return false;
    struct stat status {};
    // The view need not end in a null character, so it is copied into a string before lstat.
    return ::lstat(std::string(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Cuts the prefix and suffix, then compares without regard to case:
// "com_apple_MobileAsset_appleTVOSSimulatorRuntime" leaves "appleTVOS", which becomes "tvOS". An
// unlisted word is returned in its own spelling, so a new platform still gets a label.
std::string Cleanup::imagePlatform(std::string_view kindFolder) {
    const std::string word =
        replacingOccurrences(replacingOccurrences(kindFolder, kindPrefix, ""), kindSuffix, "");
    const std::string lower = lowercased(word);
    if (lower == "appletvos" || lower == "tvos") return "tvOS";
    if (lower == "xros" || lower == "visionos") return "visionOS";
    if (lower == "watchos") return "watchOS";
    if (lower == "ios") return "iOS";
    return word;
}

// nullopt means the runtimes could not be learned, because the tool is absent, failed or gave an
// unreadable answer. An empty list means that none is registered, and simulatorImages treats the
// two differently.
std::optional<std::vector<Cleanup::RegisteredRuntime>> Cleanup::registeredRuntimes() {
    SimulatorControl& control = SimulatorControl::system();
    if (!control.installed()) return std::nullopt;
    std::vector<uint8_t> output;
    if (runTool(control.executable(), {"simctl", "runtime", "list", "-j"}, &output)) return std::nullopt;
    return parseRegisteredRuntimes(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
}

// An entry that is not an object voids the whole answer, while an object without a build is merely
// left out, as it could not be matched to an image.
std::optional<std::vector<Cleanup::RegisteredRuntime>> Cleanup::parseRegisteredRuntimes(std::string_view json) {
    const auto value = parseJson(json);
    if (!value || !value->is_object()) return std::nullopt;
    std::vector<RegisteredRuntime> runtimes;
    for (const auto& [key, entry] : value->items()) {
        if (!entry.is_object()) return std::nullopt;
        // A missing path or state becomes empty text. classifyImages then neither tests that path
        // nor takes the runtime as ready.
        if (const auto build = textUnder(entry, "build"))
            runtimes.push_back({*build, textUnder(entry, "path").value_or(""), textUnder(entry, "state").value_or("")});
    }
    return runtimes;
}

// An image can land in neither list: one changed too recently or holding a mounted runtime is left
// out, and so is never offered for removal.
Cleanup::ClassifiedImages Cleanup::classifyImages(const std::vector<DownloadedImage>& images,
                                                  const std::vector<RegisteredRuntime>& runtimes, Date now) {
    ClassifiedImages classes;
    for (const auto& image : images) {
        // Also an image dated in the future: its clock cannot be trusted to say it settled.
        if (now.since(image.modified) < imageSettleAge) continue;
        // A runtime mounted from inside the image still needs it.
        if (std::any_of(runtimes.begin(), runtimes.end(), [&](const RegisteredRuntime& runtime) {
                return !runtime.path.empty() && isUnder(runtime.path, image.path);
            }))
            continue;
        // Build and state must agree on the same runtime. An image of build A1 is installed if a
        // runtime of build A1 is "Ready"; if that runtime has another state, and no other one
        // fits, the image is spare.
        const bool ready = std::any_of(runtimes.begin(), runtimes.end(), [&](const RegisteredRuntime& runtime) {
            return runtime.build == image.build && runtime.state == "Ready";
        });
        (ready ? classes.installed : classes.spare).push_back(image);
    }
    return classes;
}

// The "--" ends the options, so rm reads what follows as paths. Each path is quoted on its own,
// and spaces are put only between paths.
std::string Cleanup::terminalCommand(const std::vector<std::string>& paths) {
    std::string command = "sudo rm -rf -- ";
    for (size_t index = 0; index < paths.size(); ++index) {
        if (index > 0) command += ' ';
        command += shellQuoted(paths[index]);
    }
    return command;
}

}  // namespace norvo
