// Charge of wireless accessories: input devices that report their own battery, and the
// Bluetooth devices (headphones with left, right and case levels included) that the
// system profiler lists.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Platform/HIDBatteries.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct DeviceBattery {
    std::string name;
    std::string kind;  // "keyboard", "mouse", "trackpad", "headphones" or "other"
    std::optional<int64_t> percent;
    std::optional<int64_t> left;
    std::optional<int64_t> right;
    std::optional<int64_t> caseLevel;

    // Where the Bluetooth report comes from, and how long it may take.
    static constexpr std::string_view profilerPath = "/usr/sbin/system_profiler";
    static constexpr double profilerTimeout = 10;

    // The name immediately followed by the kind.
    std::string id() const { return name + kind; }
    // The lowest of percent, left and right; the case does not count.
    std::optional<int64_t> lowest() const;

    // The HID devices, then the Bluetooth devices whose name is not taken yet.
    static std::vector<DeviceBattery> read();
    static std::vector<DeviceBattery> read(HIDBatteries& hid, const std::string& profiler, double timeout,
                                           Clock& clock = SystemClock::shared());

    static std::vector<DeviceBattery> hidDevices(HIDBatteries& hid = HIDBatteries::system());
    // The devices of a `system_profiler SPBluetoothDataType -json` report that show a level.
    static std::vector<DeviceBattery> bluetoothDevices(std::string_view report);
    // The kind of a Bluetooth minor type.
    static std::string bluetoothKind(std::string_view minorType);
    // The kind of an HID product name.
    static std::string hidKind(std::string_view product);
    // A level text such as "85%": the whole number without percent signs and blanks.
    static std::optional<int64_t> level(std::string_view text);
    // The tool's standard output when it ran and exited with status 0 within `timeout`
    // seconds; a tool that overruns is killed together with its process group.
    static std::optional<std::vector<uint8_t>> runTool(const std::string& path, const std::vector<std::string>& arguments,
                                                       double timeout, Clock& clock = SystemClock::shared());

    bool operator==(const DeviceBattery&) const = default;

    NORVO_CODING(DeviceBattery, name, kind, percent, left, right, caseLevel)
};

}  // namespace norvo
