// Wires the monitor's command-line tool into the AI agents of this user: a link that puts
// the tool on the command path, the tool server's registration with Claude Code (through
// its own `claude` command) and with the Claude Desktop app, and Claude Code hooks. It also
// reports which of these are in place, keeps the hooks complete after an update and moves
// the link when the app bundle takes its new name. Everything runs on the caller's thread
// and answers with message lines rather than failing.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct Integration {
    // The fixed places of one user, computed once for the running user; tests pass their own.
    struct Places {
        std::string home;
        std::string linkPath;          // home + "/.local/bin/kstnorvo"
        std::string settingsURL;       // Claude Code settings, holds the hooks
        std::string claudeJSONURL;     // Claude Code user configuration, holds its tool servers
        std::string desktopConfigURL;  // Claude Desktop configuration
        std::string desktopApp = "/Applications/Claude.app";
        std::vector<std::string> claudeCandidates;  // searched in order for `claude`
        std::string loginShell;                     // empty: no shell is asked
        double shellTimeout = 10;                   // seconds for the login shell's answer
        double claudeTimeout = 60;                  // seconds for each run of `claude`

        // The places under `home`, with the login shell of the real user id (the password
        // database's; "/bin/sh" when its entry names none).
        static Places under(const std::string& home);
        // The running user's: `$HOME` when set and not empty, else the password database's.
        static const Places& standard();
    };

    struct HookRow {
        std::string_view event;
        std::optional<std::string_view> matcher;
        int64_t timeout = 0;  // seconds
    };

    static constexpr std::array<HookRow, 4> hookTable{{
        {"SessionStart", std::nullopt, 5},
        {"UserPromptSubmit", std::nullopt, 5},
        {"PreToolUse", "Bash|Task|Agent", 5},
        {"PreToolUse", "mcp__Claude_Code_iOS_Simulator__.*", 90},
    }};

    // The tool server's name in both agents.
    static constexpr std::string_view serverName = "kestu-norvo";

    struct Status {
        bool cliLinked = false;  // something is at the link path (a dangling link is not)
        bool claudeCodeMCP = false;
        bool claudeCodeHooks = false;  // every row of the hook table is present
        bool claudeDesktopInstalled = false;
        bool claudeDesktopMCP = false;
        std::optional<std::string> claudeCLI;

        bool connected() const { return claudeCodeMCP && claudeCodeHooks; }
        friend bool operator==(const Status&, const Status&) = default;
    };

    // `executable`: the command-line tool inside the installed app bundle.
    static std::vector<std::string> connect(const std::string& executable, const Places& places = Places::standard());
    static std::vector<std::string> disconnect(const Places& places = Places::standard());
    static Status status(const Places& places = Places::standard());
    // Completes hooks that the user installed once, and rewrites those that still run this
    // link by its unquoted path; never adds hooks to a settings file that holds none of ours.
    static void refreshHooks(const Places& places = Places::standard());

    // Re-points `link` from the tool in the bundle under its former name to the one in
    // `bundlePath`, the bundle under its current name inside one of `roots`. True when the
    // link was moved; false, changing nothing, on any unmet condition.
    static bool relinkFromOldName(const std::string& bundlePath, const std::string& link,
                                  const std::vector<std::string>& roots);

    // --- The building blocks of the operations above.

    // Applies `change` to the JSON object in `file` and writes it back (pretty, keys sorted,
    // "/" not escaped, one final line feed, replaced atomically with the file's own mode; a
    // new file gets 0600). Only a missing file starts from an empty object. Before the first
    // edit the original bytes are kept in "<file>.bak-kstnorvo", which is never replaced.
    // Fails, leaving the file untouched, with "<file> is not a JSON object" or
    // "<file>: <the system's error text>".
    static std::expected<void, std::string> editJSON(const std::string& file, const std::function<void(Json&)>& change);

    // The hook command for a link path: the link quoted for the shell (the agent runs the
    // command through `/bin/sh -c`), a space and "hook". Whatever the path holds, exactly the
    // link runs, with the one argument "hook".
    static std::string hookCommand(const std::string& linkPath);
    // `hooks` with our entries dropped from the table's events and one new group per table
    // row appended, after the user's own groups. A group of ours that also holds the owner's
    // entries keeps them, with its matcher; `disconnect` drops our entries the same way.
    static Json addHooks(const Json& hooks, const std::string& command);
    // A hook group is ours when any of its commands contains "kstnorvo' hook" (the quoted
    // link) or "kstnorvo hook" (as written before the link was quoted); such an entry is ours.
    static bool isOurHook(const Json& group);
    // Every table row has a group of ours with exactly its matcher.
    static bool hooksComplete(const Json& hooks);

    static std::optional<std::string> findClaudeCLI(const Places& places = Places::standard());

    struct Run {
        int32_t status = -1;  // -1 when it could not start or was killed at its deadline
        std::string output;   // standard output and error in the order written, as UTF-8
        bool timedOut = false;
    };
    static Run runClaude(const std::string& program, const std::vector<std::string>& arguments,
                         const Places& places = Places::standard());
};

}  // namespace norvo
