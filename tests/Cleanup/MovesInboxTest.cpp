#include "NorvoCore/Cleanup/RelocationSuggestion.hpp"

#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvo {
namespace {

namespace fs = std::filesystem;
using Relocation::Suggestion;
using testing::TempFolder;

std::string movesFileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeMovesFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(MovesInbox, DatesAreSecondsSince2001AndNewRequestsHaveNoAnswer) {
    TempFolder store;
    ManualClock clock(Date::since2001(0));
    const Suggestion first({"downloads"}, "disk nearly full", clock);
    clock.sleep(86'400);
    const Suggestion second({"movies", "music"}, "disk nearly full", clock);
    Relocation::suggest(first, store.path());
    Relocation::suggest(second, store.path());

    const auto firstText = movesFileText(store / "moves" / "pending" / (first.id + ".json"));
    EXPECT_EQ(firstText, R"({"created":0,"id":")" + first.id +
                             R"(","itemIDs":["downloads"],"moved":[],"reason":"disk nearly full","status":"pending"})");
    EXPECT_NE(movesFileText(store / "moves" / "pending" / (second.id + ".json")).find("\"created\":86400"),
              std::string::npos);
    EXPECT_EQ(Relocation::pendingSuggestions(store.path()), (std::vector<Suggestion>{first, second}));
}

TEST(MovesInbox, ListingSkipsWhatIsNotOneOfItsFiles) {
    TempFolder store;
    const fs::path pending = store / "moves" / "pending";
    ManualClock clock(Date::since2001(500));
    const Suggestion kept({"downloads"}, "space", clock);
    Relocation::suggest(kept, store.path());
    const std::string text = movesFileText(pending / (kept.id + ".json"));
    std::string isoDated = text;
    isoDated.replace(isoDated.find("\"created\":500"), std::string_view("\"created\":500").size(),
                     "\"created\":\"2001-01-01T00:08:20Z\"");
    writeMovesFile(pending / "iso.json", isoDated);
    writeMovesFile(pending / "note.txt", text);
    writeMovesFile(pending / "abc.JSON", text);

    EXPECT_EQ(Relocation::pendingSuggestions(store.path()), std::vector<Suggestion>{kept});
    EXPECT_TRUE(fs::exists(pending / "iso.json"));  // never deleted
}

TEST(MovesInbox, EqualDatesKeepTheFoldersOrder) {
    TempFolder store;
    ManualClock clock(Date::since2001(1000));
    std::map<std::string, Suggestion> byFile;
    for (int index = 0; index < 6; ++index) {
        const Suggestion made({"item" + std::to_string(index)}, "space", clock);
        Relocation::suggest(made, store.path());
        byFile.emplace(made.id + ".json", made);
    }
    std::vector<Suggestion> listingOrder;
    for (const auto& entry : fs::directory_iterator(store / "moves" / "pending"))
        listingOrder.push_back(byFile.at(entry.path().filename().string()));
    EXPECT_EQ(Relocation::pendingSuggestions(store.path()), listingOrder);
}

TEST(MovesInbox, LookupPrefersTheDoneFileWhenItDecodes) {
    TempFolder store;
    EXPECT_TRUE(Relocation::pendingSuggestions(store.path()).empty());  // no "moves" folder at all

    ManualClock clock;
    Suggestion asked({"downloads"}, "space", clock);
    Relocation::suggest(asked, store.path());
    EXPECT_EQ(Relocation::suggestion(asked.id, store.path()), asked);

    Suggestion answered = asked;
    answered.status = "done";
    answered.moved = {"downloads"};
    answered.answeredAt = clock.now();
    ASSERT_TRUE(Relocation::resolve(answered, store.path()));
    EXPECT_FALSE(fs::exists(store / "moves" / "pending" / (asked.id + ".json")));
    EXPECT_EQ(Relocation::suggestion(asked.id, store.path()), answered);

    // Present in both folders: the done file wins; a corrupt done file falls back.
    Relocation::suggest(asked, store.path());
    EXPECT_EQ(Relocation::suggestion(asked.id, store.path()), answered);
    writeMovesFile(store / "moves" / "done" / (asked.id + ".json"), "{\"id\":");
    EXPECT_EQ(Relocation::suggestion(asked.id, store.path()), asked);
}

TEST(MovesInbox, IdsThatAreNotPlainNamesReadNothing) {
    TempFolder store;
    ManualClock clock;
    Suggestion bait({"downloads"}, "space", clock);
    bait.id = "x";
    const std::string baitText = *Relocation::suggestionCoder().encode(bait);
    writeMovesFile(store / "moves" / "x.json", baitText);
    writeMovesFile(store / "moves" / "pending" / ".json", baitText);
    for (const std::string id : {"../x", ".", ".."}) EXPECT_FALSE(Relocation::suggestion(id, store.path())) << id;

    Suggestion escaping = bait;
    escaping.id = "../x";
    escaping.reason = "overwrite";
    Relocation::suggest(escaping, store.path());
    EXPECT_FALSE(Relocation::resolve(escaping, store.path()));
    EXPECT_EQ(movesFileText(store / "moves" / "x.json"), baitText);
}

TEST(MovesInbox, DoneFolderThatCannotBeWrittenKeepsTheRequestPending) {
    TempFolder folder;
    const fs::path store = testing::unprivilegedFolder(folder, "store");
    ASSERT_FALSE(store.empty());
    EXPECT_EQ(testing::asUnprivileged([&] {
                  ManualClock clock;
                  const Suggestion asked({"downloads"}, "space", clock);
                  Relocation::suggest(asked, store);
                  fs::create_directories(store / "moves" / "done");
                  fs::permissions(store / "moves" / "done", fs::perms(0500));
                  Suggestion answered = asked;
                  answered.status = "done";
                  return !Relocation::resolve(answered, store) &&
                         fs::exists(store / "moves" / "pending" / (asked.id + ".json")) &&
                         Relocation::suggestion(asked.id, store) == asked;
              }),
              0);
}

}  // namespace
}  // namespace norvo
