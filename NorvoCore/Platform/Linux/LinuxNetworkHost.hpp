// The network interfaces seen through Linux's getifaddrs, /sys/class/net and /proc/net.
// The folders are parameters so that tests can lay out small copies of them; the live
// host uses the real ones. getifaddrs itself always reads this machine.
#pragma once
#include "NorvoCore/Platform/Linux/PassMemo.hpp"
#include "NorvoCore/Platform/NetworkHost.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string_view>

namespace norvo {

class LinuxNetworkHost final : public NetworkHost {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path sys = "/sys";
    };

    LinuxNetworkHost() = default;
    explicit LinuxNetworkHost(Roots roots) : roots_(std::move(roots)) {}

    std::optional<std::vector<Entry>> entries() override;
    void beginPass() override { passLinks_.begin(); }
    void endPass() override { passLinks_.end(); }
    std::optional<std::vector<Description>> descriptions() override;
    std::optional<std::string> primaryInterface() override;
    std::optional<WiFiInterface> wifiInterface() override;

    // The interface of the default IPv4 route with the lowest metric in the text of
    // /proc/net/route.
    static std::optional<std::string> defaultRouteInterface(std::string_view routeTable);

    // What nl80211 reports of a Wi-Fi link, applied to `wifi`: the operating channel from
    // the attributes of an interface reply, and the transmit rate, signal and generation
    // from those of a station reply.
    static void applyInterfaceAttributes(std::span<const uint8_t> attributes, WiFiInterface& wifi);
    static void applyStationAttributes(std::span<const uint8_t> attributes, WiFiInterface& wifi);

private:
    // One read of the interface list: its entries and the index of each interface.
    struct Links {
        std::optional<std::vector<Entry>> entries;
        std::map<std::string, int> indexes;
    };
    Links readLinks() const;
    std::optional<uint64_t> linkSpeed(const std::string& name) const;
    // The wireless interfaces by name, ascending.
    std::vector<std::string> wirelessNames();

    Roots roots_;
    PassMemo<Links> passLinks_;
    // Whether an interface is wireless, by name and index: a device keeps its kind for as
    // long as it exists, so a sample asks only about interfaces it has not seen before.
    std::mutex wirelessLock_;
    std::map<std::pair<std::string, int>, bool> wireless_;
};

}  // namespace norvo
