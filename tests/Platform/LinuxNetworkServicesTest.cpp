/*
 * Checks that default routes and the connection manager's listing become network services. Both
 * parsers first get text directly. An instance then runs over a fake proc folder and a shell
 * script standing in for the manager, and joins both lists with the manager's entries last.
 */
#include "NorvoCore/Platform/Linux/LinuxNetworkServices.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Service = NetworkServices::Service;
using testing::TempFolder;

// Two eth0 routes with metrics 200 and 100 test the choice between rivals on one interface.
constexpr const char* routeTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0200000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t0300000A\t0002\t0\t0\t10\t00000000\t0\t0\t0\n"  // not up
    "wg0\t00000000\t0100000A\t0003\t0\t0\t5\t80000000\t0\t0\t0\n";   // not a default route

TEST(LinuxNetworkServicesTest, DefaultRoutesGiveOneServicePerInterface) {
    // Addresses are the host-order hexadecimal of the address bytes, as on this machine.
    const auto services = LinuxNetworkServices::routeServices(routeTable);
    const auto gateway = [](uint32_t bytes) {
        char text[16];
        const auto* b = reinterpret_cast<const uint8_t*>(&bytes);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return std::string(text);
    };
    // The lower metric gives eth0 its gateway, and services stand in order of first appearance,
    // not of metric. A zero gateway becomes nullopt.
    EXPECT_EQ(services, (std::vector<Service>{{"wlan0", "wlan0", gateway(0x0101A8C0), std::nullopt},
                                              {"eth0", "eth0", gateway(0x0200000A), std::nullopt},
                                              {"tun0", "tun0", std::nullopt, std::nullopt}}));
    EXPECT_TRUE(LinuxNetworkServices::routeServices("").empty());
}

TEST(LinuxNetworkServicesTest, ManagerConnectionsNameTheirDevices) {
    // Fields are name, id and device, where a backslash escapes a colon or another backslash. A
    // connection without a device is left out, as is a line without the separators.
    const auto services = LinuxNetworkServices::managerServices(
        "Office VPN:6f1e-11:wg0\n"
        "Home\\: upstairs:77aa-12:wlan0\n"
        "Back\\\\slash:88bb-13:tun1\n"
        "Dormant:99cc-14:\n"
        "broken line\n");
    EXPECT_EQ(services, (std::vector<Service>{{"6f1e-11", "wg0", std::nullopt, "Office VPN"},
                                              {"77aa-12", "wlan0", std::nullopt, "Home: upstairs"},
                                              {"88bb-13", "tun1", std::nullopt, "Back\\slash"}}));
}

TEST(LinuxNetworkServicesTest, ServicesJoinRoutesAndTheManager) {
    TempFolder folder;
    folder.write("proc/net/route", routeTable);
    const auto manager = folder.write("nmcli", "#!/bin/sh\nprintf 'Office VPN:6f1e-11:wg0\\n'\n");
    std::filesystem::permissions(manager, std::filesystem::perms::owner_all);
    LinuxNetworkServices services({folder / "proc", manager});
    const auto list = services.services();
    ASSERT_TRUE(list);
    // Three services come from the routes; wg0 has no default route, so the manager alone supplies
    // it.
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ(list->back(), (Service{"6f1e-11", "wg0", std::nullopt, "Office VPN"}));

    // A manager that fails or is missing names nothing; the routes still count.
    folder.write("nmcli", "#!/bin/sh\nexit 8\n");
    EXPECT_EQ(services.services()->size(), 3u);
    LinuxNetworkServices without({folder / "proc", folder / "missing"});
    EXPECT_EQ(without.services()->size(), 3u);
    // A missing route table gives no list at all, which differs from an empty one.
    LinuxNetworkServices nothing({folder / "nowhere", manager});
    EXPECT_FALSE(nothing.services());
}

}  // namespace
}  // namespace norvo
