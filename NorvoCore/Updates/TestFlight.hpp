// Test builds from Apple's beta channel: the owner's App Store Connect key reference, a
// client that signs its requests with the owner's private key file, the choice of the
// newest usable build, and the TestFlight link.
//
// The private key and the token made from it are secrets: they never appear in a log, an
// error text or a file.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Platform/Fetcher.hpp"
#include "NorvoCore/Updates/URLError.hpp"
#include "NorvoCore/Updates/UpdateSettings.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct TestFlight {
    struct Key {
        std::string keyID;     // the owner's App Store Connect API key
        std::string issuerID;  // the owner's team

        // "<home>/.appstoreconnect/private_keys/AuthKey_<keyID>.p8"
        std::string path() const;
        std::string path(std::string_view home) const;

        friend bool operator==(const Key&, const Key&) = default;
        NORVO_CODING(Key, keyID, issuerID)
    };

    // "testflight.json" in the store folder; absent when missing or not a key.
    static std::optional<Key> loadKey();
    static std::optional<Key> loadKey(const std::filesystem::path& store);
    // Writes the key, or removes the file when there is none; failures are not reported.
    static void saveKey(const std::optional<Key>& key);
    static void saveKey(const std::optional<Key>& key, const std::filesystem::path& store);

    struct Build {
        std::string appID;    // the app's App Store Connect identifier
        std::string version;  // the marketing version (its pre-release version)
        std::string build;    // the build number

        friend bool operator==(const Build&, const Build&) = default;
    };

    using Bytes = std::vector<uint8_t>;
    using Object = Json;  // a JSON object

    struct Client {
        using Request = std::function<std::expected<Bytes, URLError>(const FetchRequest& request)>;

        std::string token;  // made once at configuration; valid for 600 s
        Request request;

        // Sends through the machine's HTTP client; any status other than 200 is
        // `userAuthenticationRequired`, a transport failure passes through.
        static std::expected<Bytes, URLError> live(const FetchRequest& request);

        // Reads the stored key and the private key file and makes the token. The error
        // says why there is no client (never with a secret in it): no saved key, a key id
        // that is not letters and digits, a key file that is missing, a link, someone
        // else's or readable by others, or a key that is not a P-256 private key.
        static std::expected<Client, std::string> configured(const Request& request);
        static std::expected<Client, std::string> configured(const Request& request, const std::filesystem::path& store,
                                                             std::string_view home, Date now);

        // GET of an API path with its query ("[" and "]" sent as "%5B" and "%5D"), 20 s,
        // with the token; the answer must be a JSON object.
        std::expected<Object, URLError> get(std::string_view path, const UpdateSettings& settings = UpdateSettings::build(),
                                            std::stop_token stop = {}) const;

        // The App Store Connect id of the app whose bundle id is exactly this one.
        std::expected<std::optional<std::string>, URLError> appID(
            std::string_view bundleID, const UpdateSettings& settings = UpdateSettings::build(),
            std::stop_token stop = {}) const;

        // The newest usable build among the ten newest valid macOS builds; absent when the
        // app or no usable build is found.
        std::expected<std::optional<Build>, URLError> latest(std::string_view bundleID,
                                                             const UpdateSettings& settings = UpdateSettings::build(),
                                                             std::stop_token stop = {}) const;
    };

    // A JSON Web Token signed with ES256 for the App Store Connect API, issued at `now` cut
    // to whole seconds and expiring 600 s later. Fails when the PEM text (PKCS#8 or SEC1)
    // does not hold a P-256 private key.
    static std::expected<std::string, std::string> makeToken(std::string_view keyID, std::string_view issuerID,
                                                             std::string_view pem, Date now);

    // The object's JSON text (sorted keys, compact, "/" as "\/") in base64url without "=".
    static std::optional<std::string> base64URL(const Object& object);

    // "itms-beta://<host>/v1/app/<id>", or "itms-beta://" alone, which opens TestFlight.
    static std::string link(const std::optional<std::string>& appID,
                            const UpdateSettings& settings = UpdateSettings::build());

    // The bundle's App Store receipt marks a TestFlight build ("ProductionSandbox").
    static bool isTestFlight(std::string_view bundlePath);
};

}  // namespace norvo
