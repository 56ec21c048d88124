// The address the machine's traffic comes from, as a public IP-echo web service sees it.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/Fetcher.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace norvo {

struct PublicAddress {
    std::string ip;  // as the service wrote it, IPv4 or IPv6
    Date date;       // when it was learnt

    static constexpr double fetchTimeout = 8;

    // The echo service: an HTTPS GET that answers {"ip": "..."}.
    static const std::string& service();

    // Asks the service; nothing on any failure. Blocks for up to `fetchTimeout` seconds,
    // so callers keep it off their interface thread.
    static std::optional<PublicAddress> fetch();
    static std::optional<PublicAddress> fetch(const std::string& service, Fetcher& fetcher,
                                              const Clock& clock = SystemClock::shared());

    // True for the text form of an IPv4 or an IPv6 address.
    static bool isIP(std::string_view text);

    bool operator==(const PublicAddress&) const = default;

    NORVO_CODING(PublicAddress, ip, date)
};

}  // namespace norvo
