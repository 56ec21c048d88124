/*
 * Covers the small files that NorvoStore keeps directly in its root: the lineage map, the flag for
 * cleaning user folders, and the coding of a hung mark.
 */
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvo {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

const Date stamp = *Date::fromISO8601("2026-03-01T14:05:09Z");

TEST(StoreFiles, LineageIsWrittenButAnEmptyMapNeverCreatesTheFile) {
    TempFolder temp;
    const auto store = temp / "store";
    // With no file yet, saving an empty map does nothing at all, not even creating the store
    // folder. Once a file exists, the same call must overwrite it with "{}", or old entries would
    // live on.
    NorvoStore::saveLineage({}, store);
    EXPECT_FALSE(fs::exists(store));

    NorvoStore::saveLineage({{"812:1772373909", 640}, {"77:1772373000", -1}}, store);
    EXPECT_EQ(*readFile(store / "lineage.json"), R"({"77:1772373000":-1,"812:1772373909":640})");
    NorvoStore::saveLineage({}, store);
    EXPECT_EQ(*readFile(store / "lineage.json"), "{}");
}

TEST(StoreFiles, CleanupUserFoldersFlagIsThePresenceOfItsFile) {
    TempFolder temp;
    ManualClock clock(stamp);
    EXPECT_FALSE(NorvoStore::cleanupUserFolders(temp.path()));
    NorvoStore::setCleanupUserFolders(true, clock, temp.path());
    EXPECT_TRUE(NorvoStore::cleanupUserFolders(temp.path()));
    EXPECT_EQ(*readFile(temp / "cleanup-user-folders"), "\"2026-03-01T14:05:09Z\"");
    // Setting the flag again rewrites its date, here from 14:05:09 to 14:06:09.
    clock.advance(60);
    NorvoStore::setCleanupUserFolders(true, clock, temp.path());
    EXPECT_EQ(*readFile(temp / "cleanup-user-folders"), "\"2026-03-01T14:06:09Z\"");

    // The content is not consulted when the flag is read, so a damaged file still means "on".
    temp.write("cleanup-user-folders", "damaged");
    EXPECT_TRUE(NorvoStore::cleanupUserFolders(temp.path()));
    NorvoStore::setCleanupUserFolders(false, clock, temp.path());
    // Clearing a flag that is already off is harmless.
    NorvoStore::setCleanupUserFolders(false, clock, temp.path());
    EXPECT_FALSE(NorvoStore::cleanupUserFolders(temp.path()));
}

TEST(StoreFiles, HungMarkCoding) {
    const NorvoStore::HungMark mark{.name = "mds_stores", .since = stamp};
    EXPECT_EQ(*NorvoStore::encoder().encode(mark), R"({"name":"mds_stores","since":"2026-03-01T14:05:09Z"})");
    // Both keys are required; a mark without since is refused.
    EXPECT_FALSE(NorvoStore::decoder().decode<NorvoStore::HungMark>(R"({"name":"x"})"));
}

}  // namespace
}  // namespace norvo
