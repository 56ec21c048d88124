// USB power devices as the HID layer shows them: open a session over the devices of one
// primary usage page, list them, and for each read its properties, its elements (type,
// usage, parent collection, unit exponent) and an element's current value. The seam
// hands the raw shapes over; every rule that picks and scales the values is the library's.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class PowerDevices {
public:
    enum class ElementType : uint32_t { inputMisc = 1, feature = 257, other = 0 };

    struct Element {
        ElementType type = ElementType::other;
        uint32_t usagePage = 0;
        uint32_t usage = 0;
        std::optional<uint32_t> parentUsage = std::nullopt;  // usage of the parent collection, when it has one
        uint32_t unitExponent = 0;            // as HID gives it
        uint64_t cookie = 0;                  // the device's own handle of the element

        bool operator==(const Element&) const = default;
    };

    class Device {
    public:
        virtual ~Device() = default;
        // A property of the device ("LocationID", ...); absent when it has none.
        virtual std::optional<Json> property(const std::string& key) = 0;
        virtual void setProperty(const std::string& key, const Json& value) = 0;
        // Every element of the device in its own order; absent when it gives none.
        virtual std::optional<std::vector<Element>> elements() = 0;
        // The element's current value, asked of the device; absent when the request fails.
        virtual std::optional<int64_t> value(const Element& element) = 0;
    };

    virtual ~PowerDevices() = default;

    // Opens a session over the devices whose primary usage page is `usagePage`; false
    // when it cannot be opened.
    virtual bool open(uint32_t usagePage) = 0;
    // The session's devices; absent when it has no device set.
    virtual std::optional<std::vector<std::shared_ptr<Device>>> devices() = 0;
    virtual void close() = 0;

    // This machine.
    static PowerDevices& live();
};

}  // namespace norvo
