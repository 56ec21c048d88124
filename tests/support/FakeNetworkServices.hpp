// Network services whose every answer is set by the test.
#pragma once
#include "NorvoCore/Platform/NetworkServices.hpp"

namespace norvo::testing {

// Both helpers append to a list that must hold a value, and services() returns a copy of it; a
// tunnel gets no router, while a network gets no name and has its interface as its id too.
class FakeNetworkServices final : public NetworkServices {
public:
    std::optional<std::vector<Service>> list = std::vector<Service>{};

    std::optional<std::vector<Service>> services() override { return list; }

    void addTunnel(const std::string& id, const std::string& interface, std::optional<std::string> name) {
        list->push_back({id, interface, std::nullopt, std::move(name)});
    }
    void addNetwork(const std::string& interface, const std::string& router) {
        list->push_back({interface, interface, router, std::nullopt});
    }
};

}  // namespace norvo::testing
