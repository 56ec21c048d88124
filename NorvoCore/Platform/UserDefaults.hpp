// The monitor app's user defaults. Here a suite is one JSON object in
// "<folder>/<suite>.json"; the folder is KSTNORVO_DEFAULTS_DIR when set and not empty,
// else "KestuNorvo/defaults" under $XDG_CONFIG_HOME (or ~/.config). JSON keeps its types,
// so an integer, a Boolean and a text are told apart as the app stored them.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

class UserDefaults final {
public:
    // The suite of that name in the defaults folder, or in `folder`; nothing when the name
    // cannot name a suite (empty, ".", "..", or holding "/" or a NUL). A suite without a
    // file, or whose file is not a JSON object, is empty.
    static std::optional<UserDefaults> suite(std::string_view name);
    static std::optional<UserDefaults> suite(std::string_view name, const std::filesystem::path& folder);

    // The folder of the suite files.
    static std::filesystem::path folder();

    const std::filesystem::path& file() const { return file_; }

    // The suite as its file stands now, read once: every lookup of the copy answers from
    // that one read. For a group of settings read together.
    UserDefaults held() const;

    // The stored value as it is now (each lookup reads the suite's file, so changes made
    // by the app show at once; a held copy answers from its one read); nothing when the
    // key is not stored.
    std::optional<Json> object(std::string_view key) const;
    // An exact integer (12 and 12.0, not 12.5, not true).
    std::optional<int64_t> integer(std::string_view key) const;
    // A JSON Boolean, not a number.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    // Any JSON number.
    std::optional<double> number(std::string_view key) const;

private:
    explicit UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}
    std::filesystem::path file_;
    // The file's values when held; an empty object stands for a missing or unreadable file.
    std::shared_ptr<const Json> held_;
};

}  // namespace norvo
