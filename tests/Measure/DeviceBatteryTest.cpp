/*
 * Checks how battery levels of attached devices are gathered from two sources: HID services and
 * the JSON report of a profiler tool. Level texts and device kinds are parsed first, then each
 * source gives a list of devices, and read() joins the lists by name with HID in front. Fake
 * services, shell scripts and a temporary sysfs tree replace the hardware. A source that fails has
 * to leave the other's devices intact.
 */
#include "NorvoCore/Measure/DeviceBattery.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeHIDBatteries.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace norvo {
namespace {

using testing::FakeHIDBatteries;
using testing::TempFolder;
constexpr auto none = std::nullopt;

// What `system_profiler SPBluetoothDataType -json` prints, cut down to what is read.
const char* const report = R"({
  "SPBluetoothDataType" : [
    {
      "controller_properties" : { "controller_state" : "attrib_on" },
      "device_connected" : [
        { "AirPods Pro" : { "device_minorType" : "Headphones", "device_batteryLevelLeft" : "100%",
                            "device_batteryLevelRight" : "90%", "device_batteryLevelCase" : "40%" } },
        { "Magic Keyboard" : { "device_minorType" : "Keyboard", "device_batteryLevelMain" : "85%" } },
        { "Boom" : { "device_minorType" : "SPEAKER", "device_batteryLevelMain" : " 85 % " } },
        { "Pad" : { "device_minorType" : "Gamepad", "device_batteryLevelMain" : "85.5%" } },
        { "Case Only" : { "device_batteryLevelCase" : "55%" } },
        { "Silent" : { "device_minorType" : "Mouse" } },
        { "Odd" : "not an object", "Numbers" : { "device_minorType" : 3, "device_batteryLevelMain" : 70 } },
        { "Magic Keyboard" : { "device_minorType" : "Keyboard", "device_batteryLevelMain" : "10%" } }
      ]
    },
    { "device_connected" : "none" },
    { "device_connected" : [ { "Second Controller" : { "device_batteryLevelMain" : "5%" } } ] }
  ]
})";

// The order is whole device, left, right, case. Levels left out are absent, which is not the same
// as 0.
DeviceBattery device(std::string name, std::string kind, std::optional<int64_t> percent,
                     std::optional<int64_t> left = none, std::optional<int64_t> right = none,
                     std::optional<int64_t> caseLevel = none) {
    return {std::move(name), std::move(kind), percent, left, right, caseLevel};
}

TEST(DeviceBatteryTest, LevelTexts) {
    struct Case {
        const char* text;
        std::optional<int64_t> level;
    };
    // Percent signs are dropped wherever they stand, then outer blanks, and the rest must be one
    // whole decimal integer. So "%8%5%" gives 85, but "8 5%" keeps its inner blank and gives
    // nothing. A number too large for 64 bits also gives nothing, while −5 passes: the range is
    // not checked here.
    const Case cases[] = {{"85%", 85},   {" 85 % ", 85},  {"\t40%\t", 40}, {"100", 100},
                          {"-5%", -5},   {"+7%", 7},      {"%8%5%", 85},   {"85.5%", none},
                          {"", none},    {"%", none},     {"8 5%", none},  {"abc", none},
                          {"+-5", none}, {"+", none},     {"0x10", none},  {"99999999999999999999%", none}};
    for (const auto& c : cases) EXPECT_EQ(DeviceBattery::level(c.text), c.level) << '"' << c.text << '"';
}

TEST(DeviceBatteryTest, Kinds) {
    // The whole minor type must match, in any case, so "Magic Mouse" is other although it contains
    // a known word.
    const std::pair<const char*, const char*> bluetooth[] = {
        {"Headphones", "headphones"}, {"HEADSET", "headphones"}, {"Speaker", "headphones"}, {"keyboard", "keyboard"},
        {"Mouse", "mouse"},           {"Trackpad", "trackpad"},  {"Gamepad", "other"},      {"", "other"},
        {"Magic Mouse", "other"},
    };
    for (const auto& [minor, kind] : bluetooth) EXPECT_EQ(DeviceBattery::bluetoothKind(minor), kind) << minor;

    // HID has just a product name, so here a word anywhere in it is enough. Where two occur,
    // keyboard goes before trackpad and trackpad before mouse, whatever their order in the name.
    const std::pair<const char*, const char*> hid[] = {
        {"Wireless Keyboard Pro", "keyboard"}, {"Travel Trackpad", "trackpad"},  {"MX Master Mouse", "mouse"},
        {"USB Receiver", "other"},            {"Keyboard with Trackpad", "keyboard"}, {"TRACKPAD mouse", "trackpad"},
    };
    for (const auto& [product, kind] : hid) EXPECT_EQ(DeviceBattery::hidKind(product), kind) << product;
}

TEST(DeviceBatteryTest, LowestAndIdentity) {
    EXPECT_EQ(device("a", "other", 50, 20, none).lowest(), 20);
    // The case's 40 is left out: the lowest level is that of the device or its two sides. With
    // only a case level, as in the next line, there is none.
    EXPECT_EQ(device("a", "other", none, 100, 90, 40).lowest(), 90);
    EXPECT_EQ(device("a", "other", none, none, none, 5).lowest(), none);
    EXPECT_EQ(device("a", "other", 7).lowest(), 7);
    EXPECT_EQ(device("Office Keyboard", "keyboard", 1).id(), "Office Keyboardkeyboard");
    EXPECT_EQ(device("Desk Mouse", "mouse", 1).id(), "Desk Mousemouse");
}

TEST(DeviceBatteryTest, BluetoothReport) {
    // Devices without a readable level are dropped: "85.5%" is not an integer, and the 70 in
    // Numbers is a number instead of text. The second controller has no device list and is skipped
    // without ending the read, so the third still counts. Both Magic Keyboard entries stay, since
    // repeated names are only sorted out in read().
    EXPECT_EQ(DeviceBattery::bluetoothDevices(report),
              (std::vector<DeviceBattery>{
                  device("AirPods Pro", "headphones", none, 100, 90, 40),
                  device("Magic Keyboard", "keyboard", 85),
                  device("Boom", "headphones", 85),
                  device("Case Only", "other", none, none, none, 55),
                  device("Magic Keyboard", "keyboard", 10),
                  device("Second Controller", "other", 5),
              }));
}

TEST(DeviceBatteryTest, ReportsOfAnotherShapeGiveNothing) {
    // The last two rows hold a good device next to a stray 1. An array with an element that is not
    // an object is rejected as a whole, so that device is lost too.
    const char* reports[] = {
        "",
        "not json",
        "[]",
        R"({})",
        R"({"SPBluetoothDataType": {}})",
        R"({"SPBluetoothDataType": [1, {"device_connected": [{"A": {"device_batteryLevelMain": "5%"}}]}]})",
        R"({"SPBluetoothDataType": [{"device_connected": [1, {"A": {"device_batteryLevelMain": "5%"}}]}]})",
    };
    for (const char* text : reports) EXPECT_TRUE(DeviceBattery::bluetoothDevices(text).empty()) << text;
}

TEST(DeviceBatteryTest, HIDDevices) {
    FakeHIDBatteries hid;
    // Both a level and a product name are required, so the second and third services fall out. For
    // a repeated name the first wins, which is why the keyboard has 70 and not 10.
    hid.list = std::vector<HIDBatteries::Service>{
        {70, "Wireless Keyboard Pro"}, {none, "Travel Trackpad"}, {30, none}, {55, "MX Master Mouse"},
        {10, "Wireless Keyboard Pro"},
    };
    EXPECT_EQ(DeviceBattery::hidDevices(hid), (std::vector<DeviceBattery>{device("Wireless Keyboard Pro", "keyboard", 70),
                                                                          device("MX Master Mouse", "mouse", 55)}));
    // No list at all, as opposed to an empty one, must also end in no devices.
    hid.list.reset();
    EXPECT_TRUE(DeviceBattery::hidDevices(hid).empty());
}

// A stand-in for the system profiler: a script in a temporary folder.
std::string tool(const TempFolder& folder, const std::string& body) {
    // The file name is fixed, so a folder holds one script at a time and another call replaces it.
    const auto path = folder.write("system_profiler", "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, which needs the execute permission on top of the #!
    // line.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

TEST(DeviceBatteryTest, ReadMergesHIDAndBluetoothByName) {
    TempFolder folder;
    folder.write("report.json", report);
    // The script exits with 9 unless it gets exactly the expected arguments. A wrong call
    // therefore loses the Bluetooth devices and fails the comparison below.
    const auto profiler = tool(folder, "[ \"$1 $2\" = 'SPBluetoothDataType -json' ] || exit 9\ncat '" +
                                           (folder / "report.json").string() + "'");
    FakeHIDBatteries hid;
    hid.list = std::vector<HIDBatteries::Service>{{60, "Magic Keyboard"}, {20, "Travel Trackpad"}};
    // The keyboard is in both sources: HID's 60 wins, and the report's 85 and 10 are dropped. The
    // remaining Bluetooth devices follow in report order.
    EXPECT_EQ(DeviceBattery::read(hid, profiler, 10),
              (std::vector<DeviceBattery>{
                  device("Magic Keyboard", "keyboard", 60),
                  device("Travel Trackpad", "trackpad", 20),
                  device("AirPods Pro", "headphones", none, 100, 90, 40),
                  device("Boom", "headphones", 85),
                  device("Case Only", "other", none, none, none, 55),
                  device("Second Controller", "other", 5),
              }));
}

TEST(DeviceBatteryTest, ProfilerFailuresLeaveTheHIDDevices) {
    TempFolder folder;
    FakeHIDBatteries hid;
    hid.list = std::vector<HIDBatteries::Service>{{60, "Magic Keyboard"}};
    const std::vector<DeviceBattery> only{device("Magic Keyboard", "keyboard", 60)};
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"fails", "echo '{\"SPBluetoothDataType\":[]}'; exit 1"},
        {"prints garbage", "echo nonsense"},
        // Ignores the polite request to stop, and so does its child: only the group kill ends them.
        {"hangs", "trap '' TERM; sleep 30 & sleep 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        // The limit is 0.3 seconds. Whatever goes wrong in the script, the result is exactly the
        // HID list.
        EXPECT_EQ(DeviceBattery::read(hid, tool(folder, c.body), 0.3), only);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));  // not the hang's 30 s
    }
    EXPECT_EQ(DeviceBattery::read(hid, (folder / "missing").string(), 1), only);
    // Here the profiler does not exist, so the machine's own read takes the failure path.
    EXPECT_EQ(DeviceBattery::read(hid, std::string(DeviceBattery::profilerPath), 1), only);
}

TEST(DeviceBatteryTest, RunToolGivesOutputOnlyOnSuccess) {
    TempFolder folder;
    EXPECT_EQ(DeviceBattery::runTool("/bin/sh", {"-c", "printf 'a b'"}, 5), (std::vector<uint8_t>{'a', ' ', 'b'}));
    // Success without output is an empty vector, not a missing one, so callers can tell it from a
    // failure.
    EXPECT_EQ(DeviceBattery::runTool("/bin/sh", {"-c", "exit 0"}, 5), std::vector<uint8_t>{});
    EXPECT_FALSE(DeviceBattery::runTool("/bin/sh", {"-c", "printf x; exit 2"}, 5));
    EXPECT_FALSE(DeviceBattery::runTool("/bin/sh", {"-c", "kill -TERM $$"}, 5));
    // The x is printed before the time runs out, but partial output is thrown away, just as it is
    // with a nonzero exit status or a death by signal.
    EXPECT_FALSE(DeviceBattery::runTool("/bin/sh", {"-c", "printf x; sleep 10"}, 0.2));
}

// The Linux seam: batteries of devices are the power supplies whose scope is "Device".
TEST(DeviceBatteryTest, SysfsDeviceBatteries) {
    // BAT0 and AC have no scope file, so they must not be listed. The last supply has only a
    // coarse capacity_level, which gives no percentage: it counts as a service but not as a device
    // with a battery level.
    TempFolder sys;
    sys.write("class/power_supply/BAT0/type", "Battery\n");
    sys.write("class/power_supply/BAT0/capacity", "80\n");
    sys.write("class/power_supply/AC/online", "1\n");
    sys.write("class/power_supply/hid-0005:046D:B35B.0003-battery/scope", "Device\n");
    sys.write("class/power_supply/hid-0005:046D:B35B.0003-battery/capacity", "55\n");
    sys.write("class/power_supply/hid-0005:046D:B35B.0003-battery/model_name", "Wireless Keyboard Pro\n");
    sys.write("class/power_supply/hid-0005:05AC:0265.0004-battery/scope", "Device\n");
    sys.write("class/power_supply/hid-0005:05AC:0265.0004-battery/capacity_level", "Normal\n");
    sys.write("class/power_supply/hid-0005:05AC:0265.0004-battery/model_name", "Magic Trackpad\n");
    const auto hid = HIDBatteries::fromSysfs(sys.path());
    const auto services = hid->services();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 2u);
    EXPECT_EQ((*services)[0].product, "Magic Trackpad");  // 05AC sorts before 046D: digits count as numbers
    EXPECT_EQ((*services)[0].batteryPercent, none);
    EXPECT_EQ(DeviceBattery::hidDevices(*hid),
              std::vector<DeviceBattery>{device("Wireless Keyboard Pro", "keyboard", 55)});

    TempFolder empty;
    // A machine without the power supply folder gives an empty list, not a missing one.
    EXPECT_EQ(HIDBatteries::fromSysfs(empty.path())->services()->size(), 0u);
}

TEST(DeviceBatteryTest, JSONForm) {
    // Keys come out sorted, and the absent percent is omitted instead of written as null. The next
    // line shows that a name alone is not enough to decode a device.
    EXPECT_EQ(NorvoStore::encoder().encode(device("AirPods", "headphones", none, 100, 90, 40)),
              R"({"caseLevel":40,"kind":"headphones","left":100,"name":"AirPods","right":90})");
    EXPECT_FALSE(NorvoStore::decoder().decode<DeviceBattery>(R"({"name":"x"})"));
}

}  // namespace
}  // namespace norvo
