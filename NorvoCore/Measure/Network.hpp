// The machine's connections: cumulative byte counters per interface, one record per live
// interface (kind, display name, link speed, primary flag, rates over a window, Wi-Fi
// details, IPv4 address), the total rates of the physical interfaces, and link-speed
// texts. Stateless but for a one-minute cache of the system's interface descriptions.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/NetworkHost.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo {

struct NetworkConnection {
    enum class Kind { wifi, ethernet, iphone, thunderbolt, vpn, other };

    struct WiFi {
        std::optional<std::string> standard;  // "802.11g", "Wi-Fi 6E", ...
        std::optional<std::string> bandGHz;   // "2.4", "5" or "6"
        std::optional<int64_t> channel;
        std::optional<int64_t> widthMHz;      // 20, 40, 80 or 160
        std::optional<int64_t> rssi;          // dBm
        std::optional<int64_t> noise;         // dBm

        bool operator==(const WiFi&) const = default;
        NORVO_CODING(WiFi, standard, bandGHz, channel, widthMHz, rssi, noise)
    };

    std::string bsdName;
    std::string name;  // the system's name, the BSD name without one, "VPN" for every tunnel
    Kind kind = Kind::other;
    std::optional<double> linkBitsPerSec;
    bool primary = false;
    double inBytesPerSec = 0;
    double outBytesPerSec = 0;
    std::optional<WiFi> wifi;
    std::optional<std::string> address;  // first IPv4 address, numeric

    bool operator==(const NetworkConnection&) const = default;
    NORVO_CODING(NetworkConnection, bsdName, name, kind, linkBitsPerSec, primary, inBytesPerSec, outBytesPerSec, wifi,
                 address)
};

constexpr RawTable<NetworkConnection::Kind, 6> rawValues(NetworkConnection::Kind) {
    using K = NetworkConnection::Kind;
    return {{{K::wifi, "wifi"},
             {K::ethernet, "ethernet"},
             {K::iphone, "iphone"},
             {K::thunderbolt, "thunderbolt"},
             {K::vpn, "vpn"},
             {K::other, "other"}}};
}

namespace Network {

// Cumulative bytes of one interface: its 32-bit link counters widened.
struct ByteCounts {
    uint64_t in = 0;
    uint64_t out = 0;
    bool operator==(const ByteCounts&) const = default;
};
using Counters = std::map<std::string, ByteCounts>;

struct WiFiReading {
    std::string name;               // BSD name of the Wi-Fi interface
    std::optional<double> txMbps;   // only when positive
    NetworkConnection::WiFi details;
    bool operator==(const WiFiReading&) const = default;
};

// Display name and interface type, each optional, by BSD name.
using InterfaceTable = std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>;

// The process-wide cache of the system's interface descriptions: read at most once a
// minute. Its lock is held for the whole lookup, the system call included.
class DescriptionCache final {
public:
    static constexpr double lifetime = 60;  // seconds

    DescriptionCache() = default;
    DescriptionCache(const DescriptionCache&) = delete;
    DescriptionCache& operator=(const DescriptionCache&) = delete;

    InterfaceTable table(NetworkHost& host, Date now);
    static DescriptionCache& shared();

private:
    std::mutex lock_;
    std::optional<std::pair<Date, InterfaceTable>> entry_;
};

// The platform and the cache one reading draws on.
struct Context {
    NetworkHost& host;
    DescriptionCache& descriptions;
    const Clock& clock;

    static Context live();
};

inline constexpr std::array<std::string_view, 10> skippedPrefixes = {"lo",  "awdl", "llw",   "anpi", "ap",
                                                                     "gif", "stf",  "XHC",   "pktap", "vmenet"};
inline constexpr std::array<std::string_view, 3> tunnelPrefixes = {"utun", "ipsec", "ppp"};

Counters counters();
Counters counters(NetworkHost& host);

// Primary first, then by BSD name. Rates only with a window greater than 0.
std::vector<NetworkConnection> connections(const std::optional<Counters>& before, const Counters& after,
                                           std::optional<double> window);
std::vector<NetworkConnection> connections(const std::optional<Counters>& before, const Counters& after,
                                           std::optional<double> window, const Context& context);

// (received, sent) bytes per second over the physical interfaces; an interface whose
// counter went down is left out of the window.
std::pair<double, double> totals(const std::optional<Counters>& before, const Counters& after,
                                 std::optional<double> window);

// "866 Mbit/s", "2.5 Gbit/s", "1 Gbit/s".
std::string speed(double bitsPerSecond);

std::optional<std::string> primaryInterface();
std::optional<WiFiReading> wifi();
std::optional<WiFiReading> wifi(NetworkHost& host);
InterfaceTable interfaceInfo();
std::optional<std::string> standardName(int64_t phyMode, const std::optional<std::string>& band);
bool hasRoutableAddress(const std::string& bsdName);
bool hasRoutableAddress(NetworkHost& host, const std::string& bsdName);
std::optional<std::string> ipv4Address(const std::string& bsdName);
std::optional<std::string> ipv4Address(NetworkHost& host, const std::string& bsdName);

// The kind of an interface from its BSD name and its system description.
NetworkConnection::Kind kind(std::string_view bsdName, const std::optional<std::string>& displayName,
                             const std::optional<std::string>& type);

}  // namespace Network

}  // namespace norvo
