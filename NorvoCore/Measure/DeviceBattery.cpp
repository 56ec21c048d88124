/*
 * Collects battery levels from two sources and merges them into one list by device name. Input
 * devices come from the HID services with a single percentage; Bluetooth devices come from a JSON
 * report printed by an external tool and may carry main, left, right and case levels as text. The
 * HID list is built first, so its entry wins when both sources have the same name. A source that
 * fails contributes nothing, and the other still counts.
 */
#include "NorvoCore/Measure/DeviceBattery.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <algorithm>
#include <charconv>

namespace norvo {
namespace {

bool hasName(const std::vector<DeviceBattery>& devices, const std::string& name) {
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceBattery& device) { return device.name == name; });
}

bool allObjects(const Json& list) {
    return std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_object(); });
}

// A missing key and a value that isn't a JSON string both read as no level, so a bare 85 is not
// accepted while "85%" is.
std::optional<int64_t> levelAt(const Json& properties, const char* key) {
    const auto found = properties.find(key);
    if (found == properties.end() || !found->is_string()) return std::nullopt;
    return DeviceBattery::level(found->get_ref<const std::string&>());
}

std::string minorTypeOf(const Json& properties) {
    const auto found = properties.find("device_minorType");
    if (found == properties.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

}  // namespace

std::optional<int64_t> DeviceBattery::lowest() const {
    std::optional<int64_t> result;
    // Absent values are skipped: left 40 and right 35 without a main level give 35.
    for (const auto& value : {percent, left, right})
        if (value && (!result || *value < *result)) result = value;
    return result;
}

// The result isn't held to 0 to 100: "250%" gives 250 and "-5" gives -5. Blanks around the number
// are dropped, but one between digits stops the parse and rejects the text.
std::optional<int64_t> DeviceBattery::level(std::string_view text) {
    std::string digits;
    for (const char c : text)
        if (c != '%') digits += c;
    const auto first = digits.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    std::string_view number(digits.data() + first, digits.find_last_not_of(" \t") - first + 1);
    // std::from_chars takes a minus sign but no plus sign, so one leading plus is removed by hand.
    // The check that follows rejects a lone "+", and also "+-5", which would otherwise parse as
    // -5.
    if (number.front() == '+') {
        number.remove_prefix(1);
        if (number.empty() || number.front() == '-') return std::nullopt;
    }
    int64_t value = 0;
    const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The parse must end at the last character, which rejects "85x"; a number too large for 64
    // bits fails through the error code.
    if (error != std::errc{} || stop != number.data() + number.size()) return std::nullopt;
    return value;
}

// Compares the whole text, unlike hidKind, so "Gaming Headset" gives "other".
std::string DeviceBattery::bluetoothKind(std::string_view minorType) {
    const std::string lower = lowercased(minorType);
    if (lower == "headphones" || lower == "headset" || lower == "speaker") return "headphones";
    if (lower == "keyboard" || lower == "mouse" || lower == "trackpad") return lower;
    return "other";
}

std::string DeviceBattery::hidKind(std::string_view product) {
    const std::string lower = lowercased(product);
    // The word may stand anywhere in the product name, and this order decides when two occur:
    // "Keyboard with Trackpad" is a keyboard.
    for (const char* kind : {"keyboard", "trackpad", "mouse"})
        if (lower.find(kind) != std::string::npos) return kind;
    return "other";
}

std::vector<DeviceBattery> DeviceBattery::hidDevices(HIDBatteries& hid) {
    std::vector<DeviceBattery> devices;
    const auto services = hid.services();
    if (!services) return devices;
    for (const auto& service : *services) {
        if (!service.batteryPercent || !service.product) continue;
        // The first service with a level takes the name; one without a level was skipped above and
        // doesn't block a later one.
        if (hasName(devices, *service.product)) continue;
        DeviceBattery device;
        device.name = *service.product;
        device.kind = hidKind(*service.product);
        device.percent = service.batteryPercent;
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<DeviceBattery> DeviceBattery::bluetoothDevices(std::string_view report) {
    std::vector<DeviceBattery> devices;
    const auto root = parseJson(report);
    if (!root || !root->is_object()) return devices;
    const auto controllers = root->find("SPBluetoothDataType");
    if (controllers == root->end() || !controllers->is_array()) return devices;
    if (!allObjects(*controllers)) return devices;
    for (const auto& controller : *controllers) {
        // A list with anything but objects in it counts as no list at all.
        const auto connected = controller.find("device_connected");
        if (connected == controller.end() || !connected->is_array() || !allObjects(*connected)) continue;
        for (const auto& element : *connected) {
            for (const auto& [name, properties] : element.items()) {
                if (!properties.is_object()) continue;
                DeviceBattery device;
                device.name = name;
                device.kind = bluetoothKind(minorTypeOf(properties));
                device.percent = levelAt(properties, "device_batteryLevelMain");
                device.left = levelAt(properties, "device_batteryLevelLeft");
                device.right = levelAt(properties, "device_batteryLevelRight");
                device.caseLevel = levelAt(properties, "device_batteryLevelCase");
                // A case level alone is enough to list the device, although lowest() ignores it.
                if (device.lowest() || device.caseLevel) devices.push_back(std::move(device));
            }
        }
    }
    return devices;
}

std::optional<std::vector<uint8_t>> DeviceBattery::runTool(const std::string& path,
                                                           const std::vector<std::string>& arguments, double timeout,
                                                           Clock& clock) {
    auto result = Bounded::run(path, arguments, timeout, clock);
    if (result.timedOut || result.status != 0) return std::nullopt;
    return std::move(result.output);
}

std::vector<DeviceBattery> DeviceBattery::read(HIDBatteries& hid, const std::string& profiler, double timeout,
                                               Clock& clock) {
    auto devices = hidDevices(hid);
    const auto report = runTool(profiler, {"SPBluetoothDataType", "-json"}, timeout, clock);
    if (!report) return devices;
    const std::string_view text(reinterpret_cast<const char*>(report->data()), report->size());
    // The check runs against the growing list, so a name that occurs twice in the report is also
    // added once.
    for (auto& device : bluetoothDevices(text))
        if (!hasName(devices, device.name)) devices.push_back(std::move(device));
    return devices;
}

std::vector<DeviceBattery> DeviceBattery::read() {
    return read(HIDBatteries::system(), ToolPaths::path(profilerPath), profilerTimeout);
}

}  // namespace norvo
