/*
 * Runs Integration against temporary home folders and checks the files, links, messages and child
 * processes that result. A test builds a Home, plants settings or a scripted `claude`, calls
 * connect, disconnect, status or refreshHooks with that home's Places, then reads the files back
 * and compares them as parsed JSON, or as raw text where an untouched file is the point. The JSON
 * builders give the hook groups that count as ours, so the expected trees are made from the same
 * pieces throughout. Much of the checking concerns what must survive an edit: the user's own
 * hooks, other servers, file modes and the first backup.
 */
#include "NorvoCore/Updates/Integration.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but the
// calling test goes on.
void makeExecutable(const fs::path& file, const std::string& script) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(writeFileAtomically(file, script, 0755));
}

// Gives the permission bits without the file type. A file that cannot be examined gives 0, which
// matches none of the modes the tests expect, so a missing file cannot pass for a private one.
unsigned modeOf(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A temporary home with the places under it, a stand-in `claude` that logs its arguments,
// and no login shell unless a test gives one.
struct Home {
    // Must stay the first member: the paths below are built from it, and members are initialized
    // in the order they are declared.
    TempFolder temp;
    fs::path home;
    Integration::Places places;
    fs::path log = temp / "claude.log";
    // Only a path, with a space in it; nothing exists there until a test calls makeExecutable.
    // Until then the link that connect makes is a dangling one.
    std::string tool = (temp / "Apps" / "Kestu Velsar.app" / "Contents" / "MacOS" / "kstnorvo").string();

    // The name becomes the home folder's own name, so a test can put quotes, blanks or newlines
    // into the paths derived from it.
    explicit Home(const std::string& name = "home") : home(temp / name) {
        fs::create_directories(home);
        places = Integration::Places::under(home.string());
        // Only the home's candidates: this machine's own `claude`, if any, stays out.
        places.claudeCandidates.resize(3);
        places.loginShell.clear();
        // Points into the temporary folder instead of the system's /Applications, so whether the
        // desktop app counts as installed depends on installDesktop and not on the machine.
        places.desktopApp = (temp / "Applications" / "Claude.app").string();
        places.shellTimeout = 5;
        places.claudeTimeout = 5;
    }

    fs::path settings() const { return places.settingsURL; }
    fs::path desktopConfig() const { return places.desktopConfigURL; }

    // `claude` at ~/.local/bin: each call appends its arguments, one a line, and "<end>".
    void fakeClaude(int status, const std::string& body = {}) const {
        // The arguments are logged before the body runs, so a call is on record even when the body
        // hangs or replaces the shell. Calling this again overwrites the script but keeps the log.
        makeExecutable(home / ".local/bin/claude", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                                       log.string() + "'\necho '<end>' >> '" + log.string() + "'\n" + body +
                                                       "\nexit " + std::to_string(status) + "\n");
    }

    // Reads the log back into one list of arguments per call. The result starts with one open
    // list, and "<end>" closes it by opening the next: "mcp", "remove", "<end>" gives {{mcp,
    // remove}, {}}, and the last, open list is dropped at the end. A missing log therefore gives
    // no calls. An argument that holds a newline would come back as two.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result(1);
        const auto text = readFile(log).value_or("");
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const auto line = rest.substr(0, end);
            // A last line without a newline takes all that is left, so the loop still ends.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line == "<end>") result.emplace_back();
            else result.back().emplace_back(line);
        }
        result.pop_back();
        return result;
    }

    // An empty folder is enough for the app to count as installed.
    void installDesktop() const { fs::create_directories(places.desktopApp); }
};

// A file that cannot be read and a text that is not JSON both give null, so a comparison with an
// expected object fails with a readable difference instead of an exception.
Json parsed(const fs::path& file) {
    const auto text = readFile(file);
    if (!text) return nullptr;
    return parseJson(*text).value_or(nullptr);
}

// Without a matcher the key is left out altogether, not written as null: the comparisons of whole
// trees would see the difference.
Json ourGroup(const std::string& command, int timeout, const char* matcher = nullptr) {
    Json group = {{"hooks", Json::array({{{"type", "command"}, {"command", command}, {"timeout", timeout}}})}};
    if (matcher) group["matcher"] = matcher;
    return group;
}

// The four groups of ours, as the table has them.
Json ourHooks(const std::string& command) {
    // The order within PreToolUse matters: tests below reach the Bash group as index 0 and the
    // simulator group as index 1.
    return {{"SessionStart", Json::array({ourGroup(command, 5)})},
            {"UserPromptSubmit", Json::array({ourGroup(command, 5)})},
            {"PreToolUse", Json::array({ourGroup(command, 5, "Bash|Task|Agent"),
                                        ourGroup(command, 90, "mcp__Claude_Code_iOS_Simulator__.*")})}};
}

// A group of the user's on an event that ours use too. Its matcher overlaps ours, but its command
// does not run our tool, and that is what must keep it from being taken for ours.
const Json userGroup = {{"matcher", "Bash"}, {"hooks", Json::array({{{"type", "command"}, {"command", "/usr/local/bin/guard"}}})}};

// Sent by disconnect, and also by connect just before it adds the server, so that an earlier
// registration is cleared first.
const std::vector<std::string> removeArgs = {"mcp", "remove", "kestu-norvo", "--scope", "user"};

// What follows "--" is the command the agent is to start. It names the link and not the tool, so
// the registration stays valid when the link is pointed elsewhere.
std::vector<std::string> addArgs(const Home& h) {
    return {"mcp", "add", "--transport", "stdio", "--scope", "user", "kestu-norvo", "--", h.places.linkPath, "mcp"};
}

// ---- connect ---------------------------------------------------------------------------------

TEST(IntegrationConnect, LinksRegistersAndAddsHooksAfterTheUsersOwn) {
    Home h;
    h.fakeClaude(0, "echo registered");
    // Four things to tell apart: keys that have nothing to do with hooks, a group of the user's on
    // a shared event, a group of ours with an outdated path, and an event that ours do not use.
    // Only the outdated group may be replaced.
    const std::string original =
        "{\"model\":\"opus\",\"docs\":\"https://example.com/a/b\",\"hooks\":{\"PreToolUse\":[" + userGroup.dump() +
        "],\"UserPromptSubmit\":[" + ourGroup("/old/place/kstnorvo hook", 5).dump() +
        "],\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"say done\"}]}]}}";
    fs::create_directories(h.settings().parent_path());
    ASSERT_TRUE(writeFileAtomically(h.settings(), original));

    // The report has a fixed order: the link, the server registration, the hooks, and the desktop
    // app if it is there. Other tests pick their line by index and depend on this.
    const auto lines = Integration::connect(h.tool, h.places);
    const std::string command = Integration::hookCommand(h.places.linkPath);
    EXPECT_EQ(command, "'" + h.places.linkPath + "' hook");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "CLI: " + h.places.linkPath + " \u2192 " + h.tool,
                         "Claude Code: MCP server kestu-norvo added (user scope)",
                         "Claude Code: hooks added to " + h.places.settingsURL,
                     }));
    EXPECT_EQ(fs::read_symlink(h.places.linkPath).string(), h.tool);
    EXPECT_EQ(h.calls(), (std::vector<std::vector<std::string>>{removeArgs, addArgs(h)}));

    Json hooks = ourHooks(command);
    // The user's group goes to the front of the expected list because connect appends ours after
    // what it found.
    hooks["PreToolUse"].insert(hooks["PreToolUse"].begin(), userGroup);
    hooks["Stop"] = Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "say done"}}})}}});
    const Json expected = {{"model", "opus"}, {"docs", "https://example.com/a/b"}, {"hooks", hooks}};
    EXPECT_EQ(parsed(h.settings()), expected);
    const auto written = readFile(h.settings()).value();
    EXPECT_TRUE(written.ends_with("}\n"));
    // Slashes must be written plainly. "https:\/\/" would parse to the same value, so the
    // comparison of trees above cannot notice it.
    EXPECT_EQ(written.find("\\/"), std::string::npos);
    EXPECT_EQ(readFile(h.settings().string() + ".bak-kstnorvo"), original);

    // Again: the same file, the backup from before the first edit, both calls once more.
    EXPECT_EQ(Integration::connect(h.tool, h.places), lines);
    EXPECT_EQ(readFile(h.settings()), written);
    EXPECT_EQ(readFile(h.settings().string() + ".bak-kstnorvo"), original);
    // Two calls for each connect, the remove and the add, make four after the second run.
    EXPECT_EQ(h.calls().size(), 4u);
    EXPECT_EQ(fs::read_symlink(h.places.linkPath).string(), h.tool);
}

TEST(IntegrationConnect, ReportsTheAgentsOwnFailureInTheOrderItWasWritten) {
    Home h;
    // The script fails the remove as well as the add, yet only the add is reported: a failing
    // remove does not stop connect.
    h.fakeClaude(3, "printf 'boom'");
    EXPECT_EQ(Integration::connect(h.tool, h.places)[1], "Claude Code: mcp add failed: boom");

    // Standard error shares the pipe with standard output, so the text keeps its order.
    h.fakeClaude(1, "echo one; echo two >&2; echo three");
    EXPECT_EQ(Integration::connect(h.tool, h.places)[1], "Claude Code: mcp add failed: one\ntwo\nthree\n");
}

// Checks that the steps do not depend on each other: without an agent to call, the registration
// line turns into a notice, and the hooks are written in full.
TEST(IntegrationConnect, WithoutClaudeTheHooksAreStillAdded) {
    Home h;
    const auto lines = Integration::connect(h.tool, h.places);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Claude Code CLI not found: MCP server not registered (hooks still added)");
    EXPECT_EQ(lines[2], "Claude Code: hooks added to " + h.places.settingsURL);
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", ourHooks(Integration::hookCommand(h.places.linkPath))}}));
}

TEST(IntegrationConnect, AHungAgentIsKilledAtItsDeadline) {
    Home h;
    h.places.claudeTimeout = 0.5;
    const auto pidFile = h.temp / "claude.pid";
    // `exec` turns the shell into the sleeper under the same process id, so the logged number is
    // that of the process which has to die. Appending keeps the ids of both the remove and the
    // add.
    h.fakeClaude(0, "echo $$ >> '" + pidFile.string() + "'; exec sleep 60");
    const auto lines = Integration::connect(h.tool, h.places);
    EXPECT_EQ(lines[1], "Claude Code: mcp add failed: timed out");
    EXPECT_EQ(lines[2], "Claude Code: hooks added to " + h.places.settingsURL);
    // Every call that got as far as to say who it is was killed and reaped.
    const auto pids = readFile(pidFile).value_or("");
    std::string_view rest = pids;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const int pid = std::stoi(std::string(rest.substr(0, end)));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
        // nobody has waited for would still exist, so ESRCH shows that it was reaped too.
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(IntegrationConnect, TheDesktopAppGetsTheServerOnlyWhenInstalled) {
    Home h;
    // The first connect runs before the app is there, and must not create a configuration for it.
    Integration::connect(h.tool, h.places);
    EXPECT_FALSE(fs::exists(h.desktopConfig()));

    h.installDesktop();
    // Holds a server of another tool with a token in its environment, an outdated entry of ours
    // and an unrelated key. Ours has to be replaced as a whole, the other two kept.
    const std::string original = "{\"mcpServers\":{\"other\":{\"command\":\"/bin/other\",\"env\":{\"TOKEN\":\"x\"}},"
                                 "\"kestu-norvo\":{\"command\":\"/stale\"}},\"theme\":\"dark\"}";
    fs::create_directories(h.desktopConfig().parent_path());
    ASSERT_TRUE(writeFileAtomically(h.desktopConfig(), original, 0600));
    const auto lines = Integration::connect(h.tool, h.places);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "Claude Desktop: MCP server added (restart Claude to load it)");
    EXPECT_EQ(parsed(h.desktopConfig()),
              (Json{{"theme", "dark"},
                    {"mcpServers",
                     {{"other", {{"command", "/bin/other"}, {"env", {{"TOKEN", "x"}}}}},
                      {"kestu-norvo", {{"command", h.places.linkPath}, {"args", Json::array({"mcp"})}}}}}}));
    // It may hold other servers' tokens: neither it nor its backup becomes readable to others.
    EXPECT_EQ(modeOf(h.desktopConfig()), 0600u);
    // The backup holds the same token as the file, so a backup made with default permissions would
    // expose what the file's own mode protects.
    EXPECT_EQ(modeOf(h.desktopConfig().string() + ".bak-kstnorvo"), 0600u);
    EXPECT_EQ(readFile(h.desktopConfig().string() + ".bak-kstnorvo"), original);

    // An array is valid JSON, so this case passes the parser and is refused because it cannot hold
    // "mcpServers".
    ASSERT_TRUE(writeFileAtomically(h.desktopConfig(), "[\"not an object\"]", 0600));
    EXPECT_EQ(Integration::connect(h.tool, h.places)[3],
              "Claude Desktop: MCP server not added: " + h.places.desktopConfigURL + " is not a JSON object");
}

TEST(IntegrationConnect, ALinkThatCannotBeMadeIsReportedAndTheRestGoesOn) {
    Home h;
    fs::create_directories(h.places.linkPath + "/occupied");  // a folder with content in the link's place
    const auto lines = Integration::connect(h.tool, h.places);
    ASSERT_EQ(lines.size(), 3u);
    // Only the start is compared, since the rest of the line depends on how the operation failed.
    EXPECT_TRUE(lines[0].starts_with("CLI link failed: ")) << lines[0];
    // The folder must survive with its content: making room for the link may not delete a tree.
    EXPECT_TRUE(fs::exists(h.places.linkPath + "/occupied"));
    EXPECT_EQ(lines[2], "Claude Code: hooks added to " + h.places.settingsURL);
}

// The agent runs a hook's command through `/bin/sh -c`: whatever the home folder's name holds,
// exactly the link runs, with the one argument "hook".
TEST(IntegrationConnect, TheHookRunsExactlyTheLinkWhateverTheHomeIsCalled) {
    // Each name would break a command that is pasted together without quoting or with the wrong
    // kind: the first three run something of their own, the blank splits the path, and "ann's"
    // closes a single-quoted string too early.
    const std::string names[] = {"$(echo injected >&2)", "`echo injected >&2`", "a;echo injected >&2;b",
                                 "my home", "ann's", "say \"hi\"", "two\nlines", "back\\slash", "plain"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Home h(name);
        const auto ran = h.temp / "ran.log";
        // The tool writes the number of its arguments and then one argument per line, so a correct
        // run leaves "1" and "hook". A path split in two would either not start the tool or change
        // that number.
        makeExecutable(h.tool, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + ran.string() + "'\n");
        Integration::connect(h.tool, h.places);
        const Json hooks = parsed(h.settings()).value("hooks", Json::object());
        EXPECT_EQ(hooks, ourHooks(Integration::hookCommand(h.places.linkPath)));
        EXPECT_TRUE(Integration::status(h.places).claudeCodeHooks);

        // The command is taken from the written file and not from hookCommand, so the escaping in
        // JSON is tested together with the quoting for the shell.
        const auto command = hooks["SessionStart"][0]["hooks"][0]["command"].get<std::string>();
        // Standard error is merged into the output because the planted names print there. Empty
        // output thus shows that none of them ran.
        const auto run = Bounded::run("/bin/sh", {"-c", command}, 10, Bounded::Streams::merged);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(std::string(run.output.begin(), run.output.end()), "");
        EXPECT_EQ(readFile(ran), "1\nhook\n");
    }
}

// ---- editing the settings files --------------------------------------------------------------

TEST(IntegrationEdit, AMissingFileIsCreatedPrivatelyWithOnlyTheHooks) {
    Home h;
    Integration::connect(h.tool, h.places);
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", ourHooks(Integration::hookCommand(h.places.linkPath))}}));
    // With no earlier file there is no mode to copy, so the new file gets one that only its owner
    // can use.
    EXPECT_EQ(modeOf(h.settings()), 0600u);
    EXPECT_FALSE(fs::exists(h.settings().string() + ".bak-kstnorvo"));

    // The next edit keeps what was there before it.
    const auto first = readFile(h.settings());
    // The hooks come out the same, yet this time a backup appears, because now there was a file to
    // copy.
    Integration::connect(h.tool, h.places);
    EXPECT_EQ(readFile(h.settings().string() + ".bak-kstnorvo"), first);
}

TEST(IntegrationEdit, AFileThatIsNotAnObjectIsLeftAlone) {
    // An object cut short, two valid values of another kind, an empty file and an object with text
    // after it. The empty file is not treated like a missing one: it stays empty and gets no
    // hooks.
    for (const std::string text : {"{\"hooks\": ", "[1, 2]", "\"text\"", "", "{} trailing"}) {
        SCOPED_TRACE(text);
        Home h;
        fs::create_directories(h.settings().parent_path());
        ASSERT_TRUE(writeFileAtomically(h.settings(), text));
        const auto lines = Integration::connect(h.tool, h.places);
        EXPECT_EQ(lines[2], "Claude Code: hooks not added: " + h.places.settingsURL + " is not a JSON object");
        EXPECT_EQ(readFile(h.settings()), text);
        EXPECT_FALSE(fs::exists(h.settings().string() + ".bak-kstnorvo"));
        // The hooks line is the only one here: no agent is found and no desktop configuration
        // exists, and removing the link is not reported.
        EXPECT_EQ(Integration::disconnect(h.places),
                  std::vector<std::string>{"Claude Code: hooks not removed: " + h.places.settingsURL +
                                           " is not a JSON object"});
        EXPECT_EQ(readFile(h.settings()), text);
    }
}

TEST(IntegrationEdit, AFileThatCannotBeReadIsNeverReplaced) {
    Home h;
    const std::string original = "{\"apiKeyHelper\":\"/bin/key\"}";
    fs::create_directories(h.settings().parent_path());
    ASSERT_TRUE(writeFileAtomically(h.settings(), original, 0600));
    // Root reads everything: the child drops to an unprivileged user first.
    const bool root = ::geteuid() == 0;
    // As root the test opens the folders from the settings up to the temporary one, so the child's
    // user can reach the file. The file itself stays at 0600, so the refusal comes from it and not
    // from a folder on the way.
    if (root) {
        for (fs::path folder = h.settings().parent_path(); folder != h.temp.path().parent_path(); folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
    } else {
        fs::permissions(h.settings(), fs::perms::none);
    }
    const std::string expected =
        "Claude Code: hooks not added: " + h.places.settingsURL + ": " + std::strerror(EACCES);
    // Runs in a child because giving up root cannot be taken back. The child compares just the
    // hooks line: in folders that belong to root it cannot create the link, so the first line
    // differs from a normal run.
    const int status = testing::inChildProcess([&] {
        // The group has to change first: once the user is no longer root, the process may not
        // switch its group.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        const auto lines = Integration::connect(h.tool, h.places);
        return lines.size() == 3 && lines[2] == expected;
    });
    EXPECT_EQ(status, 0);
    // Gives the owner access again, without which the check below could not read the file when the
    // test does not run as root.
    fs::permissions(h.settings(), fs::perms(0600));
    EXPECT_EQ(readFile(h.settings()), original);
    EXPECT_FALSE(fs::exists(h.settings().string() + ".bak-kstnorvo"));

    // A folder in the file's place cannot be read either, also by root.
    Home other;
    // Makes the settings path itself a folder. The child folder lets the test see that nothing was
    // cleared away to make room.
    fs::create_directories(other.settings() / "kept");
    EXPECT_EQ(Integration::connect(other.tool, other.places)[2],
              "Claude Code: hooks not added: " + other.places.settingsURL + ": " + std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(other.settings() / "kept"));
}

TEST(IntegrationEdit, TheFileAndItsBackupKeepTheFilesMode) {
    // 0644 is wider and 0600 narrower than 0640, so the loop catches a writer that forces one
    // fixed mode in either direction.
    for (const unsigned mode : {0600u, 0640u, 0644u}) {
        SCOPED_TRACE(mode);
        Home h;
        fs::create_directories(h.settings().parent_path());
        ASSERT_TRUE(writeFileAtomically(h.settings(), "{}", mode));
        Integration::connect(h.tool, h.places);
        EXPECT_EQ(modeOf(h.settings()), mode);
        EXPECT_EQ(modeOf(h.settings().string() + ".bak-kstnorvo"), mode);
    }
}

// ---- disconnect ------------------------------------------------------------------------------

TEST(IntegrationDisconnect, RemovesOnlyWhatIsOurs) {
    Home h;
    // The script fails each call, but disconnect still reports the server as removed: the exit
    // status of the remove does not change that line.
    h.fakeClaude(1, "echo not registered");
    h.installDesktop();
    fs::create_directories(h.settings().parent_path());
    // Starts from files that hold only the user's entries. Connecting and then disconnecting must
    // lead back to the same trees, which the comparisons below check.
    ASSERT_TRUE(writeFileAtomically(h.settings(),
                                    Json{{"hooks", {{"PreToolUse", Json::array({userGroup})}}}, {"model", "opus"}}.dump()));
    fs::create_directories(h.desktopConfig().parent_path());
    ASSERT_TRUE(writeFileAtomically(h.desktopConfig(), "{\"mcpServers\":{\"other\":{\"command\":\"/bin/other\"}}}"));
    Integration::connect(h.tool, h.places);

    EXPECT_EQ(Integration::disconnect(h.places), (std::vector<std::string>{
                                                     "Claude Code: MCP server removed",
                                                     "Claude Code: hooks removed",
                                                     "Claude Desktop: MCP server removed",
                                                 }));
    EXPECT_EQ(h.calls().back(), removeArgs);
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", {{"PreToolUse", Json::array({userGroup})}}}, {"model", "opus"}}));
    EXPECT_EQ(parsed(h.desktopConfig()), (Json{{"mcpServers", {{"other", {{"command", "/bin/other"}}}}}}));
    // Looks at the link itself. The tool was never created, so a plain exists() would follow the
    // dangling link and answer false even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.places.linkPath)));
}

TEST(IntegrationDisconnect, LeavesNoEmptyHooksAndWritesEmptyServers) {
    Home h;
    fs::create_directories(h.settings().parent_path());
    Json settings = {{"hooks", ourHooks("/somewhere/kstnorvo hook")}, {"theme", "light"}};
    // An event whose value is not a list does not keep "hooks" alive: after our groups are gone
    // the whole key goes, and only "theme" is left.
    settings["hooks"]["Stop"] = "not a list";
    ASSERT_TRUE(writeFileAtomically(h.settings(), settings.dump()));
    fs::create_directories(h.desktopConfig().parent_path());
    // installDesktop is not called here. On disconnect the existing configuration file is enough
    // for the desktop app to be edited and reported.
    ASSERT_TRUE(writeFileAtomically(h.desktopConfig(), "{\"theme\":\"dark\"}"));

    EXPECT_EQ(Integration::disconnect(h.places), (std::vector<std::string>{
                                                     "Claude Code: hooks removed",
                                                     "Claude Desktop: MCP server removed",
                                                 }));
    EXPECT_EQ(parsed(h.settings()), (Json{{"theme", "light"}}));
    EXPECT_EQ(parsed(h.desktopConfig()), (Json{{"theme", "dark"}, {"mcpServers", Json::object()}}));
}

TEST(IntegrationDisconnect, SaysNothingWhenNothingIsThere) {
    Home h;
    fs::create_directories(fs::path(h.places.linkPath).parent_path());
    // The link alone is there, pointing at a tool that does not exist. It is removed without a
    // line in the report, and neither settings file is created on the way.
    fs::create_symlink(h.tool, h.places.linkPath);
    EXPECT_TRUE(Integration::disconnect(h.places).empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.places.linkPath)));
    EXPECT_FALSE(fs::exists(h.settings()));
    EXPECT_FALSE(fs::exists(h.desktopConfig()));
}

// ---- status and refresh ----------------------------------------------------------------------

TEST(IntegrationStatus, ReportsEachPiece) {
    Home h;
    EXPECT_EQ(Integration::status(h.places), Integration::Status{});

    h.fakeClaude(0);
    h.installDesktop();
    makeExecutable(h.tool, "#!/bin/sh\n");
    Integration::connect(h.tool, h.places);
    // The scripted agent registers nothing, so the test writes the file in which status looks for
    // the server.
    ASSERT_TRUE(writeFileAtomically(h.places.claudeJSONURL, "{\"mcpServers\":{\"kestu-norvo\":{}}}"));
    auto status = Integration::status(h.places);
    EXPECT_EQ(status, (Integration::Status{true, true, true, true, true, (h.home / ".local/bin/claude").string()}));
    EXPECT_TRUE(status.connected());

    // A link whose target is gone is not a link.
    fs::remove(h.tool);
    EXPECT_FALSE(Integration::status(h.places).cliLinked);
}

// The tool server counts as registered when the file's top-level object has an "mcpServers"
// object holding it, as a parsed tree would say (a repeated key: the last counts); any other
// text registers nothing.
TEST(IntegrationStatus, TheServerIsRegisteredOnlyInTheTopLevelServers) {
    // The cases separate a true parse from a search for the name. A null entry still registers, a
    // "}" inside a string closes nothing, and a later "mcpServers" replaces an earlier one even if
    // it is 7. In the invalid UTF-8 case the byte C3 announces a second byte that 28 cannot be.
    const struct Case {
        const char* text;
        bool registered;
    } cases[] = {
        {R"({"mcpServers":{"kestu-norvo":{"command":"x"}}})", true},
        {R"({"a":[{"mcpServers":{}}],"mcpServers":{"other":{},"kestu-norvo":null},"b":"}"})", true},
        {R"({"mcpServers":{"other":{"kestu-norvo":{}}}})", false},
        {R"({"projects":{"mcpServers":{"kestu-norvo":{}}}})", false},
        {R"({"mcpServers":["kestu-norvo"]})", false},
        {R"({"mcpServers":"kestu-norvo"})", false},
        {R"({"mcpServers":{"kestu-norvo":{}},"mcpServers":{}})", false},
        {R"({"mcpServers":{},"mcpServers":{"kestu-norvo":{}}})", true},
        {R"({"mcpServers":{"kestu-norvo":{}},"mcpServers":7})", false},
        {R"([{"mcpServers":{"kestu-norvo":{}}}])", false},
        {R"({"mcpServers":{"kestu-norvo":{}}} trailing)", false},
        {R"({"mcpServers":{"kestu-norvo":{}})", false},
        {"{\"mcpServers\":{\"kestu-norvo\":{\"x\":\"\xc3\x28\"}}}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Home h;
        ASSERT_TRUE(writeFileAtomically(h.places.claudeJSONURL, c.text));
        EXPECT_EQ(Integration::status(h.places).claudeCodeMCP, c.registered);
    }
    // Nesting past what any reader takes registers nothing.
    Home deep;
    // The arrays are properly closed and the server follows them at the top level, so the depth of
    // 100000 is the only reason for the answer to be false.
    std::string text = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') +
                       R"(,"mcpServers":{"kestu-norvo":{}}})";
    ASSERT_TRUE(writeFileAtomically(deep.places.claudeJSONURL, text));
    EXPECT_FALSE(Integration::status(deep.places).claudeCodeMCP);
}

// The agent keeps its history in "~/.claude.json", which grows past what any file read whole
// may hold: one of 64 MiB and more still tells whether our server is registered.
TEST(IntegrationStatus, ALargeAgentConfigurationIsReadForTheServer) {
    std::string history = R"({"projects":{)";
    // Adds projects until the text passes 66 MiB, a little over the limit the test is about. The
    // first project goes without a comma, so the result is valid JSON, and the server comes last,
    // so the reader has to get through all of it.
    for (int project = 0; history.size() < (66u << 20); ++project)
        history += (project ? "," : "") + std::string(R"("/home/ann/p)") + std::to_string(project) +
                   R"(":{"history":[{"display":")" + std::string(400, 'h') + R"(","pastedContents":{}}],"n":1})";
    history += "}";
    Home h;
    ASSERT_TRUE(writeFileAtomically(h.places.claudeJSONURL,
                                    history + R"(,"mcpServers":{"kestu-norvo":{"type":"stdio"}}})"));
    // Makes sure that the file really is past 64 MiB; a smaller one would pass without testing
    // anything.
    ASSERT_GT(fs::file_size(h.places.claudeJSONURL), 64u << 20);
    EXPECT_TRUE(Integration::status(h.places).claudeCodeMCP);
}

// A figure of this process's "/proc/self/status", in KiB.
std::optional<double> statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    // The colon in the comparison keeps a longer key with the same start from matching. The number
    // begins after it: atof skips the blanks in front and stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1);
    return std::nullopt;
}

// However long one string, key or number of the agent's configuration is, reading it costs a
// few MiB at most: a file of 320 MiB with one of 320 MiB before our server is read, in a forked
// child whose peak resident memory ("VmHWM", which starts at what the child holds when it is
// made) counts only the reading, and the server is found.
TEST(IntegrationStatus, TheAgentConfigurationIsReadInBoundedMemory) {
    constexpr std::size_t longest = 320u << 20;
    // 4 MiB against a value of 320 MiB: a reader that held even a small share of that value at
    // once would go over.
    constexpr double mostKiB = 4096;
    // Each case is one JSON text in three parts, with the fill repeated in the middle. The number
    // begins with "0." so that any count of sevens after it is still valid.
    const struct {
        const char* what;
        const char* before;
        char fill;
        const char* after;
    } cases[] = {
        {"a string", R"({"blob":")", 'x', R"(","mcpServers":{"kestu-norvo":{"type":"stdio"}}})"},
        {"a key", R"({")", 'k', R"(":"","mcpServers":{"kestu-norvo":{"type":"stdio"}}})"},
        {"a number", R"({"n":0.)", '7', R"(,"mcpServers":{"kestu-norvo":{"type":"stdio"}}})"},
    };
    Home h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Written a piece at a time: the test holds no more of it than the reader may.
            const int file = ::open(h.places.claudeJSONURL.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            // One piece of 1 MiB, written 320 times, makes up the 320 MiB.
            const std::string fill(1u << 20, c.fill);
            bool written = writeAll(file, c.before);
            for (std::size_t done = 0; written && done < longest; done += fill.size()) written = writeAll(file, fill);
            written = written && writeAll(file, c.after);
            // The file is closed before the result of the writes is asserted, because a failing
            // ASSERT leaves the test at once and would leave the descriptor open.
            ASSERT_EQ(::close(file), 0);
            ASSERT_TRUE(written);
        }
        const int status = testing::inChildProcess([&] {
            const auto before = statusKiB("VmHWM");
            const bool found = Integration::status(h.places).claudeCodeMCP;
            const auto peak = statusKiB("VmHWM");
            // Without both figures the case fails: a platform that does not give them must not
            // look like one where the memory stayed low.
            if (!before || !peak) return false;
            // Printed to standard error because a gtest expectation that fails in the forked child
            // is not recorded in the parent, which sees only the status.
            std::fprintf(stderr, "%s of %zu MiB: the server %s, the peak rose by %.0f KiB\n", c.what, longest >> 20,
                         found ? "found" : "not found", *peak - *before);
            return found && *peak - *before <= mostKiB;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(IntegrationStatus, EveryRowNeedsItsExactMatcher) {
    const std::string command = "/h/.local/bin/kstnorvo hook";
    EXPECT_TRUE(Integration::hooksComplete(ourHooks(command)));
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // Each case spoils one thing in an otherwise complete tree, so a wrong answer points at a
    // single rule. An extra matcher is as wrong as a changed one: "startup" would narrow a row
    // meant to have none.
    const Case cases[] = {
        {"simulator matcher changed", [](Json& h) { h["PreToolUse"][1]["matcher"] = "mcp__.*"; }},
        {"matcher on a row without one", [](Json& h) { h["SessionStart"][0]["matcher"] = "startup"; }},
        {"one row missing", [](Json& h) { h["PreToolUse"].erase(1); }},
        {"event not a list", [](Json& h) { h["UserPromptSubmit"] = Json::object(); }},
        {"not our command", [](Json& h) { h["SessionStart"][0]["hooks"][0]["command"] = "/bin/other"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json hooks = ourHooks(command);
        c.change(hooks);
        EXPECT_FALSE(Integration::hooksComplete(hooks));
    }
    // A non-text matcher counts as none.
    Json hooks = ourHooks(command);
    hooks["SessionStart"][0]["matcher"] = 3;
    EXPECT_TRUE(Integration::hooksComplete(hooks));
}

TEST(IntegrationRefresh, RewritesIncompleteHooksOnlyWhenOursAreThereAndLinked) {
    Home h;
    Integration::connect(h.tool, h.places);  // the link dangles: the tool was never made
    makeExecutable(h.tool, "#!/bin/sh\n");

    Json edited = parsed(h.settings());
    // Spoils one row of ours and adds a group of the user's behind them, so the refresh has a
    // reason to write and something to preserve.
    edited["hooks"]["PreToolUse"][1]["matcher"] = "mcp__changed";
    edited["hooks"]["SessionStart"].push_back(userGroup);
    const std::string changed = edited.dump();
    ASSERT_TRUE(writeFileAtomically(h.settings(), changed));
    EXPECT_FALSE(Integration::status(h.places).claudeCodeHooks);

    // Without the link nothing is written.
    fs::rename(h.places.linkPath, h.places.linkPath + ".away");
    // Ours are present and incomplete here, so the missing link is the one thing that holds the
    // refresh back.
    Integration::refreshHooks(h.places);
    EXPECT_EQ(readFile(h.settings()), changed);
    fs::rename(h.places.linkPath + ".away", h.places.linkPath);

    Integration::refreshHooks(h.places);
    Json expected = {{"hooks", ourHooks(Integration::hookCommand(h.places.linkPath))}};
    // The user's group was added after ours but is expected before it: the refresh takes ours out
    // and appends them again.
    expected["hooks"]["SessionStart"].insert(expected["hooks"]["SessionStart"].begin(), userGroup);
    EXPECT_EQ(parsed(h.settings()), expected);
    EXPECT_TRUE(Integration::status(h.places).claudeCodeHooks);

    // Complete hooks are not written again.
    const std::string compact = parsed(h.settings()).dump();
    // Stores the same tree in another layout. Had the refresh written the file, it would have come
    // back in its usual form, so equal text shows that no write took place.
    ASSERT_TRUE(writeFileAtomically(h.settings(), compact));
    Integration::refreshHooks(h.places);
    EXPECT_EQ(readFile(h.settings()), compact);
}

TEST(IntegrationRefresh, NeverAddsHooksThatWereNotInstalled) {
    Home h;
    fs::create_directories(fs::path(h.places.linkPath).parent_path());
    makeExecutable(h.tool, "#!/bin/sh\n");
    fs::create_symlink(h.tool, h.places.linkPath);
    fs::create_directories(h.settings().parent_path());
    // The link works, but the file holds only the user's group. To the refresh, no hooks of ours
    // means they were not wanted, not that they are incomplete.
    const std::string original = Json{{"hooks", {{"PreToolUse", Json::array({userGroup})}}}}.dump();
    ASSERT_TRUE(writeFileAtomically(h.settings(), original));
    Integration::refreshHooks(h.places);
    EXPECT_EQ(readFile(h.settings()), original);
    EXPECT_FALSE(fs::exists(h.settings().string() + ".bak-kstnorvo"));

    fs::remove(h.settings());
    Integration::refreshHooks(h.places);
    EXPECT_FALSE(fs::exists(h.settings()));
}

// Hooks written before the link's path was quoted are still ours: found, completed (in the
// quoted form) and removed.
TEST(IntegrationRefresh, HooksWrittenUnquotedAreStillFoundCompletedAndRemoved) {
    Home h;
    makeExecutable(h.tool, "#!/bin/sh\n");
    fs::create_directories(fs::path(h.places.linkPath).parent_path());
    fs::create_symlink(h.tool, h.places.linkPath);
    const std::string unquoted = h.places.linkPath + " hook";
    // Takes the tree by value since it puts the user's group in front, which must not reach the
    // caller's copy.
    const auto write = [&](Json hooks) {
        hooks["PreToolUse"].insert(hooks["PreToolUse"].begin(), userGroup);
        fs::create_directories(h.settings().parent_path());
        ASSERT_TRUE(writeFileAtomically(h.settings(), Json{{"hooks", hooks}}.dump()));
    };
    Json expected = {{"hooks", ourHooks(Integration::hookCommand(h.places.linkPath))}};
    expected["hooks"]["PreToolUse"].insert(expected["hooks"]["PreToolUse"].begin(), userGroup);

    // Complete: seen as such, and given the quoted command.
    write(ourHooks(unquoted));
    EXPECT_TRUE(Integration::status(h.places).claudeCodeHooks);
    // Being complete is not enough to be left alone: for this home's own link the unquoted command
    // is rewritten as well.
    Integration::refreshHooks(h.places);
    EXPECT_EQ(parsed(h.settings()), expected);
    EXPECT_TRUE(Integration::status(h.places).claudeCodeHooks);

    // A row missing: completed.
    Json incomplete = ourHooks(unquoted);
    // Takes out the simulator row, so this file is both unquoted and incomplete.
    incomplete["PreToolUse"].erase(1);
    write(incomplete);
    EXPECT_FALSE(Integration::status(h.places).claudeCodeHooks);
    Integration::refreshHooks(h.places);
    EXPECT_EQ(parsed(h.settings()), expected);

    // Complete hooks of another link's path are left as they are.
    write(ourHooks("/elsewhere/.local/bin/kstnorvo hook"));
    // These are also complete and unquoted, but name a link under another folder. They count as
    // ours for status, and the refresh may still not redirect them.
    const auto other = readFile(h.settings());
    Integration::refreshHooks(h.places);
    EXPECT_EQ(readFile(h.settings()), other);

    write(ourHooks(unquoted));
    EXPECT_EQ(Integration::disconnect(h.places), std::vector<std::string>{"Claude Code: hooks removed"});
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", {{"PreToolUse", Json::array({userGroup})}}}}));
}

// The owner's own entries added to a group of ours stay, in that group with its matcher, through
// every edit; our entries in it are still found, refreshed and removed.
TEST(IntegrationOwnersEntries, StayInOurGroupsThroughEveryEdit) {
    const Json ownerEntry = {{"type", "command"}, {"command", "/usr/local/bin/log-session --owner"}};
    // Unlike the first entry this one has a timeout of its own, which has to come through the
    // edits unchanged.
    const Json ownerTool = {{"type", "command"}, {"command", "/usr/local/bin/audit"}, {"timeout", 3}};
    // The owner's entries as they stay: the SessionStart group without a matcher, the Bash
    // group with ours.
    const Json ownersSessionGroup = {{"hooks", Json::array({ownerEntry})}};
    const Json ownersBashGroup = {{"matcher", "Bash|Task|Agent"}, {"hooks", Json::array({ownerTool})}};

    Home h;
    makeExecutable(h.tool, "#!/bin/sh\n");
    const std::string command = Integration::hookCommand(h.places.linkPath);
    // Our groups with the owner's entries added to two of them, as the owner edits the file.
    const auto plantOwners = [&](const std::string& ours) {
        // One entry goes behind ours and the other in front, so removing ours is tested at both
        // ends of a group's list.
        Json hooks = ourHooks(ours);
        hooks["SessionStart"][0]["hooks"].push_back(ownerEntry);
        hooks["PreToolUse"][0]["hooks"].insert(hooks["PreToolUse"][0]["hooks"].begin(), ownerTool);
        fs::create_directories(h.settings().parent_path());
        ASSERT_TRUE(writeFileAtomically(h.settings(), Json{{"hooks", hooks}}.dump()));
    };
    // Ours as connect writes them, after the owner's groups.
    Json kept = ourHooks(command);
    // Expected after an edit: the mixed group keeps its place and matcher but holds only the
    // owner's entry, and ours follow as a fresh group. For SessionStart that makes two groups out
    // of one.
    kept["SessionStart"].insert(kept["SessionStart"].begin(), ownersSessionGroup);
    kept["PreToolUse"].insert(kept["PreToolUse"].begin(), ownersBashGroup);
    const Json ownersOnly = {{"SessionStart", Json::array({ownersSessionGroup})},
                             {"PreToolUse", Json::array({ownersBashGroup})}};

    // Status sees our entries inside the owner's groups: complete, nothing to refresh.
    plantOwners(command);
    const auto planted = readFile(h.settings());
    EXPECT_TRUE(Integration::status(h.places).claudeCodeHooks);
    // The link is made only now: status judges the hooks without it, while the refresh needs it.
    // The unchanged file then means that there was nothing to do, not that the link was missing.
    fs::create_directories(fs::path(h.places.linkPath).parent_path());
    fs::create_symlink(h.tool, h.places.linkPath);
    Integration::refreshHooks(h.places);
    EXPECT_EQ(readFile(h.settings()), planted);

    // A refresh of our entries written unquoted keeps the owner's.
    plantOwners(h.places.linkPath + " hook");
    Integration::refreshHooks(h.places);
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", kept}}));
    EXPECT_TRUE(Integration::status(h.places).claudeCodeHooks);

    // A second connect: ours once per row, the owner's where they were.
    plantOwners(command);
    Integration::connect(h.tool, h.places);
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", kept}}));
    // The first connect has split the mixed groups. Running it on its own result must not split or
    // repeat anything further.
    Integration::connect(h.tool, h.places);
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", kept}}));

    // Disconnect takes only ours, from the owner's groups too.
    EXPECT_EQ(Integration::disconnect(h.places), std::vector<std::string>{"Claude Code: hooks removed"});
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", ownersOnly}}));
    // Disconnects straight from the mixed groups, without a connect that would have separated them
    // before.
    plantOwners(command);
    Integration::disconnect(h.places);
    EXPECT_EQ(parsed(h.settings()), (Json{{"hooks", ownersOnly}}));
}

// ---- finding and running claude --------------------------------------------------------------

TEST(IntegrationFindClaude, TakesTheFirstExecutableCandidateThenAsksTheLoginShell) {
    Home h;
    // The first candidate exists but cannot be executed, so the search has to go on to the second
    // one.
    h.temp.write("home/.local/bin/claude", "not executable");
    makeExecutable(h.home / ".claude/local/claude", "#!/bin/sh\n");
    EXPECT_EQ(Integration::findClaudeCLI(h.places), (h.home / ".claude/local/claude").string());

    // A folder with the search bit is no command either.
    fs::remove(h.home / ".claude/local/claude");
    fs::create_directories(h.home / ".claude/local/claude");
    fs::permissions(h.home / ".claude/local/claude", fs::perms(0755));
    EXPECT_EQ(Integration::findClaudeCLI(h.places), std::nullopt);

    const auto shellLog = h.temp / "shell.log";
    // Installs a login shell that logs its arguments, one a line, and then runs the body. The log
    // is replaced on each run, so it shows the latest question only.
    const auto shell = [&](const std::string& body) {
        makeExecutable(h.temp / "shell", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + shellLog.string() + "'\n" + body + "\n");
        h.places.loginShell = (h.temp / "shell").string();
    };
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> found;
    };
    // Only a clean exit with an absolute path counts as an answer. Blanks and newlines around the
    // path are trimmed, and a path printed by a shell that then fails is dropped.
    const Case cases[] = {
        {"a path with blanks around it", "printf '  /opt/agent/bin/claude \\n\\n'", "/opt/agent/bin/claude"},
        {"a message instead of a path", "echo 'claude not found'", std::nullopt},
        {"a path but a failing status", "echo /opt/agent/bin/claude; exit 1", std::nullopt},
        {"nothing at all", "exit 0", std::nullopt},
        {"a shell that never answers", "exec sleep 60", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell(c.body);
        // The silent shell gets half a second to keep the test short; the others get 10 seconds,
        // so a slow machine does not turn an answer into a timeout.
        h.places.shellTimeout = c.body.starts_with("exec sleep") ? 0.5 : 10;
        EXPECT_EQ(Integration::findClaudeCLI(h.places), c.found);
        // Holds for the silent shell too, since it logs before it sleeps. The two lines are two
        // arguments: the whole lookup command is passed as one.
        EXPECT_EQ(readFile(shellLog), "-lc\ncommand -v claude\n");
    }
}

TEST(IntegrationRunClaude, ReportsAProgramThatCannotStart) {
    Home h;
    const auto missing = (h.temp / "nowhere" / "claude").string();
    const auto run = Integration::runClaude(missing, {"mcp"}, h.places);
    // A program that cannot be started gives a result like any other run, with -1 in place of an
    // exit status, so callers can report it in the same way.
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.output, "cannot run " + missing);
    EXPECT_FALSE(run.timedOut);

    // The shell's printf turns the octal escapes into bytes: C3 A9 is "é" in UTF-8, while FF
    // cannot occur in UTF-8 and comes out as the replacement character.
    h.fakeClaude(0, "printf 'caf\\303\\251 \\377'");
    // The argument with a blank must arrive in one piece, which shows that no shell splits the
    // arguments on the way.
    const auto ran = Integration::runClaude((h.home / ".local/bin/claude").string(), {"a b", "c"}, h.places);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, "caf\u00e9 \uFFFD");
    EXPECT_EQ(h.calls(), (std::vector<std::vector<std::string>>{{"a b", "c"}}));
}

// ---- the link after the rename ---------------------------------------------------------------

TEST(IntegrationRelink, MovesOnlyALinkIntoTheBundleUnderItsFormerName) {
    struct Case {
        const char* name;
        std::string bundleName;
        std::string root;
        std::string oldTarget;
        bool toolPresent;
        bool moved;
    };
    // After the good case, each row changes one condition: the old target, the folder, the
    // bundle's name or the presence of the tool. That ties each refusal to one rule.
    const Case cases[] = {
        {"the good case", "Kestu Velsar.app", "Applications", "/Applications/Kestu Norvo.app/Contents/MacOS/kstnorvo", true, true},
        {"a link into another bundle", "Kestu Velsar.app", "Applications", "/Applications/Other.app/Contents/MacOS/kstnorvo", true, false},
        {"a link into the new bundle already", "Kestu Velsar.app", "Applications", "/Applications/Kestu Velsar.app/Contents/MacOS/kstnorvo", true, false},
        {"a bundle outside the roots", "Kestu Velsar.app", "Elsewhere", "/Applications/Kestu Norvo.app/Contents/MacOS/kstnorvo", true, false},
        {"a bundle under another name", "Kestu Norvo.app", "Applications", "/Applications/Kestu Norvo.app/Contents/MacOS/kstnorvo", true, false},
        {"no tool in the new bundle", "Kestu Velsar.app", "Applications", "/Applications/Kestu Norvo.app/Contents/MacOS/kstnorvo", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const auto bundle = temp / c.root / c.bundleName;
        const auto tool = bundle / "Contents/MacOS/kstnorvo";
        if (c.toolPresent) makeExecutable(tool, "#!/bin/sh\n");
        const auto link = temp / "bin" / "kstnorvo";
        fs::create_directories(link.parent_path());
        fs::create_symlink(c.oldTarget, link);
        const std::vector<std::string> roots = {(temp / "Applications").string(), (temp / "Other").string()};
        EXPECT_EQ(Integration::relinkFromOldName(bundle.string(), link.string(), roots), c.moved);
        // Reads the text of the link, which works for dangling ones too. If the link may not move,
        // its old target has to be there unchanged.
        EXPECT_EQ(fs::read_symlink(link), c.moved ? tool : fs::path(c.oldTarget));
    }
    // The roots are compared as written.
    TempFolder temp;
    makeExecutable(temp / "Applications/Kestu Velsar.app/Contents/MacOS/kstnorvo", "#!/bin/sh\n");
    fs::create_symlink("/x/Kestu Norvo.app/Contents/MacOS/kstnorvo", temp / "link");
    // Name, tool and old target all fit here. The root differs from the bundle's folder only by a
    // slash at the end, and that is enough for a refusal.
    EXPECT_FALSE(Integration::relinkFromOldName((temp / "Applications/Kestu Velsar.app").string(), (temp / "link").string(),
                                                {(temp / "Applications/").string()}));
}

TEST(IntegrationPlaces, LieUnderTheHome) {
    // No such home is created: the places are put together from the text alone.
    const auto places = Integration::Places::under("/home/ann");
    EXPECT_EQ(places.linkPath, "/home/ann/.local/bin/kstnorvo");
    EXPECT_EQ(places.settingsURL, "/home/ann/.claude/settings.json");
    EXPECT_EQ(places.claudeJSONURL, "/home/ann/.claude.json");
    EXPECT_EQ(places.desktopConfigURL, "/home/ann/Library/Application Support/Claude/claude_desktop_config.json");
    EXPECT_EQ(places.desktopApp, "/Applications/Claude.app");
    // The order is the order of the search. The first three lie under the home, which is why Home
    // can cut the list to three and be rid of the shared folders.
    EXPECT_EQ(places.claudeCandidates,
              (std::vector<std::string>{"/home/ann/.local/bin/claude", "/home/ann/.claude/local/claude",
                                        "/home/ann/.npm-global/bin/claude", "/opt/homebrew/bin/claude",
                                        "/usr/local/bin/claude"}));
    EXPECT_EQ(places.shellTimeout, 10);
    EXPECT_EQ(places.claudeTimeout, 60);
}

}  // namespace
}  // namespace norvo
