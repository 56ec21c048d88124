/*
 * Checks how a bundle is moved from its old name to its new one, first as plain decisions and
 * script text, then by running the real script in a temporary folder. The text tests pin what the
 * script says; the fixture's tests show what it does to the bundle and to the tool link. Each run
 * starts the script while a child process is alive and ends the child only afterwards, because the
 * script waits for that pid before it touches anything.
 */
#include "NorvoCore/Updates/Rename.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include "tests/support/DetachedScript.hpp"
#include "tests/support/SleepingChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(Rename, Names) {
    EXPECT_EQ(Rename::oldName, "Kestu Norvo");
    EXPECT_EQ(Rename::oldAppFile, "Kestu Norvo.app");
    EXPECT_EQ(Rename::newAppFile(), "Kestu Velsar.app");
}

TEST(Rename, DestinationComparesNamesAndRootsAsText) {
    TempFolder folder;
    const std::string apps = (folder / "Applications").string();
    // Applications holds only the old name and Taken holds both, so the last case alone finds its
    // destination occupied.
    folder.write("Applications/Kestu Norvo.app/Contents/Info.plist", "");
    folder.write("Taken/Kestu Norvo.app/Contents/Info.plist", "");
    folder.write("Taken/Kestu Velsar.app/Contents/Info.plist", "");
    const std::string taken = (folder / "Taken").string();
    struct Case {
        std::string name;
        std::string bundle;
        // Compared as text with the folder that holds the bundle: "due" matches at its second
        // root, while the same folder with a slash added matches nothing.
        std::vector<std::string> roots;
        bool writable;
        std::optional<std::string> destination;
    };
    const Case cases[] = {
        {"due", apps + "/Kestu Norvo.app", {"/elsewhere", apps}, true, apps + "/Kestu Velsar.app"},
        {"root with a trailing slash", apps + "/Kestu Norvo.app", {apps + "/"}, true, std::nullopt},
        {"another letter case", apps + "/kestu norvo.app", {apps}, true, std::nullopt},
        {"already renamed", apps + "/Kestu Velsar.app", {apps}, true, std::nullopt},
        {"outside the roots", apps + "/Kestu Norvo.app", {taken}, true, std::nullopt},
        {"not writable", apps + "/Kestu Norvo.app", {apps}, false, std::nullopt},
        {"destination taken", taken + "/Kestu Norvo.app", {taken}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rename::destination(c.bundle, c.roots, [&](const std::string&) { return c.writable; }),
                  c.destination);
    }
}

// $1 is the old path, $2 the new one, $3 the pid to wait for and $4 the tool link. The wait ends
// after 300 rounds of 0.1 seconds, about 30 seconds, even if the process still lives. app becomes
// $2 only after mv succeeded, so otherwise open gets the old path.
const std::string renameText =
    "i=0; while kill -0 \"$3\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
    "app=\"$1\"\n"
    "if [ ! -e \"$2\" ] && mv \"$1\" \"$2\"; then\n"
    "  app=\"$2\"\n"
    "  if [ \"$(readlink \"$4\")\" = \"$1/Contents/MacOS/kstnorvo\" ]; then ln -sfn \"$2/Contents/MacOS/kstnorvo\" \"$4\"; fi\n"
    "fi\n"
    "open \"$app\"";

TEST(Rename, ScriptTexts) {
    EXPECT_EQ(Rename::script(true), renameText);
    EXPECT_EQ(Rename::script(true).size(), 270u);
    // Cuts the 11 characters of the closing open command, so both forms differ in their last
    // command only.
    EXPECT_EQ(Rename::script(false), renameText.substr(0, renameText.size() - 11) + "true");
}

// An old bundle with its command-line tool, and a link to a tool.
class RenameRun : public ::testing::Test {
protected:
    TempFolder folder;
    std::string from = (folder / "Applications/Kestu Norvo.app").string();
    std::string to = (folder / "Applications/Kestu Velsar.app").string();
    std::string link = (folder / "bin/kstnorvo").string();

    void SetUp() override {
        folder.write("Applications/Kestu Norvo.app/Contents/MacOS/kstnorvo", "old");
        fs::create_directories(folder / "bin");
    }

    // Starts the rename while a child of ours runs, ends the child and waits for the script.
    void renameAfterChild() {
        auto child = std::make_unique<testing::SleepingChild>();
        ASSERT_GT(child->pid(), 0);
        const auto started = Rename::move(from, to, child->pid(), link, false);
        ASSERT_TRUE(started) << started.error();
        const auto script = testing::findScript(folder.path().string());
        ASSERT_TRUE(script);
        EXPECT_TRUE(fs::exists(from));  // still waiting
        // kill -0 succeeds until an ended process is reaped too, so the script's wait ends early
        // only once the pid is really free.
        child.reset();
        ASSERT_TRUE(testing::waitEnded(*script));
    }
};

TEST_F(RenameRun, MovesTheBundleAndRepointsOnlyALinkIntoIt) {
    struct Case {
        std::string name;
        std::string target;
        std::string after;
    };
    const std::string tool = "/Contents/MacOS/kstnorvo";
    const Case cases[] = {
        {"into the old bundle", from + tool, to + tool},
        {"another copy", (folder / "other").string() + tool, (folder / "other").string() + tool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has moved the bundle and may have rewritten the link, so both are put
        // back first. With the new name still present the script would skip the move.
        fs::remove_all(to);
        folder.write("Applications/Kestu Norvo.app/Contents/MacOS/kstnorvo", "old");
        fs::remove(link);
        fs::create_symlink(c.target, link);
        renameAfterChild();
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(readFile(to + tool), "old");
        EXPECT_EQ(fs::read_symlink(link), c.after);
    }
}

TEST_F(RenameRun, LeavesEverythingWhenTheNewNameIsTaken) {
    folder.write("Applications/Kestu Velsar.app/Contents/MacOS/kstnorvo", "taken");
    fs::create_symlink(from + "/Contents/MacOS/kstnorvo", link);
    renameAfterChild();
    EXPECT_EQ(readFile(from + "/Contents/MacOS/kstnorvo"), "old");
    EXPECT_EQ(readFile(to + "/Contents/MacOS/kstnorvo"), "taken");
    // The link is rewritten only inside the branch of a successful move, so it keeps its old
    // target here.
    EXPECT_EQ(fs::read_symlink(link), from + "/Contents/MacOS/kstnorvo");
}

}  // namespace
}  // namespace norvo
