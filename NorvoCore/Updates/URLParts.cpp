/*
 * Splits a URL into scheme and host by hand, keeping the case of the letters, and then has libcurl
 * parse the same text as a cross-check. URLParts::of() first rejects characters and scheme forms
 * that do not fit, next cuts the authority down to the host, and last compares that host with the
 * one from clientHost(). A URL whose host the two read differently yields nothing.
 */
#include "NorvoCore/Updates/URLParts.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <curl/curl.h>

#include <memory>

namespace norvo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters a URL may hold as written (unreserved, reserved and "%").
bool isURLCharacter(char c) {
    static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return isAlpha(c) || isDigit(c) || others.find(c) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

struct URLFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host the HTTP client would contact; nothing when it does not take the URL.
std::optional<std::string> clientHost(const std::string& url) {
    std::unique_ptr<CURLU, URLFree> handle(curl_url());
    if (!handle) return std::nullopt;
    // The flag makes libcurl accept schemes it cannot transfer itself, such as itms-beta; without
    // it those URLs would be turned down here.
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    // An empty string means a URL that parsed but gave no host, as distinct from nullopt for one
    // that did not parse.
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::string();
    std::string text = host ? host : "";
    curl_free(host);
    return text;
}

}  // namespace

std::optional<URLParts> URLParts::of(std::string_view url) {
    if (url.empty()) return std::nullopt;
    for (const char c : url)
        if (!isURLCharacter(c)) return std::nullopt;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    for (const char c : url.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

    URLParts parts;
    parts.scheme = std::string(url.substr(0, colon));
    const std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return parts;  // no authority, so no host
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last @ ends the user information, so a@b@host leaves host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host, and the colons inside them are not taken for a port:
        // [::1]:8080 gives [::1] and leaves :8080.
        host = host.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::nullopt;
    } else {
        host = host.substr(0, host.find(':'));
    }
    // The host is a prefix of the authority, so what remains is empty or starts with a colon; a
    // bare colon with no digits passes.
    const std::string_view port = authority.substr(host.size());
    for (const char c : port.empty() ? port : port.substr(1))
        if (!isDigit(c)) return std::nullopt;
    parts.host = std::string(host);

    // The client must read the same host, or a check on ours would not hold for its request.
    const auto client = clientHost(std::string(url));
    if (!client) return std::nullopt;
    if (!parts.host.empty() && !equalIgnoringCase(*client, parts.host)) return std::nullopt;
    return parts;
}

}  // namespace norvo
