// Moving the monitor app's bundle from its former name to its current one: whether a
// rename is due and where to, and a detached script that renames the bundle once the app
// has quit, re-points the command-line link that pointed into the old bundle and reopens
// the app.
#pragma once
#include "NorvoCore/Updates/SelfUpdateInstall.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::Rename {

inline constexpr std::string_view oldName = "Kestu Norvo";
inline constexpr std::string_view oldAppFile = "Kestu Norvo.app";

// The monitor app's current bundle file name.
std::string newAppFile();

// Where the bundle should move: "<folder>/<new app file>" when the bundle is named exactly
// as the old app file, its folder is one of `roots` as text, the folder is writable and
// nothing exists at the destination; else nothing.
std::optional<std::string> destination(const std::string& bundlePath, const std::vector<std::string>& roots,
                                       const SelfUpdate::WritableTest& writable = SelfUpdate::isWritable);

// The script that moves bundle $1 to $2 after process $3 has ended, unless $2 exists, and
// then re-points link $4 when it pointed at the tool inside $1; with `relaunch` false it
// opens nothing.
std::string script(bool relaunch);

// Starts the rename script, detached; returns once it runs, or the system's reason it
// could not start.
std::expected<void, std::string> move(const std::string& from, const std::string& to, int32_t pid,
                                      const std::string& link, bool relaunch);

}  // namespace norvo::Rename
