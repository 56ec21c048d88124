// The agent-facing entries of single clean-up, uninstall and action-log records.
#include "NorvoCore/Snapshot/Compact.hpp"

#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Cleanup/Leftovers.hpp"
#include "NorvoCore/Foundation/Numbers.hpp"

#include <algorithm>
#include <cmath>

namespace norvo::Compact {
namespace {

// At most this many paths are written out; the remainder becomes one closing line. Seven paths
// give five paths and "… 2 more", while the separate count still says 7.
constexpr std::size_t pathsListed = 5;

// Byte counts are integers, so the quotient is always finite; + 0.0 turns -0 into 0.
double oneDecimalOf(double value) { return oneDecimal(value) + 0.0; }

// Keeps the key in the entry with null for an unknown size, so it cannot be mistaken for 0 bytes.
Json optionalGB(const std::optional<int64_t>& bytes) { return bytes ? Json(gbValue(*bytes)) : Json(nullptr); }

}  // namespace

// The keys say GB, but the divisor is a GiB: 1610612736 bytes become 1.5.
double gbValue(int64_t bytes) { return oneDecimalOf(static_cast<double>(bytes) / bytesPerGiB); }

// NaN and the infinities become 0 before any conversion, because they have no integer value to
// convert to.
int64_t truncated(double value) { return std::isfinite(value) ? truncateToInt64(value) : 0; }

Json cleanupItem(const Cleanup::Item& item) {
    Json paths = Json::array();
    for (std::size_t i = 0; i < std::min(pathsListed, item.paths.size()); ++i) paths.push_back(item.paths[i]);
    if (item.paths.size() > pathsListed)
        paths.push_back("\u2026 " + std::to_string(item.paths.size() - pathsListed) + " more");

    Json entry = {{"id", item.id},
                  {"title", item.title},
                  {"removal", std::string(rawValue(item.removal))},
                  {"after", item.after},
                  {"recommended", item.recommended},
                  {"paths", static_cast<int64_t>(item.paths.size())},
                  {"size_gb", optionalGB(item.bytes)},
                  {"path_list", std::move(paths)}};
    if (item.skipped) entry["skipped"] = *item.skipped;
    // The password flag and the terminal command appear only for items that need an administrator.
    // A command on another kind of item is not passed on.
    if (item.removal == Cleanup::Removal::admin) {
        entry["needs_owner_password"] = true;
        if (item.command) entry["terminal_command_for_owner"] = *item.command;
    }
    return entry;
}

Json installedApp(const Uninstall::App& app) {
    // An unknown size or last use is written as null, whereas a missing bundle identifier or
    // version drops its key.
    Json entry = {{"name", app.name},
                  {"path", app.path},
                  {"running", app.running},
                  {"size_gb", optionalGB(app.bytes)},
                  {"last_used", app.lastUsed ? Json(app.lastUsed->iso8601()) : Json(nullptr)}};
    if (app.bundleID) entry["bundle_id"] = *app.bundleID;
    if (app.version) entry["version"] = *app.version;
    return entry;
}

Json leftover(const Uninstall::Leftover& leftover) {
    // Leftovers that were matched by name alone are not selected in advance. The size is in MiB,
    // and readers must accept a text in its place when there is no measurement.
    return {{"path", leftover.path},
            {"folder", leftover.folder},
            {"preselected", !leftover.byName},
            {"size_mb", leftover.bytes ? Json(oneDecimalOf(static_cast<double>(*leftover.bytes) / bytesPerMiB))
                                       : Json("sandbox data, not measured")}};
}

Json action(const NorvoStore::Action& action) {
    return {{"time", action.date.iso8601()}, {"actor", action.actor}, {"kind", action.kind},
            {"pid", action.pid},             {"name", action.name},   {"detail", action.detail}};
}

}  // namespace norvo::Compact
