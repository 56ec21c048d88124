/*
 * Exercises the update check from feed text to verdict: strict reading of the feed, JSON coding of
 * a release, the version comparison, the product's description and the search for an installed
 * bundle. A small builder produces feed texts, and settings with a fixed host decide which
 * download addresses are accepted. Page fetchers are lambdas, so the check runs without a network,
 * and the bundle search works on files written to a temporary folder.
 */
#include "NorvoCore/Updates/AppUpdates.hpp"
#include "NorvoCore/Updates/SelfUpdate.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

// The host set here has to match the one in the accepted feed addresses below; changing only one
// of them would turn the accepted rows into refusals.
UpdateSettings settings() {
    UpdateSettings values = UpdateSettings::build();
    values.makerHost = "dl.maker.example";
    return values;
}

// Sixty-four lowercase hex digits, so parsing returns it unchanged. It stands before the feed
// builder because a default argument there uses it.
const std::string digest(64, 'a');

// Arguments are raw JSON, so a text must bring its own quotes; this lets a case pass a number,
// null or an object instead. An empty build leaves the key out altogether. The extra notes array
// is in every feed built here, so the accepted rows also show that unknown keys do no harm.
std::string feed(const std::string& build, const std::string& url = "\"https://dl.maker.example/v2.dmg\"",
                 const std::string& sha = "\"" + digest + "\"", const std::string& version = "\"2.0\"") {
    std::string text = "{\"version\":" + version + ",\"url\":" + url + ",\"sha256\":" + sha;
    if (!build.empty()) text += ",\"build\":" + build;
    return text + ",\"notes\":[1,2]}";
}

TEST(SelfUpdateTest, FeedsAreReadStrictly) {
    struct Case {
        std::string name;
        std::string bytes;
        // Empty means that the whole feed must be refused.
        std::optional<SelfUpdate::Release> release;
    };
    // The digest comes before the address here, unlike in the release itself, because more rows
    // vary the digest alone.
    const auto release = [](std::string build, std::string sha = digest, std::string url = "https://dl.maker.example/v2.dmg") {
        return SelfUpdate::Release{"2.0", std::move(build), std::move(url), std::move(sha)};
    };
    // Four groups of sixteen digits in mixed case; the expected value is the same digest folded to
    // lowercase.
    const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789ABCDEF";
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The build is read leniently: 42.0 becomes "42", while a fraction, a Boolean, an object or a
    // number as large as 1e300 falls back to "0" and the release survives. Version, address and
    // digest are strict, and one bad value refuses the feed. The row with a g keeps 64 characters,
    // so only the hex check can reject it. In the backslash row, C++ and JSON escaping together
    // leave a single backslash in the address.
    const Case cases[] = {
        {"text build", feed("\"17b\""), release("17b")},
        {"integer build", feed("42"), release("42")},
        {"integral real build", feed("42.0"), release("42")},
        {"negative build", feed("-3"), release("-3")},
        {"no build", feed(""), release("0")},
        {"null build", feed("null"), release("0")},
        {"fraction build", feed("4.5"), release("0")},
        {"Boolean build", feed("true"), release("0")},
        {"huge build", feed("1e300"), release("0")},
        {"object build", feed("{}"), release("0")},
        {"digest in capitals", feed("1", "\"https://dl.maker.example/v2.dmg\"", "\"" + upper + "\""), release("1", lower)},
        {"port and user", feed("1", "\"https://me@dl.maker.example:8443/v2.dmg\""),
         release("1", digest, "https://me@dl.maker.example:8443/v2.dmg")},
        {"63 digits", feed("1", "\"https://dl.maker.example/v2.dmg\"", "\"" + digest.substr(1) + "\""), std::nullopt},
        {"65 digits", feed("1", "\"https://dl.maker.example/v2.dmg\"", "\"" + digest + "a\""), std::nullopt},
        {"a g", feed("1", "\"https://dl.maker.example/v2.dmg\"", "\"" + digest.substr(1) + "g\""), std::nullopt},
        {"digest as number", feed("1", "\"https://dl.maker.example/v2.dmg\"", "12"), std::nullopt},
        {"http", feed("1", "\"http://dl.maker.example/v2.dmg\""), std::nullopt},
        {"scheme in capitals", feed("1", "\"HTTPS://dl.maker.example/v2.dmg\""), std::nullopt},
        {"host in capitals", feed("1", "\"https://DL.maker.example/v2.dmg\""), std::nullopt},
        {"longer host", feed("1", "\"https://dl.maker.example.evil.example/v2.dmg\""), std::nullopt},
        {"host as user", feed("1", "\"https://dl.maker.example@evil.example/v2.dmg\""), std::nullopt},
        {"host in the query", feed("1", "\"https://evil.example/?dl.maker.example\""), std::nullopt},
        {"backslash", feed("1", "\"https://evil.example\\\\@dl.maker.example/v2.dmg\""), std::nullopt},
        {"space", feed("1", "\"https://dl.maker.example/v 2.dmg\""), std::nullopt},
        {"no authority", feed("1", "\"https:dl.maker.example/v2.dmg\""), std::nullopt},
        {"version as number", feed("1", "\"https://dl.maker.example/v2.dmg\"", "\"" + digest + "\"", "2"), std::nullopt},
        {"no url", R"({"version":"2.0","sha256":")" + digest + "\"}", std::nullopt},
        {"array", "[" + feed("1") + "]", std::nullopt},
        {"not JSON", "version 2.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SelfUpdate::parse(c.bytes, settings()), c.release) << c.name;
}

TEST(SelfUpdateTest, TheReleaseCodesFourRequiredTexts) {
    const SelfUpdate::Release release{"2.0", "10", "https://dl.maker.example/a.dmg", digest};
    const Coder coder;
    EXPECT_EQ(coder.fromJson<SelfUpdate::Release>(coder.toJson(release)), release);
    // The build is missing here. Feed parsing would fill in "0", but the plain decoder yields
    // nothing.
    EXPECT_FALSE(coder.decode<SelfUpdate::Release>(R"({"version":"2.0","url":"u","sha256":"s"})"));
}

TEST(SelfUpdateTest, CheckReportsOnlyNewerReleasesAndRefusesBrokenFeeds) {
    const auto product = SelfUpdate::Product::norvo(settings());
    std::string asked;
    // The body is copied into the returned fetcher, since the parameter is gone by the time the
    // check calls it; the requested address is written to the shared variable outside.
    const auto serving = [&](std::string body) -> AppUpdates::PageFetcher {
        return [&asked, body](const std::string& url, std::stop_token) -> AppUpdates::Result {
            asked = url;
            return AppUpdates::Bytes(body.begin(), body.end());
        };
    };
    const std::string good = feed("10");

    // The result has two layers: the outer one tells whether the check succeeded, the inner one
    // whether there is an update. Build 10 beats 9 here although the installed version 2.1 is
    // above 2.0.
    const auto newer = SelfUpdate::check(product, "2.1", "9", serving(good), {}, settings());
    ASSERT_TRUE(newer);
    ASSERT_TRUE(*newer);
    EXPECT_EQ((*newer)->build, "10");
    EXPECT_EQ(asked, "https://dl.maker.example/apps/norvo/version.json");

    // Being up to date is a success with an empty inner value, not an error.
    const auto same = SelfUpdate::check(product, "2.0", "10", serving(good), {}, settings());
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    // A refused feed must surface as a parse error, so that it can't be mistaken for "no update".
    const auto broken = SelfUpdate::check(product, "1.0", "1", serving(feed("1", "\"http://dl.maker.example/\"")), {},
                                          settings());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, URLError::Code::cannotParseResponse);

    const auto failing = [](const std::string&, std::stop_token) -> AppUpdates::Result {
        return std::unexpected(URLError{URLError::Code::transport, "no route"});
    };
    // The fetcher's error must come through unchanged, both code and message.
    const auto failed = SelfUpdate::check(product, "1.0", "1", failing, {}, settings());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (URLError{URLError::Code::transport, "no route"}));
}

TEST(SelfUpdateTest, BuildDecidesFirstAndEitherNewerPartIsEnough) {
    const SelfUpdate::Release release{"2.0", "10", "u", digest};
    // Builds compare as numbers: as text, "10" would sort before "9" and the update would be
    // missed.
    EXPECT_TRUE(SelfUpdate::isNewer(release, "2.1", "9"));
    // With equal builds the version decides, 2.0 against 1.9.
    EXPECT_TRUE(SelfUpdate::isNewer(release, "1.9", "10"));
    EXPECT_FALSE(SelfUpdate::isNewer(release, "2.0", "10"));
    // An installed build that isn't a number doesn't make the release newer by itself, and the
    // versions are equal.
    EXPECT_FALSE(SelfUpdate::isNewer(release, "2.0", "beta"));
}

TEST(SelfUpdateTest, TheMonitorProductAndItsFiles) {
    const auto& product = SelfUpdate::Product::norvo();
    EXPECT_EQ(product.name, "Kestu Velsar");
    EXPECT_EQ(product.bundleID, "com.plend.KestuNorvo");
    EXPECT_EQ(product.feed, "https://" + UpdateSettings::build().makerHost + "/apps/norvo/version.json");
    // The order matters: the current name comes first and the former one second, which is the
    // order the installed search follows.
    EXPECT_EQ(product.appFiles(), (std::vector<std::string>{"Kestu Velsar.app", "Kestu Norvo.app"}));
    const SelfUpdate::Product single{"Solo", "com.x.solo", "https://h/f", std::nullopt};
    EXPECT_EQ(single.appFiles(), std::vector<std::string>{"Solo.app"});
    // A former name equal to the current one still differs from having none.
    EXPECT_NE(single, (SelfUpdate::Product{"Solo", "com.x.solo", "https://h/f", "Solo"}));
    EXPECT_EQ(std::hash<SelfUpdate::Product>{}(single), std::hash<SelfUpdate::Product>{}(single));
    EXPECT_NE(UpdateSettings::build().makerHost.find(".example"), std::string::npos);
}

// The identifier goes into the XML unescaped, so pass only plain text. Without versions, both
// version keys are left out.
std::string infoPlist(const std::string& identifier, bool versions = true) {
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>)" + identifier + "</string>";
    if (versions)
        text += "<key>CFBundleShortVersionString</key><string>3.1</string><key>CFBundleVersion</key><string>31</string>";
    return text + "</dict></plist>";
}

TEST(SelfUpdateTest, InstalledTriesTheCurrentNameInEveryRootFirst) {
    testing::TempFolder folder;
    const std::string first = (folder / "first").string();
    const std::string second = (folder / "second").string();
    const auto& product = SelfUpdate::Product::norvo();
    const std::string plist = "/Contents/Info.plist";

    // Nothing yet.
    EXPECT_FALSE(SelfUpdate::installed(product, {first, second}));

    // The former name in the first root loses against the current name in the second.
    folder.write("first/Kestu Norvo.app" + plist, infoPlist("com.plend.KestuNorvo"));
    folder.write("second/Kestu Velsar.app" + plist, infoPlist("com.plend.KestuNorvo", false));
    // Names are the outer loop and roots the inner one, so the second root's current name wins.
    // Its plist has no version keys, and each missing one reads as "0".
    EXPECT_EQ(SelfUpdate::installed(product, {first, second}),
              (SelfUpdate::Installed{second + "/Kestu Velsar.app", "0", "0"}));

    // A bundle of the current name with another identifier is passed over.
    folder.write("second/Kestu Velsar.app" + plist, infoPlist("com.other.App"));
    // The search passes the mismatched bundle in the second root, then goes back to the first root
    // with the former name.
    EXPECT_EQ(SelfUpdate::installed(product, {first, second}),
              (SelfUpdate::Installed{first + "/Kestu Norvo.app", "3.1", "31"}));

    // Roots are used as given.
    EXPECT_EQ(SelfUpdate::installed(product, {first + "/"}),
              (SelfUpdate::Installed{first + "//Kestu Norvo.app", "3.1", "31"}));
    EXPECT_FALSE(SelfUpdate::installed(product, {"~/nowhere"}));
}

}  // namespace
}  // namespace norvo
