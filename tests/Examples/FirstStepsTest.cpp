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

// Every script with a usage line prints it for --help, and refuses what it does not know.
TEST(FirstSteps, ScriptsTakeHelpAndRefuseUnknownArguments) {
    const auto top = worktree();
    if (!top) GTEST_SKIP() << "the build's CMakeCache.txt names no source folder";
    for (const std::string script : {"setup", "test", "run", "test-again", "check-install", "skip-reasons"}) {
        const std::string path = (*top / "scripts" / script).string();
        const auto help = Bounded::run(path, {"--help"}, 60);
        const std::string shown(help.output.begin(), help.output.end());
        EXPECT_EQ(help.status, 0) << script;
        EXPECT_EQ(shown.rfind("usage: scripts/" + script, 0), 0u) << script << ": " << shown;
        const auto wrong = Bounded::run(path, {"--bogus", "x"}, 60);
        const std::string errors(wrong.errors.begin(), wrong.errors.end());
        EXPECT_EQ(wrong.status, 2) << script;
        EXPECT_NE(errors.find("usage: scripts/" + script), std::string::npos) << script << ": " << errors;
    }
}

}  // namespace
}  // namespace norvo
