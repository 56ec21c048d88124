#include "NorvoCore/Workload/RemoteRun.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace norvo::RemoteRun {

namespace {

// Release, signing and install steps; the first found names the refusal.
constexpr std::array<std::string_view, 21> refusedSteps{
    "codesign",     "productbuild",    "pkgbuild",     "notarytool",        "altool",          "stapler",
    "security ",    "devicectl",       "ios-deploy",   "gh release",        "git push",        "wrangler deploy",
    "npm publish",  "twine upload",    "fastlane",     "asc.py",            "release-ios.sh",  "release-module.sh",
    "build-app.sh", "install.sh",      "upload-dmgs"};

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool hasShellWord(std::string_view text, std::string_view word) {
    constexpr std::string_view separators = " \t\n;'\"";
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (text.substr(start, end - start) == word) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> refusal(const std::vector<std::string>& command) {
    std::string joined;
    for (std::size_t index = 0; index < command.size(); ++index) {
        if (index > 0) joined += ' ';
        joined += command[index];
    }
    // The trailing space lets "security " match a command whose last word is security.
    const std::string text = lowercased(joined) + ' ';
    if (text.find("xcodebuild") != std::string::npos) {
        if (text.find("-exportarchive") != std::string::npos) return "xcodebuild -exportArchive is a release step";
        if (hasShellWord(text, "archive")) return "xcodebuild archive is a release step";
    }
    for (const std::string_view step : refusedSteps)
        if (text.find(step) != std::string::npos)
            return "\"" + std::string(trimmedSpaces(step)) + "\" is a release, signing or install step";
    return std::nullopt;
}

std::vector<std::string> hexDigest(const SHA256::Digest& digest) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::vector<std::string> bytes;
    bytes.reserve(digest.size());
    for (const uint8_t byte : digest) bytes.push_back({digits[byte >> 4], digits[byte & 0xF]});
    return bytes;
}

}  // namespace norvo::RemoteRun
