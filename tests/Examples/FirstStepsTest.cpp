// The README's first steps as a user takes them, with whatever temporary folder this user has
// (a private one in scripts/test-again): scripts/run starts the helper, prints its socket in
// a folder of the temporary folder, the example client talks to it there (or is refused,
// and says what it was told), and Ctrl-C ends the run and its folder. The programs are the
// ones scripts/test built: scripts/run's own build step is stood in for by a cmake that does
// nothing.
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ShellChild;
using testing::TempFolder;

// The build this test belongs to, and the worktree it was configured from.
fs::path buildFolder() {
    const char* folder = std::getenv("NORVO_TEST_BINARY_DIR");
    return fs::path(folder ? folder : ".");
}
std::optional<fs::path> worktree() {
    const auto cache = readFile(buildFolder() / "CMakeCache.txt");
    if (!cache) return std::nullopt;
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    const auto at = cache->find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto end = cache->find('\n', at);
    return fs::path(cache->substr(at + key.size(), end - at - key.size()));
}

// Why scripts/run here would not start this build's programs, or nothing.
std::optional<std::string> whyNotThisBuild(const std::optional<fs::path>& top) {
    if (!top) return "the build's CMakeCache.txt names no source folder";
    std::error_code error;
    if (!fs::equivalent(*top / "build", buildFolder(), error))
        return "scripts/run starts the programs of " + (*top / "build").string() + ", not of this build (" +
               buildFolder().string() + ")";
    struct stat status {};
    if (::geteuid() == 0 && (::stat(top->c_str(), &status) != 0 || status.st_uid != 0))
        return "root builds in build-root/ of another user's worktree";
    return std::nullopt;
}

struct Said {
    int status = -1;
    std::string output, errors;
};

// The example client with `arguments`, on the socket given.
Said fanctl(const std::string& socket, const std::vector<std::string>& arguments) {
    const ScopedEnv socketSetting("KSTNORVO_HELPER_SOCKET", socket.c_str());
    const auto result = Bounded::run((buildFolder() / "fanctl").string(), arguments, 60);
    return {result.status, std::string(result.output.begin(), result.output.end()),
            std::string(result.errors.begin(), result.errors.end())};
}

// One scripts/run, its standard output and error in files of `temp`.
class RunCommand {
public:
    RunCommand(const TempFolder& temp, const fs::path& top, const std::string& arguments, const std::string& settings)
        : output_(temp / "run.out"),
          child_("cd '" + top.string() + "' && PATH='" + (temp / "bin").string() + ":'\"$PATH\" exec env " + settings +
                 " scripts/run " + arguments + " >'" + output_.string() + "' 2>'" + (temp / "run.err").string() +
                 "'") {}

    // The socket it printed, once the helper listens there; nothing when it did not within a
    // minute.
    std::optional<std::string> socket() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            if (const auto text = readFile(output_)) {
                constexpr std::string_view key = "socket: ";
                if (const auto at = text->find(key); at != std::string::npos) {
                    std::string path = text->substr(at + key.size(), text->find('\n', at) - at - key.size());
                    path = path.substr(0, path.find(" (group "));
                    struct stat status {};
                    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) return path;
                }
            }
            if (child_.reap(0.05)) return std::nullopt;
        }
        return std::nullopt;
    }

    // Ctrl-C, as the terminal sends it to the foreground group; the run's exit status.
    std::optional<int> interrupt() {
        ::kill(-child_.pid(), SIGINT);
        if (!child_.reap(60)) return std::nullopt;
        return child_.status();
    }

    std::string said() const { return readFile(output_).value_or(""); }

private:
    fs::path output_;
    ShellChild child_;
};

TEST(FirstSteps, ScriptsRunAndTheExampleClient) {
    const auto top = worktree();
    if (const auto why = whyNotThisBuild(top)) GTEST_SKIP() << *why;
    const char* temporary = std::getenv("TMPDIR");
    const fs::path temporaryFolder = temporary && *temporary ? fs::path(temporary) : fs::path("/tmp");
    const group* own = ::getgrgid(::getegid());
    ASSERT_TRUE(own) << "this user's group has no name";
    const std::string refusedUser = std::to_string(::geteuid() + 1);

    const struct {
        const char* what;
        std::string arguments;
        std::string settings;
        fs::path folderIn;  // where the socket's folder is made
        mode_t folderMode;
        bool served;
    } cases[] = {
        {"plain", "", "", temporaryFolder, 0700, true},
        {"for a group", "--group '" + std::string(own->gr_name) + "'", "", "/tmp", 02750, true},
        {"serving another user", "", "KSTNORVO_HELPER_CLIENT_UIDS=" + refusedUser, temporaryFolder, 0700, false},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        testing::writeTool(temp.path(), "/bin/cmake", "exit 0");
        RunCommand run(temp, *top, c.arguments,
                       "-u KSTNORVO_HELPER_SOCKET -u KSTNORVO_HELPER_CLIENT_EXE -u KSTNORVO_HELPER_CLIENT_UIDS " +
                           c.settings);
        const auto socket = run.socket();
        ASSERT_TRUE(socket) << c.what << ": " << run.said() << readFile(temp / "run.err").value_or("");
        const fs::path folder = fs::path(*socket).parent_path();
        EXPECT_EQ(folder.parent_path().lexically_normal(), (c.folderIn / "").parent_path().lexically_normal())
            << c.what << ": " << *socket;
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0) << c.what;
        EXPECT_EQ(status.st_mode & 07777, c.folderMode) << c.what;
        EXPECT_NE(run.said().find("try: KSTNORVO_HELPER_SOCKET=" + *socket + " build/fanctl status\n"),
                  std::string::npos)
            << c.what << ": " << run.said();

        if (c.served) {
            const auto status = fanctl(*socket, {"status"});
            EXPECT_EQ(status.status, 0) << c.what << ": " << status.errors;
            EXPECT_NE(status.output.find("\"fans\""), std::string::npos) << c.what << ": " << status.output;
            EXPECT_EQ(fanctl(*socket, {"heartbeat"}).status, 0) << c.what;
            EXPECT_EQ(fanctl(*socket, {"auto", "0"}).output, "ok fan 0: auto\n") << c.what;
            EXPECT_EQ(fanctl(*socket, {"reset"}).output, "ok\n") << c.what;
        } else {
            // Not told why: the connection is closed, and the helper's log has the reason.
            const std::vector<std::vector<std::string>> commands{{"status"},
                                                                 {"limit", std::to_string(::getpid()), "4096"}};
            for (const auto& arguments : commands) {
                const auto refused = fanctl(*socket, arguments);
                EXPECT_EQ(refused.status, 1) << c.what << ": " << arguments[0];
                EXPECT_EQ(refused.errors, "fanctl: the helper closed the connection\n") << c.what << ": " << arguments[0];
            }
        }

        EXPECT_EQ(run.interrupt(), 0) << c.what << ": " << readFile(temp / "run.err").value_or("");
        EXPECT_FALSE(entryExists(folder.string())) << c.what << ": the run's folder stays";
        if (!c.served) {
            EXPECT_NE(readFile(temp / "run.err").value_or("").find("connection refused: uid " +
                                                                   std::to_string(::geteuid())),
                      std::string::npos)
                << c.what;
        }
    }
}

// ---- Every script and program's command line -------------------------------------------

// Stand-ins for every tool the scripts do their work with: each notes that it ran. An
// argument check that let anything through would run one of them.
const char* const workTools[] = {"apt-get", "apt-cache", "sudo",  "dpkg",    "dpkg-deb", "dpkg-query",
                                 "cmake",   "ctest",     "cpack", "ninja",   "ctags",    "clang++-16",
                                 "g++",     "lintian",   "qemu-system-x86_64", "systemctl", "setpriv"};

// The stand-ins in `temp`/bin; each that runs appends its name and arguments to `temp`/ran.
void layWorkTools(const TempFolder& temp) {
    for (const char* tool : workTools)
        testing::writeTool(temp.path(), std::string("/bin/") + tool,
                           "echo \"" + std::string(tool) + " $*\" >> '" + (temp / "ran").string() + "'; exit 1");
}

// `command` with `arguments`, the stand-ins first on the PATH.
Said runWith(const TempFolder& temp, const std::string& command, const std::vector<std::string>& arguments) {
    const char* path = std::getenv("PATH");
    const ScopedEnv tools("PATH", ((temp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    const auto result = Bounded::run(command, arguments, 120);
    return {result.status, std::string(result.output.begin(), result.output.end()),
            std::string(result.errors.begin(), result.errors.end())};
}

std::string shownArguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += " [" + argument + "]";
    return text;
}

// Every script of scripts/ and every program (the helper and the examples) keeps one
// convention: --help, alone, prints the usage and exits 0 before doing anything; --help
// beside another argument, and any argument it does not take (a positional one that does
// not hold what it names too), are refused with the usage on standard error and status 2,
// before anything is done. The table must name every script and every example program.
TEST(FirstSteps, EveryScriptAndProgramTakesHelpAloneAndRefusesWhatItDoesNotTake) {
    const auto top = worktree();
    if (!top) GTEST_SKIP() << "the build's CMakeCache.txt names no source folder";
    using Arguments = std::vector<std::string>;
    struct Subject {
        std::string name;  // "scripts/NAME", or a program of this build
        std::vector<Arguments> wrong;
    };
    const Subject subjects[] = {
        {"scripts/check-install", {{"--bogus"}, {"/nonexistent/build"}, {"build", "x"}}},
        {"scripts/check-layers", {{"--bogus"}, {"/nonexistent"}, {".", "x"}, {"--self-test", "x"}}},
        {"scripts/fuzz", {{"--bogus"}, {"0"}, {"-5"}, {"abc"}, {"1.5"}, {"86401"}, {""}, {"60", "1"}}},
        {"scripts/run", {{"--bogus"}, {"--group"}, {"--group", "no-such-group.x"}, {"--group", "a", "b"}}},
        {"scripts/setup", {{"--bogus"}, {"--vm"}, {"--vm", "-x"}, {"--vm", "a", "b"}}},
        {"scripts/skip-reasons", {{}, {"--bogus"}, {"/nonexistent/LastTest.log"}, {"a", "b"}}},
        {"scripts/test", {{"--bogus"}, {"--sanitize", "x"}}},
        {"scripts/test-again", {{"--bogus"}, {"--unprivileged", "x"}}},
        {"scripts/test-ceilings-vm", {{"--bogus"}, {"x"}}},
        {"scripts/test-name-clashes", {{"--bogus"}, {"/nonexistent"}, {".", "x"}}},
        {"KestuNorvoFanHelper", {{"--bogus"}, {"x"}, {"--version", "x"}}},
        {"fanctl", {{"spin"}, {"--bogus"}, {"--version", "x"}}},
        {"snapshot", {{"abc"}, {"-1"}, {"1", "2"}, {"--version", "x"}}},
        {"agentstatus", {{"abc"}, {"--bogus"}, {"1", "2"}, {"--version", "x"}}},
    };
    // Every script and every example program is in the table.
    std::set<std::string> named, wanted{"KestuNorvoFanHelper"};
    for (const auto& subject : subjects) named.insert(subject.name);
    for (const auto& entry : fs::directory_iterator(*top / "scripts"))
        if (entry.is_regular_file()) wanted.insert("scripts/" + entry.path().filename().string());
    for (const auto& entry : fs::directory_iterator(*top / "examples"))
        if (entry.path().extension() == ".cpp") wanted.insert(entry.path().stem().string());
    EXPECT_EQ(named, wanted);

    TempFolder temp;
    layWorkTools(temp);
    // The programs' settings point into the temporary folder: nothing they might reach is real.
    const ScopedEnv socket("KSTNORVO_HELPER_SOCKET", (temp / "helper.sock").c_str());
    const ScopedEnv store("KSTNORVO_STORE_DIR", (temp / "store").c_str());
    const ScopedEnv defaults("KSTNORVO_DEFAULTS_DIR", (temp / "defaults").c_str());
    const ScopedEnv controller("KSTNORVO_SMC", (*top / "packaging/emulated-smc.json").c_str());
    for (const auto& subject : subjects) {
        const bool script = subject.name.starts_with("scripts/");
        const std::string command = (script ? *top / subject.name : buildFolder() / subject.name).string();
        const std::string usage = "usage: " + subject.name;
        const auto help = runWith(temp, command, {"--help"});
        EXPECT_EQ(help.status, 0) << subject.name << ": " << help.errors;
        EXPECT_EQ(help.output.rfind(usage, 0), 0u) << subject.name << ": " << help.output;
        EXPECT_EQ(help.errors, "") << subject.name;
        std::vector<Arguments> refused = subject.wrong;
        refused.insert(refused.end(), {{"--help", "x"}, {"x", "--help"}, {"--help", "--help"}});
        for (const auto& arguments : refused) {
            const auto ran = runWith(temp, command, arguments);
            EXPECT_EQ(ran.status, 2) << subject.name << shownArguments(arguments) << ": " << ran.errors;
            EXPECT_EQ(ran.output, "") << subject.name << shownArguments(arguments);
            EXPECT_NE(ran.errors.find(usage), std::string::npos) << subject.name << shownArguments(arguments) << ": "
                                                                 << ran.errors;
        }
        EXPECT_FALSE(fs::exists(temp / "ran")) << subject.name << " did work: " << readFile(temp / "ran").value_or("");
        fs::remove(temp / "ran");
    }
    EXPECT_FALSE(fs::exists(temp / "helper.sock")) << "the helper served";
    EXPECT_FALSE(fs::exists(temp / "store")) << "a program measured";
}

// What only root may do is refused up front to anyone else, with status 1 and a word of
// why: the VMs' test (its systemd VM shares this machine's root, which only root may
// read) and the tests run again as another user. Root's run drops to uid 65534 for it.
TEST(FirstSteps, ScriptsThatNeedRootSaySoBeforeDoingAnything) {
    const auto top = worktree();
    if (!top) GTEST_SKIP() << "the build's CMakeCache.txt names no source folder";
    const bool root = ::geteuid() == 0;
    if (root && !testing::othersMayEnter(*top / "scripts"))
        GTEST_SKIP() << "uid 65534 cannot reach " << (*top / "scripts") << " (a folder on the way is closed to it)";
    TempFolder temp;
    layWorkTools(temp);
    if (root) testing::giveTo(temp.path(), 65534, true);
    const std::vector<std::vector<std::string>> cases{{"scripts/test-ceilings-vm"},
                                                      {"scripts/test-again", "--unprivileged"}};
    for (const auto& c : cases) {
        std::vector<std::string> arguments{(*top / c[0]).string()};
        arguments.insert(arguments.end(), c.begin() + 1, c.end());
        if (root) arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
        // setpriv by its own path: the stand-in of that name is for the scripts.
        const auto ran = runWith(temp, root ? "/usr/bin/setpriv" : arguments.front(),
                                 root ? arguments : std::vector<std::string>(arguments.begin() + 1, arguments.end()));
        EXPECT_EQ(ran.status, 1) << c[0] << ": " << ran.errors;
        EXPECT_NE(ran.errors.find(c[0] + ": "), std::string::npos) << ran.errors;
        EXPECT_NE(ran.errors.find(" needs root: run it as root"), std::string::npos) << c[0] << ": " << ran.errors;
        EXPECT_EQ(ran.output, "") << c[0];
        EXPECT_FALSE(fs::exists(temp / "ran")) << c[0] << " did work: " << readFile(temp / "ran").value_or("");
    }
}

}  // namespace
}  // namespace norvo
