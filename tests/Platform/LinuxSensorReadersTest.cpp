// The Linux readers behind the sensor, power and network seams, on small copies of
// /proc, /sys and /etc.
#include "NorvoCore/Measure/PowerReading.hpp"
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Platform/Linux/LinuxNetworkHost.hpp"
#include "NorvoCore/Platform/Linux/LinuxPowerSources.hpp"
#include "NorvoCore/Platform/Linux/LinuxSensorHost.hpp"
#include "NorvoCore/Platform/Linux/LinuxSystemHost.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/nl80211.h>

namespace norvo {
namespace {

using testing::TempFolder;

// A small copy of the system folders for one test. Names are relative to the temporary folder, and
// each test hands the host the subfolders it should take for the real ones.
struct Tree {
    TempFolder folder;
    void write(const std::string& name, const std::string& text) { folder.write(name, text); }
    void mkdir(const std::string& name) { std::filesystem::create_directories(folder / name); }
    // Takes the target first, like symlink(). The parent folders are made beforehand because
    // creating a link does not create them.
    void link(const std::string& target, const std::string& name) {
        std::filesystem::create_directories((folder / name).parent_path());
        std::filesystem::create_directory_symlink(target, folder / name);
    }
};

TEST(LinuxSensorHost, BlockStorageCountsWholeDisksOnly) {
    Tree tree;
    LinuxSensorHost host({tree.folder / "proc", tree.folder / "sys", tree.folder / "etc"});
    // Without the statistics file there is no answer, which is not the same as a machine without
    // disks. The host was built before the files exist, so it must read them when asked.
    EXPECT_FALSE(host.blockStorage());
    // After the device numbers and the name come reads, merged reads, sectors read and
    // milliseconds, then the same four for writes. The last line is too short and must be skipped.
    tree.write("proc/diskstats",
               "   7       0 loop0 5 0 80 0 0 0 0 0 0 0 0\n"
               " 254       0 vda 66516 8358 4702034 35319 23226 14338 24560984 114938 0 21000 156273\n"
               " 254       1 vda1 100 0 1000 0 0 0 2000 0 0 0 0\n"
               " 259       0 nvme0n1 1 0 10 0 1 0 20 0 0 0 0\n"
               " 253       0 dm-0 9 9 9999 0 9 9 9999 0 0 0 0\n"
               "short line\n");
    // A whole disk is an entry in sys/block with a "device" folder. loop0 and dm-0 lack that
    // folder and the partition vda1 has no entry. Counting vda1 or dm-0 would add bytes that also
    // pass through a disk.
    tree.mkdir("sys/block/loop0");
    tree.mkdir("sys/block/vda/device");
    tree.mkdir("sys/block/nvme0n1/device");
    tree.mkdir("sys/block/dm-0");
    const auto drivers = host.blockStorage();
    ASSERT_TRUE(drivers);
    ASSERT_EQ(drivers->size(), 2u);
    // Sectors in this file are 512 bytes whatever the disk uses, so 4702034 sectors are 2407441408
    // bytes.
    EXPECT_EQ((*drivers)[0]->bytesRead, 4702034ull * 512);
    EXPECT_EQ((*drivers)[0]->bytesWritten, 24560984ull * 512);
    // The totals add up both disks: 4702034 + 10 sectors read and 24560984 + 20 written.
    EXPECT_EQ(Sensors::diskCounters(host), (std::pair<uint64_t, uint64_t>{4702044ull * 512, 24561004ull * 512}));

    // A device's kind is looked up once while it stays listed; one that left the list
    // and came back is looked up again.
    std::filesystem::remove_all(tree.folder / "sys/block/nvme0n1/device");
    // The folder is gone, but nvme0n1 never left the list and still counts as a disk.
    EXPECT_EQ(host.blockStorage()->size(), 2u);
    // One reading without nvme0n1 makes the host forget what it knew about it.
    tree.write("proc/diskstats", " 254       0 vda 1 0 8 0 1 0 8 0 0 0 0\n");
    EXPECT_EQ(host.blockStorage()->size(), 1u);
    tree.write("proc/diskstats", " 254       0 vda 1 0 8 0 1 0 8 0 0 0 0\n 259       0 nvme0n1 1 0 10 0 1 0 20 0 0 0 0\n");
    // On its return nvme0n1 is looked up anew, and without its "device" folder it is no longer a
    // disk.
    EXPECT_EQ(host.blockStorage()->size(), 1u);
}

TEST(LinuxSensorHost, GraphicsUseFromDRMCards) {
    Tree tree;
    LinuxSensorHost host({tree.folder / "proc", tree.folder / "sys", tree.folder / "etc"});
    EXPECT_FALSE(host.acceleratorUtilization());
    tree.write("sys/class/drm/card0/device/gpu_busy_percent", "17\n");
    // A connector of card0, not a card. Its 99 would show up in both checks below if the name were
    // matched by prefix alone.
    tree.write("sys/class/drm/card0-DP-1/device/gpu_busy_percent", "99\n");
    tree.mkdir("sys/class/drm/card1/device");
    tree.write("sys/class/drm/card2/device/gpu_busy_percent", "31\n");
    tree.mkdir("sys/class/drm/renderD128");
    const auto list = host.acceleratorUtilization();
    ASSERT_TRUE(list);
    // card1 reports no use but keeps its place in the list as an empty entry; the render node gets
    // none.
    EXPECT_EQ(*list, (std::vector<std::optional<int64_t>>{17, std::nullopt, 31}));
    // The single figure is the 31 of card2; an average of the two known values would be 24.
    EXPECT_EQ(Sensors::gpuPercent(host), 31);
}

TEST(LinuxSensorHost, HardwareMonitorTemperatures) {
    Tree tree;
    LinuxSensorHost host({tree.folder / "proc", tree.folder / "sys", tree.folder / "etc"});
    EXPECT_FALSE(host.temperatureSensors());
    // Inputs are in thousandths of a degree Celsius. A sensor is named by its label where it has
    // one, and otherwise by its chip.
    tree.write("sys/class/hwmon/hwmon0/name", "k10temp\n");
    tree.write("sys/class/hwmon/hwmon0/temp1_input", "45125\n");
    tree.write("sys/class/hwmon/hwmon0/temp1_label", "Tctl\n");
    tree.write("sys/class/hwmon/hwmon0/temp3_input", "50000\n");
    tree.write("sys/class/hwmon/hwmon0/temp3_label", "Tccd1\n");
    tree.write("sys/class/hwmon/hwmon1/name", "nvme\n");
    tree.write("sys/class/hwmon/hwmon1/temp1_input", "38850\n");
    // Both nvme inputs lack a label and so share a name. They are merged into their mean: 38.85
    // and 40.85 give 39.85, shown as 39.9.
    tree.write("sys/class/hwmon/hwmon1/temp2_input", "40850\n");
    tree.write("sys/class/hwmon/hwmon1/temp2_max", "80000\n");
    tree.write("sys/class/hwmon/hwmon2/temp1_input", "-5000\n");  // no name, no label
    tree.write("sys/class/hwmon/hwmon2/temp2_input", "garbage\n");
    tree.write("sys/class/hwmon/hwmon2/name", "acpitz\n");
    // Values are rounded to a tenth, so 45125 becomes 45.1. The limit in temp2_max is no reading,
    // and neither the -5 degrees nor the unreadable text of hwmon2 appears.
    EXPECT_EQ(Sensors::hidTemperatures(host),
              (std::vector<SensorReport::Temperature>{{"Tccd1", 50}, {"Tctl", 45.1}, {"nvme", 39.9}}));
}

TEST(LinuxSensorHost, OperatingSystemVersion) {
    Tree tree;
    LinuxSensorHost host({tree.folder / "proc", tree.folder / "sys", tree.folder / "etc"});
    // Without os-release the answer falls back to a text that starts with "Linux". The same host
    // finds the file once it exists, so the fallback is not kept.
    EXPECT_TRUE(host.operatingSystemVersion().starts_with("Linux"));
    tree.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    EXPECT_EQ(host.operatingSystemVersion(), "Debian GNU/Linux 12 (bookworm)");
    // The value may stand in single quotes, in double quotes or in none, as in a shell assignment;
    // inside double quotes a backslash escapes the next quote.
    EXPECT_EQ(LinuxSensorHost::prettyName("PRETTY_NAME='Arch Linux'"), "Arch Linux");
    EXPECT_EQ(LinuxSensorHost::prettyName("PRETTY_NAME=Plain"), "Plain");
    EXPECT_EQ(LinuxSensorHost::prettyName("PRETTY_NAME=\"Say \\\"hi\\\"\""), "Say \"hi\"");
    // An empty pretty name counts as missing, and NAME is not used in its place.
    EXPECT_FALSE(LinuxSensorHost::prettyName("NAME=x\nPRETTY_NAME=\"\"\n"));
    EXPECT_FALSE(LinuxSensorHost::prettyName(""));
}

TEST(LinuxSystemHost, ModelBrandAndBootTime) {
    Tree tree;
    LinuxSystemHost host({tree.folder / "proc", tree.folder / "sys", tree.folder / "dev"});
    // The host is asked before the files exist and must still find them later, so a failed lookup
    // may not be remembered.
    EXPECT_FALSE(host.namedValue("hw.model"));
    EXPECT_FALSE(host.namedValue("machdep.cpu.brand_string"));
    EXPECT_FALSE(host.namedValue("kern.boottime"));
    tree.write("sys/class/dmi/id/product_name", "ThinkStation P620\n");
    // The file repeats the model for each processor; one of the lines is enough for the answer.
    tree.write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n\n"
                               "processor\t: 1\nmodel name\t: AMD EPYC 7B13\n");
    tree.write("proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    EXPECT_EQ(SystemMetrics::sysctlString(host, "hw.model"), "ThinkStation P620");
    EXPECT_EQ(SystemMetrics::sysctlString(host, "machdep.cpu.brand_string"), "AMD EPYC 7B13");
    // Model and processor are read once; the boot time is read each time.
    tree.write("sys/class/dmi/id/product_name", "Other\n");
    tree.write("proc/cpuinfo", "model name\t: Other\n");
    EXPECT_EQ(SystemMetrics::sysctlString(host, "hw.model"), "ThinkStation P620");
    EXPECT_EQ(SystemMetrics::sysctlString(host, "machdep.cpu.brand_string"), "AMD EPYC 7B13");
    const auto boot = host.namedValue("kern.boottime");
    ASSERT_TRUE(boot);
    // The value has the layout of a timeval with two 64-bit numbers, seconds first. It is copied
    // out with memcpy because the buffer is raw bytes.
    ASSERT_EQ(boot->size(), 16u);
    int64_t seconds = 0;
    std::memcpy(&seconds, boot->data(), 8);
    EXPECT_EQ(seconds, 1'700'000'000);
    ManualClock clock(Date::since1970(1'700'000'500));
    // The clock stands at 1700000500 and the boot time is 1700000000, which leaves 500 seconds.
    EXPECT_EQ(Sensors::uptimeSeconds(host, clock), 500);
}

TEST(LinuxPowerSources, BatteriesAndUPS) {
    Tree tree;
    LinuxPowerSources sources(tree.folder / "sys");
    // A machine without supplies has an empty list, which is a valid answer, while the battery
    // entry is simply absent.
    EXPECT_EQ(sources.descriptions(), std::vector<Json>{});
    EXPECT_FALSE(sources.batteryEntry());

    const std::string battery = "sys/class/power_supply/BAT0/";
    tree.write(battery + "type", "Battery\n");
    tree.write(battery + "present", "1\n");
    tree.write(battery + "status", "Discharging\n");
    tree.write(battery + "capacity", "81\n");
    tree.write(battery + "model_name", "5B10W13975\n");
    // The kernel gives energy in µWh and power in µW. 40 Wh left at a drain of 10 W last 4 hours,
    // which is the 240 minutes expected below.
    tree.write(battery + "energy_now", "40000000\n");
    tree.write(battery + "power_now", "10000000\n");
    tree.write(battery + "energy_full", "49300000\n");
    tree.write(battery + "energy_full_design", "57000000\n");
    tree.write(battery + "cycle_count", "312\n");
    // This is in tenths of a degree, so 305 is 30.5 degrees; the battery entry carries it in
    // hundredths, as 3050.
    tree.write(battery + "temp", "305\n");
    tree.write("sys/class/power_supply/AC/type", "Mains\n");
    tree.write("sys/class/power_supply/AC/online", "0\n");
    tree.write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
    // The scope "Device" marks the battery of a peripheral, such as a mouse, which does not power
    // the machine and must stay out of the list.
    tree.write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
    const std::string ups = "sys/class/power_supply/ups0/";
    tree.write(ups + "type", "UPS\n");
    tree.write(ups + "status", "Charging\n");
    // Without a "capacity" file the charge itself is reported, 3000 of 4000 after dividing the µAh
    // by 1000.
    tree.write(ups + "charge_now", "3000000\n");
    tree.write(ups + "charge_full", "4000000\n");
    tree.write(ups + "time_to_empty_now", "1200\n");

    const auto list = sources.descriptions();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The "capacity" file is a percentage already, so the maximum is 100.
    EXPECT_EQ((*list)[0], (Json{{"Type", "InternalBattery"},
                                {"Name", "5B10W13975"},
                                {"Is Present", true},
                                {"Current Capacity", 81},
                                {"Max Capacity", 100},
                                {"Is Charging", false},
                                {"Power Source State", "Battery Power"},
                                {"Time to Empty", 240}}));
    // The name falls back to the folder's, and "Is Present" is left out because there is no such
    // file. The 1200 seconds do not appear, since the UPS is charging.
    EXPECT_EQ((*list)[1], (Json{{"Type", "UPS"},
                                {"Name", "ups0"},
                                {"Current Capacity", 3000},
                                {"Max Capacity", 4000},
                                {"Is Charging", true},
                                {"Power Source State", "AC Power"}}));
    const auto main = PowerReading::main(*list);
    ASSERT_TRUE(main);
    // The UPS is preferred to the internal battery although it comes second in the list; 3000 of
    // 4000 is 75 percent.
    EXPECT_EQ(main->kind, PowerReading::Kind::ups);
    EXPECT_EQ(main->percent, 75);

    const auto entry = sources.batteryEntry();
    ASSERT_TRUE(entry);
    // Energy in µWh takes the place of the missing charge files and is divided by 1000 in the same
    // way, so 49300000 becomes 49300.
    EXPECT_EQ(*entry, (Json{{"CycleCount", 312},
                            {"NominalChargeCapacity", 49300},
                            {"DesignCapacity", 57000},
                            {"Temperature", 3050},
                            {"ExternalConnected", false}}));
    const auto reading = Sensors::battery(sources);
    ASSERT_TRUE(reading);
    // The 86 is the battery's health: 49300 of 57000 is 86.49 percent. The adapter's wattage is
    // empty while it is offline.
    EXPECT_EQ(*reading, (SensorReport::Battery{81, false, false, 240, 312, 86, 30.5, std::nullopt}));
    EXPECT_FALSE(Sensors::chargerWatts(sources));

    // On the charger: the adapter's rating and the power it delivers.
    tree.write("sys/class/power_supply/AC/online", "1\n");
    // The rating is the highest voltage times the highest current, 20 V x 3.25 A = 65 W. It is
    // separate from power_now, which is what flows at the moment, 23.456 W.
    tree.write("sys/class/power_supply/AC/voltage_max", "20000000\n");
    tree.write("sys/class/power_supply/AC/current_max", "3250000\n");
    tree.write("sys/class/power_supply/AC/power_now", "23456000\n");
    tree.write(battery + "status", "Charging\n");
    EXPECT_EQ((*sources.descriptions())[0]["Power Source State"], "AC Power");
    // The energy and power files are still there, but a time to empty makes no sense while
    // charging.
    EXPECT_FALSE((*sources.descriptions())[0].contains("Time to Empty"));
    EXPECT_EQ(Sensors::battery(sources)->adapterWatts, 65);
    EXPECT_EQ(Sensors::battery(sources)->onAC, true);
    EXPECT_EQ(Sensors::chargerWatts(sources), 23.456);
}

TEST(LinuxPowerSources, BatteryWithoutAdaptersOrPercent) {
    Tree tree;
    LinuxPowerSources sources(tree.folder / "sys");
    const std::string battery = "sys/class/power_supply/BAT1/";
    tree.write(battery + "type", "Battery\n");
    tree.write(battery + "present", "0\n");
    tree.write(battery + "status", "Discharging\n");
    tree.write(battery + "charge_now", "2000000\n");
    tree.write(battery + "charge_full", "4000000\n");
    // With charge and current instead of energy and power the sum is the same: 2 Ah at 1 A last 2
    // hours, or 120 minutes.
    tree.write(battery + "current_now", "1000000\n");
    tree.write(battery + "charge_full_design", "5000000\n");
    const auto list = sources.descriptions();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["Is Present"], false);
    EXPECT_EQ((*list)[0]["Current Capacity"], 2000);
    // No adapter is listed here, so the battery's own "Discharging" is what is left to tell the
    // power source.
    EXPECT_EQ((*list)[0]["Power Source State"], "Battery Power");
    EXPECT_EQ((*list)[0]["Time to Empty"], 120);
    EXPECT_FALSE(PowerReading::main(*list));  // marked absent
    // Values that no file supplies are left out, not set to zero. That includes ExternalConnected,
    // as there is no adapter to ask.
    EXPECT_EQ(*sources.batteryEntry(), (Json{{"NominalChargeCapacity", 4000}, {"DesignCapacity", 5000}}));
}

// Within a pass the supplies are read once, so that the battery of one sample is seen
// at one moment; outside a pass every question reads them afresh.
TEST(LinuxPowerSources, APassReadsTheSuppliesOnce) {
    Tree tree;
    LinuxPowerSources sources(tree.folder / "sys");
    const std::string battery = "sys/class/power_supply/BAT0/";
    tree.write(battery + "type", "Battery\n");
    tree.write(battery + "capacity", "80\n");
    tree.write(battery + "cycle_count", "10\n");
    {
        // The pass lasts as long as this object, so the inner braces decide when the supplies may
        // be read again.
        const PowerSources::Pass pass(sources);
        EXPECT_EQ((*sources.descriptions())[0]["Current Capacity"], 80);
        EXPECT_EQ((*sources.batteryEntry())["CycleCount"], 10);
        tree.write(battery + "capacity", "79\n");
        tree.write(battery + "cycle_count", "11\n");
        // Both questions still see the first reading although the files have changed, so they
        // cannot contradict each other within a sample.
        EXPECT_EQ((*sources.descriptions())[0]["Current Capacity"], 80);
        EXPECT_EQ((*sources.batteryEntry())["CycleCount"], 10);
    }
    EXPECT_EQ((*sources.descriptions())[0]["Current Capacity"], 79);
    EXPECT_EQ((*sources.batteryEntry())["CycleCount"], 11);
}

TEST(LinuxNetworkHost, DescriptionsWiFiAndRoute) {
    Tree tree;
    LinuxNetworkHost host({tree.folder / "proc", tree.folder / "sys"});
    EXPECT_TRUE(host.descriptions()->empty());
    EXPECT_FALSE(host.primaryInterface());
    EXPECT_FALSE(host.wifiInterface());

    // The "wireless" folder is what marks an interface as Wi-Fi; this one has neither a type nor a
    // device.
    tree.mkdir("sys/class/net/wltest0/wireless");
    tree.write("sys/class/net/wltest0/flags", "0x1003\n");
    tree.write("sys/class/net/eth0/type", "1\n");
    tree.mkdir("drivers/e1000e");
    tree.mkdir("drivers/ipheth");
    tree.mkdir("sys/class/net/eth0/device");
    // The driver is known by the last part of the link's target. That is how ipheth turns usb0
    // into "iPhone USB", while e1000e stays plain "Ethernet".
    tree.link(tree.folder / "drivers/e1000e", "sys/class/net/eth0/device/driver");
    tree.write("sys/class/net/usb0/type", "1\n");
    tree.mkdir("sys/class/net/usb0/device");
    tree.link(tree.folder / "drivers/ipheth", "sys/class/net/usb0/device/driver");
    tree.write("sys/class/net/docker0/type", "1\n");  // virtual: no device
    // It has a device, but the type is not 1, the value for Ethernet, so it is left out like the
    // loopback interface.
    tree.write("sys/class/net/ib0/type", "32\n");
    tree.mkdir("sys/class/net/ib0/device");
    tree.write("sys/class/net/lo/type", "772\n");

    const auto descriptions = host.descriptions();
    ASSERT_TRUE(descriptions);
    ASSERT_EQ(descriptions->size(), 3u);
    const auto describe = [](const NetworkHost::Description& d) {
        return d.bsdName.value_or("-") + "|" + d.displayName.value_or("-") + "|" + d.type.value_or("-");
    };
    // The list is sorted by name; wltest0 was created first and still comes last.
    EXPECT_EQ(describe((*descriptions)[0]), "eth0|Ethernet|Ethernet");
    EXPECT_EQ(describe((*descriptions)[1]), "usb0|iPhone USB|Ethernet");
    EXPECT_EQ(describe((*descriptions)[2]), "wltest0|Wi-Fi|IEEE80211");

    // The figures carry a trailing dot that is not part of the number. The signal is the level,
    // -56, and the noise of -256 is reported as 0 instead of as a measurement.
    tree.write("proc/net/wireless",
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
               " wltest0: 0000   54.  -56.  -256        0      0      0      0      0        0\n");
    const auto wifi = host.wifiInterface();
    ASSERT_TRUE(wifi);
    EXPECT_EQ(wifi->name, "wltest0");
    EXPECT_TRUE(wifi->powerOn);
    EXPECT_EQ(wifi->rssi, -56);
    EXPECT_EQ(wifi->noise, 0);
    EXPECT_FALSE(wifi->channel);
    // The lowest bit of the flags says that the interface is up: 0x1003 has it, 0x1002 does not.
    tree.write("sys/class/net/wltest0/flags", "0x1002\n");
    EXPECT_FALSE(host.wifiInterface()->powerOn);

    // The default route with the lowest metric wins, here eth0 with 100 against 600. The metrics
    // of 0 must not win: one belongs to a subnet route, the other to a route that is not up.
    tree.write("proc/net/route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
               "wltest0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
               "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
               "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
               "tun0\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n");
    EXPECT_EQ(host.primaryInterface(), "eth0");
    EXPECT_FALSE(LinuxNetworkHost::defaultRouteInterface("Iface\tDestination\n"));
}

// Within a pass one interface list serves every question, and the Wi-Fi lookup asks
// sysfs only about interfaces it has not met; outside a pass everything is read afresh.
// The list is this machine's own, whose loopback interface is always there.
TEST(LinuxNetworkHost, APassReadsTheInterfacesOnce) {
    Tree tree;
    LinuxNetworkHost host({tree.folder / "proc", tree.folder / "sys"});
    // Finds the link-level entry of "lo"; an interface may also be listed with other kinds of
    // address. The speed comes from the tree in Mbit/s, so 1000 gives 1000000000.
    const auto loopbackBaud = [&]() -> std::optional<uint64_t> {
        for (const auto& entry : host.entries().value_or(std::vector<NetworkHost::Entry>{}))
            if (entry.name == "lo" && entry.address && entry.address->link) return entry.address->link->baudRate;
        return std::nullopt;
    };
    const auto wifiName = [&] {
        const auto wifi = host.wifiInterface();
        return wifi ? wifi->name.value_or("-") : "none";
    };
    tree.write("sys/class/net/lo/speed", "1000\n");
    tree.write("sys/class/net/lo/flags", "0x8\n");  // down: no nl80211 question
    tree.mkdir("sys/class/net/lo/wireless");
    {
        const NetworkHost::Pass pass(host);
        EXPECT_EQ(loopbackBaud(), 1'000'000'000u);
        EXPECT_EQ(wifiName(), "lo");
        tree.write("sys/class/net/lo/speed", "2000\n");
        // With this folder gone, "lo" would no longer be found as Wi-Fi if sysfs were asked again.
        std::filesystem::remove(tree.folder / "sys/class/net/lo/wireless");
        EXPECT_EQ(loopbackBaud(), 1'000'000'000u);
        EXPECT_EQ(wifiName(), "lo");
    }
    EXPECT_EQ(loopbackBaud(), 2'000'000'000u);
    EXPECT_EQ(wifiName(), "none");
    {
        // The second pass goes back to what the first one learned about "lo", even though the
        // reading between them found no Wi-Fi interface.
        const NetworkHost::Pass pass(host);
        EXPECT_EQ(wifiName(), "lo");  // the same device keeps its kind
    }
}

// One netlink attribute: length, type, payload, padded to four bytes.
std::vector<uint8_t> attribute(uint16_t type, const std::vector<uint8_t>& payload) {
    // The length covers the four header bytes and the payload but not the padding. One byte of
    // payload gives a length of 5 in a block of 8 bytes.
    const auto length = static_cast<uint16_t>(4 + payload.size());
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &length, 2);
    std::memcpy(bytes.data() + 2, &type, 2);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return bytes;
}

// The attribute is as wide as the argument's type, so callers must spell out uint16_t or uint32_t
// to match what the reader expects.
template <class Int>
std::vector<uint8_t> number(Int value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Puts attributes one after another. The result can be a whole block or the payload of an
// enclosing attribute, which is how nested ones are built.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

TEST(LinuxNetworkHost, NL80211Channel) {
    struct Case {
        uint32_t frequency;
        std::optional<uint32_t> width;
        int64_t number, band, widthCode;
    };
    // Channels are 5 MHz apart: 5180 is (5180 - 5000) / 5 = 36, and 5955 is (5955 - 5950) / 5 = 1.
    // 2484 and 5935 do not fit their band's formula and are fixed as 14 and 2. Width codes 1 to 4
    // stand for 20, 40, 80 and 160 MHz, and 0 for anything else.
    const Case cases[] = {
        {2412, NL80211_CHAN_WIDTH_20_NOHT, 1, 1, 1}, {2484, NL80211_CHAN_WIDTH_20, 14, 1, 1},
        {5180, NL80211_CHAN_WIDTH_40, 36, 2, 2},     {5745, NL80211_CHAN_WIDTH_80, 149, 2, 3},
        {5955, NL80211_CHAN_WIDTH_160, 1, 3, 4},     {5935, NL80211_CHAN_WIDTH_20, 2, 3, 1},
        {6135, NL80211_CHAN_WIDTH_320, 37, 3, 0},    {60480, std::nullopt, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto block = attribute(NL80211_ATTR_WIPHY_FREQ, number(c.frequency));
        // An unrelated attribute goes first, so the reader has to step over it by its length to
        // reach the frequency.
        if (c.width) block = joined({attribute(NL80211_ATTR_IFINDEX, number(uint32_t{3})), block,
                                     attribute(NL80211_ATTR_CHANNEL_WIDTH, number(*c.width))});
        NetworkHost::WiFiInterface wifi;
        LinuxNetworkHost::applyInterfaceAttributes(block, wifi);
        // Even 60480, which belongs to none of the three bands, yields a channel, with zeros in
        // its fields.
        ASSERT_TRUE(wifi.channel) << c.frequency;
        EXPECT_EQ(wifi.channel->number, c.number) << c.frequency;
        EXPECT_EQ(wifi.channel->band, c.band) << c.frequency;
        EXPECT_EQ(wifi.channel->width, c.widthCode) << c.frequency;
    }
    NetworkHost::WiFiInterface wifi;
    // A width without a frequency says nothing about the channel, so none is set.
    LinuxNetworkHost::applyInterfaceAttributes(attribute(NL80211_ATTR_CHANNEL_WIDTH, number(uint32_t{1})), wifi);
    EXPECT_FALSE(wifi.channel);
    // A truncated block is read up to where it breaks off.
    auto broken = attribute(NL80211_ATTR_WIPHY_FREQ, number(uint32_t{2437}));
    // The header still announces 8 bytes while 6 are left. Trusting the announced length would
    // read past the end of the block.
    broken.resize(6);
    LinuxNetworkHost::applyInterfaceAttributes(broken, wifi);
    EXPECT_FALSE(wifi.channel);
}

TEST(LinuxNetworkHost, NL80211Station) {
    struct Case {
        const char* name;
        std::vector<uint8_t> rate;
        double transmitRate;
        int64_t phyMode;
    };
    // Rates count in units of 100 kbit/s, so 12010 is 1201 Mbit/s. The kind of MCS attribute gives
    // the mode, from 4 for HT to 7 for EHT, and a rate without one is 0.
    const Case cases[] = {
        {"HE with a 32-bit rate",
         joined({attribute(NL80211_RATE_INFO_BITRATE32, number(uint32_t{12010})),
                 attribute(NL80211_RATE_INFO_HE_MCS, {11})}),
         1201, 6},
        {"EHT", attribute(NL80211_RATE_INFO_EHT_MCS, {13}), 0, 7},
        {"VHT with a 16-bit rate",
         joined({attribute(NL80211_RATE_INFO_BITRATE, number(uint16_t{8667})), attribute(NL80211_RATE_INFO_VHT_MCS, {9})}),
         866.7, 5},
        {"HT", attribute(NL80211_RATE_INFO_MCS, {7}), 0, 4},
        {"legacy", attribute(NL80211_RATE_INFO_BITRATE, number(uint16_t{540})), 54, 0},
    };
    for (const auto& c : cases) {
        // The signal is a single signed byte: -48 is stored as 208 and must be read back as
        // negative.
        const auto info = joined({attribute(NL80211_STA_INFO_SIGNAL, {static_cast<uint8_t>(-48)}),
                                  attribute(NL80211_STA_INFO_TX_BITRATE, c.rate)});
        // The rate sits three levels deep: inside the bitrate attribute, inside the station info,
        // inside the block.
        const auto block = joined({attribute(NL80211_ATTR_IFINDEX, number(uint32_t{3})),
                                   attribute(NL80211_ATTR_STA_INFO, info)});
        NetworkHost::WiFiInterface wifi;
        // Starts with a different value, to show that the station's signal replaces one found
        // earlier.
        wifi.rssi = -70;
        LinuxNetworkHost::applyStationAttributes(block, wifi);
        EXPECT_EQ(wifi.rssi, -48) << c.name;
        EXPECT_DOUBLE_EQ(wifi.transmitRate, c.transmitRate) << c.name;
        EXPECT_EQ(wifi.phyMode, c.phyMode) << c.name;
    }
    NetworkHost::WiFiInterface wifi;
    wifi.rssi = -70;
    LinuxNetworkHost::applyStationAttributes(attribute(NL80211_ATTR_IFINDEX, number(uint32_t{3})), wifi);
    // Without station info the earlier signal must survive; it is not reset to zero.
    EXPECT_EQ(wifi.rssi, -70);
    EXPECT_EQ(wifi.phyMode, 0);
}

}  // namespace
}  // namespace norvo
