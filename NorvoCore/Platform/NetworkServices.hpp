// The network services the system has configured and running: for each, the interface
// it runs on, its IPv4 router and the name its owner gave it. The VPN watch names its
// tunnels and tells the underlying networks apart from these; every rule that reads
// them is the library's.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class NetworkServices {
public:
    struct Service {
        std::string id;                              // the system's identifier of the service
        std::string interfaceName;                   // BSD name of the interface it runs on
        std::optional<std::string> router = std::nullopt;           // IPv4 router, numeric
        std::optional<std::string> userDefinedName = std::nullopt;  // the name its owner gave it
        bool operator==(const Service&) const = default;
    };

    virtual ~NetworkServices() = default;

    // The running services in the system's order; absent when the system cannot be asked.
    virtual std::optional<std::vector<Service>> services() = 0;

    // This machine.
    static NetworkServices& live();
};

}  // namespace norvo
