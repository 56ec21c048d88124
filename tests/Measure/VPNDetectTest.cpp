/*
 * Checks how VPN tunnels are recognised, named and listed from faked network interfaces and
 * services. `services` turns the service list into display names by interface and into the
 * underlay, the set of non-tunnel interfaces with their routers. `read` joins this with the host's
 * addresses and link counters and leaves out tunnels that are down, lack IPv4, or belong to a
 * filter or mesh. `fullTunnel` looks at the primary interface alone. When a system list cannot be
 * had, the results are empty.
 */
#include "NorvoCore/Measure/VPNDetect.hpp"
#include "tests/support/FakeNetworkHost.hpp"
#include "tests/support/FakeNetworkServices.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::FakeNetworkHost;
using testing::FakeNetworkServices;

// Appends an address entry to an interface that counts as up and running. `host.list` must hold a
// list, since it is dereferenced without a check.
void addIPv6(FakeNetworkHost& host, const std::string& name, std::array<uint8_t, 16> bytes) {
    NetworkHost::Address address;
    address.family = NetworkHost::Family::ipv6;
    address.bytes = bytes;
    host.list->push_back({name, FakeNetworkHost::upAndRunning, address});
}

TEST(VPNDetectTest, TunnelNamesAndFilterAddresses) {
    struct Case {
        std::string text;
        bool tunnel;
        bool filter;
    };
    // The filter range spans 198.18 and 198.19 and ends before 198.20. The last row holds 198.18
    // in the middle of an address, so the match has to start at the front.
    for (const auto& [text, tunnel, filter] : std::vector<Case>{{"utun3", true, false},
                                                                {"ppp0", true, false},
                                                                {"ipsec0", true, false},
                                                                {"tun0", true, false},
                                                                {"wg0", true, false},
                                                                {"en0", false, false},
                                                                {"eth0", false, false},
                                                                {"198.18.0.1", false, true},
                                                                {"198.19.255.254", false, true},
                                                                {"198.20.0.1", false, false},
                                                                {"10.198.18.1", false, false}}) {
        EXPECT_EQ(VPNDetect::isTunnel(text), tunnel) << text;
        EXPECT_EQ(VPNDetect::isFilterAddress(text), filter) << text;
    }
}

TEST(VPNDetectTest, ServicesNameTunnelsAndCollectTheUnderlay) {
    FakeNetworkServices system;
    system.addNetwork("en0", "192.168.1.1");
    system.addNetwork("en7", "10.0.0.1");
    system.list->push_back({"en1", "en1", std::nullopt, "Wired"});  // no router: not underlay
    // The service identifier decides the name here: one starting with F5Networks yields "F5
    // BIG-IP", even though the service has a name of its own.
    system.addTunnel("F5Networks-1", "utun4", "ignored");
    // Without a name and a known identifier the interface gets no entry in the map; `read` then
    // makes up a name such as "VPN (utun5)".
    system.addTunnel("0A1B", "utun5", std::nullopt);
    system.addTunnel("0A1C", "wg0", "First");
    system.addTunnel("0A1D", "wg0", "Office");  // a later service replaces the earlier one
    system.list->push_back({"0A1E", "tun0", "10.8.0.1", "Work"});  // a tunnel's router is no underlay
    const auto [names, underlay] = VPNDetect::services(system);
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"utun4", "F5 BIG-IP"}, {"wg0", "Office"}, {"tun0", "Work"}}));
    // An underlay entry is interface and router joined by a space, so a new router on the same
    // interface also shows as a change.
    EXPECT_EQ(underlay, (std::set<std::string>{"en0 192.168.1.1", "en7 10.0.0.1"}));

    system.list = std::nullopt;
    const auto [none, empty] = VPNDetect::services(system);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(empty.empty());
}

TEST(VPNDetectTest, ReadListsUpTunnelsWithNamesAndCounters) {
    FakeNetworkHost host;
    FakeNetworkServices system;
    system.addNetwork("en0", "192.168.1.1");
    system.addTunnel("S1", "utun3", "Office");
    system.addTunnel("S2", "utun7", "Tailscale Tunnel");

    // Added before utun3 but expected after it, so the result does not follow the order of the
    // host's list.
    host.addLink("utun5", 10, 20);
    host.addIPv4("utun5", "10.8.0.2");
    host.addLink("utun3", 100, 200);
    host.addIPv4("utun3", "10.9.0.1");
    // A second IPv4 address on the same interface must not produce a second tunnel.
    host.addIPv4("utun3", "10.9.0.2");
    host.addIPv4("wg0", "10.10.0.2");             // no link entry: counters (0, 0)
    host.addIPv4("utun6", "198.18.0.1");          // a filtering proxy
    host.addIPv4("utun7", "100.64.0.1");          // named as Tailscale
    host.addIPv4("utun8", "100.64.0.2");
    addIPv6(host, "utun8", {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});  // mesh range
    host.addIPv4("utun9", "10.11.0.2", NetworkHost::up);  // not running
    host.addLink("utun10", 1, 1);                 // no IPv4 address
    // The prefix differs from the mesh range in its sixth byte, 0xe1 against 0xe0, so it is the
    // lack of IPv4 that keeps utun10 out.
    addIPv6(host, "utun10", {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    host.addIPv4("en0", "192.168.1.5");           // not a tunnel
    host.list->push_back({"utun11", FakeNetworkHost::upAndRunning, std::nullopt});  // no address at all

    const auto reading = VPNDetect::read(host, system);
    EXPECT_EQ(reading.tunnels, (std::vector<VPNTunnel>{{"utun3", "Office", 100, 200},
                                                       {"utun5", "VPN (utun5)", 10, 20},
                                                       {"wg0", "VPN (wg0)", 0, 0}}));
    EXPECT_EQ(reading.underlay, (std::set<std::string>{"en0 192.168.1.1"}));

    host.list = std::nullopt;
    // The services still report en0 at this point, but without the host's list the whole reading
    // is empty, underlay included.
    EXPECT_EQ(VPNDetect::read(host, system), VPNDetect::Reading{});
}

TEST(VPNDetectTest, FullTunnelWhenThePrimaryInterfaceIsATunnel) {
    FakeNetworkHost host;
    // No primary interface has been set yet, which counts as no full tunnel.
    EXPECT_FALSE(VPNDetect::fullTunnel(host));
    host.primary = "en0";
    EXPECT_FALSE(VPNDetect::fullTunnel(host));
    for (const auto* name : {"utun2", "tun0", "wg0", "ppp0"}) {
        host.primary = name;
        EXPECT_TRUE(VPNDetect::fullTunnel(host)) << name;
    }
}

}  // namespace
}  // namespace norvo
