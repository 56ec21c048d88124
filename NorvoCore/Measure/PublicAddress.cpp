/*
 * Asks a web service for the public IP address and accepts the answer only after a chain of
 * checks: status 200, a JSON object, a text member "ip", and a valid address form. The first check
 * that fails ends the fetch with nothing.
 */
#include "NorvoCore/Measure/PublicAddress.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace norvo {

const std::string& PublicAddress::service() {
    static const std::string url = "https://api.ipify.org?format=json";
    return url;
}

bool PublicAddress::isIP(std::string_view text) {
    // inet_pton reads up to the first NUL; text with one inside is no address.
    if (text.find('\0') != std::string_view::npos) return false;
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string address(text);
    // Sized for the larger IPv6 result, so it holds either family's; its content is never read.
    in6_addr buffer{};
    return ::inet_pton(AF_INET, address.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, address.c_str(), &buffer) == 1;
}

std::optional<PublicAddress> PublicAddress::fetch(const std::string& service, Fetcher& fetcher, const Clock& clock) {
    FetchRequest request;
    request.url = service;
    request.headers = {{"User-Agent", "KestuNorvo"}};
    request.timeout = fetchTimeout;
    const auto response = fetcher.get(request);
    if (!response || response->status != 200) return std::nullopt;
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    const auto json = parseJson(body);
    if (!json || !json->is_object()) return std::nullopt;
    const auto ip = json->find("ip");
    if (ip == json->end() || !ip->is_string()) return std::nullopt;
    // Refers into `json`; the returned value takes its own copy.
    const auto& text = ip->get_ref<const std::string&>();
    if (!isIP(text)) return std::nullopt;
    return PublicAddress{text, clock.now()};
}

std::optional<PublicAddress> PublicAddress::fetch() { return fetch(service(), Fetcher::shared()); }

}  // namespace norvo
