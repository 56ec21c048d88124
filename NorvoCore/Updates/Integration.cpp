#include "NorvoCore/Updates/Integration.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Foundation/JsonStream.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Updates/SelfUpdate.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {

namespace fs = std::filesystem;

namespace {

// Our hook command ends in one of these: the link's path quoted for the shell, or, as hooks
// written before the path was quoted hold it, the bare path.
constexpr std::array<std::string_view, 2> ourHookMarks{"kstnorvo' hook", "kstnorvo hook"};
constexpr std::string_view backupSuffix = ".bak-kstnorvo";
constexpr unsigned newFileMode = 0600;

std::string errorText(int number) { return std::strerror(number != 0 ? number : EIO); }

std::string inFolder(const std::string& folder, std::string_view relative) {
    return (fs::path(folder) / relative).string();
}

// The real user's login shell; "/bin/sh" when the entry names none, empty without an entry.
std::string loginShellOfUser() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    if (!found->pw_shell || found->pw_shell[0] == '\0') return "/bin/sh";
    return found->pw_shell;
}

// Something is there, following links: a dangling link is nothing.
bool isRunnableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> linkTarget(const std::string& link) {
    std::error_code error;
    auto target = fs::read_symlink(link, error);
    if (error) return std::nullopt;
    return target.string();
}

// The member as an object; anything else counts as an empty object.
Json objectMemberOrEmpty(const Json& object, std::string_view key) {
    const Json* value = findMember(object, key);
    return value && value->is_object() ? *value : Json::object();
}

// A file that is missing, unreadable, not JSON or not an object reads as an empty object.
Json readObject(const std::string& file) {
    const auto bytes = readFile(file);
    if (!bytes) return Json::object();
    auto parsed = parseJson(*bytes);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// Follows a JSON text's events to tell whether its top level is an object whose "mcpServers"
// member is an object holding our server; of repeated keys the last counts, as in a parsed
// tree. Keeps only where it is, never the values.
class ServerFinder final : public JsonStreamHandler {
public:
    bool found() const { return topIsObject_ && holds_; }

    void begin(bool object, std::size_t depth) override {
        if (depth == 0) topIsObject_ = object;
        if (depth == 1 && serversNext_) {
            inServers_ = object;
            holds_ = false;
            serversNext_ = false;
        }
    }
    void end(bool, std::size_t depth) override {
        if (depth == 1) inServers_ = false;
    }
    void key(std::string_view start, bool whole, std::size_t depth) override {
        if (depth == 1) serversNext_ = whole && start == "mcpServers";
        else if (depth == 2 && inServers_ && whole && start == Integration::serverName) holds_ = true;
    }
    // A value of "mcpServers" that is no object holds no server.
    void scalar(std::size_t depth) override {
        if (depth == 1 && serversNext_) {
            holds_ = false;
            serversNext_ = false;
        }
    }

private:
    bool topIsObject_ = false;
    bool serversNext_ = false;  // the value now starting is the top level's "mcpServers"
    bool inServers_ = false;
    bool holds_ = false;
};

// Whether the JSON object in the file registers our tool server. Read as a stream, never whole:
// "~/.claude.json" keeps the agent's history too and grows past what a file read whole may
// cost, and the reader holds none of its strings. A file that is missing, unreadable, not a
// regular file or not a whole JSON object registers nothing.
bool registersServer(const std::string& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return false;
    struct stat info {};
    bool found = false;
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        ServerFinder finder;
        found = readJsonStream(descriptor, finder) && finder.found();
    }
    ::close(descriptor);
    return found;
}

// Whether a hook command of the group satisfies `test`.
bool anyCommand(const Json& group, const std::function<bool(const std::string&)>& test) {
    for (const auto& hook : objectList(findMember(group, "hooks"))) {
        const Json* command = findMember(hook, "command");
        if (command && command->is_string() && test(command->get_ref<const std::string&>())) return true;
    }
    return false;
}

// Whether a group of any event satisfies `test`.
bool anyGroup(const Json& hooks, const std::function<bool(const Json&)>& test) {
    if (!hooks.is_object()) return false;
    for (const auto& [event, value] : hooks.items())
        for (const auto& group : objectList(&value))
            if (test(group)) return true;
    return false;
}

bool holdsOurHook(const Json& hooks) { return anyGroup(hooks, Integration::isOurHook); }

bool isOurCommand(const std::string& command) {
    return std::any_of(ourHookMarks.begin(), ourHookMarks.end(),
                       [&](std::string_view mark) { return command.find(mark) != std::string::npos; });
}

// Appends the group to `groups` without our own entries: a group of ours that also holds
// entries the owner added stays, with them and its matcher; one left empty goes.
void keepOwnersPart(const Json& group, Json& groups) {
    if (!Integration::isOurHook(group)) {
        groups.push_back(group);
        return;
    }
    Json entries = Json::array();
    for (const auto& hook : objectList(findMember(group, "hooks"))) {
        const Json* command = findMember(hook, "command");
        if (!command || !command->is_string() || !isOurCommand(command->get_ref<const std::string&>()))
            entries.push_back(hook);
    }
    if (entries.empty()) return;
    Json kept = group;
    kept["hooks"] = std::move(entries);
    groups.push_back(std::move(kept));
}

// The command as hooks written before the link's path was quoted hold it: the shell splits a
// path with blanks and runs what a `$(…)` in it spells.
std::string unquotedHookCommand(const std::string& linkPath) { return linkPath + " hook"; }

}  // namespace

Integration::Places Integration::Places::under(const std::string& home) {
    Places places;
    places.home = home;
    places.linkPath = inFolder(home, ".local/bin/kstnorvo");
    places.settingsURL = inFolder(home, ".claude/settings.json");
    places.claudeJSONURL = inFolder(home, ".claude.json");
    places.desktopConfigURL = inFolder(home, "Library/Application Support/Claude/claude_desktop_config.json");
    places.claudeCandidates = {inFolder(home, ".local/bin/claude"), inFolder(home, ".claude/local/claude"),
                               inFolder(home, ".npm-global/bin/claude"), "/opt/homebrew/bin/claude",
                               "/usr/local/bin/claude"};
    places.loginShell = loginShellOfUser();
    return places;
}

const Integration::Places& Integration::Places::standard() {
    static const Places places = under(norvo::home());
    return places;
}

std::string Integration::hookCommand(const std::string& linkPath) { return shellQuoted(linkPath) + " hook"; }

bool Integration::isOurHook(const Json& group) { return anyCommand(group, isOurCommand); }

Json Integration::addHooks(const Json& hooks, const std::string& command) {
    Json result = hooks.is_object() ? hooks : Json::object();
    for (const auto& row : hookTable) {
        const std::string event(row.event);
        Json kept = Json::array();
        for (const auto& group : objectList(findMember(result, event))) keepOwnersPart(group, kept);
        result[event] = std::move(kept);  // the second row of an event finds its list already clean
    }
    for (const auto& row : hookTable) {
        Json group = {{"hooks", Json::array({{{"type", "command"}, {"command", command}, {"timeout", row.timeout}}})}};
        if (row.matcher) group["matcher"] = std::string(*row.matcher);
        result[std::string(row.event)].push_back(std::move(group));
    }
    return result;
}

bool Integration::hooksComplete(const Json& hooks) {
    for (const auto& row : hookTable) {
        bool present = false;
        for (const auto& group : objectList(findMember(hooks, row.event))) {
            const Json* matcher = findMember(group, "matcher");
            const bool textMatcher = matcher && matcher->is_string();
            const bool matches = row.matcher ? textMatcher && matcher->get_ref<const std::string&>() == *row.matcher
                                             : !textMatcher;
            if (matches && isOurHook(group)) {
                present = true;
                break;
            }
        }
        if (!present) return false;
    }
    return true;
}

std::expected<void, std::string> Integration::editJSON(const std::string& file,
                                                       const std::function<void(Json&)>& change) {
    Json object = Json::object();
    unsigned mode = newFileMode;
    const auto bytes = readFileOrError(file);
    if (!bytes) {
        // Only a missing file is a fresh start; one we may not read is someone's settings.
        if (bytes.error() != ENOENT) return std::unexpected(file + ": " + errorText(bytes.error()));
    } else {
        auto parsed = parseJson(*bytes);
        if (!parsed || !parsed->is_object()) return std::unexpected(file + " is not a JSON object");
        object = std::move(*parsed);
        // The file may hold tokens: the backup and the new file keep its permissions.
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0) mode = info.st_mode & 0777;
        const std::string backup = file + std::string(backupSuffix);
        struct stat backupInfo {};
        if (::lstat(backup.c_str(), &backupInfo) != 0 && errno == ENOENT) writeFileAtomically(backup, *bytes, mode);
    }
    change(object);
    makeFolders(fs::path(file).parent_path());
    const auto text = writeJson(object, {.escapeSlash = false, .pretty = true});
    if (!text) return std::unexpected(file + ": cannot be written as JSON");
    errno = 0;
    if (!writeFileAtomically(file, *text + "\n", mode)) return std::unexpected(file + ": " + errorText(errno));
    return {};
}

std::optional<std::string> Integration::findClaudeCLI(const Places& places) {
    for (const auto& candidate : places.claudeCandidates)
        if (isRunnableFile(candidate)) return candidate;
    if (places.loginShell.empty()) return std::nullopt;
    // A login shell, so that the user's own command path applies.
    const auto result = Bounded::run(places.loginShell, {"-lc", "command -v claude"}, places.shellTimeout);
    if (result.status != 0) return std::nullopt;
    auto path = std::string(trimmed(decodingUTF8(std::string_view(
        reinterpret_cast<const char*>(result.output.data()), result.output.size())), asciiWhitespace));
    if (!path.starts_with('/')) return std::nullopt;
    return path;
}

Integration::Run Integration::runClaude(const std::string& program, const std::vector<std::string>& arguments,
                                        const Places& places) {
    const auto result = Bounded::run(program, arguments, places.claudeTimeout, Bounded::Streams::merged);
    Run run;
    run.output = decodingUTF8(std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
    if (result.timedOut) {
        run.timedOut = true;
        return run;
    }
    if (!result.startFailure.empty() || result.pid == 0) {
        run.output = "cannot run " + program;
        return run;
    }
    run.status = result.status;
    return run;
}

std::vector<std::string> Integration::connect(const std::string& executable, const Places& places) {
    std::vector<std::string> lines;
    const std::string& link = places.linkPath;

    // 1. The link onto the command path.
    errno = 0;
    if (!makeFolders(fs::path(link).parent_path(), 0755)) {
        lines.push_back("CLI link failed: " + errorText(errno != 0 ? errno : ENOTDIR));
    } else if (linkTarget(link) == executable) {
        lines.push_back("CLI: " + link + " \u2192 " + executable);
    } else {
        std::error_code ignored;
        fs::remove(link, ignored);  // never a whole folder: only what `symlink` could replace
        if (::symlink(executable.c_str(), link.c_str()) == 0) lines.push_back("CLI: " + link + " \u2192 " + executable);
        else lines.push_back("CLI link failed: " + errorText(errno));
    }

    // 2. The tool server, registered by Claude Code's own command.
    if (const auto claude = findClaudeCLI(places)) {
        runClaude(*claude, {"mcp", "remove", std::string(serverName), "--scope", "user"}, places);
        const auto added = runClaude(*claude,
                                     {"mcp", "add", "--transport", "stdio", "--scope", "user", std::string(serverName),
                                      "--", link, "mcp"},
                                     places);
        if (added.status == 0) lines.push_back("Claude Code: MCP server kestu-norvo added (user scope)");
        else lines.push_back("Claude Code: mcp add failed: " + (added.timedOut ? std::string("timed out") : added.output));
    } else {
        lines.push_back("Claude Code CLI not found: MCP server not registered (hooks still added)");
    }

    // 3. The hooks.
    const std::string command = hookCommand(link);
    const auto hooks = editJSON(places.settingsURL, [&](Json& settings) {
        settings["hooks"] = addHooks(objectMemberOrEmpty(settings, "hooks"), command);
    });
    if (hooks) lines.push_back("Claude Code: hooks added to " + places.settingsURL);
    else lines.push_back("Claude Code: hooks not added: " + hooks.error());

    // 4. Claude Desktop, when it is installed.
    if (pathExists(places.desktopApp)) {
        const auto desktop = editJSON(places.desktopConfigURL, [&](Json& config) {
            Json servers = objectMemberOrEmpty(config, "mcpServers");
            servers[std::string(serverName)] = {{"command", link}, {"args", Json::array({"mcp"})}};
            config["mcpServers"] = std::move(servers);
        });
        if (desktop) lines.push_back("Claude Desktop: MCP server added (restart Claude to load it)");
        else lines.push_back("Claude Desktop: MCP server not added: " + desktop.error());
    }
    return lines;
}

std::vector<std::string> Integration::disconnect(const Places& places) {
    std::vector<std::string> lines;

    if (const auto claude = findClaudeCLI(places)) {
        // Removing a server that was never added fails too: the line does not depend on it.
        const auto removed = runClaude(*claude, {"mcp", "remove", std::string(serverName), "--scope", "user"}, places);
        if (removed.timedOut) lines.push_back("Claude Code: MCP server not removed: timed out");
        else lines.push_back("Claude Code: MCP server removed");
    }

    if (pathExists(places.settingsURL)) {
        const auto hooks = editJSON(places.settingsURL, [](Json& settings) {
            const Json hooks = objectMemberOrEmpty(settings, "hooks");
            Json kept = Json::object();
            for (const auto& [event, value] : hooks.items()) {
                Json groups = Json::array();
                for (const auto& group : objectList(&value)) keepOwnersPart(group, groups);
                if (!groups.empty()) kept[event] = std::move(groups);
            }
            if (kept.empty()) settings.erase("hooks");
            else settings["hooks"] = std::move(kept);
        });
        if (hooks) lines.push_back("Claude Code: hooks removed");
        else lines.push_back("Claude Code: hooks not removed: " + hooks.error());
    }

    if (pathExists(places.desktopConfigURL)) {
        const auto desktop = editJSON(places.desktopConfigURL, [](Json& config) {
            Json servers = objectMemberOrEmpty(config, "mcpServers");
            servers.erase(std::string(serverName));
            config["mcpServers"] = std::move(servers);
        });
        if (desktop) lines.push_back("Claude Desktop: MCP server removed");
        else lines.push_back("Claude Desktop: MCP server not removed: " + desktop.error());
    }

    std::error_code ignored;
    fs::remove(places.linkPath, ignored);
    return lines;
}

Integration::Status Integration::status(const Places& places) {
    Status status;
    status.cliLinked = pathExists(places.linkPath);
    status.claudeCodeMCP = registersServer(places.claudeJSONURL);
    status.claudeCodeHooks = hooksComplete(objectMemberOrEmpty(readObject(places.settingsURL), "hooks"));
    status.claudeDesktopInstalled = pathExists(places.desktopApp);
    status.claudeDesktopMCP = registersServer(places.desktopConfigURL);
    status.claudeCLI = findClaudeCLI(places);
    return status;
}

void Integration::refreshHooks(const Places& places) {
    // Only the hooks are looked at: the whole status would ask a login shell for `claude`.
    const Json hooks = objectMemberOrEmpty(readObject(places.settingsURL), "hooks");
    if (!holdsOurHook(hooks) || !pathExists(places.linkPath)) return;
    // Hooks of this link written unquoted get the quoted command, complete or not.
    const std::string unquoted = unquotedHookCommand(places.linkPath);
    const bool outdated = anyGroup(hooks, [&](const Json& group) {
        return anyCommand(group, [&](const std::string& command) { return command == unquoted; });
    });
    if (hooksComplete(hooks) && !outdated) return;
    const std::string command = hookCommand(places.linkPath);
    editJSON(places.settingsURL, [&](Json& settings) {
        const Json fresh = objectMemberOrEmpty(settings, "hooks");
        if (holdsOurHook(fresh)) settings["hooks"] = addHooks(fresh, command);
    });
}

bool Integration::relinkFromOldName(const std::string& bundlePath, const std::string& link,
                                    const std::vector<std::string>& roots) {
    const auto& product = SelfUpdate::Product::norvo();
    if (!product.formerName) return false;
    const std::string tool = bundlePath + "/Contents/MacOS/kstnorvo";
    if (lastComponent(bundlePath) != product.name + ".app") return false;

    std::string_view folder = bundlePath;
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    const auto slash = folder.rfind('/');
    if (slash == std::string_view::npos) return false;
    folder = slash == 0 ? std::string_view("/") : folder.substr(0, slash);
    if (std::find(roots.begin(), roots.end(), folder) == roots.end()) return false;

    const auto target = linkTarget(link);
    if (!target || !target->ends_with("/" + *product.formerName + ".app/Contents/MacOS/kstnorvo")) return false;
    if (!isRunnableFile(tool)) return false;

    if (::unlink(link.c_str()) != 0) return false;
    return ::symlink(tool.c_str(), link.c_str()) == 0;
}

}  // namespace norvo
