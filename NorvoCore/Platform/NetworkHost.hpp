// The machine's network interfaces as the system lists them: the interface-address
// entries (name, flags, address, link counters), the system's descriptions of its
// interfaces, the primary IPv4 interface, and the Wi-Fi client's view of its default
// interface. The seam returns raw shapes; kinds, rates, ordering and texts are made by
// the library's `Network`.
#pragma once
#include "NorvoCore/Platform/ReadingPass.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class NetworkHost : public PassHost {
public:
    enum class Family { link, ipv4, ipv6, other };

    // What a link-level entry carries: the link speed and the 32-bit byte counters.
    struct LinkData {
        uint64_t baudRate = 0;  // bits per second; 0 when unknown
        uint32_t inBytes = 0;
        uint32_t outBytes = 0;
    };

    struct Address {
        Family family = Family::other;
        std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
        std::optional<LinkData> link;     // link-level entries only
    };

    // One interface-address entry.
    struct Entry {
        std::string name;
        uint32_t flags = 0;  // IFF_UP 0x1, IFF_RUNNING 0x40
        std::optional<Address> address;
    };

    // The system's description of one interface.
    struct Description {
        std::optional<std::string> bsdName;
        std::optional<std::string> displayName;
        std::optional<std::string> type;  // "IEEE80211", "Ethernet", ...
    };

    struct WiFiChannel {
        int64_t number = 0;
        int64_t band = 0;   // 1: 2.4 GHz, 2: 5 GHz, 3: 6 GHz
        int64_t width = 0;  // 1: 20, 2: 40, 3: 80, 4: 160 MHz
    };

    // The Wi-Fi client's default interface.
    struct WiFiInterface {
        std::optional<std::string> name;
        bool powerOn = false;
        double transmitRate = 0;  // Mbit/s; 0 when unknown
        std::optional<WiFiChannel> channel;
        int64_t rssi = 0;   // dBm; 0 when unknown
        int64_t noise = 0;  // dBm; 0 when unknown
        int64_t phyMode = 0;  // 1 11a, 2 11b, 3 11g, 4 11n, 5 11ac, 6 11ax, 7 11be; 0 unknown
    };

    static constexpr uint32_t up = 0x1;
    static constexpr uint32_t running = 0x40;


    // Every interface-address entry in the system's order; absent when the list cannot
    // be read. Within a pass, one list serves every question.
    virtual std::optional<std::vector<Entry>> entries() = 0;
    // Every interface the system describes; absent when it gives no list.
    virtual std::optional<std::vector<Description>> descriptions() = 0;
    // The BSD name of the primary IPv4 interface.
    virtual std::optional<std::string> primaryInterface() = 0;
    // Absent when the machine has no Wi-Fi interface.
    virtual std::optional<WiFiInterface> wifiInterface() = 0;

    // This machine.
    static NetworkHost& live();
};

}  // namespace norvo
