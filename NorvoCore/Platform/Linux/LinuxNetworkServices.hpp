// Linux's running network services: one per interface with a default IPv4 route in
// /proc/net/route (its gateway, when the route has one, is the router), then the active
// connections of NetworkManager, when it answers, which name the interfaces they run on.
#pragma once
#include "NorvoCore/Platform/NetworkServices.hpp"

#include <filesystem>
#include <string_view>

namespace norvo {

class LinuxNetworkServices final : public NetworkServices {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path networkManager = "/usr/bin/nmcli";
    };

    LinuxNetworkServices() = default;
    explicit LinuxNetworkServices(Roots roots) : roots_(std::move(roots)) {}

    std::optional<std::vector<Service>> services() override;

    // One service per interface with a default IPv4 route in the text of /proc/net/route,
    // in the order of first appearance; of several routes the one with the lowest metric.
    static std::vector<Service> routeServices(std::string_view routeTable);
    // The connections in the terse output of `nmcli -t -f NAME,UUID,DEVICE connection show
    // --active`; a connection without a device names nothing and is left out.
    static std::vector<Service> managerServices(std::string_view terseOutput);

private:
    Roots roots_;
};

}  // namespace norvo
