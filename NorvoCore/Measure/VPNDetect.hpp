// One look at the machine's VPN tunnels: the tunnel interfaces that are up, with their
// service names and byte counters, and the set of underlying networks. Tunnels of a
// Tailscale network and those of a filtering proxy's 198.18.0.0/15 range are left out.
// Stateless; may run on any thread.
#pragma once
#include "NorvoCore/Platform/NetworkHost.hpp"
#include "NorvoCore/Platform/NetworkServices.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo {

struct VPNTunnel {
    std::string bsdName;    // utun3, ppp0, ipsec0, tun0, wg0
    std::string name;       // service name, "F5 BIG-IP", or "VPN (" + BSD name + ")"
    uint64_t inBytes = 0;   // the interface's 32-bit link counters widened
    uint64_t outBytes = 0;

    bool operator==(const VPNTunnel&) const = default;
};

namespace VPNDetect {

struct Reading {
    std::vector<VPNTunnel> tunnels;  // ascending by BSD name
    std::set<std::string> underlay;  // "en0 192.168.1.1": each non-tunnel service with a router

    bool operator==(const Reading&) const = default;
};

// The system's own tunnel names first; Linux's tun, WireGuard and the rest after them.
inline constexpr std::array<std::string_view, 5> tunnelPrefixes = {"utun", "ppp", "ipsec", "tun", "wg"};

bool isTunnel(std::string_view bsdName);
// 198.18.0.0/15, where filtering proxies put their interfaces.
bool isFilterAddress(std::string_view address);

// (tunnel BSD name → service name, underlay); empty both when the system cannot be asked.
std::pair<std::map<std::string, std::string>, std::set<std::string>> services();
std::pair<std::map<std::string, std::string>, std::set<std::string>> services(NetworkServices& system);

Reading read();
Reading read(NetworkHost& host, NetworkServices& system);

// True when the primary IPv4 interface is a tunnel.
bool fullTunnel();
bool fullTunnel(NetworkHost& host);

}  // namespace VPNDetect

}  // namespace norvo
