/*
 * Derives the container path from environment variables, with the user's password entry as the
 * last resort, and never checks that the folder exists.
 */
#include "NorvoCore/Platform/AppGroupContainer.hpp"

#include "NorvoCore/Foundation/Paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace norvo::AppGroupContainer {

namespace {

// Only absolute paths count: with HOME="data" the search falls through to the password entry.
std::optional<std::filesystem::path> dataFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share";
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return std::filesystem::path(entry->pw_dir) / ".local" / "share";
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> folder(std::string_view identifier) {
    // Comes before the override, so a bad identifier gives none even when that is set.
    if (!isPlainName(identifier)) return std::nullopt;
    // Returned as it stands, even if relative, so all valid identifiers share this one folder.
    if (const char* named = std::getenv("KSTNORVO_APP_GROUP_DIR"); named && named[0]) return named;
    const auto data = dataFolder();
    if (!data) return std::nullopt;
    return *data / std::string(identifier);
}

}  // namespace norvo::AppGroupContainer
