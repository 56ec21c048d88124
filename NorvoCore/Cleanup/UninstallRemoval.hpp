// How the uninstaller takes files away: to the Trash (an app bundle the Trash refuses goes
// through the file manager's own route), or for good; and the record of what it failed to
// take away, kept in the store folder as "uninstall-leftovers.json" for a later retry.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/Trash.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace norvo::Uninstall {

// One item the uninstaller did not remove. Identity: path.
struct Failure {
    enum class Kind {
        protected_,  // access was refused inside a container folder
        permission,  // access was refused elsewhere
        gone,        // a chosen leftover was no longer found by the search
        refused,     // the path failed the uninstaller's safety check
        other,
    };

    std::string path;
    std::string reason;  // for people
    Kind kind = Kind::other;
    std::string app;     // the name of the app the item belonged to

    const std::string& id() const { return path; }
    friend bool operator==(const Failure&, const Failure&) = default;

    // What kind of failure a removal's error is: an access error is `protected_` inside
    // "/Library/Containers/" or "/Library/Group Containers/", `permission` elsewhere;
    // anything else is `other`.
    static Kind classify(const PlatformError& error, const std::string& path);

    NORVO_CODING(Failure, path, reason, kind, app)
};

constexpr RawTable<Failure::Kind, 5> rawValues(Failure::Kind) {
    return {{{Failure::Kind::protected_, "protected"},
             {Failure::Kind::permission, "permission"},
             {Failure::Kind::gone, "gone"},
             {Failure::Kind::refused, "refused"},
             {Failure::Kind::other, "other"}}};
}

// The failures file in the store folder.
inline constexpr std::string_view failuresFileName = "uninstall-leftovers.json";

// The AppleScript that asks the Finder to delete the item at `path`, the path escaped so that
// it stays one string literal.
std::string finderDeleteScript(const std::string& path);

// The folders the uninstaller may take anything from, the roots of its guarded acts: the
// application folders (`roots`, "~" expanded with `home`) and `home` + "/Library".
std::vector<std::string> removalRoots(const std::string& home);
std::vector<std::string> removalRoots(const std::string& home, const std::vector<std::string>& appRoots);

// Moves the item to the Trash through the path guard, from the folder its walk from one of
// `roots` opened (by default `removalRoots` of the home folder). An app bundle (a path ending
// in ".app") that the Trash refuses is handed to the Finder; when no script can be made
// (always, on Linux), the Trash's error stands.
std::expected<void, PlatformError> moveToTrash(const std::string& path);
std::expected<void, PlatformError> moveToTrash(const std::string& path, Trash& trash, ScriptRunner& scripts);
std::expected<void, PlatformError> moveToTrash(const std::string& path, const std::vector<std::string>& roots,
                                               Trash& trash, ScriptRunner& scripts);

// Removes the item for good: to the Trash as `moveToTrash` moves it, then out of it through the
// trash folder the move opened. True when it is gone for good, false when it stays in the
// Trash; fails only when even the move to the Trash failed.
std::expected<bool, PlatformError> deleteNow(const std::string& path);
std::expected<bool, PlatformError> deleteNow(const std::string& path, Trash& trash, ScriptRunner& scripts);
std::expected<bool, PlatformError> deleteNow(const std::string& path, const std::vector<std::string>& roots,
                                             Trash& trash, ScriptRunner& scripts);

// Keeps the failures worth a retry (neither `gone` nor `refused`) in the failures file of
// `store` (by default the store folder), replacing it; removes the file when none remain.
// Errors are swallowed.
void saveFailures(const std::vector<Failure>& failures);
void saveFailures(const std::vector<Failure>& failures, const std::filesystem::path& store);

// The saved failures whose paths still exist, in file order; empty when the file is missing,
// unreadable or does not decode as a whole.
std::vector<Failure> savedFailures();
std::vector<Failure> savedFailures(const std::filesystem::path& store);

// Whether the item can be reached now: only a `protected_` failure is checked, by listing
// its folder (and its "Data" folder when it has one).
bool canAccess(const Failure& failure);

}  // namespace norvo::Uninstall
