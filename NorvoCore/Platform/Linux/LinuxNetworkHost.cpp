// How Linux answers the network seam.
//
// Entries: getifaddrs. The link-level entries are the AF_PACKET ones, whose data block
//   is the kernel's rtnl_link_stats with 32-bit byte counters; their link speed is
//   /sys/class/net/<name>/speed (Mbit/s; unknown when not positive).
// Descriptions: the interfaces of /sys/class/net that sit on hardware (a "device" link)
//   or are wireless. A wireless one ("wireless" or "phy80211" inside) is "Wi-Fi" of type
//   "IEEE80211"; an Ethernet one (type 1) is "Ethernet", "iPhone USB" behind the ipheth
//   driver, "Thunderbolt Bridge" behind the thunderbolt-net driver, all of type
//   "Ethernet". Other hardware gets no description.
// Primary interface: the default IPv4 route of /proc/net/route.
// Wi-Fi: the first wireless interface by name; power is its up flag; signal and noise
//   come from /proc/net/wireless (dBm; a noise of -256 means none). Rate, channel and
//   PHY mode need the nl80211 netlink family and stay unknown.
#include "NorvoCore/Platform/Linux/LinuxNetworkHost.hpp"

#include "NorvoCore/Foundation/Files.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace norvo {
namespace {

constexpr uint32_t ethernetType = 1;  // ARPHRD_ETHER

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t");
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return fields;
}

std::string trimmed(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\n");
    return std::string(text.substr(start, end - start + 1));
}

template <class Number>
std::optional<Number> number(std::string_view text, int base = 10) {
    Number value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// "-56." as /proc/net/wireless writes its levels.
std::optional<int64_t> level(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return number<int64_t>(text);
}

std::optional<int64_t> readInteger(const std::filesystem::path& file, int base = 10) {
    const auto text = readFile(file);
    if (!text) return std::nullopt;
    std::string value = trimmed(*text);
    if (base == 16 && value.starts_with("0x")) value.erase(0, 2);
    return number<int64_t>(value, base);
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::vector<std::string> interfaceNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isWireless(const std::filesystem::path& interface) {
    return pathExists(interface / "wireless") || pathExists(interface / "phy80211");
}

}  // namespace

std::optional<uint64_t> LinuxNetworkHost::linkSpeed(const std::string& name) const {
    const auto megabits = readInteger(roots_.sys / "class" / "net" / name / "speed");
    if (!megabits || *megabits <= 0) return std::nullopt;
    return static_cast<uint64_t>(*megabits) * 1'000'000;
}

std::optional<std::vector<NetworkHost::Entry>> LinuxNetworkHost::entries() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<Entry> result;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        Entry entry;
        entry.name = item->ifa_name ? item->ifa_name : "";
        entry.flags = item->ifa_flags;
        if (item->ifa_addr) {
            Address address;
            switch (item->ifa_addr->sa_family) {
                case AF_PACKET:
                    address.family = Family::link;
                    if (item->ifa_data) {
                        rtnl_link_stats stats{};
                        std::memcpy(&stats, item->ifa_data, sizeof stats);
                        address.link = LinkData{linkSpeed(entry.name).value_or(0), stats.rx_bytes, stats.tx_bytes};
                    }
                    break;
                case AF_INET: {
                    address.family = Family::ipv4;
                    sockaddr_in in{};
                    std::memcpy(&in, item->ifa_addr, sizeof in);
                    std::memcpy(address.bytes.data(), &in.sin_addr, 4);
                    break;
                }
                case AF_INET6: {
                    address.family = Family::ipv6;
                    sockaddr_in6 in6{};
                    std::memcpy(&in6, item->ifa_addr, sizeof in6);
                    std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
                    break;
                }
                default: address.family = Family::other;
            }
            entry.address = address;
        }
        result.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return result;
}

std::optional<std::vector<NetworkHost::Description>> LinuxNetworkHost::descriptions() {
    const auto folder = roots_.sys / "class" / "net";
    std::vector<Description> result;
    for (const auto& name : interfaceNames(folder)) {
        const auto interface = folder / name;
        if (isWireless(interface)) {
            result.push_back({name, "Wi-Fi", "IEEE80211"});
            continue;
        }
        if (!pathExists(interface / "device") || readInteger(interface / "type") != ethernetType) continue;
        std::error_code error;
        const auto driver = std::filesystem::read_symlink(interface / "device" / "driver", error).filename().string();
        std::string display = "Ethernet";
        if (driver == "ipheth") display = "iPhone USB";
        else if (driver == "thunderbolt-net" || driver == "thunderbolt_net") display = "Thunderbolt Bridge";
        result.push_back({name, display, "Ethernet"});
    }
    return result;
}

std::optional<std::string> LinuxNetworkHost::defaultRouteInterface(std::string_view routeTable) {
    std::optional<std::string> best;
    int64_t bestMetric = 0;
    for (const auto line : splitLines(routeTable)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        const auto fields = splitFields(line);
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
        const auto flags = number<uint32_t>(fields[3], 16);
        const auto metric = number<int64_t>(fields[6]);
        if (!flags || !(*flags & 0x1) || !metric) continue;  // RTF_UP
        if (!best || *metric < bestMetric) {
            best = std::string(fields[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

std::optional<std::string> LinuxNetworkHost::primaryInterface() {
    const auto table = readFile(roots_.proc / "net" / "route");
    if (!table) return std::nullopt;
    return defaultRouteInterface(*table);
}

std::optional<NetworkHost::WiFiInterface> LinuxNetworkHost::wifiInterface() {
    const auto folder = roots_.sys / "class" / "net";
    for (const auto& name : interfaceNames(folder)) {
        if (!isWireless(folder / name)) continue;
        WiFiInterface wifi;
        wifi.name = name;
        wifi.powerOn = (readInteger(folder / name / "flags", 16).value_or(0) & up) != 0;
        if (const auto table = readFile(roots_.proc / "net" / "wireless")) {
            for (const auto line : splitLines(*table)) {
                // face: status link level noise ...
                const auto fields = splitFields(line);
                if (fields.size() < 5 || fields[0] != name + ":") continue;
                const auto signal = level(fields[3]);
                const auto noise = level(fields[4]);
                if (signal && *signal < 0) wifi.rssi = *signal;
                if (noise && *noise < 0 && *noise != -256) wifi.noise = *noise;
            }
        }
        return wifi;
    }
    return std::nullopt;
}

NetworkHost& NetworkHost::live() {
    static LinuxNetworkHost host;
    return host;
}

}  // namespace norvo
