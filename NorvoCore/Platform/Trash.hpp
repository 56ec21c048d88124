// The user's Trash, and the errors the platform's file operations report.
//
// On Linux the Trash is the freedesktop.org one: the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash), and ".Trash-<uid>" at the top of another file system for an item
// that lies there. Each trashed item is "files/<name>" with its record "info/<name>.trashinfo"
// (its original path and the local time of deletion), so that file managers can show and
// restore it.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

// An error as the platform reports it: its domain and code, the POSIX error beneath it when
// there is one, and the description shown to people.
struct PlatformError {
    std::string domain;
    int64_t code = 0;
    std::optional<int32_t> underlyingPOSIXCode;
    std::string description;

    static constexpr std::string_view posixDomain = "NSPOSIXErrorDomain";
    static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";

    // An error of the POSIX domain with the system's text for `code`.
    static PlatformError posix(int code);

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

class Trash {
public:
    // Where a trashed item went.
    struct Placed {
        std::string folder;  // the trash folder that took it; it holds "files" and "info"
        std::string item;    // folder + "/files/" + the name it got there
        std::string info;    // folder + "/info/" + that name + ".trashinfo"
        // The trash's "files" and "info" folders as the move opened them, for acting on what
        // was just placed there without looking the trash up again by name; empty when the
        // trash does not hand them out.
        std::shared_ptr<const Descriptor> files;
        std::shared_ptr<const Descriptor> infos;
    };

    // The top of the mount that holds an existing folder (given with its links resolved).
    using TopOfMount = std::function<std::string(const std::string& folder)>;

    virtual ~Trash() = default;

    // Moves the file, folder or link at `path` (never what a link points to) into the trash.
    // An item on a file system without a usable trash fails with EXDEV: nothing is copied.
    virtual std::expected<Placed, PlatformError> move(const std::string& path) = 0;

    // Moves the entry `name` of the open folder `folder` (never what a link there points to)
    // into the trash, renaming it from that descriptor, so that no folder is looked up again
    // by name between the caller's check and the move. `path` is the entry's absolute path as
    // the caller reached it, kept in the record for restoring.
    virtual std::expected<Placed, PlatformError> moveEntry(int folder, const std::string& name,
                                                           const std::string& path) = 0;

    // The user's home trash, its folder read from the environment at each move.
    static Trash& shared();
    // A trash whose home trash is `folder`; dates from `clock`; `topOfMount` (by default the
    // highest folder of the same file system) finds where another file system's trash goes.
    static std::unique_ptr<Trash> at(std::string folder, Clock& clock = SystemClock::shared(),
                                     TopOfMount topOfMount = {});
};

// Runs AppleScript texts: the route by which the desktop's file manager deletes an app
// bundle that the Trash refused.
class ScriptRunner {
public:
    enum class Outcome {
        notMade,  // no script could be made of the text
        ran,      // it ran without an error
        failed,   // it reported an error
    };
    struct Result {
        Outcome outcome = Outcome::notMade;
        std::optional<std::string> message;  // the script's error message, when it gave one
    };

    virtual ~ScriptRunner() = default;
    virtual Result run(const std::string& source) = 0;

    // This machine's. Linux has no AppleScript and no Finder: no script can be made.
    static ScriptRunner& shared();
};

}  // namespace norvo
