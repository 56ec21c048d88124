// What the update checks share: the comparison of version texts and the reading of web
// pages and feeds through a page fetcher that the caller passes in.
#pragma once
#include "NorvoCore/Updates/URLError.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct AppUpdates {
    using Bytes = std::vector<uint8_t>;
    using Result = std::expected<Bytes, URLError>;
    // Reads the body at a URL; a stop request ends it with `cancelled`.
    using PageFetcher = std::function<Result(const std::string& url, std::stop_token stop)>;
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
};

}  // namespace norvo
