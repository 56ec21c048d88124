/*
 * Checks the path from a raw NVMe health page to a DriveHealth value and on to JSON. Most tests
 * start from the page that healthLog builds, overwrite a few bytes with put, and compare what
 * DriveHealth::fromLog makes of it. DriveHealth::read is then driven by a fake device list, which
 * also records whose log was asked for. The last test builds a sysfs tree in a temporary folder
 * and lists controllers from it.
 */
#include "NorvoCore/Measure/DriveHealth.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeNVMeDevices.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::FakeNVMeDevices;
using testing::TempFolder;

// Stores the value low byte first, so 318 (0x013E) becomes 3E 01. The vector isn't grown, so `at +
// bytes` must fit inside it, and `bytes` may be at most 8 because a wider shift of a 64-bit value
// is undefined.
void put(std::vector<uint8_t>& log, std::size_t at, uint64_t value, std::size_t bytes = 8) {
    for (std::size_t i = 0; i < bytes; ++i) log[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A SMART / Health Information page with every field this reader takes set, cut to `size`.
std::vector<uint8_t> healthLog(std::size_t size = 512) {
    std::vector<uint8_t> log(512, 0);
    log[0] = 0x04;
    put(log, 1, 318, 2);  // kelvin
    log[3] = 97;
    log[4] = 10;
    log[5] = 12;
    // These counters lie 16 bytes apart. Writing the low 8 bytes is enough, since the fill above
    // left the upper half zero.
    put(log, 32, 2'000'000);
    put(log, 48, 3'000'000);
    put(log, 112, 1500);
    put(log, 128, 8760);
    put(log, 144, 42);
    put(log, 160, 7);
    // Cutting comes last so that the writes above stay in bounds even for a 100-byte page.
    log.resize(size);
    return log;
}

TEST(DriveHealthTest, ParsesTheLogPage) {
    const auto drive = DriveHealth::fromLog("APPLE SSD AP1024Z", healthLog());
    ASSERT_TRUE(drive);
    DriveHealth expected;
    expected.name = "APPLE SSD AP1024Z";
    // 318 kelvin less 273.
    expected.celsius = 45;
    expected.percentUsed = 12;
    expected.availableSpare = 97;
    expected.spareThreshold = 10;
    expected.powerCycles = 1500;
    expected.powerOnHours = 8760;
    expected.unsafeShutdowns = 42;
    expected.mediaErrors = 7;
    // One data unit counts as 512,000 bytes, so 2,000,000 units give 1,024,000,000,000 bytes, the
    // number the JSON test expects as well.
    expected.bytesRead = 2'000'000.0 * 512000;
    expected.bytesWritten = 3'000'000.0 * 512000;
    expected.criticalWarning = 4;
    EXPECT_EQ(*drive, expected);
}

TEST(DriveHealthTest, PageEdges) {
    // 192 bytes is the shortest page accepted; one byte less gives no value at all.
    EXPECT_FALSE(DriveHealth::fromLog("x", healthLog(191)));
    const auto shortest = DriveHealth::fromLog("x", healthLog(192));
    ASSERT_TRUE(shortest);
    EXPECT_EQ(shortest->mediaErrors, 7u);  // counters up to byte 175 lie inside 192 bytes

    struct Case {
        uint16_t kelvin;
        std::optional<int64_t> celsius;
    };
    // Whole degrees come from subtracting 273, so 300 gives 27 and 250 gives -23. Zero kelvin
    // means no temperature, while 273 is a real reading of 0.
    for (const auto& [kelvin, celsius] : {Case{300, 27}, Case{250, -23}, Case{0, std::nullopt}, Case{273, 0}}) {
        auto log = healthLog();
        put(log, 1, kelvin, 2);
        EXPECT_EQ(DriveHealth::fromLog("x", log)->celsius, celsius) << kelvin;
    }

    auto log = healthLog();
    put(log, 32, 1);
    put(log, 40, 0xFFFF);  // the upper 8 bytes of the counter are ignored
    // Byte 168 begins the upper half of the counter at 160, so mediaErrors must stay 7.
    put(log, 168, 1);
    // A drive can report more than 100 percent used; the byte is passed on without a cap.
    log[5] = 255;
    const auto drive = DriveHealth::fromLog("x", log);
    EXPECT_EQ(drive->bytesRead, 512000);
    EXPECT_EQ(drive->mediaErrors, 7u);
    EXPECT_EQ(drive->percentUsed, 255);
}

TEST(DriveHealthTest, Failing) {
    struct Case {
        int64_t spare, threshold;
        uint64_t media;
        int64_t critical;
        bool failing;
    };
    // Spare 9 under threshold 10 fails, but spare equal to the threshold doesn't. A single media
    // error or a critical warning of 4 is enough on its own.
    const Case cases[] = {
        {9, 10, 0, 0, true}, {100, 10, 1, 0, true}, {100, 10, 0, 4, true}, {10, 10, 0, 0, false}, {100, 10, 0, 0, false},
    };
    for (const auto& c : cases) {
        DriveHealth drive;
        drive.availableSpare = c.spare;
        drive.spareThreshold = c.threshold;
        drive.mediaErrors = c.media;
        drive.criticalWarning = c.critical;
        EXPECT_EQ(drive.failing(), c.failing) << c.spare << " " << c.threshold << " " << c.media << " " << c.critical;
    }
}

TEST(DriveHealthTest, ReadNamesAndPlacesEachDrive) {
    FakeNVMeDevices devices;
    devices.list = std::vector<NVMeDevices::Device>{
        {"a", true, " \tSamsung SSD 980 PRO ", " S69ENX0T ", "Internal"},
        {"b", true, std::nullopt, "   ", "External"},
        {"c", true, "Lexar", std::nullopt, std::nullopt},
        {"d", false, "Not capable", std::nullopt, std::nullopt},
        {"e", true, "No log", std::nullopt, std::nullopt},
        {"f", true, "Short log", std::nullopt, std::nullopt},
    };
    // "d" has a good log here, so nothing but its false capability flag can keep it out. "e" has
    // none, and the 100 bytes of "f" are too short to parse.
    devices.logs = {{"a", healthLog()}, {"b", healthLog()}, {"c", healthLog()}, {"d", healthLog()},
                    {"f", healthLog(100)}};
    const auto drives = DriveHealth::read(devices);
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].name, "Samsung SSD 980 PRO");
    EXPECT_EQ(drives[0].serial, "S69ENX0T");
    EXPECT_EQ(drives[0].isInternal, true);
    // A drive without a product name is called "SSD", and a serial made of blanks counts as
    // absent.
    EXPECT_EQ(drives[1].name, "SSD");
    EXPECT_EQ(drives[1].serial, std::nullopt);
    EXPECT_EQ(drives[1].isInternal, false);
    EXPECT_EQ(drives[2].name, "Lexar");
    EXPECT_EQ(drives[2].isInternal, std::nullopt);
    // "d" was not even asked, whereas "e" and "f" were asked and then dropped.
    EXPECT_EQ(devices.logsRead, (std::vector<std::string>{"a", "b", "c", "e", "f"}));

    // An absent list, unlike an empty one, means the listing failed; read turns it into no drives.
    devices.list.reset();
    EXPECT_TRUE(DriveHealth::read(devices).empty());
}

TEST(DriveHealthTest, JSONWritesOptionalKeysOnlyWhenPresent) {
    auto drive = *DriveHealth::fromLog("SSD", healthLog());
    // The parsed drive has no serial or location, so with the temperature gone too, no optional
    // key is left to write.
    drive.celsius.reset();
    EXPECT_EQ(NorvoStore::encoder().encode(drive),
              R"({"availableSpare":97,"bytesRead":1024000000000,"bytesWritten":1536000000000,"criticalWarning":4,)"
              R"("mediaErrors":7,"name":"SSD","percentUsed":12,"powerCycles":1500,"powerOnHours":8760,)"
              R"("spareThreshold":10,"unsafeShutdowns":42})");
    drive.serial = "S1";
    drive.isInternal = false;
    drive.celsius = -3;
    EXPECT_EQ(NorvoStore::decoder().decode<DriveHealth>(*NorvoStore::encoder().encode(drive)), drive);

    auto json = NorvoStore::encoder().toJson(drive);
    // The counters are required keys: without one of them the decode gives no value.
    json.erase("unsafeShutdowns");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<DriveHealth>(json));
}

// The Linux seam lists controllers from sysfs in number order and reads nothing without
// a device node.
TEST(DriveHealthTest, SysfsControllers) {
    TempFolder sys;
    // The folders are written out of order, and as text "nvme10" would sort before "nvme2".
    // Expecting it third proves the comparison by number.
    sys.write("class/nvme/nvme10/model", "Third   \n");
    sys.write("class/nvme/nvme0/model", "Samsung SSD 980 PRO 1TB                 \n");
    sys.write("class/nvme/nvme0/serial", "S5GXNF0R123456      \n");
    sys.write("class/nvme/nvme0/device/removable", "fixed\n");
    sys.write("class/nvme/nvme2/model", "Second\n");
    sys.write("class/nvme/nvme2/device/removable", "removable\n");
    sys.write("class/nvme/nvme-subsys0/model", "not a controller\n");
    TempFolder dev;
    const auto devices = NVMeDevices::fromSysfs(sys.path(), dev.path());
    const auto list = devices->devices();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].handle, (dev / "nvme0").string());
    EXPECT_TRUE((*list)[0].smartCapable);
    // The seam strips the newline but keeps the padding; trimming is left to DriveHealth::read.
    EXPECT_EQ((*list)[0].productName, "Samsung SSD 980 PRO 1TB                 ");
    EXPECT_EQ((*list)[0].serialNumber, "S5GXNF0R123456      ");
    EXPECT_EQ((*list)[0].interconnectLocation, "Internal");
    EXPECT_EQ((*list)[1].productName, "Second");
    EXPECT_EQ((*list)[1].interconnectLocation, "External");
    EXPECT_EQ((*list)[2].productName, "Third   ");
    EXPECT_EQ((*list)[2].interconnectLocation, std::nullopt);
    // The handle is a path under `dev`, where no node exists, so three listed controllers still
    // yield no drives.
    EXPECT_FALSE(devices->smartLog((*list)[0]));
    EXPECT_TRUE(DriveHealth::read(*devices).empty());

    TempFolder empty;
    // No controllers is an empty list, not a failed listing.
    EXPECT_EQ(NVMeDevices::fromSysfs(empty.path())->devices(), std::vector<NVMeDevices::Device>{});
}

}  // namespace
}  // namespace norvo
