#include "NorvoCore/Platform/Detached.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include "tests/support/DetachedScript.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fcntl.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;

std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> zombies;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto stat = readFile(entry.path() / "stat");
        const auto close = stat ? stat->rfind(')') : std::string::npos;
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z')
            zombies.push_back(std::stoi(entry.path().filename().string()));
    }
    return zombies;
}

TEST(Detached, RunsInItsOwnSessionWithNothingInheritedAndLeavesNoChild) {
    TempFolder folder;
    // A descriptor of ours without close-on-exec must not reach the program either.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const auto started = Detached::start("/bin/sh", {"-c", "sleep 30", "probe", folder.path().string()});
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    const auto script = testing::findScript(folder.path().string());
    ASSERT_TRUE(script);

    // Looked at from outside: the shell's own descriptors, as it waits for its command.
    const std::string fds = "/proc/" + std::to_string(*script) + "/fd";
    std::map<std::string, std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator(fds))
        descriptors[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path()).string();
    EXPECT_EQ(descriptors, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
    const auto stat = readFile("/proc/" + std::to_string(*script) + "/stat");
    ASSERT_TRUE(stat);
    int parent = 0, group = 0, session = 0;
    ASSERT_EQ(std::sscanf(stat->c_str() + stat->rfind(')') + 1, " %*c %d %d %d", &parent, &group, &session), 3);
    EXPECT_EQ(session, *script);
    EXPECT_NE(parent, ::getpid());

    ::kill(-*script, SIGTERM);  // the script and its sleep: ours to end, this test started them
    EXPECT_TRUE(testing::waitEnded(*script));
    // Neither the middle process nor the script stays behind as a zombie of ours.
    EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

TEST(Detached, GivesTheReasonAProgramCannotStart) {
    TempFolder folder;
    const auto started = Detached::start((folder / "missing").string(), {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory");
}

}  // namespace
}  // namespace norvo
