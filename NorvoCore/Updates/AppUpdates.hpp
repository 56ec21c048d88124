// What the update checks share: the comparison of version texts and the reading of web
// pages and feeds through a page fetcher that the caller passes in.
#pragma once
#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Foundation/Hashing.hpp"
#include "NorvoCore/Updates/PageFetcher.hpp"
#include "NorvoCore/Updates/SelfUpdate.hpp"
#include "NorvoCore/Updates/TestFlight.hpp"
#include "NorvoCore/Updates/URLError.hpp"
#include "NorvoCore/Updates/UpdateSettings.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvo {

struct AppUpdates {
    using Bytes = PageBytes;
    using Result = PageResult;
    using PageFetcher = norvo::PageFetcher;
    // Waits the seconds; returns early when the stop token is triggered.
    using StoppableSleeper = std::function<void(double seconds, std::stop_token stop)>;

    // The runs of numeric characters of a version text, each read from its first nine
    // characters; a run whose first nine characters are not all ASCII digits is dropped.
    static std::vector<int64_t> versionParts(std::string_view text);

    // True when `a` is newer than `b`, part by part, a missing part counting 0; a text
    // without parts is never newer, and nothing is newer than it.
    static bool isNewer(std::string_view a, std::string_view b);

    struct OSVersion {
        int64_t major = 0;
        int64_t minor = 0;
        int64_t patch = 0;
    };
    // "major.minor.patch", always three numbers.
    static std::string osVersionText(const OSVersion& version);

    // The page fetcher of the real web: GET with "User-Agent: KestuNorvo", 15 s, redirects
    // within http and https followed; only status 200 gives the body.
    static Result live(const std::string& url, std::stop_token stop = {});

    // Up to three attempts, waiting 3 s and then 6 s after a failure; a stop request during
    // a wait ends it at once with `cancelled`.
    static Result fetchRetrying(const std::string& url, const PageFetcher& fetch, std::stop_token stop = {},
                                const StoppableSleeper& sleep = stoppableSleep);

    // Sleeps on the real clock until the time has passed or the stop token is triggered.
    static void stoppableSleep(double seconds, std::stop_token stop);

    // ---- The update check of installed apps and of the monitor itself ----------------

    enum class Source { appStore, sparkle, kestu, testFlight };

    struct Update {
        std::string name;  // the app's name, or "Kestu Velsar" for the monitor itself
        std::string path;  // the app's bundle path
        std::string installed;
        std::string available;
        Source source = Source::appStore;
        std::optional<std::string> link;
        std::optional<SelfUpdate::Release> release;  // only for the monitor itself

        const std::string& id() const { return path; }
        friend bool operator==(const Update&, const Update&) = default;
        NORVO_CODING(Update, name, path, installed, available, source, link, release)
    };

    struct Report {
        Date date;                    // when the app checks had finished
        std::vector<Update> updates;  // by name
        int64_t checked = 0;          // also those whose check failed
        int64_t notChecked = 0;       // apps without a source that can be checked
        std::vector<std::string> failed;
        std::vector<std::string> tooNew;  // the newest version needs a newer macOS
        // Test-build apps that were not checked; a report made by `check` always has one.
        std::optional<std::vector<std::string>> testFlight;

        friend bool operator==(const Report&, const Report&) = default;
        NORVO_CODING(Report, date, updates, checked, notChecked, failed, tooNew, testFlight)
    };

    struct Candidate {
        Uninstall::App app;
        std::optional<std::string> build;  // the bundle's "CFBundleVersion"
        Source source = Source::appStore;
        std::optional<std::string> feed;  // the appcast feed (https)

        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    // What checking one candidate gave; `none`: checked, nothing newer.
    struct Outcome {
        enum class Kind { update, failed, tooNew, unchecked, none };
        Kind kind = Kind::none;
        std::optional<Update> update;  // for `update`
        std::string name;              // for `failed`, `tooNew` and `unchecked`

        static Outcome updated(Update update) { return {Kind::update, std::move(update), {}}; }
        static Outcome named(Kind kind, std::string name) { return {kind, std::nullopt, std::move(name)}; }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // The newest usable test build of a bundle id (a `TestFlight::Client`'s `latest`); an
    // empty function means no client.
    using TestBuilds =
        std::function<std::expected<std::optional<TestFlight::Build>, URLError>(std::string_view bundleID,
                                                                                 std::stop_token stop)>;
    static TestBuilds testBuilds(const TestFlight::Client& client,
                                 const UpdateSettings& settings = UpdateSettings::build());

    struct OwnVersion {
        std::string version;
        std::string build;
    };

    // Where an app can be checked: a receipt with a bundle id (App Store, or a test build
    // when the receipt says so), else an "SUFeedURL" over https; nothing otherwise.
    static std::optional<Candidate> candidate(const Uninstall::App& app);
    static std::vector<Candidate> candidates(const std::vector<Uninstall::App>& apps);

    struct CheckContext {
        std::string country;  // the App Store country code
        OSVersion os;
        TestBuilds testFlight;
        PageFetcher fetch;
        std::stop_token stop;
        StoppableSleeper sleep = stoppableSleep;  // the waits of `fetchRetrying`
        UpdateSettings settings = UpdateSettings::build();
    };

    static Outcome checkOne(const Candidate& candidate, const CheckContext& context);

    // Checks the apps, at most four at once, then the monitor itself when `own` is given.
    // Never fails: every failure is an entry of the report.
    static Report check(const std::vector<Uninstall::App>& apps, const std::optional<OwnVersion>& own,
                        const CheckContext& context);

    // ---- App Store ----------------------------------------------------------------------

    struct LookupRecord {
        std::string version;
        std::optional<std::string> page;
        std::optional<std::string> minimumOS;
        std::optional<int64_t> trackID;
        bool isSoftware = false;
    };
    static std::optional<LookupRecord> parseLookup(const Bytes& bytes);

    struct StorePage {
        std::string version;
        std::optional<std::string> minimumOS;
        bool hasMacOSRequirement = false;
    };
    static std::optional<StorePage> parseStorePage(const Bytes& bytes);

    // "<lookup>/lookup?bundleId=…&country=…&entity=macSoftware", values percent-encoded.
    static std::string lookupAddress(std::string_view bundleID, std::string_view country,
                                     const UpdateSettings& settings);
    // "<web>/<country in lower case>/app/id<track id>?platform=mac"
    static std::string storePageAddress(std::string_view country, int64_t trackID, const UpdateSettings& settings);

    // ---- Appcast feeds ------------------------------------------------------------------

    struct SparkleItem {
        std::string build;
        std::optional<std::string> shortVersion;  // "sparkle:shortVersionString"
        std::optional<std::string> notes;
        std::optional<std::string> minimumOS;
        friend bool operator==(const SparkleItem&, const SparkleItem&) = default;
    };

    // The newest release of the feed that fits the system and names no channel; nothing
    // when the feed is not well-formed XML or offers no such release.
    static std::optional<SparkleItem> parseAppcast(const Bytes& bytes, const OSVersion& os);
};

constexpr RawTable<AppUpdates::Source, 4> rawValues(AppUpdates::Source) {
    return {{{AppUpdates::Source::appStore, "appStore"},
             {AppUpdates::Source::sparkle, "sparkle"},
             {AppUpdates::Source::kestu, "kestu"},
             {AppUpdates::Source::testFlight, "testFlight"}}};
}

}  // namespace norvo

NORVO_HASHABLE(norvo::AppUpdates::Update)
