// The owner's presence as Linux shows it without a D-Bus library:
// - the console session is the active session of seat0 in /run/systemd/seats, and its
//   properties come from `loginctl show-session`;
// - the lid is the ACPI lid's state under /proc/acpi/button/lid;
// - display assertions are systemd-logind's idle inhibitors, listed through `busctl`:
//   an inhibitor of "idle" counts as keeping the display awake (level 1 when it blocks,
//   0 when it only delays), one of "sleep" as keeping the system awake.
// Each command runs with a short deadline; a command that is missing or fails gives no
// answer.
#pragma once
#include "NorvoCore/Platform/PresenceHost.hpp"

#include <filesystem>
#include <string_view>

namespace norvo {

class LinuxPresenceHost final : public PresenceHost {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path systemdRun = "/run/systemd";
        std::filesystem::path loginctl = "/usr/bin/loginctl";
        std::filesystem::path busctl = "/usr/bin/busctl";
    };

    LinuxPresenceHost() = default;
    explicit LinuxPresenceHost(Roots roots) : roots_(std::move(roots)) {}

    std::optional<std::map<std::string, std::string>> consoleSession() override;
    std::optional<bool> clamshellClosed() override;
    std::optional<Json> assertionLevels() override;
    std::optional<Json> assertionsByProcess() override;

    // The "ACTIVE=" session of a seat file; absent when missing or not a plain name.
    static std::optional<std::string> activeSession(std::string_view seatFile);
    // "Name=value" lines.
    static std::map<std::string, std::string> properties(std::string_view text);
    // The lid's closed state from the text of its "state" file.
    static std::optional<bool> lidClosed(std::string_view stateFile);
    // The assertions by process of busctl's JSON answer to ListInhibitors.
    static std::optional<Json> inhibitorAssertions(std::string_view busctlOutput);

private:
    Roots roots_;
};

}  // namespace norvo
