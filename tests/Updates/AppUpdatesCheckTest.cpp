/*
 * Runs the update check against canned web pages, so the results depend on the test's data and not
 * on a network. A bundle laid out in a temporary folder is turned into a candidate with a source,
 * checkOne turns one candidate into an outcome, and check does this for a list and gathers the
 * outcomes in a report. The tests enter at each of these levels, and also call the parsers of the
 * web answers directly. CannedPages is the shared state: its fetcher goes into the check context,
 * and its counters show afterwards which addresses were asked and how often. It must therefore
 * outlive the context, and its bodies must be in place before a check starts.
 */
#include "NorvoCore/Platform/MainBundle.hpp"
#include "NorvoCore/Updates/AppUpdates.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace norvo {
namespace {

using testing::TempFolder;
using Outcome = AppUpdates::Outcome;
using Kind = Outcome::Kind;
using Source = AppUpdates::Source;

// The expected addresses further down are written out in full from these hosts, so a change here
// also needs a change in lookupURL, pageURL and the feed address of the monitor's own update.
UpdateSettings checkSettings() {
    UpdateSettings settings;
    settings.makerHost = "dl.maker.example";
    settings.kestuPage = "https://page.maker.example/";
    settings.appStoreLookup = "https://lookup.example";
    settings.appStoreWeb = "https://web.example";
    settings.appStoreConnectAPI = "https://api.example";
    settings.testFlightHost = "beta.example";
    return settings;
}

// Canned bodies keyed by URL; every other URL fails. Counts the calls per URL and the
// calls in flight at once.
struct CannedPages {
    // The fetcher reads this map under the lock, but the tests fill it without the lock, so it may
    // change only while no check is running.
    std::map<std::string, std::string> bodies;
    // How long each call stays in flight. Zero skips the sleep; a test that measures overlap needs
    // a time long enough for several calls to meet.
    std::chrono::milliseconds hold{0};
    // Guards calls. It is mutable, like the counters, because fetcher() is const and the tests
    // often hold the pages as a const object.
    mutable std::mutex lock;
    mutable std::map<std::string, int> calls;
    // Atomic and not under the lock, since it has to count calls that run at the same moment.
    mutable std::atomic<int> inFlight{0};
    mutable std::atomic<int> mostInFlight{0};

    // The returned function keeps a pointer to this object, so the object must stay alive and in
    // place for as long as a context may call it.
    PageFetcher fetcher() const {
        return [this](const std::string& url, std::stop_token) -> PageResult {
            const int now = ++inFlight;
            int most = mostInFlight.load();
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // most, and the loop ends once that is at least now. If threads with 2 and 3 race and
            // 3 is stored first, the thread with 2 fails, reads 3 and leaves it alone.
            while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
            }
            // Sleeps before the lock is taken, so held calls overlap instead of queueing one
            // behind the other.
            if (hold.count() > 0) std::this_thread::sleep_for(hold);
            --inFlight;
            const std::lock_guard held(lock);
            // Counted before the body is looked up, so failed attempts count too. The tests that
            // expect three attempts or a single one rely on this.
            ++calls[url];
            const auto found = bodies.find(url);
            if (found == bodies.end()) return std::unexpected(URLError{URLError::Code::badServerResponse, {}});
            return PageBytes(found->second.begin(), found->second.end());
        };
    }
    // Looks up with find, as an address that was never asked must give 0 and the map is not to
    // grow from a question.
    int callsTo(const std::string& url) const {
        const std::lock_guard held(lock);
        const auto found = calls.find(url);
        return found == calls.end() ? 0 : found->second;
    }
    // Includes the failed calls. A sum of 0 therefore proves that no page was asked for, and a sum
    // equal to the expected calls proves that no other address was touched.
    int allCalls() const {
        const std::lock_guard held(lock);
        int sum = 0;
        for (const auto& [url, count] : calls) sum += count;
        return sum;
    }
};

// The context refers to pages through the fetcher and does not own it. No test build client and no
// stop token are set here; a test that needs one adds it to the returned context.
AppUpdates::CheckContext contextFor(const CannedPages& pages, AppUpdates::OSVersion os = {14, 6, 1}) {
    AppUpdates::CheckContext context;
    context.country = "US";
    context.os = os;
    context.fetch = pages.fetcher();
    // Returns at once, so the waits between attempts cost no time. A test can put its own function
    // here to act at the moment of a wait.
    context.sleep = [](double, std::stop_token) {};
    context.settings = checkSettings();
    return context;
}

// The two receipts lie at the same path and differ only in their text, so the source can be told
// only by reading the file.
enum class Receipt { none, store, sandbox };

// Lays out a bundle with an Info.plist and, when asked, a receipt.
Uninstall::App bundle(const TempFolder& folder, const std::string& name, std::optional<std::string> bundleID,
                      std::optional<std::string> version, Receipt receipt = Receipt::none,
                      std::optional<std::string> feed = std::nullopt, std::optional<std::string> build = std::nullopt) {
    const std::string path = (folder / (name + ".app")).string();
    // Holds just the build and the feed, while the bundle ID and version travel in the returned
    // App. A candidate's build and feed must therefore come from the file on disk. The values go
    // in unescaped, so callers pass text without XML special characters.
    std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
    if (build) plist += "<key>CFBundleVersion</key><string>" + *build + "</string>";
    if (feed) plist += "<key>SUFeedURL</key><string>" + *feed + "</string>";
    plist += "</dict></plist>";
    folder.write(name + ".app/Contents/Info.plist", plist);
    // The sandbox text also contains the word Production, so a search for that word alone would
    // match both receipts.
    if (receipt != Receipt::none)
        folder.write(name + ".app/Contents/_MASReceipt/receipt",
                     receipt == Receipt::sandbox ? "..ProductionSandbox.." : "..Production..");
    return Uninstall::App{name, path, std::move(bundleID), std::move(version), std::nullopt, std::nullopt, false};
}

// Makes a candidate directly, without a bundle on disk, so checkOne can be tested apart from the
// choice of the source.
AppUpdates::Candidate candidateOf(Uninstall::App app, Source source, std::optional<std::string> build = std::nullopt,
                                  std::optional<std::string> feed = std::nullopt) {
    return {std::move(app), std::move(build), source, std::move(feed)};
}

// The path need not exist. It matters only because an update carries it, and the expected outcomes
// name the same /Applications path.
Uninstall::App plainApp(const std::string& name, std::optional<std::string> version,
                        std::optional<std::string> bundleID = "com.example.app") {
    return Uninstall::App{name, "/Applications/" + name + ".app", std::move(bundleID), std::move(version),
                          std::nullopt, std::nullopt, false};
}

TEST(AppUpdatesCandidateTest, AReceiptWinsOverAFeedAndOnlyHttpsFeedsCount) {
    const TempFolder folder;
    struct Case {
        const char* name;
        Uninstall::App app;
        // Empty when the app is to give no candidate at all.
        std::optional<Source> source;
        std::optional<std::string> feed;
    };
    const std::string feed = "https://feed.example/appcast.xml";
    // A receipt decides only together with a bundle ID: without one the app falls back to its
    // feed. The scheme is compared exactly, so HTTPS in capitals counts as no feed, just like
    // plain http. Each bundle has its own name because they share one folder.
    const Case cases[] = {
        {"receipt", bundle(folder, "Store", "com.a", "1.0", Receipt::store, std::nullopt, "7"), Source::appStore, {}},
        {"sandbox receipt", bundle(folder, "Beta", "com.b", "1.0", Receipt::sandbox), Source::testFlight, {}},
        {"receipt and feed", bundle(folder, "Both", "com.c", "1.0", Receipt::store, feed), Source::appStore, {}},
        {"receipt without id", bundle(folder, "NoID", std::nullopt, "1.0", Receipt::store, feed), Source::sparkle, feed},
        {"https feed", bundle(folder, "Feed", "com.d", "1.0", Receipt::none, feed), Source::sparkle, feed},
        {"http feed", bundle(folder, "Plain", "com.e", "1.0", Receipt::none, "http://feed.example/a.xml"), {}, {}},
        {"scheme in capitals", bundle(folder, "Caps", "com.f", "1.0", Receipt::none, "HTTPS://feed.example/a.xml"),
         {},
         {}},
        {"nothing", bundle(folder, "Bare", "com.g", "1.0"), {}, {}},
    };
    for (const auto& c : cases) {
        const auto found = AppUpdates::candidate(c.app);
        // Stops the test on a mismatch, so the values behind both optionals are read only when
        // both are there.
        ASSERT_EQ(found.has_value(), c.source.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->source, *c.source) << c.name;
        EXPECT_EQ(found->feed, c.feed) << c.name;
        EXPECT_EQ(found->app, c.app) << c.name;
    }
    // These two use the position in the table: the first bundle was written with build 7, the
    // second with none. Keep both at the front when adding cases.
    EXPECT_EQ(AppUpdates::candidate(cases[0].app)->build, "7");
    EXPECT_EQ(AppUpdates::candidate(cases[1].app)->build, std::nullopt);
}

TEST(AppUpdatesCheckTest, AppsWithoutSourceCountAsNotCheckedAndOwnCountsOnce) {
    const TempFolder folder;
    std::vector<Uninstall::App> apps;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "App" + std::to_string(i);
        // True for 0, 1, 5 and 6, which get neither feed nor receipt. The other six get a feed
        // each.
        if (i % 5 == 0 || i % 5 == 1)
            apps.push_back(bundle(folder, name, "com.x" + std::to_string(i), "1.0"));  // 4 without source
        else
            apps.push_back(bundle(folder, name, "com.x" + std::to_string(i), "1.0", Receipt::none,
                                  "https://feed.example/" + name + ".xml"));
    }
    // Without bodies each feed fails, which shows that a failed check still counts as checked: 6
    // checked and 6 failed.
    const CannedPages pages;
    const auto context = contextFor(pages);
    EXPECT_EQ(AppUpdates::candidates(apps).size(), 6u);

    const auto report = AppUpdates::check(apps, std::nullopt, context);
    EXPECT_EQ(report.notChecked, 4);
    EXPECT_EQ(report.checked, 6);
    EXPECT_EQ(report.failed.size(), 6u);

    // The monitor's own check adds one to checked, making 7, and leaves notChecked at 4. It fails
    // here too and must appear among the failures exactly once.
    const auto withOwn = AppUpdates::check(apps, AppUpdates::OwnVersion{"2.0", "110"}, context);
    EXPECT_EQ(withOwn.checked, 7);
    EXPECT_EQ(withOwn.notChecked, 4);
    EXPECT_EQ(std::ranges::count(withOwn.failed, std::string("Kestu Velsar")), 1);
}

TEST(AppUpdatesCheckTest, AnEmptyListGivesAnEmptyTestFlightList) {
    const CannedPages pages;
    const auto report = AppUpdates::check({}, std::nullopt, contextFor(pages));
    EXPECT_EQ(report.checked, 0);
    EXPECT_EQ(report.notChecked, 0);
    EXPECT_TRUE(report.updates.empty());
    // The list must be present and empty, which is different from a missing list. The JSON has to
    // keep that difference, so it holds an empty array and decodes back to an equal value.
    ASSERT_TRUE(report.testFlight.has_value());
    EXPECT_TRUE(report.testFlight->empty());
    EXPECT_EQ(pages.allCalls(), 0);
    const auto json = Coder{}.encode(report);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(R"("testFlight":[])"), std::string::npos) << *json;
    const auto back = Coder{}.decode<AppUpdates::Report>(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->testFlight, report.testFlight);
}

TEST(AppUpdatesCheckTest, UpdatesRoundTripThroughJsonAndSourcesTakeOnlyTheirTexts) {
    const AppUpdates::Update update{"Tool", "/Applications/Tool.app", "1.0", "1.1", Source::testFlight,
                                    std::nullopt, std::nullopt};
    const auto json = Coder{}.encode(update);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(R"("source":"testFlight")"), std::string::npos);
    // A missing optional is left out of the JSON altogether instead of being written as null.
    EXPECT_EQ(json->find("link"), std::string::npos);
    EXPECT_EQ(Coder{}.decode<AppUpdates::Update>(*json), update);
    auto other = *json;
    // Only the first letter changes and the length stays 10, so the rest of the JSON remains
    // valid. Decoding must fail because the text of a source is matched with its case.
    other.replace(other.find("testFlight"), 10, "TestFlight");
    EXPECT_FALSE(Coder{}.decode<AppUpdates::Update>(other));
}

// A hash may in general give unequal values the same number. The inequalities here check that the
// link and the build inside the release take part in it, since leaving one out would make these
// pairs collide.
TEST(AppUpdatesCheckTest, EqualUpdatesHashEqualAndKeepASetApart) {
    const AppUpdates::Update plain{"Tool", "/Applications/Tool.app", "1.0", "1.1", Source::testFlight,
                                   std::nullopt, std::nullopt};
    auto linked = plain;
    linked.link = "";  // an empty link is not no link
    auto own = plain;
    own.source = Source::kestu;
    own.release = SelfUpdate::Release{"1.1", "42", "https://dl.maker.example/K.dmg", std::string(64, 'a')};
    const std::hash<AppUpdates::Update> hash;
    EXPECT_EQ(hash(plain), hash(AppUpdates::Update(plain)));
    EXPECT_EQ(hash(own), hash(AppUpdates::Update(own)));
    EXPECT_NE(hash(plain), hash(linked));
    auto otherRelease = own;
    otherRelease.release->build = "43";
    EXPECT_NE(hash(own), hash(otherRelease));
    // Five values go in and two are repeats, so three remain. This needs the hash and the equality
    // to agree.
    const std::unordered_set<AppUpdates::Update> updates{plain, linked, own, plain, own};
    EXPECT_EQ(updates.size(), 3u);
}

// ---- App Store --------------------------------------------------------------------------

const std::string lookupURL = "https://lookup.example/lookup?bundleId=com.example.app&country=US&entity=macSoftware";
// The country is in lower case here, although the context says US and the lookup address keeps it
// in capitals. The 123 is the trackId of the lookup answer.
const std::string pageURL = "https://web.example/us/app/id123?platform=mac";

// The subtitle is placed inside quotes, but information is inserted as raw JSON, so a caller can
// pass an object, an array or a quoted string to vary its shape.
std::string storePage(const std::string& subtitle, const std::string& information) {
    return R"(<html><script type="application/json" id="serialized-server-data">{"data":[{"data":{"shelfMapping":{)"
           R"("mostRecentVersion":{"items":[{"primarySubtitle":")" +
           subtitle + R"("}]},"information":)" + information + "}}}]}</script></html>";
}

TEST(AppStoreCheckTest, LookupAndStorePageDecideTheOutcome) {
    // This kind sends the check on to the store page. The version 1.0 is older than the installed
    // 2.4, so an update to 2.4.1 can come only from the page and not from this answer.
    const std::string software = R"({"results":[{"kind":"software","version":"1.0","trackId":123,)"
                                 R"("trackViewUrl":"https://web.example/app"}]})";
    const std::string requirement = R"({"items":[{"text":"Requires macOS 13.5 or later"}]})";
    struct Case {
        const char* name;
        std::string lookup;
        // When empty the page address has no body, so a request for it fails.
        std::optional<std::string> page;
        std::optional<std::string> installed;
        AppUpdates::OSVersion os;
        Outcome expected;
    };
    const auto update = [](const std::string& installed, const std::string& available,
                           std::optional<std::string> link) {
        return Outcome::updated({"Tool", "/Applications/Tool.app", installed, available, Source::appStore,
                                 std::move(link), std::nullopt});
    };
    // Needs system 15.0: with 3.1 installed, 14.6.1 gives tooNew and 15.0.0 gives the update to
    // 3.2.
    const std::string mac = R"({"results":[{"kind":"mac-software","version":"3.2",)"
                            R"("trackViewUrl":"https://web.example/tool","minimumOsVersion":"15.0"}]})";
    // An empty expected outcome means there is nothing to report, which is not a failure. A lookup
    // answer that can't be used ends that way, while a store page that is needed but can't be
    // fetched or read counts as failed. A page whose requirement names no system version gives
    // nothing, even though 2.4.1 is newer than 2.4.
    const Case cases[] = {
        {"update with link", R"({"results":[{"kind":"mac-software","version":"3.2","trackViewUrl":"https://web.example/tool"}]})",
         {}, "3.1", {14, 6, 1}, update("3.1", "3.2", "https://web.example/tool")},
        {"too new", mac, {}, "3.1", {14, 6, 1}, Outcome::named(Kind::tooNew, "Tool")},
        {"new enough", mac, {}, "3.1", {15, 0, 0}, update("3.1", "3.2", "https://web.example/tool")},
        {"minimum equal", R"({"results":[{"version":"3.2","minimumOsVersion":"14.0"}]})", {}, "3.1", {14, 0, 0},
         update("3.1", "3.2", std::nullopt)},
        {"not newer", R"({"results":[{"version":"3.1"}]})", {}, "3.1", {14, 0, 0}, {}},
        {"no installed version", R"({"results":[{"version":"3.2"}]})", {}, std::nullopt, {14, 0, 0}, {}},
        {"empty results", R"({"results":[]})", {}, "3.1", {14, 0, 0}, {}},
        {"no version", R"({"results":[{"kind":"mac-software"}]})", {}, "3.1", {14, 0, 0}, {}},
        {"not JSON", "<html>", {}, "3.1", {14, 0, 0}, {}},
        {"results of non-objects", R"({"results":[{"version":"3.2"},1]})", {}, "3.1", {14, 0, 0}, {}},
        {"software without trackId", R"({"results":[{"kind":"software","version":"3.2"}]})", {}, "3.1", {14, 0, 0},
         Outcome::named(Kind::failed, "Tool")},
        {"trackId as fraction", R"({"results":[{"kind":"software","version":"3.2","trackId":123.5}]})", {}, "3.1",
         {14, 0, 0}, Outcome::named(Kind::failed, "Tool")},
        {"store page update", software, storePage("Version 2.4.1", requirement), "2.4", {14, 0, 0},
         update("2.4", "2.4.1", "https://web.example/app")},
        {"store page too new", software, storePage("Version 2.4.1", requirement), "2.4", {13, 4, 0},
         Outcome::named(Kind::tooNew, "Tool")},
        {"store page not newer", software, storePage("Version 2.4.1", requirement), "2.4.1", {14, 0, 0}, {}},
        {"no macOS requirement", software, storePage("Version 2.4.1", R"({"text":"Requires macOS"})"), "2.4",
         {14, 0, 0}, {}},
        {"no script element", software, "<html><script id=\"other\">{}</script></html>", "2.4", {14, 0, 0},
         Outcome::named(Kind::failed, "Tool")},
        {"script not JSON", software,
         "<html><script id=\"serialized-server-data\">window.x = 1;</script></html>", "2.4", {14, 0, 0},
         Outcome::named(Kind::failed, "Tool")},
        {"page not fetched", software, std::nullopt, "2.4", {14, 0, 0}, Outcome::named(Kind::failed, "Tool")},
    };
    for (const auto& c : cases) {
        // New for each case, so the call counts start at zero.
        CannedPages pages;
        pages.bodies[lookupURL] = c.lookup;
        if (c.page) pages.bodies[pageURL] = *c.page;
        const auto candidate = candidateOf(plainApp("Tool", c.installed), Source::appStore);
        EXPECT_EQ(AppUpdates::checkOne(candidate, contextFor(pages, c.os)), c.expected) << c.name;
        EXPECT_EQ(pages.callsTo(lookupURL), 1) << c.name;
        // Apart from the one lookup, only the store page may have been asked for.
        EXPECT_EQ(pages.allCalls(), 1 + pages.callsTo(pageURL)) << c.name;
        // The page address is built from the trackId, so without one the check fails before any
        // second request.
        if (std::string(c.name) == "software without trackId") {
            EXPECT_EQ(pages.callsTo(pageURL), 0);
        }
        // The lookup succeeded at once, and the page gets three attempts of its own.
        if (std::string(c.name) == "page not fetched") {
            EXPECT_EQ(pages.callsTo(pageURL), 3);
        }
    }
}

TEST(AppStoreCheckTest, ALookupFailingThreeTimesFailsAndAddressesAreExact) {
    const CannedPages pages;
    const auto candidate = candidateOf(plainApp("Tool", "1.0", "com.example.app"), Source::appStore);
    EXPECT_EQ(AppUpdates::checkOne(candidate, contextFor(pages)), Outcome::named(Kind::failed, "Tool"));
    // Three attempts are made before the check gives up, and the waits between them return at
    // once.
    EXPECT_EQ(pages.callsTo(lookupURL), 3);

    // A space becomes %20 and an ampersand %26; a bare ampersand would end the bundleId value
    // early. The lookup keeps the country as given, while the store page address turns US into us.
    const auto settings = checkSettings();
    EXPECT_EQ(AppUpdates::lookupAddress("com.a b&c", "de", settings),
              "https://lookup.example/lookup?bundleId=com.a%20b%26c&country=de&entity=macSoftware");
    EXPECT_EQ(AppUpdates::storePageAddress("US", 123, settings), pageURL);
}

TEST(AppStoreCheckTest, StorePageGivesVersionAndTheFirstMacOSRequirement) {
    const auto bytes = [](const std::string& text) { return AppUpdates::Bytes(text.begin(), text.end()); };
    // The first text mentions macOS but states no requirement, so the search must go on to the
    // second one, which gives 13.5. The version is taken without the word before it.
    const auto page = AppUpdates::parseStorePage(
        bytes(storePage("Version 2.4.1", R"([{"a":"Made for macOS"},"Requires macOS 13.5 or later"])")));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->version, "2.4.1");
    EXPECT_EQ(page->minimumOS, "13.5");
    EXPECT_TRUE(page->hasMacOSRequirement);

    // A subtitle without a version number makes the whole page unusable, even if the rest is well
    // formed.
    EXPECT_FALSE(AppUpdates::parseStorePage(bytes(storePage("Latest", "[]"))));
    // The first 120 bytes end inside the JSON, before the version and the closing script tag.
    EXPECT_FALSE(AppUpdates::parseStorePage(bytes(storePage("Version 2.4.1", "[]").substr(0, 120))));
    std::string broken = storePage("Version 2.4.1", "[]");
    // The byte 0xFF can't occur in UTF-8. It stands before the markup, so the page is refused for
    // its encoding although the JSON further on is intact.
    broken.insert(0, "\xff");
    EXPECT_FALSE(AppUpdates::parseStorePage(bytes(broken)));
    // A subtitle holding just the number is accepted too. The information is a plain string here,
    // and a requirement without a minor part stays 12.
    const auto noInformation = AppUpdates::parseStorePage(bytes(storePage("1.0", R"("Requires macOS 12")")));
    ASSERT_TRUE(noInformation);
    EXPECT_EQ(noInformation->minimumOS, "12");
}

TEST(AppStoreCheckTest, LookupTakesOnlyIntegerTrackIdsAndExactSoftwareKind) {
    const auto parse = [](const std::string& text) {
        return AppUpdates::parseLookup(AppUpdates::Bytes(text.begin(), text.end()));
    };
    // A field of the wrong type is dropped without losing the record: the numeric trackViewUrl
    // gives no page. The capital S keeps the kind from counting as software.
    const auto record = parse(R"({"results":[{"version":"1","trackId":5,"kind":"Software","trackViewUrl":7}]})");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->trackID, 5);
    EXPECT_FALSE(record->isSoftware);
    EXPECT_EQ(record->page, std::nullopt);
    EXPECT_EQ(parse(R"({"results":[{"version":"1","trackId":"5"}]})")->trackID, std::nullopt);
    // This is 2^64 - 1, beyond the range of a signed 64-bit integer. It must read as no trackId
    // and not wrap round to another number.
    EXPECT_EQ(parse(R"({"results":[{"version":"1","trackId":18446744073709551615}]})")->trackID, std::nullopt);
    // The outermost value must be an object, and the version must be a string. Either mistake
    // refuses the whole answer, unlike a bad trackId.
    EXPECT_FALSE(parse(R"([{"results":[{"version":"1"}]}])"));
    EXPECT_FALSE(parse(R"({"results":[{"version":2}]})"));
}

// ---- Appcast feeds ----------------------------------------------------------------------

std::string appcast(const std::string& items, bool declarePrefix = true) {
    // With declarePrefix off, the items still use the sparkle prefix but nothing declares it,
    // which a strict XML reader would reject.
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0")") +
           (declarePrefix ? R"( xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle")" : "") +
           "><channel><title>Feed</title>" + items + "</channel></rss>";
}
// The extra markup comes after the version element, so a case can add to an item without repeating
// its build.
std::string item(const std::string& build, const std::string& extra = "") {
    return "<item><sparkle:version>" + build + "</sparkle:version>" + extra + "</item>";
}

TEST(AppcastTest, TheNewestFittingReleaseWithoutChannelIsChosen) {
    struct Case {
        const char* name;
        std::string feed;
        // Empty when the feed is to give no release at all.
        std::optional<std::string> build;
        std::optional<std::string> notes = std::nullopt;
        std::optional<std::string> shortVersion = std::nullopt;
    };
    // The highest build wins whatever the order of the items, and of two equal builds the first
    // stays. A channel element rules its item out even when it is empty. A version element
    // replaces the attribute of an earlier enclosure unless it is blank: 301 replaces 300, but
    // spaces leave 300. A feed that defines its own entity gives no release, so the 999 is never
    // taken as a build.
    const Case cases[] = {
        {"ascending", appcast(item("120") + item("135")), "135"},
        {"descending", appcast(item("135") + item("120")), "135"},
        {"equal builds keep the first",
         appcast(item("135", "<sparkle:shortVersionString>1.0</sparkle:shortVersionString>") +
                 item("135", "<sparkle:shortVersionString>2.0</sparkle:shortVersionString>")),
         "135", std::nullopt, "1.0"},
        {"channel never offered", appcast(item("120") + item("200", "<sparkle:channel></sparkle:channel>")), "120"},
        {"minimum system too new",
         appcast(item("120") + item("200", "<sparkle:minimumSystemVersion>15.0</sparkle:minimumSystemVersion>")),
         "120"},
        {"enclosure attribute",
         appcast(R"(<item><enclosure url="https://x.example/a.zip" sparkle:version="300" sparkle:shortVersionString="3.0"/></item>)"),
         "300", std::nullopt, "3.0"},
        {"later element overrides",
         appcast(R"(<item><enclosure sparkle:version="300"/><sparkle:version>301</sparkle:version></item>)"), "301"},
        {"blank element keeps the attribute",
         appcast(R"(<item><enclosure sparkle:version="300"/><sparkle:version>  </sparkle:version></item>)"), "300"},
        {"no build at all", appcast("<item><title>x</title></item>"), std::nullopt},
        {"notes only in CDATA",
         appcast(item("5", "<sparkle:releaseNotesLink><![CDATA[https://x.example/n]]></sparkle:releaseNotesLink>")),
         "5", std::nullopt},
        {"notes as text",
         appcast(item("5", "<sparkle:releaseNotesLink>\n https://x.example/n \n</sparkle:releaseNotesLink>")), "5",
         "https://x.example/n"},
        {"undeclared prefix", appcast(item("7"), false), "7"},
        {"outside an item", appcast("<sparkle:version>9</sparkle:version>" + item("7")), "7"},
        {"truncated", appcast(item("120") + item("135")).substr(0, 150), std::nullopt},
        {"entity defined inside", R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY v "999">]><rss><item><sparkle:version>&v;</sparkle:version></item></rss>)",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The system is fixed at 14.5.0, so the release with build 200 that needs 15.0 is passed
        // over and 120 is chosen.
        const auto chosen = AppUpdates::parseAppcast(AppUpdates::Bytes(c.feed.begin(), c.feed.end()), {14, 5, 0});
        ASSERT_EQ(chosen.has_value(), c.build.has_value()) << c.name;
        if (!chosen) continue;
        EXPECT_EQ(chosen->build, *c.build) << c.name;
        EXPECT_EQ(chosen->notes, c.notes) << c.name;
        EXPECT_EQ(chosen->shortVersion, c.shortVersion) << c.name;
    }
}

TEST(AppcastTest, TheBuildDecidesWhenTheAppHasOne) {
    const std::string feedURL = "https://feed.example/appcast.xml";
    const auto release = [](const std::string& build, const std::string& shortVersion) {
        return appcast(item(build, "<sparkle:shortVersionString>" + shortVersion + "</sparkle:shortVersionString>"));
    };
    struct Case {
        const char* name;
        std::optional<std::string> feed;
        std::optional<std::string> version;
        std::optional<std::string> build;
        Outcome expected;
    };
    const auto update = [](const std::string& installed, const std::string& available) {
        return Outcome::updated({"Tool", "/Applications/Tool.app", installed, available, Source::sparkle,
                                 std::nullopt, std::nullopt});
    };
    // With an installed build only builds are compared: 501 beats 500 although both versions are
    // 2.0, and an equal build hides version 2.1. Without one, the installed version is compared
    // with the short version, 1.4 against 1.5, or with the feed's build if it has no short
    // version, 11 against 12. An app without a version shows its build as the installed one.
    const Case cases[] = {
        {"newer build same version", release("501", "2.0"), "2.0", "500", update("2.0", "2.0")},
        {"same build newer version", release("500", "2.1"), "2.0", "500", {}},
        {"build without version", release("501", "2.0"), std::nullopt, "500", update("500", "2.0")},
        {"version without build", release("9", "1.5"), "1.4", std::nullopt, update("1.4", "1.5")},
        {"neither", release("9", "1.5"), std::nullopt, std::nullopt, {}},
        {"no short version", appcast(item("12")), "11", std::nullopt, update("11", "12")},
        {"truncated", release("501", "2.0").substr(0, 120), "2.0", "500", {}},
        {"not fetched", std::nullopt, "2.0", "500", Outcome::named(Kind::failed, "Tool")},
    };
    for (const auto& c : cases) {
        CannedPages pages;
        if (c.feed) pages.bodies[feedURL] = *c.feed;
        const auto candidate = candidateOf(plainApp("Tool", c.version), Source::sparkle, c.build, feedURL);
        EXPECT_EQ(AppUpdates::checkOne(candidate, contextFor(pages)), c.expected) << c.name;
        // Only a failed fetch is tried again. The truncated feed arrived, so it is asked for once
        // and ends with nothing to report instead of a failure.
        EXPECT_EQ(pages.callsTo(feedURL), c.feed ? 1 : 3) << c.name;
    }
    // A candidate without a feed address has nothing to ask, so the outcome is empty and not a
    // failure.
    const CannedPages none;
    EXPECT_EQ(AppUpdates::checkOne(candidateOf(plainApp("Tool", "1"), Source::sparkle), contextFor(none)), Outcome{});
}

// ---- Test builds, the monitor itself, sorting and the run of the checks -----------------

TEST(TestBuildCheckTest, VersionThenBuildDecide) {
    const auto settings = checkSettings();
    struct Case {
        const char* name;
        std::optional<std::string> version;
        std::optional<std::string> build;
        // Has three states: an error from the client, an answer without a usable build, and a
        // build. They lead to failed, to unchecked, and to a comparison.
        std::expected<std::optional<TestFlight::Build>, URLError> latest;
        Outcome expected;
    };
    const auto update = [&](const std::string& installed, const std::string& available) {
        return Outcome::updated({"Tool", "/Applications/Tool.app", installed, available, Source::testFlight,
                                 TestFlight::link("42", settings), std::nullopt});
    };
    // The version is compared first and the build only when the versions are equal. So 2.0 (7)
    // beats 2.0 (5), but 2.0 (9) doesn't beat an installed 2.1 (5). A missing version and build
    // both count as 0, which makes any higher release an update from 0 (0).
    const Case cases[] = {
        {"newer build", "2.0", "5", TestFlight::Build{"42", "2.0", "7"}, update("2.0 (5)", "2.0 (7)")},
        {"installed version newer", "2.1", "5", TestFlight::Build{"42", "2.0", "9"}, {}},
        {"nothing installed", std::nullopt, std::nullopt, TestFlight::Build{"42", "1.0", "1"},
         update("0 (0)", "1.0 (1)")},
        {"same", "2.0", "7", TestFlight::Build{"42", "2.0", "7"}, {}},
        {"no usable build", "2.0", "7", std::optional<TestFlight::Build>{}, Outcome::named(Kind::unchecked, "Tool")},
        {"client fails", "2.0", "7", std::unexpected(URLError{URLError::Code::userAuthenticationRequired, {}}),
         Outcome::named(Kind::failed, "Tool")},
    };
    const CannedPages pages;
    for (const auto& c : cases) {
        auto context = contextFor(pages);
        int asked = 0;
        // Refers to the local counter and the current case, so the context must not be used after
        // this round of the loop.
        context.testFlight = [&](std::string_view bundleID, std::stop_token) {
            ++asked;
            EXPECT_EQ(bundleID, "com.example.app");
            return c.latest;
        };
        const auto candidate = candidateOf(plainApp("Tool", c.version), Source::testFlight, c.build);
        EXPECT_EQ(AppUpdates::checkOne(candidate, context), c.expected) << c.name;
        // A failing client is asked once as well; the three attempts made for a page don't apply
        // here.
        EXPECT_EQ(asked, 1) << c.name;
    }
    EXPECT_EQ(pages.allCalls(), 0);
}

TEST(TestBuildCheckTest, WithoutClientAppsAreListedAndNotCounted) {
    const TempFolder folder;
    const std::vector<Uninstall::App> apps{bundle(folder, "Beta", "com.b", "1.0", Receipt::sandbox)};
    const CannedPages pages;
    auto context = contextFor(pages);
    // Without a client the app is only listed by name under testFlight, and checked stays 0.
    const auto unchecked = AppUpdates::check(apps, std::nullopt, context);
    EXPECT_EQ(unchecked.checked, 0);
    EXPECT_EQ(unchecked.testFlight, std::vector<std::string>{"Beta"});

    // With a client present the same app counts as checked, even though this client always fails.
    // Its name moves to the failures and the testFlight list becomes empty.
    context.testFlight = [](std::string_view, std::stop_token) -> std::expected<std::optional<TestFlight::Build>, URLError> {
        return std::unexpected(URLError{URLError::Code::transport, {}});
    };
    const auto failing = AppUpdates::check(apps, std::nullopt, context);
    EXPECT_EQ(failing.checked, 1);
    EXPECT_EQ(failing.failed, std::vector<std::string>{"Beta"});
    EXPECT_EQ(failing.testFlight, std::vector<std::string>{});
}

TEST(OwnUpdateCheckTest, TheBuildDecidesAndFailuresNameTheMonitor) {
    // Must match the makerHost in checkSettings.
    const std::string feedURL = "https://dl.maker.example/apps/norvo/version.json";
    const std::string digest(64, 'a');
    const std::string feed = R"({"version":"1.9","build":"120","url":"https://dl.maker.example/v.dmg","sha256":")" +
                             digest + "\"}";
    CannedPages pages;
    pages.bodies[feedURL] = feed;
    // The feed offers 1.9 while 2.0 is installed, yet it is an update because build 120 is above
    // 110. The report still shows the versions.
    const auto report = AppUpdates::check({}, AppUpdates::OwnVersion{"2.0", "110"}, contextFor(pages));
    EXPECT_EQ(report.checked, 1);
    EXPECT_EQ(pages.callsTo(feedURL), 1);
    ASSERT_EQ(report.updates.size(), 1u);
    const auto& update = report.updates[0];
    EXPECT_EQ(update.name, "Kestu Velsar");
    EXPECT_EQ(update.path, MainBundle::path());
    EXPECT_EQ(update.installed, "2.0");
    EXPECT_EQ(update.available, "1.9");
    EXPECT_EQ(update.source, Source::kestu);
    EXPECT_EQ(update.link, "https://page.maker.example/");
    ASSERT_TRUE(update.release);
    EXPECT_EQ(update.release->build, "120");

    // The same feed against an equal build gives neither an update nor a failure.
    const auto current = AppUpdates::check({}, AppUpdates::OwnVersion{"2.0", "120"}, contextFor(pages));
    EXPECT_TRUE(current.updates.empty());
    EXPECT_TRUE(current.failed.empty());

    // Only the version is left. A newer version isn't enough, and an incomplete feed is reported
    // as a failure instead of being passed over.
    pages.bodies[feedURL] = R"({"version":"2.1"})";
    const auto refused = AppUpdates::check({}, AppUpdates::OwnVersion{"2.0", "110"}, contextFor(pages));
    EXPECT_EQ(refused.failed, std::vector<std::string>{"Kestu Velsar"});

    const CannedPages failing;
    const auto unreachable = AppUpdates::check({}, AppUpdates::OwnVersion{"2.0", "110"}, contextFor(failing));
    EXPECT_EQ(unreachable.failed, std::vector<std::string>{"Kestu Velsar"});
    EXPECT_EQ(unreachable.checked, 1);
    EXPECT_EQ(failing.callsTo(feedURL), 1);  // one attempt, no retries
}

TEST(AppUpdatesCheckTest, UpdatesSortByNameAsPeopleReadAndFailuresByCodePoint) {
    const TempFolder folder;
    std::vector<Uninstall::App> apps;
    CannedPages pages;
    for (const std::string name : {"zebra", "Apple", "éclair", "b", "B", "a"}) {
        // The number is the count of apps so far, so each feed has its own address and no name has
        // to be put into one.
        const std::string feed = "https://feed.example/" + std::to_string(apps.size()) + ".xml";
        apps.push_back(bundle(folder, name, "com." + std::to_string(apps.size()), "1.0", Receipt::none, feed));
        // Only the longer names get a feed that answers. The one-letter names fail, so a single
        // run fills both lists.
        if (name.size() > 1) pages.bodies[feed] = appcast(item("2.0"));
    }
    const auto report = AppUpdates::check(apps, std::nullopt, contextFor(pages));
    std::vector<std::string> names;
    for (const auto& update : report.updates) names.push_back(update.name);
    // By code point é would come after z; here it sorts with e, between Apple and zebra. The
    // failures use plain code points instead, so the capital B comes before a.
    EXPECT_EQ(names, (std::vector<std::string>{"Apple", "éclair", "zebra"}));
    EXPECT_EQ(report.failed, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(report.checked, 6);
}

TEST(AppUpdatesCheckTest, NeverMoreThanFourChecksAtOnce) {
    const TempFolder folder;
    std::vector<Uninstall::App> apps;
    CannedPages pages;
    // Long enough for the workers' calls to overlap, so that the highest count means something.
    pages.hold = std::chrono::milliseconds(15);
    for (int i = 0; i < 20; ++i) {
        const std::string feed = "https://feed.example/" + std::to_string(i) + ".xml";
        // The shared bundle ID is no reason to merge apps: all 20 are checked and each feed is
        // asked for once.
        apps.push_back(bundle(folder, "App" + std::to_string(i), "com.x", "1.0", Receipt::none, feed));
        pages.bodies[feed] = appcast(item("2.0"));
    }
    const auto report = AppUpdates::check(apps, std::nullopt, contextFor(pages));
    EXPECT_EQ(report.updates.size(), 20u);
    EXPECT_EQ(report.checked, 20);
    EXPECT_EQ(pages.allCalls(), 20);
    // Four is the limit the check must keep. The lower bound of 2 shows that it does run checks
    // side by side, since working one by one would pass the first test as well.
    EXPECT_LE(pages.mostInFlight.load(), 4);
    EXPECT_GE(pages.mostInFlight.load(), 2);
}

TEST(AppUpdatesCheckTest, AStopEndsTheWaitsBetweenAttempts) {
    const TempFolder folder;
    const std::vector<Uninstall::App> apps{
        bundle(folder, "Tool", "com.t", "1.0", Receipt::none, "https://feed.example/t.xml")};
    const CannedPages pages;
    std::stop_source stop;
    auto context = contextFor(pages);
    context.stop = stop.get_token();
    // The wait itself asks for the stop, which places it exactly after the first failed attempt.
    // Without it there would be three calls; with it there is one, and the app still ends up among
    // the failures. The stop source is held by reference and must outlive the check.
    context.sleep = [&](double, std::stop_token) { stop.request_stop(); };
    const auto report = AppUpdates::check(apps, std::nullopt, context);
    EXPECT_EQ(report.failed, std::vector<std::string>{"Tool"});
    EXPECT_EQ(pages.allCalls(), 1);
}

}  // namespace
}  // namespace norvo
