// Network interfaces whose every answer is set by the test, with helpers that lay out
// the entries one interface at a time.
#pragma once
#include "NorvoCore/Platform/NetworkHost.hpp"

#include <cstdio>

namespace norvo::testing {

// Answers are copies of public fields, so a change to a field shows at the next read. The add
// helpers append one entry per address, so an interface with both a link and an IPv4 address takes
// two calls with the same name. The helpers write through the optional lists, which must hold a
// value at that point: set one to nullopt only after the last helper call on it.
class FakeNetworkHost final : public NetworkHost {
public:
    std::optional<std::vector<Entry>> list = std::vector<Entry>{};
    std::optional<std::vector<Description>> described = std::vector<Description>{};
    std::optional<std::string> primary;
    std::optional<WiFiInterface> wifi;
    // Goes up even when the answer is nullopt, so failed reads count too.
    int descriptionCalls = 0;

    std::optional<std::vector<Entry>> entries() override { return list; }
    std::optional<std::vector<Description>> descriptions() override {
        ++descriptionCalls;
        return described;
    }
    std::optional<std::string> primaryInterface() override { return primary; }
    std::optional<WiFiInterface> wifiInterface() override { return wifi; }

    static constexpr uint32_t upAndRunning = up | running;

    void addLink(const std::string& name, uint32_t in, uint32_t out, uint64_t baud = 0,
                 uint32_t flags = upAndRunning) {
        Address address;
        address.family = Family::link;
        address.link = LinkData{baud, in, out};
        list->push_back({name, flags, address});
    }
    // "a.b.c.d"
    void addIPv4(const std::string& name, const std::string& dotted, uint32_t flags = upAndRunning) {
        Address address;
        address.family = Family::ipv4;
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        address.bytes[0] = static_cast<uint8_t>(a);
        address.bytes[1] = static_cast<uint8_t>(b);
        address.bytes[2] = static_cast<uint8_t>(c);
        address.bytes[3] = static_cast<uint8_t>(d);
        list->push_back({name, flags, address});
    }
    // Only the first two bytes matter to the rules.
    void addIPv6(const std::string& name, uint8_t first, uint8_t second, uint32_t flags = upAndRunning) {
        Address address;
        address.family = Family::ipv6;
        address.bytes[0] = first;
        address.bytes[1] = second;
        list->push_back({name, flags, address});
    }
    void describe(const std::string& name, std::optional<std::string> display, std::optional<std::string> type) {
        described->push_back({name, std::move(display), std::move(type)});
    }
};

}  // namespace norvo::testing
