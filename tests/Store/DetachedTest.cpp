/*
 * Starts real shell programs through Detached::start and checks what they inherit, how a failed
 * start is reported and whether a child process is left over. The programs run apart from the
 * test, so results come back indirectly: one script writes a report file that the test polls for,
 * and another is looked up by a folder path among its arguments. Temporary folders keep the files
 * and arguments of the tests apart.
 */
#include "NorvoCore/Store/Detached.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include "tests/support/DetachedScript.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;

// Makes up to 1000 tries 10 ms apart, about ten seconds, then gives nullopt. The closing "end"
// line proves the script has finished writing, so a half-written report is not returned.
std::optional<std::string> waitForFile(const std::string& file) {
    for (int i = 0; i < 1000; ++i) {
        if (auto text = readFile(file); text && text->ends_with("end\n")) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Scans /proc for processes in state Z whose parent is this one. The name in a stat line may
// itself hold spaces or parentheses, so parsing starts after the last ')': in "42 (a) b) Z 7" that
// leaves state Z and parent 7.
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

TEST(Detached, RunsInItsOwnSessionWithNothingInherited) {
    TempFolder folder;
    const std::string report = (folder / "report").string();
    // A descriptor of ours without close-on-exec must not reach the program either.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // The argument after the script becomes $0 and the next one $1, so "probe" is just a name and
    // the report path is $1. Field 6 of stat is the session id, which equals the pid only in a
    // session leader.
    const auto started = Detached::start(
        "/bin/sh", {"-c",
                    "{ ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; cut -d' ' -f6 /proc/$$/stat; echo $$; "
                    "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; echo end; } > \"$1\"",
                    "probe", report});
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    const auto text = waitForFile(report);
    ASSERT_TRUE(text);
    std::istringstream lines(*text);
    std::string descriptors, session, pid, in, out, err;
    std::getline(lines, descriptors);
    std::getline(lines, session);
    std::getline(lines, pid);
    std::getline(lines, in);
    std::getline(lines, out);
    std::getline(lines, err);
    // The trailing space belongs here, since tr turns the newline after each number into a space.
    EXPECT_EQ(descriptors, "0 1 2 ");
    EXPECT_EQ(session, pid);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
}

TEST(Detached, GivesTheReasonAProgramCannotStart) {
    TempFolder folder;
    const auto started = Detached::start((folder / "missing").string(), {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory");
}

TEST(Detached, LeavesNoChildBehind) {
    TempFolder folder;
    // The script ignores the folder path, which is there as a unique argument for findScript. The
    // two-second sleep keeps the process alive long enough to be found.
    ASSERT_TRUE(Detached::start("/bin/sh", {"-c", "sleep 2", "quick", folder.path().string()}));
    const auto script = testing::findScript(folder.path().string());
    ASSERT_TRUE(script);
    EXPECT_TRUE(testing::waitEnded(*script));
    // Neither the middle process nor the script stays behind as a zombie of ours.
    EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace norvo
