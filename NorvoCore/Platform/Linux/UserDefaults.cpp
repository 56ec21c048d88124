/*
 * Reads settings from one JSON file per suite name, in a folder that the environment can redirect.
 * The typed getters look their key up through object(), which parses the file again on each call
 * unless values are held, so a change on disk shows at the next read. held() returns a copy tied
 * to one parsed snapshot, so that several reads agree with each other.
 */
#include "NorvoCore/Platform/UserDefaults.hpp"

#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

#include <cstdlib>

namespace norvo {
namespace {

std::filesystem::path homeFolder() {
    const std::string folder = home();
    return folder.empty() ? "/tmp" : folder;
}

}  // namespace

std::filesystem::path UserDefaults::folder() {
    if (const char* named = std::getenv("KSTNORVO_DEFAULTS_DIR"); named && named[0]) return named;
    // A relative value is passed over here, while the override above is taken as given. With
    // XDG_CONFIG_HOME=/cfg the result is /cfg/KestuNorvo/defaults.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config) / "KestuNorvo" / "defaults";
    return homeFolder() / ".config" / "KestuNorvo" / "defaults";
}

std::optional<UserDefaults> UserDefaults::suite(std::string_view name) { return suite(name, folder()); }

std::optional<UserDefaults> UserDefaults::suite(std::string_view name, const std::filesystem::path& folder) {
    // Checked before the name becomes part of a file path.
    if (!isPlainName(name)) return std::nullopt;
    return UserDefaults(folder / (std::string(name) + ".json"));
}

namespace {

// The suite file's object, or an empty one for a missing file or one that is not an object.
Json suiteValues(const std::filesystem::path& file) {
    const auto bytes = readFile(file);
    if (!bytes) return Json::object();
    auto values = parseJson(*bytes);
    if (!values || !values->is_object()) return Json::object();
    return std::move(*values);
}

}  // namespace

UserDefaults UserDefaults::held() const {
    UserDefaults copy(file_);
    // An existing snapshot is shared, not read again, so holding a held copy does not refresh it.
    copy.held_ = held_ ? held_ : std::make_shared<const Json>(suiteValues(file_));
    return copy;
}

std::optional<Json> UserDefaults::object(std::string_view key) const {
    const Json values = held_ ? Json() : suiteValues(file_);
    const Json& from = held_ ? *held_ : values;
    const auto found = from.find(key);
    // A key stored as JSON null reads the same as a missing key.
    if (found == from.end() || found->is_null()) return std::nullopt;
    return *found;
}

namespace {

template <class T>
std::optional<T> as(const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    return Coder{}.fromJson<T>(*value);
}

}  // namespace

std::optional<int64_t> UserDefaults::integer(std::string_view key) const { return as<int64_t>(object(key)); }
std::optional<bool> UserDefaults::boolean(std::string_view key) const { return as<bool>(object(key)); }
std::optional<std::string> UserDefaults::text(std::string_view key) const { return as<std::string>(object(key)); }
std::optional<double> UserDefaults::number(std::string_view key) const { return as<double>(object(key)); }

}  // namespace norvo
