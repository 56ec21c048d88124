/*
 * Checks how LinuxSystemHost turns the text of kernel files into the values that SystemMetrics,
 * CoreClusters and DiskUsage read. A test builds a Machine, writes the files it needs below the
 * temporary proc, sys and dev folders, then compares the host's answers with numbers worked out by
 * hand. A file that is not written plays a kernel without that feature, so several tests ask first
 * and write afterwards. Page size and volume capacities still come from the running system, so
 * they are computed or only compared with zero. Order matters most in the pass test and the
 * mounted-volumes test, which change files between reads.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Measure/SystemMetrics.hpp"
#include "NorvoCore/Platform/Linux/LinuxSystemHost.hpp"
#include "tests/support/SysBlockTree.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;

// A small copy of /proc, /sys and /dev in a temporary folder.
struct Machine {
    // Must stay above the host: members are built in declaration order, and the host's three paths
    // are made from this folder.
    TempFolder folder;
    LinuxSystemHost host{{folder / "proc", folder / "sys", folder / "dev"}};

    // The name may hold slashes, as in "self/mountinfo". Writing the same name again replaces the
    // earlier text, which the pass test relies on.
    void proc(const std::string& name, const std::string& text) { folder.write("proc/" + name, text); }
    void sys(const std::string& name, const std::string& text) { folder.write("sys/" + name, text); }
};

// A missing value and one of the wrong size both give 0, so an expectation of another number fails
// instead of reading past the bytes. The copy avoids reading an int32_t through a byte pointer
// that may not be aligned for it.
int32_t int32Of(const std::optional<std::vector<uint8_t>>& bytes) {
    int32_t value = 0;
    if (bytes && bytes->size() == 4) std::memcpy(&value, bytes->data(), 4);
    return value;
}

// The first row sums the whole machine and must not be taken for a processor, and neither must the
// rows after cpu3. The cpu0 row differs in most columns, so a swapped column shows up in the sums
// below.
constexpr const char* stat =
    "cpu  100 10 50 1000 20 5 5 7 0 0\n"
    "cpu0 10 1 5 100 2 1 2 3 4 0\n"
    "cpu1 20 2 6 200 3 0 0 0 0 0\n"
    "cpu2 30 3 7 300 4 0 1 0 0 0\n"
    "cpu3 40 4 8 400 5 0 0 0 0 0\n"
    "intr 12345\nctxt 999\nbtime 1700000000\n";

TEST(LinuxSystemHost, ProcessorTicks) {
    Machine machine;
    // Without the file there is no value at all, which callers can tell apart from an empty list.
    EXPECT_FALSE(machine.host.processorTicks());
    machine.proc("stat", stat);
    auto ticks = machine.host.processorTicks();
    ASSERT_TRUE(ticks);
    ASSERT_EQ(ticks->size(), 4u);
    // user, nice as they are; system with interrupts; idle with iowait; steal left out.
    EXPECT_EQ((*ticks)[0].user, 10u);
    EXPECT_EQ((*ticks)[0].nice, 1u);
    // The sixth and seventh columns of cpu0, 1 and 2, are hard and soft interrupts, so system
    // becomes 8. The 4 further on is guest time, which the kernel already counts within user; user
    // therefore stays 10.
    EXPECT_EQ((*ticks)[0].system, 5u + 1 + 2);
    EXPECT_EQ((*ticks)[0].idle, 100u + 2);
    EXPECT_EQ((*ticks)[3].user, 40u);

    // A hybrid machine lists its efficiency processors first.
    machine.sys("devices/cpu_core/cpus", "0,3\n");
    machine.sys("devices/cpu_atom/cpus", "1-2\n");
    ticks = machine.host.processorTicks();
    ASSERT_TRUE(ticks);
    std::vector<uint64_t> users;
    for (const auto& processor : *ticks) users.push_back(processor.user);
    // Processors 1 and 2 of the atom list come first with 20 and 30, then 0 and 3 of the core list
    // with 10 and 40. Within a group the processor numbers keep their order, so a position in the
    // result is no longer the processor's number.
    EXPECT_EQ(users, (std::vector<uint64_t>{20, 30, 10, 40}));
}

TEST(LinuxSystemHost, PerformanceLevels) {
    Machine machine;
    EXPECT_FALSE(machine.host.namedValue("hw.nperflevels")) << "a uniform machine has no levels";
    EXPECT_EQ(CoreClusters::read(machine.host).efficiency, 0);

    machine.sys("devices/system/cpu/online", "0-11\n");
    machine.sys("devices/cpu_core/cpus", "0-3\n");
    machine.sys("devices/cpu_atom/cpus", "4-11\n");
    // The keys are macOS sysctl names, answered here from the two processor lists. Level 0 is the
    // core list, 0-3, with 4 processors; level 1 is the atom list, 4-11, with 8.
    EXPECT_EQ(int32Of(machine.host.namedValue("hw.nperflevels")), 2);
    EXPECT_EQ(SystemMetrics::sysctlString(machine.host, "hw.perflevel0.name"), "Performance");
    EXPECT_EQ(SystemMetrics::sysctlInt(machine.host, "hw.perflevel0.logicalcpu"), 4);
    EXPECT_EQ(SystemMetrics::sysctlString(machine.host, "hw.perflevel1.name"), "Efficiency");
    EXPECT_EQ(SystemMetrics::sysctlInt(machine.host, "hw.perflevel1.logicalcpu"), 8);
    // A level past the last one, an unknown field of a known level and a key outside the supported
    // names give no value rather than a zero or an empty string.
    EXPECT_FALSE(machine.host.namedValue("hw.perflevel2.name"));
    EXPECT_FALSE(machine.host.namedValue("hw.perflevel1.other"));
    EXPECT_FALSE(machine.host.namedValue("hw.model"));
    EXPECT_EQ(CoreClusters::read(machine.host), (CoreClusters{4, 8}));
}

TEST(LinuxSystemHost, ProcessorList) {
    // A single number is a range of one and a trailing newline is accepted, as sysfs files end
    // with one. The reversed range 3-1 and the part that is no number add nothing and raise no
    // error.
    const std::pair<const char*, std::set<int64_t>> cases[] = {
        {"0-3", {0, 1, 2, 3}}, {"0-1,4,6-7\n", {0, 1, 4, 6, 7}}, {"5", {5}}, {"", {}}, {"3-1,x", {}},
    };
    for (const auto& [text, processors] : cases) EXPECT_EQ(LinuxSystemHost::processorList(text), processors) << text;
}

TEST(LinuxSystemHost, PageCounts) {
    Machine machine;
    EXPECT_FALSE(machine.host.vmStatistics());
    machine.proc("meminfo",
                 "MemTotal:       16000000 kB\nMemFree:         4000000 kB\nActive:          3000000 kB\n"
                 "Inactive:        2000000 kB\nActive(anon):    1000000 kB\nInactive(anon):   200000 kB\n"
                 "Active(file):    2000000 kB\nInactive(file):  1800000 kB\nUnevictable:       10000 kB\n"
                 "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\nZswap:             40000 kB\n"
                 "KernelStack:       20000 kB\nPageTables:        30000 kB\nSUnreclaim:       100000 kB\n");
    machine.proc("vmstat", "nr_free_pages 1000\npswpin 12\npswpout 345\n");
    const auto counts = machine.host.vmStatistics();
    ASSERT_TRUE(counts);
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // The parts are added in kilobytes and rounded down once. With pages of 4096 bytes, 1200000 kB
    // become 300000 pages; with larger pages, rounding the parts one by one could give a different
    // sum.
    const auto pages = [&](uint64_t kilobytes) { return kilobytes * 1024 / page; };
    EXPECT_EQ(counts->pageSize, page);
    // Anonymous memory: Active(anon) 1000000 plus Inactive(anon) 200000. The plain Active and
    // Inactive rows mix both kinds and must not be used here.
    EXPECT_EQ(counts->internal, pages(1200000));
    // File-backed memory: Active(file) 2000000 plus Inactive(file) 1800000.
    EXPECT_EQ(counts->external, pages(3800000));
    // Memory that cannot be paged out: Unevictable 10000, KernelStack 20000, PageTables 30000 and
    // SUnreclaim 100000 add up to 160000.
    EXPECT_EQ(counts->wired, pages(160000));
    // Taken from the Zswap row, the memory that the compressed pages occupy, not the size they had
    // before.
    EXPECT_EQ(counts->compressor, pages(40000));
    EXPECT_EQ(counts->purgeable, 0u);
    EXPECT_EQ(counts->free, pages(4000000));
    EXPECT_EQ(counts->swapOuts, 345u);
    // The ull suffix matters: 16000000 times 1024 does not fit in a 32-bit int.
    EXPECT_EQ(machine.host.physicalMemory(), 16000000ull * 1024);

    const auto swap = machine.host.namedValue("vm.swapusage");
    ASSERT_TRUE(swap);
    // The bytes follow the macOS struct xsw_usage: total, available and used as 64-bit numbers at
    // offsets 0, 8 and 16. The last 8 bytes are not compared.
    ASSERT_EQ(swap->size(), 32u);
    uint64_t total = 0, available = 0, used = 0;
    std::memcpy(&total, swap->data(), 8);
    std::memcpy(&available, swap->data() + 8, 8);
    std::memcpy(&used, swap->data() + 16, 8);
    EXPECT_EQ(total, 2097152ull * 1024);
    EXPECT_EQ(available, 1048576ull * 1024);
    // No row of meminfo gives the used swap; it is SwapTotal minus SwapFree, 2097152 - 1048576 kB.
    EXPECT_EQ(used, 1048576ull * 1024);
}

// While a Pass is alive, answers come from the text read at its first request, even after the file
// has changed. The sequence is the test: read, rewrite, read again inside, then read outside.
TEST(LinuxSystemHost, APassReadsEachKernelFileOnce) {
    Machine machine;
    // Rewrites the three files together. The boot time is 1000 plus the user ticks, so 7 goes with
    // 1007 and 9 with 1009, which shows which version of the stat file an answer came from.
    const auto write = [&](int free, int swapOuts, int user) {
        machine.proc("meminfo", "MemTotal: 1000 kB\nMemFree: " + std::to_string(free) + " kB\n");
        machine.proc("vmstat", "pswpout " + std::to_string(swapOuts) + "\n");
        machine.proc("stat", "cpu0 " + std::to_string(user) + " 0 0 0\nbtime " + std::to_string(1000 + user) + "\n");
    };
    const auto user = [&] { return machine.host.processorTicks()->at(0).user; };
    // The value starts with the seconds as a 64-bit number, as a timeval does on 64-bit systems;
    // the rest is ignored. The optional is not tested first, so stat must have been written before
    // this is called.
    const auto boot = [&] {
        int64_t seconds = 0;
        std::memcpy(&seconds, machine.host.namedValue("kern.boottime")->data(), 8);
        return seconds;
    };
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    write(400, 1, 7);
    {
        const SystemHost::Pass outer(machine.host);
        EXPECT_EQ(machine.host.vmStatistics()->swapOuts, 1u);
        EXPECT_EQ(user(), 7u);
        // From here on the disk holds the new numbers, and an answer of 2 swap-outs or 9 ticks
        // inside the pass would mean a second read.
        write(800, 2, 9);
        {
            const SystemHost::Pass inner(machine.host);  // nested: still the same pass
            // Free memory is checked for the first time here, but meminfo was already read for the
            // earlier vmStatistics call. With 4096-byte pages the kept 400 kB are 100 pages; a
            // fresh read would give 200.
            EXPECT_EQ(machine.host.vmStatistics()->free, 400 * 1024 / page);
            // The boot time was not asked for before the rewrite, yet it comes from the same stat
            // text as the ticks: 1007, not 1009.
            EXPECT_EQ(boot(), 1007);
        }
        // The end of the inner pass must not drop what was read, because the outer one is still
        // open.
        EXPECT_EQ(machine.host.vmStatistics()->swapOuts, 1u);
        EXPECT_EQ(user(), 7u);
    }
    // Outside a pass, and in the next one, the files are read afresh.
    EXPECT_EQ(machine.host.vmStatistics()->swapOuts, 2u);
    EXPECT_EQ(boot(), 1009);
    const SystemHost::Pass next(machine.host);
    EXPECT_EQ(machine.host.vmStatistics()->free, 800 * 1024 / page);
    EXPECT_EQ(user(), 9u);
}

TEST(LinuxSystemHost, PressureLevels) {
    struct Case {
        const char* file;
        int32_t level;
    };
    // Only the avg10 figures decide, so an avg60 of 50.00 leaves the level at 1. The second and
    // third rows straddle a limit of 10 for "some": 9.99 gives 1 and 10.00 gives 2. Level 4 is
    // shown with "full" at 10.00. Text that cannot be parsed counts as level 1. The numbers 1, 2
    // and 4 are the macOS levels normal, warning and critical.
    const Case cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
        {"some avg10=9.99 avg60=50.00 avg300=0.00 total=0\nfull avg10=9.99 avg60=0.00 avg300=0.00 total=0\n", 1},
        {"some avg10=10.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=0\n", 2},
        {"some avg10=35.10 avg60=0.00 avg300=0.00 total=0\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=0\n", 4},
        {"garbage\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxSystemHost::pressureLevel(c.file), c.level) << c.file;

    Machine machine;
    // A missing pressure file gives no value, unlike an unreadable text, which gives level 1.
    EXPECT_FALSE(machine.host.namedValue("kern.memorystatus_vm_pressure_level"));
    // Uses the fourth row, the one with level 4, so reordering the table changes what is expected
    // below.
    machine.proc("pressure/memory", cases[3].file);
    EXPECT_EQ(SystemMetrics::sysctlInt(machine.host, "kern.memorystatus_vm_pressure_level"), 4);
}

TEST(LinuxSystemHost, LoadAndProcessors) {
    Machine machine;
    // Load averages have no way to say "unknown": a missing file gives three zeros.
    EXPECT_EQ(machine.host.loadAverages(), (std::array<double, 3>{0, 0, 0}));
    machine.proc("loadavg", "1.25 0.50 0.05 2/345 6789\n");
    EXPECT_EQ(machine.host.loadAverages(), (std::array<double, 3>{1.25, 0.5, 0.05}));
    machine.sys("devices/system/cpu/online", "0-3,6\n");
    // Counts the processors in the list, 4 from 0-3 and one more for 6. Taking the highest number
    // plus one would give 7.
    EXPECT_EQ(machine.host.activeProcessorCount(), 5);
}

TEST(LinuxSystemHost, ThermalState) {
    // One thermal zone to write out. Temperatures are in thousandths of a degree Celsius, as sysfs
    // gives them, and an empty temp means that the zone has no such file. The trips are pairs of
    // type and temperature.
    struct Zone {
        std::string temp;
        std::vector<std::pair<std::string, std::string>> trips;
        std::string mode = "enabled";
    };
    struct Case {
        const char* name;
        std::vector<Zone> zones;
        int64_t state;
    };
    const std::vector<std::pair<std::string, std::string>> trips{
        {"active", "60000"}, {"active", "75000"}, {"passive", "90000"}, {"hot", "100000"}, {"critical", "105000"}};
    // The state is -1 when no enabled zone gives a temperature, otherwise 0 to 3. Reaching a trip
    // exactly is enough, as 75000 and 100000 show. With two active trips the higher one counts:
    // 65000 is past the first at 60000 but still gives 0. Hot and critical share state 3. In the
    // last row the zones alone would give 0, 2 and 1, so neither the first nor the last zone would
    // do.
    const Case cases[] = {
        {"no zones", {}, -1},
        {"no readable temperature", {{"", trips}}, -1},
        {"below every trip", {{"45000", trips}}, 0},
        {"first fan stage only", {{"65000", trips}}, 0},
        {"last fan stage", {{"75000", trips}}, 1},
        {"throttling", {{"91000", trips}}, 2},
        {"hot", {{"100000", trips}}, 3},
        {"critical", {{"110000", trips}}, 3},
        {"a trip at zero is ignored", {{"20000", {{"critical", "0"}}}}, 0},
        {"a disabled zone is ignored", {{"110000", trips, "disabled"}}, -1},
        {"the hottest zone decides", {{"45000", trips}, {"92000", trips}, {"76000", trips}}, 2},
    };
    for (const auto& c : cases) {
        Machine machine;
        // A cooling device sits in the same folder as the zones and must not be read as one. It
        // also makes the folder exist in the case without zones.
        machine.sys("class/thermal/cooling_device0/type", "Fan\n");
        for (std::size_t i = 0; i < c.zones.size(); ++i) {
            const std::string zone = "class/thermal/thermal_zone" + std::to_string(i) + "/";
            const auto& z = c.zones[i];
            // A zone without a temperature still gets a type file, so that its folder exists and
            // the missing reading is what is tested.
            if (!z.temp.empty()) machine.sys(zone + "temp", z.temp + "\n");
            else machine.sys(zone + "type", "acpitz\n");
            machine.sys(zone + "mode", z.mode + "\n");
            for (std::size_t t = 0; t < z.trips.size(); ++t) {
                machine.sys(zone + "trip_point_" + std::to_string(t) + "_type", z.trips[t].first + "\n");
                machine.sys(zone + "trip_point_" + std::to_string(t) + "_temp", z.trips[t].second + "\n");
            }
        }
        EXPECT_EQ(machine.host.thermalState(), c.state) << c.name;
    }
}

TEST(LinuxSystemHost, LowPowerMode) {
    // The profile is compared without its line ending, and only low-power turns the mode on.
    const std::pair<const char*, bool> cases[] = {{"low-power\n", true}, {"balanced\n", false}, {"performance", false}};
    for (const auto& [profile, on] : cases) {
        Machine machine;
        machine.sys("firmware/acpi/platform_profile", profile);
        EXPECT_EQ(machine.host.lowPowerMode(), on) << profile;
    }
    Machine none;
    EXPECT_FALSE(none.host.lowPowerMode());
}

TEST(LinuxSystemHost, MountedVolumes) {
    Machine machine;
    EXPECT_FALSE(machine.host.mountedVolumes()) << "no mount table";

    const auto base = machine.folder.path().string();
    // The mount points must be real folders, since capacities are read from them and the host
    // leaves out a mount point that is a file.
    for (const char* folder : {"mnt/data", "mnt/bind", "mnt/net", "mnt/ro", "mnt/with space", "mnt/pool"})
        std::filesystem::create_directories(machine.folder / folder);
    machine.folder.write("mnt/hosts", "a file\n");
    machine.folder.write("dev/sdb1", "");
    std::filesystem::create_directories(machine.folder / "dev/disk/by-label");
    // Device managers write a space in a label as \x20 in the link's name; the doubled backslash
    // puts those four characters on disk. The relative target climbs from by-label to the dev
    // folder.
    std::filesystem::create_symlink("../../sdb1", machine.folder / "dev/disk/by-label/My\\x20Disk");
    // Optional fields such as shared:5 may stand before the lone dash, so the type and source have
    // to be found after it, not by counting from the start. The table writes a space in a path as
    // \040.
    machine.proc("self/mountinfo",
                 "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                 "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                 "28 27 254:1 / /boot rw,relatime - ext4 /dev/vda1 rw\n"
                 "29 27 8:17 / " + base + "/mnt/data rw,relatime shared:5 - ext4 /dev/sdb1 rw\n"
                 "30 27 8:17 /sub " + base + "/mnt/bind rw,relatime - ext4 /dev/sdb1 rw\n"
                 "31 27 0:50 / " + base + "/mnt/net rw,relatime - nfs4 server:/export rw\n"
                 "32 27 8:33 / " + base + "/mnt/ro ro,relatime - ext4 /dev/sdc1 ro\n"
                 "33 27 8:49 / " + base + "/mnt/hosts rw,relatime - ext4 /dev/sdd1 rw\n"
                 "34 27 8:65 / " + base + "/mnt/with\\040space rw,relatime - ext4 /dev/sde1 rw\n"
                 "37 27 0:60 / " + base + "/mnt/pool rw,relatime - zfs tank/home rw\n"
                 "36 27 0:26 / /dev/shm rw - tmpfs tmpfs rw\n");
    const auto entries = machine.host.mountedVolumes();
    ASSERT_TRUE(entries);
    std::vector<std::string> paths;
    for (const auto& entry : *entries) paths.push_back(entry.path);
    // Six of eleven rows remain, in table order. The proc, /boot and shared memory mounts go, as
    // does mnt/bind, whose device 8:17 is already listed, and mnt/hosts, which is a file. Major
    // number 0 is no reason to drop a row: the network and zfs mounts have it and stay.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", base + "/mnt/data", base + "/mnt/net", base + "/mnt/ro",
                                               base + "/mnt/with space", base + "/mnt/pool"}));
    const auto& data = (*entries)[1].values;
    ASSERT_TRUE(data);
    EXPECT_EQ(data->name, "My Disk");
    EXPECT_EQ(data->isLocal, true);
    EXPECT_EQ(data->isReadOnly, false);
    // The capacity is that of the real file system under the temporary folder, so its exact size
    // is unknown here.
    EXPECT_GT(data->totalCapacity.value_or(0), 0);
    EXPECT_EQ((*entries)[2].values->isLocal, false);
    EXPECT_EQ((*entries)[3].values->isReadOnly, true);
    EXPECT_FALSE((*entries)[0].values->name) << "no label for the root device here";

    // What the metrics keep of it: the local writable volumes.
    const auto volumes = SystemMetrics::mountedVolumes(machine.host);
    std::vector<std::string> kept;
    for (const auto& volume : volumes) kept.push_back(volume.name);
    // A volume without a label takes the last part of its mount point, and the root keeps "/". The
    // network mount and the read-only one are left out.
    EXPECT_EQ(kept, (std::vector<std::string>{"/", "My Disk", "with space", "pool"}));

    // What the devices say is kept between reads only while the mount table and the label
    // folder stay as they were: a new label and a new mount are seen at the next read.
    const auto labels = machine.folder / "dev/disk/by-label";
    std::filesystem::rename(labels / "My\\x20Disk", labels / "Other");
    // The rename could fall within the same timestamp tick as the read before it, and the change
    // would go unseen. Moving the folder's time forward by a second makes it differ for certain.
    const auto later = std::filesystem::last_write_time(labels) + std::chrono::seconds(1);
    std::filesystem::last_write_time(labels, later);  // whatever the clock's grain
    EXPECT_EQ((*machine.host.mountedVolumes())[1].values->name, "Other");
    machine.folder.write("dev/sdc1", "");
    std::filesystem::create_symlink("../../sdc1", labels / "Spare");
    // Making the link has set the folder's time to now, so it is moved again, past the time seen
    // at the last read.
    std::filesystem::last_write_time(labels, later + std::chrono::seconds(1));
    // The same mount point now carries another device, 8:33 instead of 8:17. A name remembered by
    // path would still be "Other".
    machine.proc("self/mountinfo", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                   "29 27 8:33 / " + base + "/mnt/data rw,relatime - ext4 /dev/sdc1 rw\n");
    const auto remounted = machine.host.mountedVolumes();
    ASSERT_TRUE(remounted);
    ASSERT_EQ(remounted->size(), 2u);
    EXPECT_EQ((*remounted)[1].values->name, "Spare");
}

// An immutable system or a container mounts its root read-only, or from the network: it is
// still the boot volume.
TEST(LinuxSystemHost, AReadOnlyOrNetworkRootStaysTheBootVolume) {
    // The first two kinds of mount are dropped from the metrics anywhere else, as the test above
    // shows for mnt/ro and mnt/net. The rule must make an exception for "/".
    for (const char* root : {"27 1 254:0 / / ro,relatime - ext4 /dev/vda ro\n",
                             "27 1 0:50 / / rw,relatime - nfs4 server:/export rw\n",
                             "27 1 0:51 / / ro,relatime - overlay overlay ro,lowerdir=/x\n"}) {
        Machine machine;
        machine.proc("self/mountinfo", root);
        const auto volumes = SystemMetrics::mountedVolumes(machine.host);
        ASSERT_EQ(volumes.size(), 1u) << root;
        EXPECT_EQ(volumes[0].path, "/");
    }
}

TEST(LinuxSystemHost, VolumesKnowTheirDiskTypeAndRoot) {
    Machine machine;
    const auto base = machine.folder.path().string();
    for (const char* folder : {"mnt/usb", "mnt/bind", "mnt/card", "mnt/pool", "mnt/crypt"})
        std::filesystem::create_directories(machine.folder / folder);
    const testing::SysBlockTree tree(machine.folder / "sys");
    const auto nvme = tree.disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "259:0");
    tree.partition(nvme, "nvme0n1p2", "259:2");
    const auto usb =
        tree.disk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", "8:16");
    tree.partition(usb, "sdb1", "8:17");
    // The path runs over PCI like that of the NVMe disk, so only the last argument, the removable
    // mark, makes the card external.
    const auto card = tree.disk("pci0000:00/0000:00:1c.0/mmc_host/mmc0/mmc0:aaaa", "mmcblk0", "179:0", true);
    tree.partition(card, "mmcblk0p1", "179:1");
    // An encrypted volume on the USB disk: the mapped device stands on its partition.
    const auto mapped = tree.disk("virtual", "dm-0", "253:0");
    std::filesystem::create_directories(mapped / "slaves");
    // The kernel lists the devices below a mapped one in its "slaves" folder. The answer for dm-0
    // is reached through this link: sdb1, then the disk sdb, then its USB path.
    std::filesystem::create_directory_symlink(usb / "sdb1", mapped / "slaves" / "sdb1");
    // The source /dev/mapper/vault does not contain the name dm-0; the device number 253:0 ties
    // that row to the mapped disk.
    machine.proc("self/mountinfo",
                 "27 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
                 "29 27 8:17 / " + base + "/mnt/usb rw,relatime - exfat /dev/sdb1 rw\n"
                 "30 27 8:17 /sub " + base + "/mnt/bind rw,relatime - exfat /dev/sdb1 rw\n"
                 // btrfs hands out device numbers of its own: the source names the disk.
                 "31 27 0:45 / " + base + "/mnt/card rw,relatime - btrfs /dev/mmcblk0p1 rw\n"
                 "32 27 0:60 / " + base + "/mnt/pool rw,relatime - zfs tank/home rw\n"
                 "33 27 253:0 / " + base + "/mnt/crypt rw,relatime - ext4 /dev/mapper/vault rw\n");
    const auto entries = machine.host.mountedVolumes();
    ASSERT_TRUE(entries);
    std::map<std::string, SystemHost::VolumeValues> values;
    // An entry without values throws here and fails the test, so the checks below can read the map
    // directly.
    for (const auto& entry : *entries) values[entry.path] = entry.values.value();
    EXPECT_FALSE(values.contains(base + "/mnt/bind")) << "a second mount of a listed file system";

    EXPECT_EQ(values["/"].isRootFileSystem, true);
    // 259:2 is a partition, which has to lead to its disk nvme0n1 before the question can be
    // answered.
    EXPECT_EQ(values["/"].isInternal, true);
    EXPECT_EQ(values["/"].fileSystemType, "ext4");
    EXPECT_EQ(values["/"].formatDescription, "ext4");
    EXPECT_EQ(values[base + "/mnt/usb"].isInternal, false);
    EXPECT_EQ(values[base + "/mnt/usb"].isRootFileSystem, false);
    EXPECT_EQ(values[base + "/mnt/usb"].fileSystemType, "exfat");
    EXPECT_EQ(values[base + "/mnt/card"].isInternal, false) << "removable";
    EXPECT_EQ(values[base + "/mnt/card"].fileSystemType, "btrfs");
    EXPECT_EQ(values[base + "/mnt/pool"].isInternal, std::nullopt) << "no disk of its own";
    EXPECT_EQ(values[base + "/mnt/crypt"].isInternal, false) << "stands on the USB disk";
    // A path left out of the list can still be asked about directly, and it gets the answers of
    // its own disk.
    const auto bind = machine.host.volumeValues(base + "/mnt/bind");
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->isInternal, false);
    EXPECT_EQ(bind->isRootFileSystem, false);

    // What the disk-usage list makes of it.
    std::vector<std::pair<std::string, bool>> volumes;
    for (const auto& volume : DiskUsage::volumes(machine.host)) {
        volumes.emplace_back(volume.name, volume.isInternal);
        if (volume.isStartup) {
            EXPECT_EQ(volume.path, "/");
            EXPECT_EQ(volume.format, "ext4");
        }
    }
    // The names are in sorted order, not in the order of the table, which has usb first. The
    // pool's unknown place becomes a plain false here, and mnt/bind is absent as in the list
    // above.
    EXPECT_EQ(volumes, (std::vector<std::pair<std::string, bool>>{
                           {"/", true}, {"card", false}, {"crypt", false}, {"pool", false}, {"usb", false}}));
}

TEST(LinuxSystemHost, RootIsListedEvenWhenTheTableLacksIt) {
    Machine machine;
    // The table exists but has no row for "/". That differs from a missing table, for which the
    // host gives no list at all.
    machine.proc("self/mountinfo", "21 1 0:20 / /proc rw - proc proc rw\n");
    const auto entries = machine.host.mountedVolumes();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].path, "/");
    ASSERT_TRUE((*entries)[0].values);
    EXPECT_FALSE((*entries)[0].values->isLocal) << "nothing is known of its type";
    EXPECT_EQ((*entries)[0].values->isRootFileSystem, true);
    EXPECT_EQ((*entries)[0].values->isInternal, std::nullopt);
    // The capacity is asked of the path "/" itself, so it is known even without a row in the
    // table.
    EXPECT_GT((*entries)[0].values->totalCapacity.value_or(0), 0);
}

}  // namespace
}  // namespace norvo
