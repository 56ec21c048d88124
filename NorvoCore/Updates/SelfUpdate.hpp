// The maker's products and their release feeds: which release is newest, whether it is
// newer than an installed copy, and where a product is installed.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Updates/PageFetcher.hpp"
#include "NorvoCore/Updates/UpdateSettings.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::SelfUpdate {

// The bundle identifier of the monitor app.
inline constexpr std::string_view bundleID = "com.plend.KestuNorvo";

// The monitor app's release feed: "https://<maker's host>/apps/norvo/version.json".
std::string feed(const UpdateSettings& settings = UpdateSettings::build());

struct Product {
    std::string name;                       // also the bundle's file name without ".app"
    std::string bundleID;                   // what an installed copy must carry
    std::string feed;                       // the release feed's URL
    std::optional<std::string> formerName;  // the name the product carried before

    // The bundle file names it may be installed under, the current name first.
    std::vector<std::string> appFiles() const;

    // The monitor app ("Kestu Velsar", formerly "Kestu Norvo").
    static const Product& norvo();
    static Product norvo(const UpdateSettings& settings);

    friend bool operator==(const Product&, const Product&) = default;
};

struct Release {
    std::string version;  // marketing version
    std::string build;    // build number; "0" when the feed gives none
    std::string url;      // the disk image, exactly as the feed gives it
    std::string sha256;   // 64 lower-case hexadecimal digits

    friend bool operator==(const Release&, const Release&) = default;
    NORVO_CODING(Release, version, build, url, sha256)
};

struct Installed {
    std::string path;     // the bundle
    std::string version;  // "CFBundleShortVersionString", "0" when missing
    std::string build;    // "CFBundleVersion", "0" when missing

    friend bool operator==(const Installed&, const Installed&) = default;
};

// The release of a feed: a JSON object with text "version", "url" (https on the maker's
// host, compared exactly as written) and "sha256" (64 hexadecimal digits), and a "build"
// text or integer. Nothing when any rule is broken.
std::optional<Release> parse(std::string_view bytes, const UpdateSettings& settings = UpdateSettings::build());

// The feed's release when it is newer than the installed copy. A fetch failure passes
// through; a feed that `parse` refuses fails with `cannotParseResponse`.
std::expected<std::optional<Release>, URLError> check(const Product& product, std::string_view version,
                                                      std::string_view build, const PageFetcher& fetch,
                                                      std::stop_token stop = {},
                                                      const UpdateSettings& settings = UpdateSettings::build());

// The build decides first; either a newer build or a newer version is enough.
bool isNewer(const Release& release, std::string_view thanVersion, std::string_view build);

// The first bundle "<root>/<file>" whose Info.plist carries the product's bundle
// identifier, trying every root for the current name before any for the former one.
// The roots are used as given.
std::optional<Installed> installed(const Product& product, const std::vector<std::string>& roots);

}  // namespace norvo::SelfUpdate

template <>
struct std::hash<norvo::SelfUpdate::Product> {
    std::size_t operator()(const norvo::SelfUpdate::Product& product) const noexcept;
};

template <>
struct std::hash<norvo::SelfUpdate::Release> {
    std::size_t operator()(const norvo::SelfUpdate::Release& release) const noexcept;
};
