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
//   come from /proc/net/wireless (dBm; a noise of -256 means none). The nl80211 netlink
//   family, which answers without privileges, adds the channel (from the operating
//   frequency and width), the transmit rate and signal of the associated station, and
//   the generation from the kind of that rate (HT 4, VHT 5, HE 6, EHT 7; a legacy rate
//   leaves it unknown). Without nl80211 those stay unknown.
#include "NorvoCore/Platform/Linux/TextFields.hpp"
#include "NorvoCore/Platform/Linux/LinuxNetworkHost.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/Linux/KernelFiles.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <map>
#include <cstring>
#include <ifaddrs.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace norvo {
namespace {

using linux_text::number;
using linux_text::readInteger;
using linux_text::splitFields;
using linux_text::splitLines;
using linux_text::trimmed;

constexpr uint32_t etherHardwareType = 1;  // ARPHRD_ETHER

// "-56." as /proc/net/wireless writes its levels.
std::optional<int64_t> level(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return number<int64_t>(text);
}

// Lists what a folder holds, sorted, because directory iteration comes in no fixed order and
// callers rely on "the first by name". The error_code forms keep the filesystem calls from
// throwing: a missing folder gives an empty list, and a failure midway ends the loop with the
// names gathered so far.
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

// ---- nl80211 ---------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// The attributes of a netlink block by type; a later one of the same type wins.
std::map<uint16_t, std::span<const uint8_t>> attributes(std::span<const uint8_t> block) {
    std::map<uint16_t, std::span<const uint8_t>> found;
    std::size_t at = 0;
    // Stops as soon as no whole header is left, so trailing padding or a cut-off tail is ignored.
    while (at + NLA_HDRLEN <= block.size()) {
        uint16_t length = 0, type = 0;
        std::memcpy(&length, block.data() + at, 2);
        std::memcpy(&type, block.data() + at + 2, 2);
        // A length below the header size would keep the loop from advancing, and one past the end
        // would read outside the block. Either one ends the walk, and the attributes found before
        // it are kept.
        if (length < NLA_HDRLEN || at + length > block.size()) break;
        // The top bits of the type are flags (nested, network byte order). Masking them lets a
        // nested attribute be found under its plain number.
        found[type & NLA_TYPE_MASK] = block.subspan(at + NLA_HDRLEN, length - NLA_HDRLEN);
        // The stored length leaves out the padding, but the next attribute starts on a 4-byte
        // boundary: a length of 5 moves on by 8.
        at += NLA_ALIGN(length);
    }
    return found;
}

template <class Int>
std::optional<Int> attributeValue(const std::map<uint16_t, std::span<const uint8_t>>& list, uint16_t type) {
    const auto found = list.find(type);
    // A payload too short for Int counts as absent; from a longer one only the leading bytes are
    // taken.
    if (found == list.end() || found->second.size() < sizeof(Int)) return std::nullopt;
    Int value{};
    // Copied rather than cast, since the payload is only a run of bytes and need not be aligned
    // for Int.
    std::memcpy(&value, found->second.data(), sizeof value);
    return value;
}

void appendAttribute(Bytes& message, uint16_t type, const void* data, std::size_t size) {
    // The length written covers header and payload without the padding, while the message grows by
    // the aligned size. Five payload bytes give a length of 9 and 12 bytes in the message, the
    // last three of them zero.
    const uint16_t length = static_cast<uint16_t>(NLA_HDRLEN + size);
    const std::size_t at = message.size();
    message.resize(at + NLA_ALIGN(length), 0);
    std::memcpy(message.data() + at, &length, 2);
    std::memcpy(message.data() + at + 2, &type, 2);
    if (size) std::memcpy(message.data() + at + NLA_HDRLEN, data, size);
}

// One generic-netlink conversation; replies wait at most a second.
class GenericNetlink {
public:
    // A failure at any step leaves descriptor_ at -1, which makes each later request() return
    // nothing, so callers need no separate check that the socket opened.
    GenericNetlink() : descriptor_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {
        if (descriptor_ < 0) return;
        // Without this limit a recv() that gets no answer would block for good. It applies to each
        // recv(), so a dump arriving in several datagrams may take longer in total.
        const timeval limit{1, 0};
        // The port id stays 0, which lets the kernel pick a unique one for this socket.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }
    ~GenericNetlink() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    // The object owns the descriptor; a copy would close the same one a second time.
    GenericNetlink(const GenericNetlink&) = delete;
    GenericNetlink& operator=(const GenericNetlink&) = delete;

    // The attribute blocks of every reply to one request; absent on an error or a timeout.
    std::optional<std::vector<Bytes>> request(uint16_t family, uint8_t command, uint8_t version, bool dump,
                                              const Bytes& attributeBlock) {
        if (descriptor_ < 0) return std::nullopt;
        // A fresh number for each request lets the loop below tell its own replies from leftovers
        // of an earlier one.
        const uint32_t sequence = ++sequence_;
        // Room for both headers comes first and the attributes follow it. The headers are copied
        // in afterwards, once the total length is known: an interface index alone makes 16 + 4 + 8
        // = 28 bytes.
        Bytes message(NLMSG_HDRLEN + GENL_HDRLEN, 0);
        message.insert(message.end(), attributeBlock.begin(), attributeBlock.end());
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(message.size());
        header.nlmsg_type = family;
        // With NLM_F_DUMP the kernel answers with a series of messages closed by NLMSG_DONE;
        // without it one object is asked for.
        header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
        header.nlmsg_seq = sequence;
        std::memcpy(message.data(), &header, sizeof header);
        const genlmsghdr generic{command, version, 0};
        std::memcpy(message.data() + NLMSG_HDRLEN, &generic, sizeof generic);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(descriptor_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(message.size()))
            return std::nullopt;

        std::vector<Bytes> replies;
        Bytes buffer(65536);
        // One datagram can hold several messages and a dump can span several datagrams, so reading
        // goes on until a message ends the conversation.
        while (true) {
            const ssize_t received = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
            // A timeout drops the replies already gathered, so a caller never takes half a dump
            // for a whole one.
            if (received <= 0) return std::nullopt;
            std::size_t at = 0;
            const auto end = static_cast<std::size_t>(received);
            while (at + NLMSG_HDRLEN <= end) {
                nlmsghdr reply{};
                std::memcpy(&reply, buffer.data() + at, sizeof reply);
                // The length comes from the received data and must be checked before it is used to
                // step or copy. After a bad one the next message cannot be located, so the whole
                // request fails.
                if (reply.nlmsg_len < NLMSG_HDRLEN || at + reply.nlmsg_len > end) return std::nullopt;
                const std::size_t next = at + NLMSG_ALIGN(reply.nlmsg_len);
                // Messages with another number, such as a late answer to a request that timed out,
                // are stepped over.
                if (reply.nlmsg_seq == sequence) {
                    if (reply.nlmsg_type == NLMSG_DONE) return replies;
                    if (reply.nlmsg_type == NLMSG_ERROR) {
                        // Starts as a failure, so an error message too short to carry its code is
                        // not read as success. A code of 0 is an acknowledgement and ends the
                        // request normally.
                        int32_t error = -1;
                        if (reply.nlmsg_len >= NLMSG_HDRLEN + sizeof error)
                            std::memcpy(&error, buffer.data() + at + NLMSG_HDRLEN, sizeof error);
                        if (error != 0) return std::nullopt;
                        return replies;
                    }
                    // Both headers are cut off, so each stored reply starts at its first attribute
                    // and can go straight to attributes().
                    if (reply.nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN)
                        replies.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at + NLMSG_HDRLEN + GENL_HDRLEN),
                                             buffer.begin() + static_cast<std::ptrdiff_t>(at + reply.nlmsg_len));
                    // A reply not marked as part of a series is the whole answer. Waiting for
                    // NLMSG_DONE after it would only run into the timeout.
                    if (!(reply.nlmsg_flags & NLM_F_MULTI)) return replies;
                }
                at = next;
            }
        }
    }

private:
    int descriptor_ = -1;
    uint32_t sequence_ = 0;
};

// Channel number and band (1: 2.4, 2: 5, 3: 6 GHz) of an operating frequency in MHz.
std::pair<int64_t, int64_t> channelOf(uint32_t frequency) {
    // Channel 14 lies off the 5 MHz grid of the other 2.4 GHz channels and needs its own case.
    if (frequency == 2484) return {14, 1};
    // 2437 MHz gives (2437 - 2407) / 5 = 6.
    if (frequency >= 2412 && frequency <= 2472) return {(frequency - 2407) / 5, 1};
    // This 6 GHz channel lies below the base of the next formula, where the unsigned subtraction
    // would wrap around.
    if (frequency == 5935) return {2, 3};
    // 5975 MHz gives (5975 - 5950) / 5 = 5.
    if (frequency >= 5955 && frequency <= 7115) return {(frequency - 5950) / 5, 3};
    // 5180 MHz gives (5180 - 5000) / 5 = 36.
    if (frequency >= 5000 && frequency < 5935) return {(frequency - 5000) / 5, 2};
    return {0, 0};
}

// nl80211's channel width as the Wi-Fi seam codes it (1: 20, 2: 40, 3: 80, 4: 160 MHz).
int64_t widthCode(uint32_t width) {
    switch (width) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20: return 1;
        case NL80211_CHAN_WIDTH_40: return 2;
        case NL80211_CHAN_WIDTH_80: return 3;
        case NL80211_CHAN_WIDTH_80P80:
        case NL80211_CHAN_WIDTH_160: return 4;
        // A width without a code here, such as 320 MHz, comes out as 0, the same value an absent
        // width gets.
        default: return 0;
    }
}

}  // namespace

// Without a frequency `wifi` is left alone. A frequency outside the known ranges still sets a
// channel, with number and band both 0.
void LinuxNetworkHost::applyInterfaceAttributes(std::span<const uint8_t> block, WiFiInterface& wifi) {
    const auto list = attributes(block);
    const auto frequency = attributeValue<uint32_t>(list, NL80211_ATTR_WIPHY_FREQ);
    if (!frequency) return;
    const auto [number, band] = channelOf(*frequency);
    const auto width = attributeValue<uint32_t>(list, NL80211_ATTR_CHANNEL_WIDTH);
    wifi.channel = WiFiChannel{number, band, width ? widthCode(*width) : 0};
}

// The values sit in nested blocks: the reply holds the station info, which holds the transmit
// rate, which holds the figures. Each level is parsed in turn, and a missing one ends the work
// with what was set before it.
void LinuxNetworkHost::applyStationAttributes(std::span<const uint8_t> block, WiFiInterface& wifi) {
    const auto list = attributes(block);
    const auto station = list.find(NL80211_ATTR_STA_INFO);
    if (station == list.end()) return;
    const auto info = attributes(station->second);
    // The signal is one signed byte in dBm, so 0xC8 reads as -56. A zero is taken as no reading
    // and keeps the value `wifi` already had.
    if (const auto signal = attributeValue<int8_t>(info, NL80211_STA_INFO_SIGNAL); signal && *signal != 0)
        wifi.rssi = *signal;
    const auto rate = info.find(NL80211_STA_INFO_TX_BITRATE);
    if (rate == info.end()) return;
    // Both rate fields count in units of 100 kbit/s, so 8667 becomes 866.7 Mbit/s. The 32-bit one
    // is preferred because 16 bits end at 6553.5 Mbit/s.
    const auto details = attributes(rate->second);
    if (const auto wide = attributeValue<uint32_t>(details, NL80211_RATE_INFO_BITRATE32))
        wifi.transmitRate = static_cast<double>(*wide) / 10;
    else if (const auto narrow = attributeValue<uint16_t>(details, NL80211_RATE_INFO_BITRATE))
        wifi.transmitRate = static_cast<double>(*narrow) / 10;
    // Tested from the newest generation down, and the first kind present decides. With none of
    // them phyMode keeps its value.
    if (details.contains(NL80211_RATE_INFO_EHT_MCS)) wifi.phyMode = 7;
    else if (details.contains(NL80211_RATE_INFO_HE_MCS)) wifi.phyMode = 6;
    else if (details.contains(NL80211_RATE_INFO_VHT_MCS)) wifi.phyMode = 5;
    else if (details.contains(NL80211_RATE_INFO_MCS)) wifi.phyMode = 4;
}

namespace {

// Fills in what nl80211 knows of the interface's link; leaves `wifi` as it is without it.
void askNL80211(const std::string& name, NetworkHost::WiFiInterface& wifi) {
    // An index of 0 means the system knows no interface by this name, and then no socket is
    // opened.
    const uint32_t index = ::if_nametoindex(name.c_str());
    if (index == 0) return;
    GenericNetlink netlink;
    Bytes request;
    // The family name travels as a C string; sizeof counts its terminating zero.
    appendAttribute(request, CTRL_ATTR_FAMILY_NAME, "nl80211", sizeof "nl80211");
    // The kernel hands out family numbers at run time, so the number of nl80211 has to be asked of
    // the controller, whose own number is fixed, before any other command can be sent.
    const auto control = netlink.request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, false, request);
    if (!control || control->empty()) return;
    const auto family = attributeValue<uint16_t>(attributes(control->front()), CTRL_ATTR_FAMILY_ID);
    if (!family) return;
    Bytes byIndex;
    appendAttribute(byIndex, NL80211_ATTR_IFINDEX, &index, sizeof index);
    if (const auto replies = netlink.request(*family, NL80211_CMD_GET_INTERFACE, 0, false, byIndex))
        for (const auto& reply : *replies) LinuxNetworkHost::applyInterfaceAttributes(reply, wifi);
    // Stations can only be listed here by a dump, as their addresses are not known. For a client
    // the list holds its access point; of several stations the first is used.
    if (const auto replies = netlink.request(*family, NL80211_CMD_GET_STATION, 0, true, byIndex); replies && !replies->empty())
        LinuxNetworkHost::applyStationAttributes(replies->front(), wifi);
}

}  // namespace

// A speed file reading 1000 gives 1,000,000,000 bits per second.
std::optional<uint64_t> LinuxNetworkHost::linkSpeed(const std::string& name) const {
    const auto speed = KernelFiles::read(roots_.sys / "class" / "net" / name / "speed");
    const auto megabits = linux_text::integerIn(speed);
    if (!megabits || *megabits <= 0) return std::nullopt;
    return static_cast<uint64_t>(*megabits) * 1'000'000;
}

// Uses the same key as wirelessNames(), so that within a pass both work from one reading of the
// interfaces.
std::optional<std::vector<NetworkHost::Entry>> LinuxNetworkHost::entries() {
    return passLinks_.get("links", [&] { return readLinks(); }).entries;
}

LinuxNetworkHost::Links LinuxNetworkHost::readLinks() const {
    Links links;
    ifaddrs* list = nullptr;
    // The returned Links has no entries at all, which tells a failed read apart from a machine
    // with an empty list.
    if (::getifaddrs(&list) != 0) return links;
    std::vector<Entry> result;
    // getifaddrs gives one item per address, so an interface with a link, an IPv4 and an IPv6
    // address yields three entries of the same name.
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        Entry entry;
        entry.name = item->ifa_name ? item->ifa_name : "";
        entry.flags = item->ifa_flags;
        // An interface can come without an address; its entry is then kept with name and flags
        // only.
        if (item->ifa_addr) {
            Address address;
            switch (item->ifa_addr->sa_family) {
                case AF_PACKET: {
                    address.family = Family::link;
                    sockaddr_ll link{};
                    std::memcpy(&link, item->ifa_addr, sizeof link);
                    // Indexes come from link-level items alone, so an interface without one is
                    // missing from this map and from what wirelessNames() looks through within a
                    // pass.
                    links.indexes[entry.name] = link.sll_ifindex;
                    if (item->ifa_data) {
                        // Only the leading counters: older kernels hand out a shorter block
                        // than this header's.
                        rtnl_link_stats stats{};
                        // Copies up to the end of tx_bytes, that is four 32-bit counters or 16
                        // bytes; the rest of `stats` stays zero.
                        std::memcpy(&stats, item->ifa_data, offsetof(rtnl_link_stats, tx_bytes) + sizeof stats.tx_bytes);
                        // An unknown speed is passed on as 0 here.
                        address.link = LinkData{linkSpeed(entry.name).value_or(0), stats.rx_bytes, stats.tx_bytes};
                    }
                    break;
                }
                case AF_INET: {
                    address.family = Family::ipv4;
                    sockaddr_in in{};
                    std::memcpy(&in, item->ifa_addr, sizeof in);
                    // The bytes stay in network order, the first part of the address first.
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
                // Other families are reported by kind alone, without address bytes.
                default: address.family = Family::other;
            }
            entry.address = address;
        }
        result.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    links.entries = std::move(result);
    return links;
}

std::optional<std::vector<NetworkHost::Description>> LinuxNetworkHost::descriptions() {
    const auto folder = roots_.sys / "class" / "net";
    std::vector<Description> result;
    for (const auto& name : interfaceNames(folder)) {
        const auto interface = folder / name;
        // Must come before the Ethernet test: wireless interfaces commonly report hardware type 1
        // as well and would otherwise be described as "Ethernet".
        if (isWireless(interface)) {
            result.push_back({name, "Wi-Fi", "IEEE80211"});
            continue;
        }
        // The missing "device" link is what rules out virtual interfaces such as loopback and
        // bridges.
        if (!pathExists(interface / "device") || readInteger(interface / "type") != etherHardwareType) continue;
        std::error_code error;
        // The driver is known by the last part of the link's target, so a target ending in
        // "drivers/ipheth" gives "ipheth". A link that cannot be read gives an empty name and
        // leaves "Ethernet" standing.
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
        // Destination and mask must both be zero for a route to cover all addresses. The test also
        // drops the table's heading line and lines cut short.
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
        const auto flags = number<uint32_t>(fields[3], 16);
        const auto metric = number<int64_t>(fields[6]);
        // A row whose flags or metric cannot be parsed is passed over rather than ranked with a
        // made-up value.
        if (!flags || !(*flags & 0x1) || !metric) continue;  // RTF_UP
        // With eth0 at metric 100 and wlan0 at 600, eth0 wins in either order. On equal metrics
        // the earlier row stays.
        if (!best || *metric < bestMetric) {
            best = std::string(fields[0]);
            bestMetric = *metric;
        }
    }
    return best;
}

// An unreadable table and a table without a default route both come back as nothing.
std::optional<std::string> LinuxNetworkHost::primaryInterface() {
    const auto table = KernelFiles::read(roots_.proc / "net" / "route");
    if (!table) return std::nullopt;
    return defaultRouteInterface(*table);
}

std::vector<std::string> LinuxNetworkHost::wirelessNames() {
    const auto folder = roots_.sys / "class" / "net";
    std::vector<std::string> names;
    // Within a pass the interfaces are those of the pass's list, when it could be read.
    const auto links = passLinks_.open() ? passLinks_.get("links", [&] { return readLinks(); }) : Links{};
    // Outside a pass, or when the list could not be read, the folder is scanned afresh and the
    // memory of earlier answers is neither used nor changed.
    if (!links.entries) {
        for (auto& name : interfaceNames(folder))
            if (isWireless(folder / name)) names.push_back(std::move(name));
        return names;
    }
    // Held until the function returns, since wireless_ is read in the loop and replaced after it.
    std::lock_guard guard(wirelessLock_);
    // Built anew from the interfaces present now, so those that have gone drop out and the memory
    // cannot grow without end.
    std::map<std::pair<std::string, int>, bool> seen;
    for (const auto& [name, index] : links.indexes) {  // ascending by name
        auto key = std::pair{name, index};
        const auto known = wireless_.find(key);
        // The index is part of the key because a name can be reused: a wlan0 that was index 3 and
        // returns as index 7 is looked up again.
        const bool wireless = known != wireless_.end() ? known->second : isWireless(folder / name);
        if (wireless) names.push_back(name);
        seen.emplace(std::move(key), wireless);
    }
    wireless_ = std::move(seen);
    return names;
}

// The loop returns during its first round, so only the first name counts, even if that interface
// is switched off and a later one is on.
std::optional<NetworkHost::WiFiInterface> LinuxNetworkHost::wifiInterface() {
    const auto folder = roots_.sys / "class" / "net";
    for (const auto& name : wirelessNames()) {
        WiFiInterface wifi;
        wifi.name = name;
        // Flags that cannot be read count as 0, which reports the power as off.
        wifi.powerOn = (readInteger(folder / name / "flags", 16).value_or(0) & up) != 0;
        if (const auto table = readFile(roots_.proc / "net" / "wireless")) {
            for (const auto line : splitLines(*table)) {
                // face: status link level noise ...
                const auto fields = splitFields(line);
                // The table writes the name with a colon attached, as in "wlan0:", which also
                // keeps its heading lines from matching.
                if (fields.size() < 5 || fields[0] != name + ":") continue;
                const auto signal = level(fields[3]);
                const auto noise = level(fields[4]);
                // A level that is zero or positive is not taken as a dBm reading, and rssi stays
                // unset.
                if (signal && *signal < 0) wifi.rssi = *signal;
                if (noise && *noise < 0 && *noise != -256) wifi.noise = *noise;
            }
        }
        // Comes after the table so that the station's signal, when there is one, replaces the
        // table's. With the power off the netlink round trips and their possible waits are spared.
        if (wifi.powerOn) askNL80211(name, wifi);
        return wifi;
    }
    return std::nullopt;
}

NetworkHost& NetworkHost::live() {
    // Built on first use, which the language makes thread-safe, and shared by all callers, so the
    // pass and the wireless memory are shared too.
    static LinuxNetworkHost host;
    return host;
}

}  // namespace norvo
