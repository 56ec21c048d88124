/*
 * Checks how SimulatorControl finds its tool, passes arguments on and reports the outcome, using
 * small shell scripts in place of the real xcrun. The system control follows an environment
 * variable, while one made by at() keeps the path it was given. A script's log shows the arguments
 * that arrived, and the Result shows the status, both outputs, the pid and whether time ran out.
 */
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"

#include "tests/support/ShellChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A stand-in xcrun that logs its arguments, one bracketed word each, and answers with the
// status, output and error output named in its folder's files.
std::filesystem::path writeXcrun(const std::filesystem::path& root, const std::filesystem::path& log) {
    // run puts simctl in front, so $2 and $3 are the caller's first two arguments. Status 7 can't
    // be mistaken for success or for the -1 of a run that failed.
    return testing::writeTool(root, "/usr/bin/xcrun",
                              "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + log.string() +
                                  "'\n"
                                  "echo >> '" + log.string() +
                                  "'\n"
                                  "printf 'out:%s' \"$2\"\n"
                                  "printf 'err:%s' \"$3\" >&2\n"
                                  "exit 7");
}

TEST(SimulatorControl, TheSystemToolIsLookedUpUnderTheToolRootAtEveryCall) {
    TempFolder folder;
    const auto log = folder / "calls.log";
    const auto tool = writeXcrun(folder / "tools", log);
    // This one object is used under all three settings below, so a path remembered from an earlier
    // call would fail the test.
    SimulatorControl& control = SimulatorControl::system();
    {
        ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());
        EXPECT_EQ(control.executable(), tool.string());
        EXPECT_TRUE(control.installed());

        // The argument with a space must arrive as one word, which the log shows as [a b].
        const Bounded::Result result = control.run({"getenv", "a b", "HOME"}, 10);
        EXPECT_EQ(result.status, 7);
        EXPECT_EQ(text(result.output), "out:getenv");
        EXPECT_EQ(text(result.errors), "err:a b");
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(readFile(log).value_or(""), "[simctl][getenv][a b][HOME]\n");
    }
    {
        ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "empty").c_str());
        EXPECT_EQ(control.executable(), (folder / "empty/usr/bin/xcrun").string());
        EXPECT_FALSE(control.installed());
        const Bounded::Result result = control.run({"list"}, 10);
        // With no tool to start there is no exit status and no process, so these are -1 and 0, and
        // the reason arrives as error output.
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.pid, 0);
        EXPECT_EQ(text(result.errors), "cannot start " + control.executable());
    }
    ScopedEnv unset("KSTNORVO_TOOL_ROOT", nullptr);
    EXPECT_EQ(control.executable(), "/usr/bin/xcrun");
}

TEST(SimulatorControl, AGivenCommandIsRunAsItIs) {
    TempFolder folder;
    const auto log = folder / "calls.log";
    const auto tool = writeXcrun(folder / "elsewhere", log);
    // No tool is written in this folder, so looking there would fail the run.
    ScopedEnv root("KSTNORVO_TOOL_ROOT", (folder / "tools").c_str());  // not consulted

    const auto control = SimulatorControl::at(tool.string());
    EXPECT_EQ(control->executable(), tool.string());
    EXPECT_TRUE(control->installed());
    // Even an empty argument list reaches the tool as simctl alone.
    const Bounded::Result result = control->run({}, 10);
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(readFile(log).value_or(""), "[simctl]\n");

    const auto missing = SimulatorControl::at((folder / "none").string());
    EXPECT_FALSE(missing->installed());
    const Bounded::Result failed = missing->run({"list"}, 10);
    EXPECT_EQ(failed.status, -1);
    EXPECT_FALSE(failed.startFailure.empty());
    EXPECT_EQ(text(failed.errors), "cannot start " + (folder / "none").string());
}

TEST(SimulatorControl, ARunThatHangsIsKilledAtItsDeadline) {
    TempFolder folder;
    // exec turns the shell into sleep, so the pid that is killed is the sleeper itself and no
    // child outlives it.
    const auto tool = testing::writeTool(folder.path(), "/xcrun", "exec sleep 30");
    const Bounded::Result result = SimulatorControl::at(tool.string())->run({"list"}, 0.2);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, -1);
    // A failed start also has status -1, but its pid is 0; this run did start.
    EXPECT_GT(result.pid, 0);
    EXPECT_TRUE(testing::processGone(result.pid, 60));
}

}  // namespace
}  // namespace norvo
