/*
 * Checks how ToolPaths::path puts a tool's absolute path under the folder named by
 * KSTNORVO_TOOL_ROOT. An unset or empty root leaves the path alone, and a slash at the root's end
 * is not doubled: "/" with /usr/sbin/lsof stays /usr/sbin/lsof.
 */
#include "NorvoCore/Platform/ToolPaths.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::ScopedEnv;

TEST(ToolPaths, TheRootVariableMovesEveryToolUnderIt) {
    const struct {
        const char* root;  // null: unset
        std::string usual, path;
    } cases[] = {
        {nullptr, "/usr/bin/xcrun", "/usr/bin/xcrun"},
        {"", "/bin/ps", "/bin/ps"},
        {"/tmp/tools", "/usr/bin/xcrun", "/tmp/tools/usr/bin/xcrun"},
        {"/tmp/tools/", "/bin/ps", "/tmp/tools/bin/ps"},
        {"/", "/usr/sbin/lsof", "/usr/sbin/lsof"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("KSTNORVO_TOOL_ROOT", c.root);
        EXPECT_EQ(ToolPaths::path(c.usual), c.path) << (c.root ? c.root : "(unset)");
    }
}

}  // namespace
}  // namespace norvo
