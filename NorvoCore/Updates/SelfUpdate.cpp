/*
 * Turns a product's JSON feed into a checked release and compares it with an installed copy. check
 * fetches the bytes, parse accepts or refuses them as a whole, and isNewer decides whether the
 * release is offered. installed works apart from the feed and finds the copy on disk, whose
 * version and build have the form that check takes. The only state kept between calls is the
 * product built once in Product::norvo().
 */
#include "NorvoCore/Updates/SelfUpdate.hpp"

#include "NorvoCore/Foundation/Hashing.hpp"
#include "NorvoCore/Updates/AppUpdates.hpp"
#include "NorvoCore/Foundation/PropertyList.hpp"
#include "NorvoCore/Updates/URLParts.hpp"

#include <cmath>
#include <functional>

namespace norvo {
namespace {

// The pointer refers into the given object, so it holds only while that object lives and is
// unchanged; a missing key and a value that is not text both give null.
const std::string* text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A text build as it stands; an integral number as its decimal text (42.0 too); else "0".
std::string buildText(const Json& object) {
    const auto found = object.find("build");
    if (found == object.end()) return "0";
    if (found->is_string()) return found->get<std::string>();
    // The library counts unsigned numbers as integers too, so they are excluded here and get their
    // own range test below.
    if (found->is_number_integer() && !found->is_number_unsigned()) return std::to_string(found->get<int64_t>());
    if (found->is_number_unsigned()) {
        const uint64_t value = found->get<uint64_t>();
        return value <= static_cast<uint64_t>(INT64_MAX) ? std::to_string(value) : "0";
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // The range is tested before the cast because converting a double outside int64_t is
        // undefined. The lower bound -2^63 fits, while 2^63 is one past the largest value and is
        // refused; 42.5 fails the trunc test and ends as "0".
        if (std::isfinite(value) && std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63)
            return std::to_string(static_cast<int64_t>(value));
    }
    return "0";
}

}  // namespace

std::string SelfUpdate::feed(const UpdateSettings& settings) {
    return "https://" + settings.makerHost + "/apps/norvo/version.json";
}

std::vector<std::string> SelfUpdate::Product::appFiles() const {
    std::vector<std::string> files{name + ".app"};
    if (formerName) files.push_back(*formerName + ".app");
    return files;
}

SelfUpdate::Product SelfUpdate::Product::norvo(const UpdateSettings& settings) {
    return Product{"Kestu Velsar", std::string(SelfUpdate::bundleID), SelfUpdate::feed(settings), "Kestu Norvo"};
}

const SelfUpdate::Product& SelfUpdate::Product::norvo() {
    // Built on the first call and shared afterwards, so the returned reference stays valid while
    // the program runs.
    static const Product product = norvo(UpdateSettings::build());
    return product;
}

std::optional<SelfUpdate::Release> SelfUpdate::parse(std::string_view bytes, const UpdateSettings& settings) {
    const auto json = parseJson(bytes);
    if (!json || !json->is_object()) return std::nullopt;
    // Each lookup runs only if the one before it succeeded, so the single null test on digest
    // covers all three fields.
    const std::string* version = text(*json, "version");
    const std::string* url = version ? text(*json, "url") : nullptr;
    const std::string* digest = url ? text(*json, "sha256") : nullptr;
    if (!digest) return std::nullopt;

    const auto parts = URLParts::of(*url);
    // An empty host is refused separately because it would otherwise equal an empty makerHost.
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->host != settings.makerHost)
        return std::nullopt;
    if (digest->size() != 64 || !std::all_of(digest->begin(), digest->end(), isHexDigit)) return std::nullopt;

    // Lower case matters because prepare compares this text directly with a digest it writes in
    // lower case; "AB12" in the feed becomes "ab12".
    std::string sha256 = *digest;
    for (char& c : sha256)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    // An unusable build does not refuse the release: it becomes "0", and the version can still
    // make the release count as newer.
    return Release{*version, buildText(*json), *url, std::move(sha256)};
}

std::expected<std::optional<SelfUpdate::Release>, URLError> SelfUpdate::check(
    const Product& product, std::string_view version, std::string_view build, const PageFetcher& fetch,
    std::stop_token stop, const UpdateSettings& settings) {
    const auto bytes = fetch(product.feed, std::move(stop));
    if (!bytes) return std::unexpected(bytes.error());
    const auto release = parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), settings);
    if (!release) return std::unexpected(URLError{URLError::Code::cannotParseResponse, {}});
    // An empty optional is a success meaning there is nothing newer, so callers must keep it apart
    // from the error results above.
    if (!isNewer(*release, version, build)) return std::optional<Release>();
    return release;
}

bool SelfUpdate::isNewer(const Release& release, std::string_view thanVersion, std::string_view build) {
    // A rebuild under an unchanged version still counts once its build is newer, and so does a
    // newer version whose build is not.
    return AppUpdates::isNewer(release.build, build) || AppUpdates::isNewer(release.version, thanVersion);
}

std::optional<SelfUpdate::Installed> SelfUpdate::installed(const Product& product,
                                                           const std::vector<std::string>& roots) {
    for (const std::string& file : product.appFiles()) {
        for (const std::string& root : roots) {
            const std::string candidate = root + "/" + file;
            const auto info = PropertyList::dictionary(candidate + "/Contents/Info.plist");
            if (!info) continue;
            const std::string* identifier = text(*info, "CFBundleIdentifier");
            // A bundle with the right file name but another identifier does not end the search;
            // the next root or name is tried.
            if (!identifier || *identifier != product.bundleID) continue;
            const std::string* version = text(*info, "CFBundleShortVersionString");
            const std::string* build = text(*info, "CFBundleVersion");
            return Installed{candidate, version ? *version : "0", build ? *build : "0"};
        }
    }
    return std::nullopt;
}

}  // namespace norvo

std::size_t std::hash<norvo::SelfUpdate::Product>::operator()(const norvo::SelfUpdate::Product& product) const noexcept {
    const std::hash<std::string> text;
    std::size_t seed = text(product.name);
    norvo::hashCombine(seed, text(product.bundleID));
    norvo::hashCombine(seed, text(product.feed));
    // Whether a former name exists is mixed in as well, so a missing name and an empty one feed
    // different input to the hash.
    norvo::hashCombine(seed, product.formerName.has_value());
    if (product.formerName) norvo::hashCombine(seed, text(*product.formerName));
    return seed;
}

// Covers the same four fields that operator== compares, so equal releases hash alike; a field left
// out of the comparison must stay out of here too.
std::size_t std::hash<norvo::SelfUpdate::Release>::operator()(const norvo::SelfUpdate::Release& release) const noexcept {
    const std::hash<std::string> text;
    std::size_t seed = text(release.version);
    norvo::hashCombine(seed, text(release.build));
    norvo::hashCombine(seed, text(release.url));
    norvo::hashCombine(seed, text(release.sha256));
    return seed;
}
