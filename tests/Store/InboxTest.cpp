/*
 * Exercises the request inboxes of NorvoStore against real files in temporary folders. A request
 * is posted as "<id>.json" into its inbox's pending folder, listed from there, and then answered,
 * which stores the changed record under done and takes the pending file away; a lookup by id
 * prefers done over pending. Scans take the same path, except that completion stores a plain text
 * instead of a record. Most expectations cover both what a call returns and which entries are on
 * disk afterwards. A typed suite near the end runs one common round for the three record types
 * that are answered.
 */
#include "NorvoCore/Cleanup/CleanupSuggestion.hpp"
#include "NorvoCore/Advice/QuitSuggestion.hpp"
#include "NorvoCore/Cleanup/UninstallSuggestion.hpp"
#include "NorvoCore/Store/Inbox.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/OutsideFolder.hpp"
#include "tests/support/UnprivilegedChild.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace norvo {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

// Fixed starting time for the manual clocks below, so that created and answered dates can be
// compared exactly and written out in expected JSON.
const Date tenOClock = *Date::fromISO8601("2026-03-01T10:00:00Z");

// Lists files and folders alike, as paths relative to the given folder. The error_code overloads
// make a missing folder give an empty list instead of an exception, so an empty result can mean
// "nothing inside" as well as "was not created". An error midway ends the walk with the entries
// found so far.
std::vector<std::string> entriesBelow(const fs::path& folder) {
    std::vector<std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(fs::relative(it->path(), folder).string());
    // Directory iteration has no defined order, so sorting is what lets callers compare with a
    // literal list.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Builds a suggestion with each varying part pinned: the clock gives the created date and the id
// is overwritten after construction, because the constructor draws a fresh one. Tests may rely on
// the same id and bytes at each call.
QuitSuggestion sampleSuggestion() {
    AppGroup app;
    app.name = "Xcode";
    app.bundlePath = "/Applications/Xcode.app";
    app.bundleID = "com.apple.dt.Xcode";
    app.mainPid = 501;
    // Set on the group but absent from the expected JSON: an item carries over the name, bundle
    // path, bundle ID, main pid, CPU and memory, not the process count.
    app.processCount = 4;
    app.cpuPercent = 12.5;
    app.memoryBytes = 1073741824;
    ManualClock clock(*Date::fromISO8601("2026-03-01T14:05:09Z"));
    QuitSuggestion suggestion("agent", "memory is short", {QuitSuggestion::Item(app)}, clock);
    suggestion.id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    return suggestion;
}

TEST(Inbox, SuggestionFileHasTheStoreBytes) {
    TempFolder temp;
    NorvoStore::postSuggestion(sampleSuggestion(), temp.path());
    // The exact bytes are the contract here: keys in alphabetical order, no white space, slashes
    // escaped as "\/", dates in whole seconds with "Z", and no answeredAt key while the request is
    // unanswered. A change in the encoder's settings or in a field's name fails here first.
    EXPECT_EQ(*readFile(temp / "suggestions/pending/E621E1F8-C36C-495A-93FC-0C247A3E6E5F.json"),
              R"({"created":"2026-03-01T14:05:09Z","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
              R"("items":[{"bundleID":"com.apple.dt.Xcode","bundlePath":"\/Applications\/Xcode.app",)"
              R"("cpuPercent":12.5,"mainPid":501,"memoryBytes":1073741824,"name":"Xcode"}],)"
              R"("kept":[],"quit":[],"reason":"memory is short","source":"agent","status":"pending"})");
}

TEST(Inbox, NewRecordsStartPendingWithFreshIds) {
    ManualClock clock(tenOClock);
    const QuitSuggestion quit("agent", "why", {}, clock);
    EXPECT_EQ(quit.status, "pending");
    EXPECT_EQ(quit.created, tenOClock);
    EXPECT_EQ(quit.id.size(), 36u);
    EXPECT_FALSE(quit.answeredAt);
    // Same arguments and same clock, yet another id: ids do not derive from content or time, so
    // two identical requests get separate files.
    EXPECT_NE(QuitSuggestion("agent", "why", {}, clock).id, quit.id);

    // The constructor keeps item ids as given, including one that no list knows; the encoded
    // itemIDs below show both in their original order.
    const CleanupSuggestion cleanup("disk full", {"xcode-derived", "not-in-the-list"}, clock);
    auto json = *NorvoStore::encoder().encode(cleanup);
    // An unset optional leaves its key out rather than writing null, whereas empty lists and zero
    // counts are written.
    EXPECT_EQ(json.find("answeredAt"), std::string::npos);
    EXPECT_NE(json.find(R"("cleaned":[],"created":"2026-03-01T10:00:00Z","freedBytes":0,)"), std::string::npos);
    EXPECT_NE(json.find(R"("itemIDs":["xcode-derived","not-in-the-list"],"reason":"disk full","status":"pending")"),
              std::string::npos);
    EXPECT_NE(CleanupSuggestion("disk full", {}, clock).id, cleanup.id);

    // The first argument is left out of the JSON because it is nullopt. The generated id is
    // spliced into the expected text, since its value differs from run to run.
    const NorvoStore::ScanRequest scan(std::nullopt, "/Users/x", clock);
    EXPECT_EQ(*NorvoStore::encoder().encode(scan),
              R"({"created":"2026-03-01T10:00:00Z","id":")" + scan.id + R"(","path":"\/Users\/x"})");
}

// Fixes which keys a stored record must have. The shared strings lack the outer braces and some
// keys, and each case closes the object with its own rest, so a failing row points at one key.
TEST(Inbox, RequiredAndOptionalKeysWhenDecoding) {
    struct Case {
        std::string json;
        bool decodes;
    };
    const std::string quit = R"("id":"A","created":"2026-03-01T10:00:00Z","source":"s","reason":"r","items":[],"status":"pending")";
    const std::string cleanup = R"("id":"A","created":"2026-03-01T10:00:00Z","reason":"r","status":"pending","cleaned":[])";
    const std::string uninstall =
        R"("id":"A","created":"2026-03-01T10:00:00Z","reason":"r","appPath":"\/Applications\/X.app","appName":"X","status":"pending")";
    // Both quit and kept are required, even when empty, while answeredAt may be missing. Present
    // but unreadable is different from missing: "yesterday" fails the whole record instead of
    // being read as unanswered.
    const Case quitCases[] = {
        {"{" + quit + R"(,"quit":[],"kept":[]})", true},
        {"{" + quit + R"(,"quit":[],"kept":[],"answeredAt":"2026-03-01T11:00:00Z"})", true},
        {"{" + quit + R"(,"quit":[]})", false},
        {"{" + quit + R"(,"quit":[],"kept":[],"answeredAt":"yesterday"})", false},
    };
    for (const auto& c : quitCases)
        EXPECT_EQ(NorvoStore::decoder().decode<QuitSuggestion>(c.json).has_value(), c.decodes) << c.json;
    // The base string already holds cleaned, so the last two rows each drop exactly one required
    // key: first itemIDs, then freedBytes.
    const Case cleanupCases[] = {
        {"{" + cleanup + R"(,"itemIDs":["a"],"freedBytes":0})", true},
        {"{" + cleanup + R"(,"freedBytes":0})", false},
        {"{" + cleanup + R"(,"itemIDs":["a"]})", false},
    };
    for (const auto& c : cleanupCases)
        EXPECT_EQ(NorvoStore::decoder().decode<CleanupSuggestion>(c.json).has_value(), c.decodes) << c.json;
    // The first row has neither deleted nor answeredAt and still decodes, so those two are
    // optional; removed and bytes are not, as the last two rows show.
    const Case uninstallCases[] = {
        {"{" + uninstall + R"(,"removed":false,"bytes":0})", true},
        {"{" + uninstall + R"(,"removed":true,"deleted":true,"bytes":5,"answeredAt":"2026-03-01T11:00:00Z"})", true},
        {"{" + uninstall + R"(,"bytes":0})", false},
        {"{" + uninstall + R"(,"removed":false})", false},
    };
    for (const auto& c : uninstallCases)
        EXPECT_EQ(NorvoStore::decoder().decode<UninstallSuggestion>(c.json).has_value(), c.decodes) << c.json;

    // A default-constructed record still encodes: created is the 1970 epoch and the optional
    // deleted and answeredAt leave no key. Status is not "pending" by default, so code that builds
    // this record field by field has to set it.
    UninstallSuggestion fresh;
    EXPECT_EQ(*NorvoStore::encoder().encode(fresh),
              R"({"appName":"","appPath":"","bytes":0,"created":"1970-01-01T00:00:00Z","id":"","reason":"","removed":false,"status":""})");
}

TEST(Inbox, ListingKeepsOnlyDecodableJsonFilesSortedByCreated) {
    TempFolder temp;
    // Listing a store that does not exist yet gives an empty list and, as the next check shows,
    // creates no folders on the way.
    EXPECT_TRUE(NorvoStore::pendingCleanups(temp.path()).empty());
    EXPECT_TRUE(entriesBelow(temp.path()).empty());

    // The created date is taken from the clock at construction, so the clock is moved before each
    // record is made. The offsets are 2, 1 and 3 seconds and the files are posted in that same
    // order; a listing in posting order would therefore start with "second" and fail.
    ManualClock clock(tenOClock.adding(2));
    const CleanupSuggestion second("second", {}, clock);
    clock.setNow(tenOClock.adding(1));
    const CleanupSuggestion first("first", {}, clock);
    clock.setNow(tenOClock.adding(3));
    const CleanupSuggestion third("third", {}, clock);
    for (const auto* suggestion : {&second, &first, &third}) NorvoStore::postCleanup(*suggestion, temp.path());

    // Neighbours that must stay out of the list: an upper-case extension, another extension, JSON
    // cut off in the middle, and a folder with a matching name. None of them may stop the three
    // real requests from being listed.
    const auto valid = *NorvoStore::encoder().encode(CleanupSuggestion("other", {}, clock));
    temp.write("cleanups/pending/capitals.JSON", valid);
    temp.write("cleanups/pending/plain.txt", valid);
    temp.write("cleanups/pending/damaged.json", valid.substr(0, valid.size() / 2));
    fs::create_directories(temp / "cleanups/pending/folder.json");

    std::vector<std::string> reasons;
    for (const auto& suggestion : NorvoStore::pendingCleanups(temp.path())) reasons.push_back(suggestion.reason);
    EXPECT_EQ(reasons, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Inbox, AnswerMovesToDoneAndFindPrefersDone) {
    TempFolder temp;
    ManualClock clock(tenOClock);
    QuitSuggestion suggestion("agent", "why", {}, clock);
    NorvoStore::postSuggestion(suggestion, temp.path());
    EXPECT_EQ(NorvoStore::findSuggestion(suggestion.id, temp.path())->status, "pending");

    // The answer is the same record with changed fields. The id stays as it was, since it names
    // both the pending file to take away and the done file to write.
    suggestion.status = "answered";
    suggestion.quit = {"/Applications/Xcode.app"};
    suggestion.answeredAt = tenOClock.adding(60);
    NorvoStore::answerSuggestion(suggestion, temp.path());
    EXPECT_TRUE(NorvoStore::pendingSuggestions(temp.path()).empty());
    const auto found = NorvoStore::findSuggestion(suggestion.id, temp.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, "answered");
    EXPECT_EQ(found->answeredAt, tenOClock.adding(60));
    EXPECT_EQ(NorvoStore::suggestionsDoneFolder(temp.path()), temp / "suggestions/done");
    EXPECT_EQ(NorvoStore::suggestionsPendingFolder(temp.path()), temp / "suggestions/pending");
    EXPECT_TRUE(fs::exists(temp / "suggestions/done" / (suggestion.id + ".json")));

    // A pending copy left beside the done one (an answer cut short) is not what find returns.
    suggestion.status = "pending";
    NorvoStore::postSuggestion(suggestion, temp.path());
    EXPECT_EQ(NorvoStore::findSuggestion(suggestion.id, temp.path())->status, "answered");
    // An unknown id gives no value rather than an error, so callers have to test the result before
    // they read it.
    EXPECT_FALSE(NorvoStore::findSuggestion("never-posted", temp.path()));
}

// A done folder that cannot take the answer must not lose the request.
TEST(Inbox, AnAnswerThatCannotBeStoredKeepsTheRequestPending) {
    TempFolder temp;
    ManualClock clock(tenOClock);
    QuitSuggestion suggestion("agent", "why", {}, clock);
    NorvoStore::postSuggestion(suggestion, temp.path());
    // A plain file at the folder's path makes creating "done" impossible, which fails the answer
    // in a way that also works when the tests run as root, where permission bits would not stop
    // the write.
    temp.write("suggestions/done", "a file where the folder belongs");
    suggestion.status = "answered";
    // The answer must be stored before the pending file goes. In the opposite order this failure
    // would leave the request in neither folder, and the lookup below, which falls back to
    // pending, would find nothing.
    EXPECT_FALSE(NorvoStore::answerSuggestion(suggestion, temp.path()));
    ASSERT_EQ(NorvoStore::pendingSuggestions(temp.path()).size(), 1u);
    EXPECT_EQ(NorvoStore::findSuggestion(suggestion.id, temp.path())->status, "pending");

    // Scans complete through a call of their own, so the same rule is checked for them: a result
    // that cannot be stored leaves the scan listed.
    const NorvoStore::ScanRequest request("/Volumes/Data", std::nullopt, clock);
    NorvoStore::postScan(request, temp.path());
    temp.write("scans/done", "a file where the folder belongs");
    EXPECT_FALSE(NorvoStore::completeScan(request.id, "result", temp.path()));
    EXPECT_EQ(NorvoStore::pendingScans(temp.path()).size(), 1u);

    // Once the obstacle is gone the same call succeeds, so a failed answer can be repeated with
    // the unchanged record.
    fs::remove(temp / "suggestions/done");
    EXPECT_TRUE(NorvoStore::answerSuggestion(suggestion, temp.path()));
    EXPECT_TRUE(NorvoStore::pendingSuggestions(temp.path()).empty());
}

// Files that are no requests must neither hang nor break the listing.
TEST(Inbox, SpecialFilesAmongTheRequestsAreSkipped) {
    TempFolder temp;
    ManualClock clock(tenOClock);
    const QuitSuggestion suggestion("agent", "why", {}, clock);
    ASSERT_TRUE(NorvoStore::postSuggestion(suggestion, temp.path()));
    const auto pending = temp / "suggestions/pending";
    // Opening a FIFO for reading normally blocks until something opens it for writing, so a
    // listing that opened it that way would hang here instead of failing an expectation.
    ASSERT_EQ(::mkfifo((pending / "fifo.json").c_str(), 0600), 0);
    // Reading this to its end would not finish, as the device delivers zero bytes without limit.
    // The link also has a ".json" name, so the name alone cannot rule it out.
    fs::create_symlink("/dev/zero", pending / "zero.json");
    const auto found = NorvoStore::pendingSuggestions(temp.path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, suggestion.id);
}

// An id as long as a file name allows is written; a longer one is refused, never lost quietly.
TEST(Inbox, LongIdsAreWrittenOrRefused) {
    TempFolder temp;
    ManualClock clock(tenOClock);
    QuitSuggestion suggestion("agent", "why", {}, clock);
    suggestion.id = std::string(250, 'a');  // "<id>.json" is 255 bytes, the longest name
    EXPECT_TRUE(NorvoStore::postSuggestion(suggestion, temp.path()));
    EXPECT_EQ(NorvoStore::pendingSuggestions(temp.path()).size(), 1u);
    EXPECT_TRUE(NorvoStore::answerSuggestion(suggestion, temp.path()));
    EXPECT_EQ(NorvoStore::findSuggestion(suggestion.id, temp.path())->id, suggestion.id);

    // With ".json" this makes 256 bytes, one more than a file name may have. Posting reports false
    // and the lookup finds nothing.
    suggestion.id = std::string(251, 'b');
    EXPECT_FALSE(NorvoStore::postSuggestion(suggestion, temp.path()));
    EXPECT_FALSE(NorvoStore::findSuggestion(suggestion.id, temp.path()));
    // The earlier request has moved to done, so pending must be empty; a leftover from the refused
    // write, such as a partly written file, would show up here.
    EXPECT_EQ(entriesBelow(temp / "suggestions/pending"), std::vector<std::string>{});
}

// Only a file named after the id inside it is a request: one under another name, with the id
// of another request or of none, is set aside, so that each id has one request and one answer.
TEST(Inbox, ARequestFiledUnderAnotherNameIsSetAside) {
    TempFolder temp;
    const fs::path pending = temp / "uninstalls/pending";
    UninstallSuggestion real;
    real.id = "real";
    real.created = tenOClock;
    real.appName = "Real";
    real.status = "pending";
    ASSERT_TRUE(NorvoStore::postUninstall(real, temp.path()));
    // Copies keep the id "real", so this file claims the identity of another request under the
    // name "forged". The changed appName is how the loop below would notice if it were listed.
    UninstallSuggestion forged = real;
    forged.appName = "Other";
    temp.write("uninstalls/pending/forged.json", *NorvoStore::encoder().encode(forged));
    UninstallSuggestion orphan = real;
    orphan.id = "nobody";
    temp.write("uninstalls/pending/orphan.json", *NorvoStore::encoder().encode(orphan));
    // Here the file name does match the id, since "." plus ".json" gives "..json". It has to be
    // set aside for another reason: "." is not an id that isSafeID accepts.
    UninstallSuggestion dotted = real;
    dotted.id = ".";
    temp.write("uninstalls/pending/..json", *NorvoStore::encoder().encode(dotted));
    // Found by the id, never by another file's name.
    EXPECT_FALSE(NorvoStore::findUninstall("forged", temp.path()));
    // The file orphan.json exists, but the id inside is "nobody", so a lookup that trusted the
    // file name alone would return a record for another id.
    EXPECT_FALSE(NorvoStore::findUninstall("orphan", temp.path()));

    // One round: every request listed is answered.
    for (UninstallSuggestion request : NorvoStore::pendingUninstalls(temp.path())) {
        EXPECT_EQ(request.appName, "Real");
        // If the forged copy were listed, it would be answered as "declined" under the same id
        // "real", and the two answers would compete for one done file. The checks after the loop
        // expect "removed".
        request.status = request.appName == "Real" ? "removed" : "declined";
        request.removed = request.status == "removed";
        EXPECT_TRUE(NorvoStore::answerUninstall(request, temp.path()));
    }
    EXPECT_TRUE(NorvoStore::pendingUninstalls(temp.path()).empty());
    const auto answered = NorvoStore::findUninstall("real", temp.path());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->appName, "Real");
    EXPECT_EQ(answered->status, "removed");
    EXPECT_FALSE(NorvoStore::findUninstall("nobody", temp.path()));

    // The others are kept aside with why, no longer named as requests.
    std::vector<std::string> aside;
    // Files set aside are renamed with a suffix that ends in a varying part after the last "-".
    // Cutting there turns "forged.json.misnamed-..." into "forged.json.misnamed". The new names no
    // longer end in ".json", so later listings pass them by.
    for (const auto& name : entriesBelow(pending)) aside.push_back(name.substr(0, name.rfind('-')));
    EXPECT_EQ(aside, (std::vector<std::string>{"..json.misnamed", "forged.json.misnamed", "orphan.json.misnamed"}));
    EXPECT_EQ(entriesBelow(temp / "uninstalls/done"), std::vector<std::string>{"real.json"});
}

// A folder of an inbox swapped for a link to a folder outside the store, by another process
// of the user, leads nowhere: posting, listing, answering, finding and completing a scan read,
// write, set aside and remove nothing there, as root and as a user; the inbox's own folders
// still work.
TEST(Inbox, AFolderSwappedForALinkLeadsNowhere) {
    const QuitSuggestion request = sampleSuggestion();
    QuitSuggestion stranger = request;
    stranger.id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    // Each row names the one path that is replaced by a link and what must still work. With
    // "suggestions/pending" linked, posting fails but answering succeeds, because the answer goes
    // to the intact done folder and needs no pending file. With "suggestions" linked, both are out
    // of reach, while scans work as usual.
    const struct Case {
        const char* link;
        bool posted;    // the request's own folders are reached
        bool answered;
        bool scanned;   // a scan posted and completed
    } cases[] = {
        {"suggestions", false, false, true},
        {"suggestions/pending", false, true, true},
        {"suggestions/done", true, false, true},
        {"scans/pending", true, true, false},
        {"scans/done", true, true, false},
    };
    for (const bool unprivileged : testing::asUsers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.link) + (unprivileged ? " as a user" : " as root"));
            TempFolder temp;
            const uid_t owner = unprivileged ? testing::unprivilegedID : ::geteuid();
            // What a followed link would find: the request under its own name, one under another
            // name that a listing would set aside, and a scan's result.
            temp.write("outside/" + request.id + ".json", *NorvoStore::encoder().encode(request));
            temp.write("outside/other.json", *NorvoStore::encoder().encode(stranger));
            temp.write("outside/SCAN.json", "{}");
            const testing::OutsideFolder outside(temp / "outside", owner);
            // The outside folder and the store are siblings in the temporary folder, so the link
            // leads out of the store while both are removed together at the end.
            const fs::path store = unprivileged ? testing::unprivilegedFolder(temp, "store") : temp / "store";
            // Only the parent is created, because the last part of the path must be the link
            // itself: for "scans/done" this makes store/scans, for "suggestions" just the store.
            fs::create_directories((store / c.link).parent_path());
            fs::create_symlink(outside.path(), store / c.link);
            if (unprivileged) testing::giveTo(store, testing::unprivilegedID, true);

            // The checks are folded into one bool instead of using EXPECT inside, since the return
            // value of runAs is what carries the outcome back to the test.
            EXPECT_TRUE(testing::runAs(unprivileged, [&] {
                NorvoStore::ScanRequest scan(std::nullopt, std::nullopt);
                scan.id = "SCAN";
                QuitSuggestion answered = request;
                answered.status = "answered";
                const bool posted = NorvoStore::postSuggestion(request, store);
                const bool listed = NorvoStore::pendingSuggestions(store).size() == (c.posted ? 1u : 0u);
                const auto found = NorvoStore::findSuggestion(request.id, store);
                // Looked up before the answer is given, so the status must still be "pending".
                // Where posting failed nothing may be found, although the outside folder holds a
                // file with exactly this id; a followed link would return it.
                const bool foundOwn = c.posted ? found && found->status == "pending" : !found;
                const bool wasAnswered = NorvoStore::answerSuggestion(answered, store);
                // The chain stops at the first failure, so a linked scans/pending fails at posting
                // and a linked scans/done at completion. The text "done" differs from the "{}" in
                // the outside SCAN.json, so a result read from there would not match.
                const bool scanned = NorvoStore::postScan(scan, store) &&
                                     NorvoStore::completeScan(scan.id, "done", store) &&
                                     NorvoStore::scanResult(scan.id, store) == "done";
                return posted == c.posted && listed && foundOwn && wasAnswered == c.answered && scanned == c.scanned;
            }));
            EXPECT_TRUE(outside.unchanged());
            // The link itself must survive too: making room by deleting it and creating a real
            // folder in its place would also leave the outside untouched, but is not what is
            // expected.
            EXPECT_TRUE(fs::is_symlink(store / c.link));
        }
    }
}

TEST(Inbox, UnsafeIdsReadAndWriteNothing) {
    TempFolder temp;
    const auto store = temp / "store";
    // Decoys that an id escaping its folder, or cut short at a NUL byte, would reach.
    const auto decoy = *NorvoStore::encoder().encode(CleanupSuggestion("decoy", {}));
    temp.write("store/cleanups/escape.json", decoy);
    temp.write("store/cleanups/done/a", decoy);
    temp.write("store/scans/escape.json", "decoy");
    temp.write("store/scans/done/a", "decoy");
    // Taken after the decoys are written, so the comparison at the end shows additions and
    // removals alike, including an inbox folder created for an id that is then refused.
    const auto before = entriesBelow(temp.path());

    // The explicit length of 3 keeps the NUL and the "b" after it; built from the literal alone
    // the string would be just "a", which is an acceptable id.
    const std::string ids[] = {"", ".", "..", "a/b", "../escape", std::string("a\0b", 3), "/etc/passwd"};
    for (const auto& id : ids) {
        CleanupSuggestion cleanup("r", {});
        cleanup.id = id;
        NorvoStore::postCleanup(cleanup, store);
        NorvoStore::answerCleanup(cleanup, store);
        QuitSuggestion quit("s", "r", {});
        quit.id = id;
        NorvoStore::postSuggestion(quit, store);
        NorvoStore::answerSuggestion(quit, store);
        NorvoStore::ScanRequest scan(std::nullopt, std::nullopt);
        scan.id = id;
        NorvoStore::postScan(scan, store);
        NorvoStore::completeScan(id, "result", store);
        EXPECT_FALSE(NorvoStore::findCleanup(id, store));
        EXPECT_FALSE(NorvoStore::findSuggestion(id, store));
        EXPECT_FALSE(NorvoStore::scanResult(id, store));
    }
    EXPECT_EQ(entriesBelow(temp.path()), before);
}

TEST(Inbox, ScanResultIsTheCompletedTextUnchanged) {
    TempFolder temp;
    ManualClock clock(tenOClock);
    const NorvoStore::ScanRequest request("/Volumes/Data", std::nullopt, clock);
    NorvoStore::postScan(request, temp.path());
    ASSERT_EQ(NorvoStore::pendingScans(temp.path()).size(), 1u);
    EXPECT_EQ(NorvoStore::pendingScans(temp.path())[0].volumePath, "/Volumes/Data");
    // A posted scan without a result gives no value, which lets a caller tell "still waiting" from
    // a result.
    EXPECT_FALSE(NorvoStore::scanResult(request.id, temp.path()));

    // Results are stored as text, not parsed: this one is no valid JSON and comes back with its
    // quotes, slashes and final newline intact.
    const std::string result = "not JSON at all: {\"a\": /x/}\n";
    NorvoStore::completeScan(request.id, result, temp.path());
    EXPECT_EQ(NorvoStore::scanResult(request.id, temp.path()), result);
    EXPECT_TRUE(NorvoStore::pendingScans(temp.path()).empty());

    // Completion does not need a posted request with that id. It also shows the limit of
    // "unchanged": the byte FF is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF
    // BD.
    NorvoStore::completeScan("other", "bad \xff byte", temp.path());
    EXPECT_EQ(NorvoStore::scanResult("other", temp.path()), "bad \xEF\xBF\xBD byte");
}

// The three inboxes that are answered share one behaviour; only the folder and the record differ.
template <class Record>
struct InboxOf;
// Each specialization maps the common names used by the typed test to one inbox's calls. The
// primary template has no definition, so adding a record type to the suite without an adapter
// fails to compile. The post and answer wrappers drop the bool result; the test judges by the
// files instead.
template <>
struct InboxOf<QuitSuggestion> {
    static constexpr const char* folder = "suggestions";
    static QuitSuggestion make(const Clock& clock) { return QuitSuggestion("agent", "why", {}, clock); }
    static void post(const QuitSuggestion& r, const fs::path& s) { NorvoStore::postSuggestion(r, s); }
    static auto pending(const fs::path& s) { return NorvoStore::pendingSuggestions(s); }
    static void answer(const QuitSuggestion& r, const fs::path& s) { NorvoStore::answerSuggestion(r, s); }
    static auto find(const std::string& id, const fs::path& s) { return NorvoStore::findSuggestion(id, s); }
};
template <>
struct InboxOf<CleanupSuggestion> {
    static constexpr const char* folder = "cleanups";
    static CleanupSuggestion make(const Clock& clock) { return CleanupSuggestion("why", {"a"}, clock); }
    static void post(const CleanupSuggestion& r, const fs::path& s) { NorvoStore::postCleanup(r, s); }
    static auto pending(const fs::path& s) { return NorvoStore::pendingCleanups(s); }
    static void answer(const CleanupSuggestion& r, const fs::path& s) { NorvoStore::answerCleanup(r, s); }
    static auto find(const std::string& id, const fs::path& s) { return NorvoStore::findCleanup(id, s); }
};
template <>
struct InboxOf<UninstallSuggestion> {
    static constexpr const char* folder = "uninstalls";
    // This record is filled in field by field, so id, date and status must all be set here. The
    // fixed id is enough because each test has its own temporary folder.
    static UninstallSuggestion make(const Clock& clock) {
        UninstallSuggestion suggestion;
        suggestion.id = "U-1";
        suggestion.created = clock.now();
        suggestion.status = "pending";
        return suggestion;
    }
    static void post(const UninstallSuggestion& r, const fs::path& s) { NorvoStore::postUninstall(r, s); }
    static auto pending(const fs::path& s) { return NorvoStore::pendingUninstalls(s); }
    static void answer(const UninstallSuggestion& r, const fs::path& s) { NorvoStore::answerUninstall(r, s); }
    static auto find(const std::string& id, const fs::path& s) { return NorvoStore::findUninstall(id, s); }
};

template <class Record>
class EveryInbox : public ::testing::Test {};
using Records = ::testing::Types<QuitSuggestion, CleanupSuggestion, UninstallSuggestion>;
// Instantiates the typed tests once for each type in Records, so a failure is reported under the
// type concerned.
TYPED_TEST_SUITE(EveryInbox, Records);

TYPED_TEST(EveryInbox, PostListAnswerFind) {
    using Of = InboxOf<TypeParam>;
    TempFolder temp;
    ManualClock clock(tenOClock);
    auto record = Of::make(clock);
    Of::post(record, temp.path());
    const fs::path folder = temp / Of::folder;
    // Posting creates pending but not done; the done folder first appears with an answer, as the
    // second listing shows.
    EXPECT_EQ(entriesBelow(folder), (std::vector<std::string>{"pending", "pending/" + record.id + ".json"}));
    ASSERT_EQ(Of::pending(temp.path()).size(), 1u);
    EXPECT_EQ(Of::pending(temp.path())[0].id, record.id);
    EXPECT_EQ(Of::find(record.id, temp.path())->status, "pending");

    record.status = "done";
    record.answeredAt = tenOClock.adding(5);
    Of::answer(record, temp.path());
    EXPECT_TRUE(Of::pending(temp.path()).empty());
    // The pending folder stays behind empty after its last request has been answered, so its
    // presence says nothing about open requests.
    EXPECT_EQ(entriesBelow(folder), (std::vector<std::string>{"done", "done/" + record.id + ".json", "pending"}));
    const auto found = Of::find(record.id, temp.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, "done");
    EXPECT_EQ(found->answeredAt, tenOClock.adding(5));
}

// The rule refuses the empty id, the exact names "." and "..", and anything with a slash or a NUL
// byte. Three dots, a leading dot, spaces and an id that itself ends in ".json" are ordinary names
// and pass.
TEST(Inbox, FileNameRule) {
    for (const char* id : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "...", ".hidden", "a b", "x.json"})
        EXPECT_TRUE(InboxFiles::isSafeID(id)) << id;
    // These are std::string objects with explicit lengths because a NUL inside a C string would
    // end it: "ab\0" would arrive as the acceptable "ab".
    for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("/"), std::string("\0", 1), std::string("ab\0", 3)})
        EXPECT_FALSE(InboxFiles::isSafeID(id)) << id;
}

}  // namespace
}  // namespace norvo
