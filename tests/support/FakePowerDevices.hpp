// HID power devices whose elements and values are set by the test; each device counts
// the values asked of it and keeps the properties set on it.
#pragma once
#include "NorvoCore/Platform/PowerDevices.hpp"

#include <map>

namespace norvo::testing {

class FakePowerDevice final : public PowerDevices::Device {
public:
    std::map<std::string, Json> properties;
    std::optional<std::vector<PowerDevices::Element>> list = std::vector<PowerDevices::Element>{};
    std::map<uint64_t, int64_t> values;  // by cookie; a missing one fails
    int valueCalls = 0;

    std::optional<Json> property(const std::string& key) override {
        const auto found = properties.find(key);
        if (found == properties.end()) return std::nullopt;
        return found->second;
    }
    void setProperty(const std::string& key, const Json& value) override { properties[key] = value; }
    std::optional<std::vector<PowerDevices::Element>> elements() override { return list; }
    std::optional<int64_t> value(const PowerDevices::Element& element) override {
        ++valueCalls;
        const auto found = values.find(element.cookie);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }

    // An element of the power-device page with its value; returns its cookie.
    uint64_t add(uint32_t usage, std::optional<uint32_t> parent, std::optional<int64_t> value,
                 uint32_t exponent = 7, PowerDevices::ElementType type = PowerDevices::ElementType::feature,
                 uint32_t page = 0x84) {
        const uint64_t cookie = list->size() + 1;
        list->push_back({type, page, usage, parent, exponent, cookie});
        if (value) values[cookie] = *value;
        return cookie;
    }
};

class FakePowerDevices final : public PowerDevices {
public:
    bool opens = true;
    std::optional<std::vector<std::shared_ptr<Device>>> list = std::vector<std::shared_ptr<Device>>{};
    std::optional<uint32_t> openedPage;
    int closes = 0;

    bool open(uint32_t usagePage) override {
        openedPage = usagePage;
        return opens;
    }
    std::optional<std::vector<std::shared_ptr<Device>>> devices() override { return list; }
    void close() override { ++closes; }
};

}  // namespace norvo::testing
