// The files an app leaves in the user's Library folder (preferences, caches, saved state,
// cookies, web storage, logs, launch agents, containers), found by the app's bundle
// identifier, its app groups and its names, so that they can be shown and removed with it.
// The search only reads, and never offers anything outside ~/Library or behind a link.
#pragma once
#include "NorvoCore/Cleanup/InstalledApps.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::Uninstall {

// Identity: path.
struct Leftover {
    std::string path;    // home + "/Library/" + folder + "/" + entry name, as found
    std::string folder;  // the Library sub-folder it was found in ("Preferences/ByHost", "Group Containers")
    std::optional<int64_t> bytes;  // KiB from `du -sk` × 1024; absent when not measured or not measurable
    bool byName = false;           // found under the bundle's "CFBundleName"

    const std::string& id() const { return path; }
    friend bool operator==(const Leftover&, const Leftover&) = default;

    NORVO_CODING(Leftover, path, folder, bytes, byName)
};

// The folders under ~/Library searched by bundle identifier, in order.
inline constexpr std::array<std::string_view, 12> leftoverFolders{
    "Application Support", "Caches",  "Preferences", "Preferences/ByHost", "Saved Application State", "HTTPStorages",
    "WebKit",              "Cookies", "Logs",        "LaunchAgents",       "Containers",              "Application Scripts"};

// The folder under ~/Library that holds the app groups' containers.
inline constexpr std::string_view groupContainers = "Group Containers";

// The folders under ~/Library searched by name, in order.
inline constexpr std::array<std::string_view, 3> nameMatchFolders{"Application Support", "Caches", "Logs"};

// The leftovers of `app` in `home` + "/Library", by path in code-point order. `others` are the
// installed apps (the app itself may be among them): an entry that belongs to another app
// with a longer identifier, or a name or group another app shares, is not offered. With
// `measure`, every entry outside "Containers" and "Group Containers" is measured with its
// own `timeout`.
std::vector<Leftover> leftovers(const App& app, const std::vector<App>& others, bool measure, double timeout,
                                const std::string& home, const Measurer& measurer = DiskReport::measurer(),
                                AppMetadata& metadata = AppMetadata::shared());

// The app-group identifiers of the bundle's signed entitlements; empty when none can be read.
std::vector<std::string> appGroups(const std::string& bundlePath, AppMetadata& metadata = AppMetadata::shared());

// "CFBundleName" of the bundle's Contents/Info.plist, when it is a text.
std::optional<std::string> bundleName(const std::string& bundlePath);

// Whether `path` may be removed as a leftover: standardised, it lies strictly inside
// `home` + "/Library/", and no link lies on its way (resolving the links of the part that
// exists leaves it unchanged).
bool insideLibrary(const std::string& path, const std::string& home);

}  // namespace norvo::Uninstall
