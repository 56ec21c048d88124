/*
 * Describes the machine's active network connections: kind, name, address, link rate and traffic.
 * The byte counters are running totals, so a caller takes counters() twice and passes both maps,
 * with the seconds between them, to connections() or totals(). connections() fetches the interface
 * entries once and joins them by BSD name with the description table, the primary interface and
 * the Wi-Fi reading. The description table is cached behind a mutex and is the only state kept
 * here; short forms without a host or context use the live ones.
 */
#include "NorvoCore/Measure/Network.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

namespace norvo::Network {
namespace {

constexpr std::string_view wifiType = "IEEE80211";
constexpr std::string_view ethernetTypeName = "Ethernet";

bool startsWithAny(std::string_view name, const auto& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

bool isTunnel(std::string_view name) { return startsWithAny(name, tunnelPrefixes); }

std::vector<NetworkHost::Entry> hostEntries(NetworkHost& host) {
    return host.entries().value_or(std::vector<NetworkHost::Entry>{});
}

// An interface can have several entries, and a single routable address is enough. An IPv4 address
// counts whatever its range; an IPv6 address starting fe 80 to fe bf does not.
bool hasRoutableAddressIn(const std::vector<NetworkHost::Entry>& entries, const std::string& bsdName) {
    for (const auto& entry : entries) {
        if (entry.name != bsdName || !entry.address) continue;
        const auto& address = *entry.address;
        if (address.family == NetworkHost::Family::ipv4) return true;
        // Outside fe80::/10, the link-local range that every interface has.
        if (address.family == NetworkHost::Family::ipv6 &&
            (address.bytes[0] != 0xfe || address.bytes[1] < 0x80 || address.bytes[1] > 0xbf))
            return true;
    }
    return false;
}

std::optional<std::string> numericHost(const std::array<uint8_t, 16>& bytes) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes.data(), 4);
    char host[1025] = {};
    // NI_NUMERICHOST makes this a pure conversion to text, with no DNS lookup.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return std::nullopt;
    return decodingUTF8(std::string_view(host, ::strnlen(host, sizeof host)));
}

std::optional<std::string> ipv4AddressIn(const std::vector<NetworkHost::Entry>& entries, const std::string& bsdName) {
    for (const auto& entry : entries) {
        if (entry.name != bsdName || !entry.address || entry.address->family != NetworkHost::Family::ipv4) continue;
        if (auto text = numericHost(entry.address->bytes)) return text;
    }
    return std::nullopt;
}

// (later − earlier) / window, or 0 when the counter went down or is not in both maps.
double rate(const std::optional<Counters>& before, const Counters& after, const std::string& name, double window,
            uint64_t ByteCounts::*counter) {
    const auto now = after.find(name);
    if (now == after.end() || !before) return 0;
    const auto then = before->find(name);
    // The counters are unsigned: after a reset from 5000 to 100 the subtraction would wrap to a
    // huge rate. Each direction is judged alone.
    if (then == before->end() || now->second.*counter < then->second.*counter) return 0;
    return static_cast<double>(now->second.*counter - then->second.*counter) / window;
}

std::string formatted(double value, int precision) {
    // Fixed notation of the largest double takes 309 digits, so small precisions fit. to_chars
    // ignores the locale, which keeps the decimal mark a point, as speed() expects.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc{}) return "0";
    return std::string(buffer, result.ptr);
}

}  // namespace

// ---- Counters --------------------------------------------------------------------------

Counters counters(NetworkHost& host) {
    // An unreadable list gives an empty map, and rates worked out against it come to 0.
    Counters map;
    const auto entries = host.entries();
    if (!entries) return map;
    for (const auto& entry : *entries) {
        // Byte counts are taken from link-level entries; the IP address entries of the same
        // interface are passed over.
        if (!entry.address || entry.address->family != NetworkHost::Family::link || !entry.address->link) continue;
        map[entry.name] = {entry.address->link->inBytes, entry.address->link->outBytes};
    }
    return map;
}

Counters counters() { return counters(NetworkHost::live()); }

// ---- Descriptions ----------------------------------------------------------------------

InterfaceTable DescriptionCache::table(NetworkHost& host, Date now) {
    // Held through the fetch as well, so callers arriving together wait for one fetch instead of
    // each starting their own. The cached table is returned whichever host is passed: the entry
    // records only its time.
    std::lock_guard guard(lock_);
    if (entry_ && now.secondsSince1970 - entry_->first.secondsSince1970 < lifetime) return entry_->second;
    InterfaceTable table;
    if (const auto descriptions = host.descriptions())
        for (const auto& description : *descriptions)
            if (description.bsdName) table[*description.bsdName] = {description.displayName, description.type};
    // A failed fetch is stored too, as an empty table, so the host is not asked again until the
    // lifetime has passed.
    entry_.emplace(now, table);
    return table;
}

DescriptionCache& DescriptionCache::shared() {
    static DescriptionCache cache;
    return cache;
}

Context Context::live() { return {NetworkHost::live(), DescriptionCache::shared(), SystemClock::shared()}; }

InterfaceTable interfaceInfo() {
    const auto context = Context::live();
    return context.descriptions.table(context.host, context.clock.now());
}

std::optional<std::string> primaryInterface() { return NetworkHost::live().primaryInterface(); }

// ---- Wi-Fi -----------------------------------------------------------------------------

std::optional<std::string> standardName(int64_t phyMode, const std::optional<std::string>& band) {
    switch (phyMode) {
        case 1: return "802.11a";
        case 2: return "802.11b";
        case 3: return "802.11g";
        case 4: return "Wi-Fi 4";
        case 5: return "Wi-Fi 5";
        // The band is what tells 6E from 6; with no band known the plain name is used.
        case 6: return band == "6" ? "Wi-Fi 6E" : "Wi-Fi 6";
        case 7: return "Wi-Fi 7";
        default: return std::nullopt;
    }
}

// Nothing comes back without a named, powered interface. Past that, an unknown value leaves just
// its own field unset: an unlisted band code still lets width and channel number through.
std::optional<WiFiReading> wifi(NetworkHost& host) {
    const auto interface = host.wifiInterface();
    if (!interface || !interface->name || !interface->powerOn) return std::nullopt;
    WiFiReading reading;
    reading.name = *interface->name;
    if (interface->transmitRate > 0) reading.txMbps = interface->transmitRate;
    auto& details = reading.details;
    if (const auto& channel = interface->channel) {
        switch (channel->band) {
            case 1: details.bandGHz = "2.4"; break;
            case 2: details.bandGHz = "5"; break;
            case 3: details.bandGHz = "6"; break;
            default: break;
        }
        switch (channel->width) {
            case 1: details.widthMHz = 20; break;
            case 2: details.widthMHz = 40; break;
            case 3: details.widthMHz = 80; break;
            case 4: details.widthMHz = 160; break;
            default: break;
        }
        details.channel = channel->number;
    }
    // 0 is taken as no measurement, here and for the noise.
    if (interface->rssi != 0) details.rssi = interface->rssi;
    if (interface->noise != 0) details.noise = interface->noise;
    // Must follow the channel block, which sets the band: mode 6 on band "6" is Wi-Fi 6E.
    details.standard = standardName(interface->phyMode, details.bandGHz);
    return reading;
}

std::optional<WiFiReading> wifi() { return wifi(NetworkHost::live()); }

// ---- Addresses -------------------------------------------------------------------------

bool hasRoutableAddress(NetworkHost& host, const std::string& bsdName) {
    return hasRoutableAddressIn(hostEntries(host), bsdName);
}

bool hasRoutableAddress(const std::string& bsdName) { return hasRoutableAddress(NetworkHost::live(), bsdName); }

std::optional<std::string> ipv4Address(NetworkHost& host, const std::string& bsdName) {
    return ipv4AddressIn(hostEntries(host), bsdName);
}

std::optional<std::string> ipv4Address(const std::string& bsdName) { return ipv4Address(NetworkHost::live(), bsdName); }

// ---- Connections -----------------------------------------------------------------------

NetworkConnection::Kind kind(std::string_view bsdName, const std::optional<std::string>& displayName,
                             const std::optional<std::string>& type) {
    using Kind = NetworkConnection::Kind;
    // The order decides where tests overlap. An interface shown as "iPhone USB" with type Ethernet
    // is an iphone, and one named bridge0 is thunderbolt even when its type is Ethernet, because
    // that type is looked at last. The Wi-Fi type beats the name tests.
    if (type == wifiType) return Kind::wifi;
    if (isTunnel(bsdName)) return Kind::vpn;
    if (displayName && lowercased(*displayName).find("iphone") != std::string::npos) return Kind::iphone;
    if (displayName && displayName->starts_with("Thunderbolt")) return Kind::thunderbolt;
    if (bsdName.starts_with("bridge")) return Kind::thunderbolt;
    if (!type) return Kind::other;
    if (type == ethernetTypeName) return Kind::ethernet;
    return Kind::other;
}

std::vector<NetworkConnection> connections(const std::optional<Counters>& before, const Counters& after,
                                           std::optional<double> window, const Context& context) {
    // Gathered by name in one pass, since an interface's addresses and baud rate sit in different
    // entries.
    std::set<std::string> addressed, upAndRunning;
    std::map<std::string, uint64_t> baud;
    // One list of the interfaces serves the whole reading: each list is a round trip
    // to the kernel, and a monitor reads the connections at every sample.
    const auto entries = hostEntries(context.host);
    for (const auto& entry : entries) {
        if ((entry.flags & NetworkHost::up) && (entry.flags & NetworkHost::running)) upAndRunning.insert(entry.name);
        if (!entry.address) continue;
        const auto family = entry.address->family;
        if (family == NetworkHost::Family::ipv4 || family == NetworkHost::Family::ipv6) addressed.insert(entry.name);
        if (family == NetworkHost::Family::link && entry.address->link) baud[entry.name] = entry.address->link->baudRate;
    }

    const auto table = context.descriptions.table(context.host, context.clock.now());
    const auto primary = context.host.primaryInterface();
    const auto wifiReading = wifi(context.host);
    // Without a positive window the rate fields keep their initial values, which also keeps rate()
    // from dividing by 0.
    const bool rates = window && *window > 0;

    std::vector<NetworkConnection> list;
    for (const auto& name : upAndRunning) {  // ascending
        // Spares a scan of the entries for interfaces with no IP address; hasRoutableAddressIn
        // then rules out those with only link-local IPv6.
        if (!addressed.contains(name)) continue;
        if (startsWithAny(name, skippedPrefixes) || !hasRoutableAddressIn(entries, name)) continue;
        std::optional<std::string> display, type;
        if (const auto found = table.find(name); found != table.end()) std::tie(display, type) = found->second;
        NetworkConnection connection;
        connection.bsdName = name;
        connection.kind = kind(name, display, type);
        if (const auto found = baud.find(name); found != baud.end() && found->second != 0)
            connection.linkBitsPerSec = static_cast<double>(found->second);
        if (connection.kind == NetworkConnection::Kind::wifi && wifiReading && wifiReading->name == name) {
            connection.wifi = wifiReading->details;
            // The Wi-Fi rate replaces the link entry's baud rate: 866 Mbit/s becomes 866,000,000.
            if (wifiReading->txMbps) connection.linkBitsPerSec = *wifiReading->txMbps * 1'000'000;
        }
        if (connection.kind == NetworkConnection::Kind::vpn) {
            // A tunnel is shown without a link rate, whatever its link entry held.
            connection.linkBitsPerSec.reset();
            connection.name = "VPN";
        } else {
            connection.name = display.value_or(name);
        }
        connection.primary = primary && *primary == name;
        if (rates) {
            connection.inBytesPerSec = rate(before, after, name, *window, &ByteCounts::in);
            connection.outBytesPerSec = rate(before, after, name, *window, &ByteCounts::out);
        }
        connection.address = ipv4AddressIn(entries, name);
        list.push_back(std::move(connection));
    }
    // The primary interface leads. Names compare as text, so en10 comes before en2.
    std::stable_sort(list.begin(), list.end(), [](const NetworkConnection& a, const NetworkConnection& b) {
        if (a.primary != b.primary) return a.primary;
        return a.bsdName < b.bsdName;
    });
    return list;
}

std::vector<NetworkConnection> connections(const std::optional<Counters>& before, const Counters& after,
                                           std::optional<double> window) {
    return connections(before, after, window, Context::live());
}

// Sums bytes per second over interfaces present in both maps. With a window of 2, en0 going from
// 500 to 1500 in and 100 to 300 out adds 500 and 100. Tunnels are left out because their traffic
// also crosses the interface beneath them and would count twice.
std::pair<double, double> totals(const std::optional<Counters>& before, const Counters& after,
                                 std::optional<double> window) {
    // Written as !(x > 0) so that NaN is refused too.
    if (!window || !(*window > 0) || !before) return {0, 0};
    double in = 0, out = 0;
    for (const auto& [name, now] : after) {
        if (startsWithAny(name, skippedPrefixes) || isTunnel(name)) continue;
        const auto then = before->find(name);
        // The count of a newly seen interface would otherwise appear as traffic of this window.
        if (then == before->end()) continue;
        // Unlike rate(), a fall in either counter drops both directions of the interface for this
        // window.
        if (now.in < then->second.in || now.out < then->second.out) continue;
        in += static_cast<double>(now.in - then->second.in) / *window;
        out += static_cast<double>(now.out - then->second.out) / *window;
    }
    return {in, out};
}

// ---- Texts -----------------------------------------------------------------------------

std::string speed(double bitsPerSecond) {
    if (bitsPerSecond >= 1'000'000'000) {
        // 1,000,000,000 becomes "1.0 Gbit/s" and then "1 Gbit/s"; 2,500,000,000 keeps its tenth as
        // "2.5 Gbit/s".
        std::string text = formatted(bitsPerSecond / 1'000'000'000, 1) + " Gbit/s";
        for (auto at = text.find(".0 "); at != std::string::npos; at = text.find(".0 ", at)) text.replace(at, 3, " ");
        return text;
    }
    // Whole megabits: 866,700,000 gives "867 Mbit/s".
    return formatted(bitsPerSecond / 1'000'000, 0) + " Mbit/s";
}

}  // namespace norvo::Network
