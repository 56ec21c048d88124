// The entries of clean-up items, installed apps, leftovers and the action log.
#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Cleanup/Leftovers.hpp"
#include "NorvoCore/Snapshot/Compact.hpp"
#include "tests/Snapshot/CompactFixture.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::GiB;
using testing::MiB;

// Checks the JSON entries that Compact builds for clean-up items, installed apps, leftovers and
// logged actions, and the rounding of byte counts to gigabytes. The clean-up tests get their items
// from two builders, one for numbered paths and one that fills the fixed fields and takes the
// varying ones as arguments. Where a whole object is compared, an extra key fails as surely as a
// missing one. Searches in the written text cover the printed form, such as a null that must still
// appear.
std::vector<std::string> numberedPaths(int count) {
    std::vector<std::string> paths;
    for (int i = 1; i <= count; ++i) paths.push_back("/p/" + std::to_string(i));
    return paths;
}

Cleanup::Item cleanupOf(std::vector<std::string> paths, std::optional<int64_t> bytes, Cleanup::Removal removal,
                        std::optional<std::string> command) {
    Cleanup::Item item;
    item.id = "caches";
    item.title = "Caches";
    // Filled in so that the whole-object comparison would show it if it reached the entry, where
    // the English title is expected alone.
    item.titleRu = "Кэши";
    item.paths = std::move(paths);
    item.bytes = bytes;
    item.removal = removal;
    item.after = "apps rebuild them";
    item.recommended = true;
    item.command = std::move(command);
    return item;
}

TEST(CompactEntries, CleanupPathListAndSize) {
    struct Case {
        int paths;
        std::optional<int64_t> bytes;
        Json list;
        Json size;
    };
    // Up to five paths are listed in full; a longer list ends in a line that counts the rest, so 6
    // paths give 5 and "1 more", and 12 give 5 and "7 more". An unknown size becomes null.
    const Case cases[] = {
        {5, 3 * GiB / 2, {"/p/1", "/p/2", "/p/3", "/p/4", "/p/5"}, 1.5},
        {6, GiB, {"/p/1", "/p/2", "/p/3", "/p/4", "/p/5", "\u2026 1 more"}, 1},
        {12, std::nullopt, {"/p/1", "/p/2", "/p/3", "/p/4", "/p/5", "\u2026 7 more"}, nullptr},
    };
    for (const auto& c : cases) {
        const Json got = Compact::cleanupItem(cleanupOf(numberedPaths(c.paths), c.bytes, Cleanup::Removal::remove, {}));
        // The paths key keeps the full count, 12 in the last case, although the list stops at
        // five. Removal::remove is written as "delete".
        const Json expected = {{"id", "caches"},        {"title", "Caches"},        {"removal", "delete"},
                               {"after", "apps rebuild them"}, {"recommended", true}, {"paths", c.paths},
                               {"size_gb", c.size},     {"path_list", c.list}};
        EXPECT_EQ(got, expected) << c.paths;
        EXPECT_NE(Compact::json(got).find("\"size_gb\":"), std::string::npos);
    }
    auto skipped = cleanupOf({"/p"}, 0, Cleanup::Removal::contents, {});
    skipped.skipped = "Xcode is running";
    EXPECT_EQ(Compact::cleanupItem(skipped)["skipped"], "Xcode is running");
    // Zero bytes is a known size and gives 0, unlike the null of a missing one.
    EXPECT_EQ(Compact::cleanupItem(skipped)["size_gb"], 0);
}

TEST(CompactEntries, OnlyAdminRemovalsAskForTheOwner) {
    struct Case {
        Cleanup::Removal removal;
        std::optional<std::string> command;
        bool password;
        bool terminal;
    };
    // The password key follows from the admin removal alone, the terminal command needs that
    // removal and a command. The last two cases carry a command too, yet it must not be handed to
    // the owner.
    const Case cases[] = {
        {Cleanup::Removal::admin, "sudo rm -rf /Library/Caches/x", true, true},
        {Cleanup::Removal::admin, std::nullopt, true, false},
        {Cleanup::Removal::trash, "rm -rf ~/x", false, false},
        {Cleanup::Removal::command, "brew cleanup", false, false},
    };
    for (const auto& c : cases) {
        const Json got = Compact::cleanupItem(cleanupOf({"/p"}, GiB, c.removal, c.command));
        EXPECT_EQ(got.contains("needs_owner_password"), c.password) << got;
        if (c.password) {
            EXPECT_EQ(got["needs_owner_password"], true);
        }
        EXPECT_EQ(got.contains("terminal_command_for_owner"), c.terminal) << got;
        if (c.terminal) {
            EXPECT_EQ(got["terminal_command_for_owner"], *c.command);
        }
    }
    EXPECT_EQ(Compact::cleanupItem(cleanupOf({"/p"}, GiB, Cleanup::Removal::trash, {}))["removal"], "trash");
}

TEST(CompactEntries, InstalledApps) {
    Uninstall::App used{"Editor", "/Applications/Editor.app", "com.example.editor", "2.1", 3 * GiB / 2,
                        Date::fromISO8601("2026-12-01T10:00:00Z"), true};
    EXPECT_EQ(Compact::installedApp(used), Json({{"name", "Editor"},
                                                 {"path", "/Applications/Editor.app"},
                                                 {"running", true},
                                                 {"size_gb", 1.5},
                                                 {"bundle_id", "com.example.editor"},
                                                 {"version", "2.1"},
                                                 {"last_used", "2026-12-01T10:00:00Z"}}));

    // Missing optional fields are treated in two ways: bundle id and version lose their keys,
    // while size and last use stay as null.
    const Uninstall::App bare{"Tool", "/Applications/Tool.app", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, false};
    const Json got = Compact::installedApp(bare);
    EXPECT_EQ(got, Json({{"name", "Tool"},
                         {"path", "/Applications/Tool.app"},
                         {"running", false},
                         {"size_gb", nullptr},
                         {"last_used", nullptr}}));
    EXPECT_NE(Compact::json(got).find("\"last_used\":null"), std::string::npos);
}

TEST(CompactEntries, LeftoversAndActions) {
    EXPECT_EQ(Compact::leftover({"/home/owner/Library/Caches/com.example.editor", "Caches", 3 * MiB / 2, false}),
              Json({{"path", "/home/owner/Library/Caches/com.example.editor"},
                    {"folder", "Caches"},
                    {"preselected", true},
                    {"size_mb", 1.5}}));
    // The last flag turns preselection off here, and a missing size is replaced by a text instead
    // of null.
    const Json byName = Compact::leftover({"/home/owner/Library/Containers/Editor", "Containers", std::nullopt, true});
    EXPECT_EQ(byName["preselected"], false);
    EXPECT_EQ(byName["size_mb"], "sandbox data, not measured");

    // The added 0.7 seconds must be dropped: the time is written with :53, where rounding would
    // give :54.
    NorvoStore::Action act{Date::fromISO8601("2026-12-15T05:41:53Z").value().adding(0.7), "agent", "kill", 4242,
                           "node", "stopped a runaway test"};
    EXPECT_EQ(Compact::action(act), Json({{"time", "2026-12-15T05:41:53Z"},
                                          {"actor", "agent"},
                                          {"kind", "kill"},
                                          {"pid", 4242},
                                          {"name", "node"},
                                          {"detail", "stopped a runaway test"}}));
}

TEST(CompactEntries, GigabyteValues) {
    // 1610612736 is 1.5 times 1073741824, so a gigabyte here means 2 to the power of 30 bytes.
    EXPECT_EQ(Compact::gbValue(1610612736), 1.5);
    EXPECT_EQ(Compact::json(Json::array({Compact::gbValue(1073741824)})), "[1]");
    EXPECT_EQ(Compact::gbValue(-1610612736), -1.5);
    // One byte below zero rounds to zero from the negative side; the text shows that it is printed
    // as 0 and not as -0.
    EXPECT_EQ(Compact::json(Json::array({Compact::gbValue(-1)})), "[0]");
}

}  // namespace
}  // namespace norvo
