#include "NorvoCore/Updates/AppUpdates.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Fetcher.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvo {
namespace {

// A character counts as a number by its first code point, as people read "½" or "٣".
bool isNumeric(std::string_view character) {
    int32_t at = 0;
    UChar32 point = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), at, static_cast<int32_t>(character.size()), point);
    return point >= 0 && u_getIntPropertyValue(point, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void addPart(std::vector<int64_t>& parts, const std::vector<std::string_view>& run) {
    if (run.empty()) return;
    int64_t value = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(run.size(), 9); ++i) {
        const std::string_view character = run[i];
        if (character.size() != 1 || character[0] < '0' || character[0] > '9') return;
        value = value * 10 + (character[0] - '0');
    }
    parts.push_back(value);
}

}  // namespace

std::vector<int64_t> AppUpdates::versionParts(std::string_view text) {
    std::vector<int64_t> parts;
    std::vector<std::string_view> run;
    for (const std::string_view character : characters(text)) {
        if (isNumeric(character)) {
            run.push_back(character);
            continue;
        }
        addPart(parts, run);
        run.clear();
    }
    addPart(parts, run);
    return parts;
}

bool AppUpdates::isNewer(std::string_view a, std::string_view b) {
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    if (left.empty() || right.empty()) return false;
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const int64_t x = i < left.size() ? left[i] : 0;
        const int64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::string AppUpdates::osVersionText(const OSVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

AppUpdates::Result AppUpdates::live(const std::string& url, std::stop_token stop) {
    FetchRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "KestuNorvo"}};
    request.timeout = 15;
    request.stop = std::move(stop);
    auto response = Fetcher::shared().get(request);
    if (!response) return std::unexpected(URLError::from(response.error()));
    if (response->status != 200) return std::unexpected(URLError{URLError::Code::badServerResponse, {}});
    return std::move(response->body);
}

AppUpdates::Result AppUpdates::fetchRetrying(const std::string& url, const PageFetcher& fetch, std::stop_token stop,
                                             const StoppableSleeper& sleep) {
    constexpr int attempts = 3;
    double wait = 3;
    for (int attempt = 1;; ++attempt) {
        auto result = fetch(url, stop);
        if (result || attempt == attempts) return result;
        sleep(wait, stop);
        if (stop.stop_requested()) return std::unexpected(URLError{URLError::Code::cancelled, {}});
        wait *= 2;
    }
}

void AppUpdates::stoppableSleep(double seconds, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock held(lock);
    woken.wait_for(held, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

}  // namespace norvo
