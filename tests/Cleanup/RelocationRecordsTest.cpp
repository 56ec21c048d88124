/*
 * Checks how the list of relocation records is kept as JSON, in a store folder or in the file that
 * KESTU_RELOCATIONS_FILE names. The tests put text in place either through saveRecords and
 * changeRecords or by writing it by hand, then compare what records reads back, the exact bytes,
 * or the names left in the folder. Reading is all or nothing and leaves the file alone, while a
 * change reads, edits and writes the list under a lock file. Each test has its own temporary
 * folder, and those that use the default file first clear the variable, so that a value set
 * outside cannot redirect them.
 */
#include "NorvoCore/Cleanup/RelocationRecords.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

// The fields are given by position, so the order of the members in Record matters here. The date
// carries a fraction of a second on purpose, and the trailing empty braces leave the optional
// parts unset; tests that need those set them by name.
Relocation::Record record(const std::string& id, const std::string& source) {
    return {id,        "Xcode DerivedData", source, "/Volumes/Archive/Kestu Velsar — Studio/" + id, "Archive",
            524288000, Date::since1970(1772366400.7), true, false, {}, {}, {}, {}};
}

// Lists one level only. A set makes the comparison independent of directory order, and a missing
// folder throws, so a call that returns also shows that the folder exists.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(RelocationRecords, FileTextForOneRecordAndForNone) {
    // A null value means the variable is absent for this scope; an empty string would still count
    // as an override.
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    // Only a path at this point: the save below has to make the folder itself.
    const auto store = temp / "store";
    EXPECT_TRUE(Relocation::records(store).empty());  // no file yet

    ASSERT_TRUE(Relocation::saveRecords({record("xcode-derived-data", "/Users/owner/Library/Developer/Xcode/DerivedData")},
                                        store));
    EXPECT_EQ(Relocation::recordsURL(store), store / "relocations.json");
    // Pins the layout byte for byte: keys in alphabetical order, a space on both sides of the
    // colon, escaped slashes, the dash as plain UTF-8, no key for an unset optional part and no
    // newline at the end. The date 1772366400.7 is written as 12:00:00Z, its fraction dropped.
    EXPECT_EQ(readFile(store / "relocations.json"),
              "[\n"
              "  {\n"
              "    \"bytes\" : 524288000,\n"
              "    \"date\" : \"2026-03-01T12:00:00Z\",\n"
              "    \"destination\" : \"\\/Volumes\\/Archive\\/Kestu Velsar — Studio\\/xcode-derived-data\",\n"
              "    \"fallback\" : false,\n"
              "    \"id\" : \"xcode-derived-data\",\n"
              "    \"regrows\" : true,\n"
              "    \"source\" : \"\\/Users\\/owner\\/Library\\/Developer\\/Xcode\\/DerivedData\",\n"
              "    \"title\" : \"Xcode DerivedData\",\n"
              "    \"volumeName\" : \"Archive\"\n"
              "  }\n"
              "]");
    // The date reads back whole, so a record equals what the file holds only once stamped so.
    auto expected = record("xcode-derived-data", "/Users/owner/Library/Developer/Xcode/DerivedData");
    expected.date = Date::since1970(1772366400);
    EXPECT_EQ(Relocation::records(store), std::vector{expected});
    // The lock file stays behind after a save, and nothing else may, such as a half-written copy.
    EXPECT_EQ(filesIn(store), (std::set<std::string>{"relocations.json", "relocations.lock"}));

    // Saving no records writes an empty list; it does not remove the file.
    ASSERT_TRUE(Relocation::saveRecords({}, store));
    EXPECT_EQ(readFile(store / "relocations.json"), "[]");
    EXPECT_TRUE(Relocation::records(store).empty());
}

// A stand-in's identity is stored with its handle; one stored before handles were kept still
// reads, without it.
TEST(RelocationRecords, AStandInWithAndWithoutItsHandle) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    auto stored = record("cache", "/Users/owner/Library/Caches/App");
    stored.date = Date::since1970(1772366400);
    stored.fallback = true;
    // The birth time has 19 digits, far above 2^53 (about 9.0e15), so it survives the round trip
    // only if it is written and parsed as a 64-bit integer, never by way of a double.
    stored.standIn = Relocation::StandIn{.inode = 42, .born = 1772366500123456789, .handle = "1:2a000000f00d0000"};
    ASSERT_TRUE(Relocation::saveRecords({stored}, temp.path()));
    const auto text = readFile(temp / "relocations.json");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"handle\" : \"1:2a000000f00d0000\""), std::string::npos) << *text;
    EXPECT_EQ(Relocation::records(temp.path()), std::vector{stored});

    // Written by hand in another key order, without spaces and with unescaped slashes, so the
    // reader cannot depend on the layout that saveRecords produces.
    temp.write("relocations.json",
               R"([{"id":"cache","title":"Xcode DerivedData","source":"/Users/owner/Library/Caches/App",)"
               R"("destination":"/Volumes/Archive/Kestu Velsar — Studio/cache","volumeName":"Archive",)"
               R"("bytes":524288000,"date":"2026-03-01T12:00:00Z","regrows":true,"fallback":true,)"
               R"("standIn":{"born":1772366500123456789,"inode":42}}])");
    auto older = stored;
    // Only the handle goes: the inode and birth time must still be read from an identity that
    // lacks it.
    older.standIn->handle.reset();
    EXPECT_EQ(Relocation::records(temp.path()), std::vector{older});
}

// The identities of the folders a move wrote to are stored when known; a record without them,
// as written before they were kept, reads as before.
TEST(RelocationRecords, TheMovesFolderIdentitiesAreStoredWhenKnown) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    auto stored = record("data", "/home/ann/data");
    stored.date = Date::since1970(1772366400);
    // This root does not contain the destination that record() fills in. The store keeps both as
    // given and leaves it to others to judge whether they fit together.
    stored.destinationRoot = "/media/ann/Disk/Backups/Mac";
    stored.copyIdentity = Relocation::FolderIdentity{.inode = 7, .born = 1772366399000000001, .handle = "1:0700"};
    // A birth time of 0 with no handle is still an identity, and must come back as one, not as an
    // absent value.
    stored.rootIdentity = Relocation::FolderIdentity{.inode = 2, .born = 0, .handle = std::nullopt};
    ASSERT_TRUE(Relocation::saveRecords({stored}, temp.path()));
    const auto text = readFile(temp / "relocations.json");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"copyIdentity\" : {"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"rootIdentity\" : {"), std::string::npos) << *text;
    EXPECT_EQ(Relocation::records(temp.path()), std::vector{stored});

    // The root's path is present without either identity, so each of these parts is optional by
    // itself.
    temp.write("relocations.json",
               R"([{"id":"data","title":"Xcode DerivedData","source":"/home/ann/data",)"
               R"("destination":"/Volumes/Archive/Kestu Velsar — Studio/data","volumeName":"Archive",)"
               R"("bytes":524288000,"date":"2026-03-01T12:00:00Z","regrows":true,"fallback":false,)"
               R"("destinationRoot":"/media/ann/Disk/Backups/Mac"}])");
    auto older = stored;
    older.copyIdentity.reset();
    older.rootIdentity.reset();
    EXPECT_EQ(Relocation::records(temp.path()), std::vector{older});
}

TEST(RelocationRecords, OneFaultSpoilsTheWholeFile) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    // Holds the nine required keys and nothing optional. The first case lists it twice and expects
    // two records, so equal ids are neither merged nor refused.
    const std::string good = R"({"id":"a","title":"A","source":"/h/a","destination":"/v/a","volumeName":"V",)"
                             R"("bytes":1,"date":"2026-03-01T12:00:00Z","regrows":false,"fallback":false})";
    // The count is the number of records the whole text must yield. A faulty text gives 0 even
    // where a good record stands beside the bad one, since a partial list written back later would
    // lose the rest for good.
    const struct {
        const char* what;
        std::string text;
        std::size_t count;
    } cases[] = {
        {"compact, two records", "[" + good + "," + good + "]", 2},
        {"a date with an offset", R"([{"id":"a","title":"A","source":"/h/a","destination":"/v/a","volumeName":"V",)"
                                  R"("bytes":1,"date":"2026-03-01T13:00:00+01:00","regrows":false,"fallback":false}])",
         1},
        {"no fallback", R"([{"id":"a","title":"A","source":"/h/a","destination":"/v/a","volumeName":"V",)"
                        R"("bytes":1,"date":"2026-03-01T12:00:00Z","regrows":false}])",
         0},
        {"a fractional date", R"([{"id":"a","title":"A","source":"/h/a","destination":"/v/a","volumeName":"V",)"
                              R"("bytes":1,"date":"2026-03-01T12:00:00.5Z","regrows":false,"fallback":false}])",
         0},
        {"bytes not whole", R"([{"id":"a","title":"A","source":"/h/a","destination":"/v/a","volumeName":"V",)"
                            R"("bytes":1.5,"date":"2026-03-01T12:00:00Z","regrows":false,"fallback":false}])",
         0},
        {"a good record beside a bad one", "[" + good + ",{}]", 0},
        {"an object, not a list", good, 0},
        {"not JSON", "[{", 0},
    };
    for (const auto& c : cases) {
        // Each case replaces the same file, so records must read it anew on every call.
        temp.write("relocations.json", c.text);
        EXPECT_EQ(Relocation::records(temp.path()).size(), c.count) << c.what;
    }
}

// Each block sets its own override, which ends with the block, and all of them share one store
// folder, which must stay empty throughout.
TEST(RelocationRecords, OverridePathIsUsedUnchangedAndItsFolderNeverMade) {
    TempFolder temp;
    const auto store = temp / "store";
    {
        // In a missing folder: nothing is written there, but the store folder is still made.
        const auto file = temp / "missing" / "moves.json";
        ScopedEnv override("KESTU_RELOCATIONS_FILE", file.c_str());
        EXPECT_EQ(Relocation::recordsURL(store), file);
        EXPECT_FALSE(Relocation::saveRecords({record("a", "/h/a")}, store));
        EXPECT_TRUE(Relocation::records(store).empty());
        EXPECT_TRUE(fs::is_directory(store));
        EXPECT_FALSE(fs::exists(temp / "missing"));
        EXPECT_TRUE(filesIn(store).empty());
    }
    {
        // Present but empty still overrides: the empty path, which stores nothing.
        ScopedEnv override("KESTU_RELOCATIONS_FILE", "");
        EXPECT_EQ(Relocation::recordsFileOverride(), std::optional<std::string>(""));
        EXPECT_EQ(Relocation::recordsURL(store), fs::path());
        bool ran = false;
        // The change fails before the callback is called, so a caller never edits a list that
        // cannot be stored.
        EXPECT_FALSE(Relocation::changeRecords([&](auto&) { ran = true; }, store));
        EXPECT_FALSE(ran);
        EXPECT_TRUE(Relocation::records(store).empty());
        EXPECT_TRUE(filesIn(store).empty());
    }
    {
        const auto file = temp / "elsewhere.json";
        ScopedEnv override("KESTU_RELOCATIONS_FILE", file.c_str());
        ASSERT_TRUE(Relocation::saveRecords({record("a", "/h/a")}, store));
        EXPECT_EQ(Relocation::records(store).size(), 1u);
        // An override's lock is named by appending to the full file name, elsewhere.json.lock,
        // unlike the default pair relocations.json and relocations.lock.
        EXPECT_TRUE(fs::exists(temp / "elsewhere.json.lock"));
        EXPECT_TRUE(filesIn(store).empty());
    }
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    EXPECT_FALSE(Relocation::recordsFileOverride());
    // The record saved under the override is not seen here, as it was never copied to the store's
    // own file.
    EXPECT_TRUE(Relocation::records(store).empty());
}

TEST(RelocationRecords, DamagedFileIsSetAsideAtTheFirstWrite) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    const auto store = temp.path();
    // Valid JSON, but without most of the required keys, which is enough to count as damaged.
    temp.write("relocations.json", R"([{"id":"a","source":"/h/a"}])");
    // Takes the name that the damaged file would get first, to force a second choice.
    temp.write("relocations.json.damaged-1772366400", "an older one");
    EXPECT_TRUE(Relocation::records(store).empty());
    EXPECT_EQ(readFile(store / "relocations.json"), R"([{"id":"a","source":"/h/a"}])");  // reading changes nothing

    // The name uses whole seconds, rounded down: 1772366400.9 gives damaged-1772366400, which is
    // taken, so the suffix -2 is added. Rounding to the nearest second would give 1772366401 and
    // meet no clash.
    ManualClock clock(Date::since1970(1772366400.9));
    // A start value the callback cannot produce here, so that 0 afterwards proves it ran and was
    // handed an empty list.
    std::size_t seen = 99;
    ASSERT_TRUE(Relocation::changeRecords(
        [&](std::vector<Relocation::Record>& list) {
            seen = list.size();
            list.push_back(record("b", "/h/b"));
        },
        store, clock));
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(readFile(store / "relocations.json.damaged-1772366400-2"), R"([{"id":"a","source":"/h/a"}])");
    EXPECT_EQ(readFile(store / "relocations.json.damaged-1772366400"), "an older one");
    ASSERT_EQ(Relocation::records(store).size(), 1u);
    EXPECT_EQ(Relocation::records(store)[0].id, "b");
}

TEST(RelocationRecords, NothingRunsWithoutTheLock) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    // A stored record gives the refused calls below something to lose: had the empty save gone
    // through, the last check would find none.
    ASSERT_TRUE(Relocation::saveRecords({record("a", "/h/a")}, temp.path()));
    fs::remove(temp / "relocations.lock");
    fs::create_directory(temp / "relocations.lock");  // cannot be opened as the lock file
    bool ran = false;
    EXPECT_FALSE(Relocation::changeRecords([&](auto&) { ran = true; }, temp.path()));
    EXPECT_FALSE(Relocation::saveRecords({}, temp.path()));
    EXPECT_FALSE(ran);
    // Reading still works while the lock cannot be taken.
    EXPECT_EQ(Relocation::records(temp.path()).size(), 1u);
}

// Two processes that both read a list of n records and each write n + 1 would lose one, so the
// lock has to cover the whole of reading, changing and writing.
TEST(RelocationRecords, ProcessesChangingAtOnceLoseNoRecord) {
    ScopedEnv noOverride("KESTU_RELOCATIONS_FILE", nullptr);
    TempFolder temp;
    const auto store = temp.path();
    constexpr int processes = 6;
    constexpr int changesEach = 5;
    const int failed = testing::inChildProcesses(processes, [&](int process) {
        for (int n = 0; n < changesEach; ++n) {
            // Joins the process and the step, as in "3-4", so no two changes share an id.
            const auto id = std::to_string(process) + "-" + std::to_string(n);
            if (!Relocation::changeRecords([&](auto& list) { list.push_back(record(id, "/h/" + id)); }, store))
                return false;
        }
        return true;
    });
    EXPECT_EQ(failed, 0);
    std::set<std::string> ids;
    for (const auto& stored : Relocation::records(store)) ids.insert(stored.id);
    // 6 processes with 5 changes each must leave 30 distinct ids. Counting a set keeps a record
    // stored twice from hiding a lost one.
    EXPECT_EQ(ids.size(), std::size_t{processes * changesEach});
}

}  // namespace
}  // namespace norvo
