/*
 * Lists the active VPN tunnels by joining two sources: the host's interface entries give state,
 * addresses and byte counters, and the network services give display names and the underlying
 * networks. A read first gathers facts per interface name over all entries, then filters and names
 * the interfaces that are up. Nothing is kept between calls, so comparing one look with the next
 * is left to the caller.
 */
#include "NorvoCore/Measure/VPNDetect.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace norvo::VPNDetect {
namespace {

constexpr std::string_view meshPrefix = "fd7a:115c:a1e0";  // Tailscale's IPv6 range

// The address as getnameinfo writes it numerically, up to its first zero byte.
std::string numericHost(const NetworkHost::Address& address) {
    // The zero-filled buffer is one byte longer than the size passed on, so strlen finds an end in
    // any case.
    char host[1025] = {};
    // Starts as a failure, so an address of another family yields an empty string.
    int status = EAI_FAMILY;
    if (address.family == NetworkHost::Family::ipv4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, address.bytes.data(), 4);
        status = ::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host - 1, nullptr, 0,
                               NI_NUMERICHOST);
    } else if (address.family == NetworkHost::Family::ipv6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
        status = ::getnameinfo(reinterpret_cast<const sockaddr*>(&in6), sizeof in6, host, sizeof host - 1, nullptr, 0,
                               NI_NUMERICHOST);
    }
    if (status != 0) return {};
    return decodingUTF8(std::string_view(host, std::strlen(host)));
}

}  // namespace

bool isTunnel(std::string_view bsdName) {
    for (const auto prefix : tunnelPrefixes)
        if (bsdName.starts_with(prefix)) return true;
    return false;
}

bool isFilterAddress(std::string_view address) {
    return address.starts_with("198.18.") || address.starts_with("198.19.");
}

std::pair<std::map<std::string, std::string>, std::set<std::string>> services(NetworkServices& system) {
    std::map<std::string, std::string> names;
    std::set<std::string> underlay;
    const auto list = system.services();
    if (!list) return {};
    for (const auto& service : *list) {
        if (isTunnel(service.interfaceName)) {
            // The service id outranks the user's name. With neither, no entry is made and read()
            // falls back to a name such as "VPN (utun3)".
            if (service.id.starts_with("F5Networks")) names[service.interfaceName] = "F5 BIG-IP";
            else if (service.userDefinedName) names[service.interfaceName] = *service.userDefinedName;
        } else if (service.router) {
            // Holding the router as well as the interface makes a move between two networks on the
            // same interface show as a change, provided their routers differ.
            underlay.insert(service.interfaceName + " " + *service.router);
        }
    }
    return {std::move(names), std::move(underlay)};
}

std::pair<std::map<std::string, std::string>, std::set<std::string>> services() {
    return services(NetworkServices::live());
}

Reading read(NetworkHost& host, NetworkServices& system) {
    const auto entries = host.entries();
    if (!entries) return {};
    std::set<std::string> up, mesh;
    std::map<std::string, std::pair<uint64_t, uint64_t>> counters;
    std::map<std::string, std::string> ipv4;
    for (const auto& entry : *entries) {
        // An interface can appear in several entries, one per address, so its facts are collected
        // by name and combined after the loop.
        if (!isTunnel(entry.name) || !entry.address) continue;
        const auto& address = *entry.address;
        if ((entry.flags & NetworkHost::up) && (entry.flags & NetworkHost::running)) up.insert(entry.name);
        switch (address.family) {
            case NetworkHost::Family::link:
                if (address.link) counters[entry.name] = {address.link->inBytes, address.link->outBytes};
                break;
            case NetworkHost::Family::ipv4: ipv4[entry.name] = numericHost(address); break;
            case NetworkHost::Family::ipv6:
                // Lowercased because the prefix is written in lower case.
                if (lowercased(numericHost(address)).starts_with(meshPrefix)) mesh.insert(entry.name);
                break;
            case NetworkHost::Family::other: break;
        }
    }

    auto [names, underlay] = services(system);
    Reading reading;
    // The set iterates in ascending order, which gives the tunnels the order the header promises.
    for (const auto& bsdName : up) {
        const auto address = ipv4.find(bsdName);
        // A tunnel without an IPv4 address is left out even when it is up and running.
        if (address == ipv4.end() || mesh.contains(bsdName) || isFilterAddress(address->second)) continue;
        std::string name = "VPN (" + bsdName + ")";
        if (const auto named = names.find(bsdName); named != names.end()) {
            // A second test by service name, for a tunnel that showed no address in the mesh
            // range.
            if (lowercased(named->second).find("tailscale") != std::string::npos) continue;
            name = named->second;
        }
        const auto count = counters.find(bsdName);
        // Without a link entry the tunnel is still reported, with both counters at zero.
        const auto [in, out] = count == counters.end() ? std::pair<uint64_t, uint64_t>{0, 0} : count->second;
        reading.tunnels.push_back({bsdName, std::move(name), in, out});
    }
    reading.underlay = std::move(underlay);
    return reading;
}

Reading read() { return read(NetworkHost::live(), NetworkServices::live()); }

bool fullTunnel(NetworkHost& host) {
    const auto primary = host.primaryInterface();
    // No primary interface counts as no full tunnel.
    return primary && isTunnel(*primary);
}

bool fullTunnel() { return fullTunnel(NetworkHost::live()); }

}  // namespace norvo::VPNDetect
