/*
 * Follows the health check of WD USB disks from raw SCSI pages to a stored reading.
 * HDDHealth::status judges page 0x84, HDDHealth::attributes decodes the table in page 0x85, and
 * HDDHealth::reading joins the two. HDDHealth::scan runs the whole path: it finds the enclosures,
 * asks a callback about a unit, opens a session and sends the two commands. The helpers build
 * pages and a fake enclosure, and the fake records commands and sessions for the tests to inspect.
 * The last test puts a sysfs tree in place of the fake.
 */
#include "NorvoCore/Measure/HDDHealth.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeSCSIDevices.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvo {
namespace {

using Attribute = HDDHealth::ATAAttribute;
using SCSIDevice = SCSIDevices::Device;
using testing::FakeSCSIDevices;
using testing::TempFolder;

// This is 2025-03-01T10:00:00Z, the text the JSON test expects. It has whole seconds because that
// format carries no fraction.
const Date checkedAt = Date::since1970(1'740'823'200);

// Builds the self-assessment page. The length in bytes 2 and 3 is stored high byte first, and the
// verdict is the pair in bytes 5 and 6: C2 4F for passed, 2C F4 for threshold exceeded.
std::vector<uint8_t> page84(uint8_t high, uint8_t mid, uint8_t code = 0x84, uint16_t length = 12,
                            std::size_t size = 16) {
    std::vector<uint8_t> page(size, 0);
    page[0] = code;
    if (size > 3) {
        page[2] = static_cast<uint8_t>(length >> 8);
        page[3] = static_cast<uint8_t>(length & 0xFF);
    }
    // Seven bytes are the least that hold the pair. The size checks let a test ask for a shorter
    // page without writing past its end.
    if (size > 6) {
        page[5] = high;
        page[6] = mid;
    }
    return page;
}

// A page 0x85 with the given table slots filled and a correct checksum (unless told to
// be off by `checksumError`).
std::vector<uint8_t> page85(const std::vector<std::pair<std::size_t, Attribute>>& slots, uint8_t checksumError = 0) {
    // The length field counts what follows the first four bytes, so 520 bytes give 516, or 0x0204.
    std::vector<uint8_t> page(520, 0);
    page[0] = 0x85;
    page[2] = 0x02;
    page[3] = 0x04;  // 516
    page[8] = 0x10;  // revision of the data structure
    for (const auto& [slot, attribute] : slots) {
        // Rows of 12 bytes start at byte 10: slot 3 begins at 46 and slot 29 at 358.
        const std::size_t at = 10 + 12 * slot;
        page[at] = attribute.id;
        // Inside the table numbers are stored low byte first, the opposite of the page length
        // above.
        page[at + 1] = static_cast<uint8_t>(attribute.flags & 0xFF);
        page[at + 2] = static_cast<uint8_t>(attribute.flags >> 8);
        page[at + 3] = attribute.value;
        page[at + 4] = attribute.worst;
        // Raw values have six bytes; bits above the 48th would be lost.
        for (std::size_t byte = 0; byte < 6; ++byte) page[at + 5 + byte] = static_cast<uint8_t>(attribute.raw >> (8 * byte));
    }
    unsigned sum = 0;
    for (std::size_t i = 8; i < 519; ++i) sum += page[i];
    // The last byte brings the sum of bytes 8 to 519 to a multiple of 256. In an empty table only
    // the 0x10 at byte 8 counts, so the checksum is 256 - 16 = 240. The outer remainder turns 256
    // into 0 when the sum is already a multiple.
    page[519] = static_cast<uint8_t>((256 - sum % 256) % 256 + checksumError);
    return page;
}

// Flags, value and worst are fixed because the tests using this helper depend on the id and the
// raw value.
Attribute attribute(uint8_t id, uint64_t raw) { return {id, 0x0032, 100, 100, raw}; }

TEST(HDDHealthTest, SelfAssessmentPage) {
    struct Case {
        const char* name;
        std::vector<uint8_t> page;
        std::optional<bool> expected;
    };
    // The verdict needs both bytes to match. A pair that mixes the two known ones, or reverses
    // one, gives no answer instead of a guess. Length 3 just covers bytes 4 to 6, so length 2
    // leaves the pair incomplete.
    const Case cases[] = {
        {"passed", page84(0xC2, 0x4F), true},
        {"threshold exceeded", page84(0x2C, 0xF4), false},
        {"seven bytes are enough", page84(0xC2, 0x4F, 0x84, 3, 7), true},
        {"six bytes", page84(0, 0, 0x84, 12, 6), std::nullopt},
        {"wrong page code", page84(0xC2, 0x4F, 0x85), std::nullopt},
        {"page length 2", page84(0xC2, 0x4F, 0x84, 2), std::nullopt},
        {"mixed pair", page84(0xC2, 0xF4), std::nullopt},
        {"reversed pair", page84(0x4F, 0xC2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HDDHealth::status(c.page), c.expected);
    }
}

TEST(HDDHealthTest, AttributeTable) {
    // Slot 4 has id 0, which marks an empty row, and slot 7 repeats id 5. Neither appears in the
    // result: empty rows are passed over and the first row of an id wins. Slot 29 shows that the
    // rows are read past the gaps.
    const auto page = page85({{0, attribute(9, 1234)},
                              {3, {5, 0x0033, 200, 199, 0x0001'0000'0003ull}},
                              {4, attribute(0, 77)},
                              {7, attribute(5, 99)},
                              {29, attribute(194, 0x0028'0012'0021ull)}});
    const auto table = HDDHealth::attributes(page);
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, (std::vector<Attribute>{attribute(9, 1234),
                                              {5, 0x0033, 200, 199, 0x0001'0000'0003ull},
                                              attribute(194, 0x0028'0012'0021ull)}));

    // One byte short, and the byte lost is the checksum itself.
    auto shortPage = page;
    shortPage.resize(519);
    auto wrongCode = page;
    wrongCode[0] = 0x84;  // the checksum covers bytes 8 to 519 only, so it still holds
    auto shortLength = page;
    shortLength[3] = 0x03;  // 515
    EXPECT_FALSE(HDDHealth::attributes(shortPage));
    EXPECT_FALSE(HDDHealth::attributes(wrongCode));
    EXPECT_FALSE(HDDHealth::attributes(shortLength));
    EXPECT_FALSE(HDDHealth::attributes(page85({{0, attribute(5, 1)}}, 1)));  // sums to 1 modulo 256
    // A valid table without rows is an empty list, which differs from the missing value a damaged
    // page gives.
    EXPECT_EQ(HDDHealth::attributes(page85({})), std::vector<Attribute>{});
}

TEST(HDDHealthTest, FieldsFromAttributes) {
    // Without an id the name serves as one. Id 5 occurs twice, with raw values 0x000100000003 and
    // 50, to show which row counts.
    const HDDHealth reading(std::nullopt, "WD Elements", true,
                            {attribute(5, 0x0001'0000'0003ull), attribute(197, 1), attribute(198, 2),
                             attribute(199, 0xFFFF'0000'0007ull), attribute(194, 0x0028'0012'0021ull),
                             attribute(9, 40000), attribute(12, 812), attribute(5, 50)},
                            checkedAt);
    EXPECT_EQ(reading.id, "WD Elements");
    EXPECT_EQ(reading.name, "WD Elements");
    EXPECT_EQ(reading.passed, true);
    EXPECT_EQ(reading.reallocated, 3u);  // low 32 bits, first row of the id
    EXPECT_EQ(reading.pending, 1u);
    EXPECT_EQ(reading.uncorrectable, 2u);
    EXPECT_EQ(reading.crcErrors, 7u);
    // The temperature is the low byte of the raw value: 0x21 is 33. The higher bytes hold other
    // numbers and are ignored.
    EXPECT_EQ(reading.celsius, 33);
    EXPECT_EQ(reading.powerOnHours, 40000u);
    EXPECT_EQ(reading.powerCycles, 812u);
    EXPECT_EQ(reading.date, checkedAt);
    // Used as conditions, optionals tell whether a value is present, not whether it is non-zero.
    EXPECT_FALSE(reading.reallocatedBefore || reading.crcErrorsBefore);

    // The low bytes here are 0, 100 and 255, and none is taken as a temperature. With 1 and 99
    // accepted below, the range is 1 to 99 degrees.
    for (const uint64_t raw : {0x0028'0012'0000ull, 0x64ull, 0xFFull}) {
        EXPECT_EQ(HDDHealth("id", "n", true, {attribute(194, raw)}, checkedAt).celsius, std::nullopt);
    }
    EXPECT_EQ(HDDHealth("id", "n", true, {attribute(194, 99)}, checkedAt).celsius, 99);
    EXPECT_EQ(HDDHealth("id", "n", true, {attribute(194, 1)}, checkedAt).celsius, 1);
    // Missing rows leave the fields absent rather than zero, which matters because a zero count
    // would read as good news.
    const HDDHealth bare("id", "n", std::nullopt, {}, checkedAt);
    EXPECT_EQ(bare.id, "id");
    EXPECT_FALSE(bare.reallocated || bare.pending || bare.uncorrectable || bare.crcErrors || bare.celsius ||
                 bare.powerOnHours || bare.powerCycles);
}

TEST(HDDHealthTest, ComputedProperties) {
    struct Case {
        const char* name;
        std::optional<bool> passed;
        std::optional<uint64_t> reallocated, pending, uncorrectable, reallocatedBefore, crc, crcBefore;
        bool failing, warning, unknown;
    };
    const auto none = std::nullopt;
    // Failing outranks warning, and warning outranks unknown, so no row sets more than one of
    // them. Three reallocated sectors with three before is a warning, but with two before it is
    // failing. One pending sector warns even though the rest is missing. CRC errors count only as
    // growth, so 4 after 3 warns and 4 without an earlier value doesn't. Missing CRC values don't
    // make a reading unknown.
    const Case cases[] = {
        {"reallocated not grown", true, 3, 0, 0, 3, none, none, false, true, false},
        {"reallocated grown", true, 3, 0, 0, 2, none, none, true, false, false},
        {"nothing known", none, 0, 0, 0, none, none, none, false, false, true},
        {"pending missing", true, 0, none, 0, none, none, none, false, false, true},
        {"all clear", true, 0, 0, 0, none, none, none, false, false, false},
        {"threshold exceeded", false, none, none, none, none, none, none, true, false, false},
        {"pending sectors", none, none, 1, none, none, none, none, true, false, false},
        {"CRC grew", true, 0, 0, 0, none, 4, 3, false, true, false},
        {"CRC without earlier value", true, 0, 0, 0, none, 4, none, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are set directly, so the judgement is tested apart from the decoding of
        // attributes.
        HDDHealth reading;
        reading.passed = c.passed;
        reading.reallocated = c.reallocated;
        reading.pending = c.pending;
        reading.uncorrectable = c.uncorrectable;
        reading.reallocatedBefore = c.reallocatedBefore;
        reading.crcErrors = c.crc;
        reading.crcErrorsBefore = c.crcBefore;
        EXPECT_EQ(reading.failing(), c.failing);
        EXPECT_EQ(reading.warning(), c.warning);
        EXPECT_EQ(reading.unknown(), c.unknown);
    }
}

TEST(HDDHealthTest, ReadingFromPages) {
    const HDDHealth::Unit unit{"WX41", "WD Elements", 10};
    const auto table = page85({{0, attribute(5, 2)}});
    const auto full = HDDHealth::reading(unit, page84(0xC2, 0x4F), table, checkedAt);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->id, "WX41");
    EXPECT_EQ(full->passed, true);
    EXPECT_EQ(full->reallocated, 2u);

    const auto bad = page85({{0, attribute(5, 2)}}, 1);
    // A passed verdict isn't enough by itself: without a usable table there is no reading.
    EXPECT_FALSE(HDDHealth::reading(unit, page84(0xC2, 0x4F), bad, checkedAt));
    EXPECT_FALSE(HDDHealth::reading(unit, page84(0, 0), std::nullopt, checkedAt));
    // A failed verdict is reported even though the table's checksum is wrong. The table is
    // ignored, so the reading equals one built without attributes.
    const auto failed = HDDHealth::reading(unit, page84(0x2C, 0xF4), bad, checkedAt);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, HDDHealth("WX41", "WD Elements", false, {}, checkedAt));
}

// Type 0 is a disk and 13 an enclosure-services device, following the SCSI peripheral types.
SCSIDevice scsiDevice(std::string handle, int64_t type, std::optional<std::string> vendor,
                  std::optional<std::string> product = std::nullopt) {
    return {std::move(handle), type, std::move(vendor), std::move(product)};
}

// One WD enclosure: its services device "ses" and its disk "disk" under one parent.
FakeSCSIDevices enclosure() {
    FakeSCSIDevices devices;
    const auto ses = scsiDevice("ses", 13, "WD      ", "SES Device");
    const auto disk = scsiDevice("disk", 0, "WD ", " Elements 25A2 ");
    // The services device must stay at index 1, where several tests fetch it.
    devices.unitList = std::vector<SCSIDevice>{disk, ses};
    // The list stands for the devices under the parent of "ses", so it includes "ses" itself.
    devices.children["ses"] = {ses, disk};
    // The serial is looked up on the services device, while the transfer counts below belong to
    // the disk. Their sum, 1000 + 24, is the unit's activity of 1024.
    devices.serials["ses"] = " WX41A1234 ";
    devices.stats["disk"] = {1000, 24};
    return devices;
}

TEST(HDDHealthTest, UnitIdentity) {
    struct Case {
        const char* name;
        std::optional<std::string> serial;
        std::optional<uint64_t> location;
        std::string id;
    };
    // A usable serial is trimmed and becomes the id. Zeros, "BLANK" and blanks are placeholders
    // that several disks could share, so the name is used instead, followed by the location when
    // there is one. The location is lowercase hex without leading zeros: 0x0000ABCD becomes
    // "abcd".
    const Case cases[] = {
        {"serial", " WX41A1234 ", 0x14200000, "WX41A1234"},
        {"zeros", "000000000000", 0x14200000, "WD Elements 25A2@14200000"},
        {"blank", "BLANK", 0x0000ABCD, "WD Elements 25A2@abcd"},
        {"blanks only", "   ", std::nullopt, "WD Elements 25A2"},
        {"nothing", std::nullopt, std::nullopt, "WD Elements 25A2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto devices = enclosure();
        // Removes the serial that enclosure() sets, so that the last case really has none.
        devices.serials.erase("ses");
        if (c.serial) devices.serials["ses"] = *c.serial;
        if (c.location) devices.locations["ses"] = *c.location;
        const auto unit = HDDHealth::unit(devices.unitList->at(1), devices);
        ASSERT_TRUE(unit);
        EXPECT_EQ(*unit, (HDDHealth::Unit{c.id, "WD Elements 25A2", 1024}));
    }
}

TEST(HDDHealthTest, UnitNameAndActivity) {
    auto devices = enclosure();
    const auto ses = devices.unitList->at(1);
    // UINT64_MAX + 2 is 1 in unsigned arithmetic, so the sum must wrap rather than fail.
    devices.stats["disk"] = {UINT64_MAX, 2};
    EXPECT_EQ(HDDHealth::unit(ses, devices)->activity, 1u);  // wraps
    // One missing count is taken as zero. Without statistics the activity is absent, which is not
    // the same as zero.
    devices.stats["disk"] = {std::nullopt, 7};
    EXPECT_EQ(HDDHealth::unit(ses, devices)->activity, 7u);
    devices.stats.erase("disk");
    EXPECT_EQ(HDDHealth::unit(ses, devices)->activity, std::nullopt);

    // Only the first disk under the parent is used; without a name there is no unit.
    devices.children["ses"] = {ses, scsiDevice("a", 0, "  ", std::nullopt), scsiDevice("b", 0, "WD", "Other")};
    // Disk "a" has a blank vendor and no product, so it has no name. The search doesn't move on to
    // "b", although that one could be named.
    EXPECT_FALSE(HDDHealth::unit(ses, devices));
    // With the vendor missing, the product alone is the name, with no leading space.
    devices.children["ses"] = {ses, scsiDevice("a", 0, std::nullopt, "My Book"), scsiDevice("b", 0, "WD", "Other")};
    EXPECT_EQ(HDDHealth::unit(ses, devices)->name, "My Book");
    devices.children["ses"] = {ses};
    EXPECT_FALSE(HDDHealth::unit(ses, devices));
    // Having no entry means no parent was found, which ends like a parent without a disk.
    devices.children.erase("ses");
    EXPECT_FALSE(HDDHealth::unit(ses, devices));
}

TEST(HDDHealthTest, ScanReadsBothPagesWithExclusiveAccess) {
    auto devices = enclosure();
    devices.answers["ses"][0x84] = FakeSCSIDevices::good(page84(0xC2, 0x4F), 16);
    devices.answers["ses"][0x85] = FakeSCSIDevices::good(page85({{0, attribute(5, 1)}, {1, attribute(197, 0)}}), 520);
    std::vector<HDDHealth::Unit> asked;
    // Returning true lets the scan read this unit; the vector keeps what the callback was shown.
    const auto result = HDDHealth::scan(checkedAt, [&](const HDDHealth::Unit& unit) {
        asked.push_back(unit);
        return true;
    }, devices);

    const HDDHealth::Unit unit{"WX41A1234", "WD Elements 25A2", 1024};
    EXPECT_EQ(asked, std::vector<HDDHealth::Unit>{unit});
    EXPECT_EQ(result.units, std::vector<HDDHealth::Unit>{unit});
    ASSERT_EQ(result.readings.size(), 1u);
    EXPECT_EQ(result.readings[0].id, "WX41A1234");
    EXPECT_EQ(result.readings[0].reallocated, 1u);
    EXPECT_EQ(result.readings[0].date, checkedAt);

    // The order matters: the verdict is fetched first, because it decides whether the table is
    // worth asking for.
    ASSERT_EQ(devices.sent.size(), 2u);
    // This is the SCSI command RECEIVE DIAGNOSTIC RESULTS. The third byte is the page code, and
    // the next two give the allocation, high byte first: 0x0010 is 16 here and 0x0208 is 520 for
    // the table. They have to agree with the allocation handed over beside the command.
    EXPECT_EQ(devices.sent[0].command, (std::array<uint8_t, 6>{0x1C, 0x01, 0x84, 0x00, 0x10, 0x00}));
    EXPECT_EQ(devices.sent[0].allocation, 16u);
    EXPECT_EQ(devices.sent[1].command, (std::array<uint8_t, 6>{0x1C, 0x01, 0x85, 0x02, 0x08, 0x00}));
    EXPECT_EQ(devices.sent[1].allocation, 520u);
    EXPECT_EQ(devices.sent[1].timeoutMilliseconds, 10000u);
    // One session serves both commands, and it is closed again when the scan returns.
    EXPECT_EQ(devices.sessionsOpened, 1);
    EXPECT_EQ(devices.sessionsOpen, 0);
}

TEST(HDDHealthTest, ScanJudgesEachCommandsOutcome) {
    struct Case {
        const char* name;
        SCSIDevices::TaskResult status;
        std::optional<SCSIDevices::TaskResult> attributes;
        bool reading;
        std::size_t commands;
    };
    const auto passed = FakeSCSIDevices::good(page84(0xC2, 0x4F), 16);
    const auto failed = FakeSCSIDevices::good(page84(0x2C, 0xF4), 16);
    const auto table = FakeSCSIDevices::good(page85({{0, attribute(5, 1)}}), 520);
    // The next variants copy a good table and spoil one thing. The bytes stay valid, so a case can
    // only be refused through the task's outcome, not through the checksum.
    auto checkCondition = table;
    checkCondition.status = 0x02;
    auto undelivered = table;
    undelivered.delivered = false;
    auto empty = table;
    empty.transferred = 0;
    auto truncated = table;
    truncated.transferred = 300;  // the table is cut short, so unusable
    // A failed disk gives a reading even though its table is missing, but the table is still
    // requested, hence two commands. Without a status page the scan stops after the first command
    // and doesn't touch the good table.
    const Case cases[] = {
        {"both pages", passed, table, true, 2},
        {"table refused with a check condition", passed, checkCondition, false, 2},
        {"table not delivered", passed, undelivered, false, 2},
        {"nothing transferred", passed, empty, false, 2},
        {"short transfer", passed, truncated, false, 2},
        {"failed disk without a table", failed, std::nullopt, true, 2},
        {"no status page", SCSIDevices::TaskResult{}, table, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto devices = enclosure();
        devices.answers["ses"][0x84] = c.status;
        if (c.attributes) devices.answers["ses"][0x85] = *c.attributes;
        const auto result = HDDHealth::scan(checkedAt, [](const HDDHealth::Unit&) { return true; }, devices);
        // The unit is listed even when its pages could not be used, so callers can tell an
        // unreadable disk from an absent one.
        EXPECT_EQ(result.units->size(), 1u);
        EXPECT_EQ(result.readings.size(), c.reading ? 1u : 0u);
        EXPECT_EQ(devices.sent.size(), c.commands);
        // The session has to close on the failure paths too, or exclusive access would be kept.
        EXPECT_EQ(devices.sessionsOpen, 0);
    }
}

TEST(HDDHealthTest, ScanSkipsOtherDevices) {
    auto devices = enclosure();
    // A failed verdict yields a reading by itself, so this test needs no table.
    devices.answers["ses"][0x84] = FakeSCSIDevices::good(page84(0x2C, 0xF4), 16);
    // A copy, because unitList is replaced further down.
    const auto ses = devices.unitList->at(1);
    auto other = ses;
    other.handle = "other";
    other.vendor = "Seagate";
    auto untyped = ses;
    untyped.handle = "untyped";
    untyped.peripheralType.reset();
    auto noVendor = ses;
    noVendor.handle = "noVendor";
    noVendor.vendor.reset();
    auto lonely = ses;
    lonely.handle = "lonely";  // no parent
    devices.unitList = std::vector<SCSIDevice>{other, untyped, noVendor, devices.unitList->at(0), lonely, ses};
    // These three get the same family as "ses", so their vendor or type is the sole reason to pass
    // them over. "lonely" gets none and drops out for lack of a parent.
    devices.children["other"] = devices.children["untyped"] = devices.children["noVendor"] = devices.children["ses"];

    // Refusing in the callback still lists the unit but opens no session, so the disk is left
    // alone.
    const auto listed = HDDHealth::scan(checkedAt, [](const HDDHealth::Unit&) { return false; }, devices);
    EXPECT_EQ(listed.units->size(), 1u);
    EXPECT_TRUE(listed.readings.empty());
    EXPECT_EQ(devices.sessionsOpened, 0);

    // A busy device refuses exclusive access, which costs the reading but isn't remembered: once
    // it is free, the next scan succeeds.
    devices.busy.insert("ses");
    EXPECT_TRUE(HDDHealth::scan(checkedAt, [](const HDDHealth::Unit&) { return true; }, devices).readings.empty());
    devices.busy.clear();
    EXPECT_EQ(HDDHealth::scan(checkedAt, [](const HDDHealth::Unit&) { return true; }, devices).readings.size(), 1u);

    // When the listing itself fails, `units` is absent. An empty list would claim that there are
    // no enclosures.
    devices.unitList.reset();
    const auto failed = HDDHealth::scan(checkedAt, [](const HDDHealth::Unit&) { return true; }, devices);
    EXPECT_FALSE(failed.units);
    EXPECT_TRUE(failed.readings.empty());
}

TEST(HDDHealthTest, JSONLeavesAbsentValuesOut) {
    HDDHealth reading("WX41", "WD Elements", true, {attribute(5, 0)}, checkedAt);
    // Zero is a value and gets written; just the absent fields are left out.
    reading.reallocatedBefore = 0;
    EXPECT_EQ(NorvoStore::encoder().encode(reading),
              R"({"date":"2025-03-01T10:00:00Z","id":"WX41","name":"WD Elements","passed":true,"reallocated":0,)"
              R"("reallocatedBefore":0})");
    EXPECT_EQ(NorvoStore::decoder().decode<HDDHealth>(*NorvoStore::encoder().encode(reading)), reading);
    // The date is required, unlike the verdict and the counts.
    EXPECT_FALSE(NorvoStore::decoder().decode<HDDHealth>(R"({"id":"a","name":"b"})"));
}

// The Linux seam over a sysfs tree laid out like a USB enclosure with a disk and an
// enclosure-services device.
TEST(HDDHealthTest, SysfsEnclosure) {
    TempFolder sys;
    // The serial lies in the USB device's folder, four levels above the SCSI units, so the lookup
    // has to climb the tree.
    const std::string usb = "devices/pci0000:00/usb2/2-1";
    const std::string target = usb + "/2-1:1.0/host6/target6:0:0";
    sys.write(usb + "/idVendor", "1058\n");
    sys.write(usb + "/serial", "WX41A1234\n");
    sys.write(target + "/6:0:0:0/type", "0\n");
    sys.write(target + "/6:0:0:0/vendor", "WD      \n");
    sys.write(target + "/6:0:0:0/model", "Elements 25A2   \n");
    // The third and seventh numbers are sectors read and written. At 512 bytes a sector, 2000 +
    // 4000 gives the activity of 3,072,000 expected below.
    sys.write(target + "/6:0:0:0/block/sdb/stat",
              "     100        0     2000      50      300        0     4000      70        0      90      120\n");
    sys.write(target + "/6:0:0:1/type", "13\n");
    sys.write(target + "/6:0:0:1/vendor", "WD      \n");
    sys.write(target + "/6:0:0:1/model", "SES SCSIDevice      \n");
    sys.write(target + "/6:0:0:1/scsi_generic/sg7/dev", "21:7\n");
    for (const char* unit : {"6:0:0:0", "6:0:0:1"}) {
        std::filesystem::create_directories(sys / ("class/scsi_device/" + std::string(unit)));
        // The link sits in class/scsi_device/<unit>, so three steps up reach the root of the tree.
        // Its target lets the seam find the real folder and the parents above it.
        std::filesystem::create_directory_symlink("../../../" + target + "/" + unit,
                                                  sys / ("class/scsi_device/" + std::string(unit) + "/device"));
    }
    TempFolder dev;  // no device nodes: commands cannot be sent
    const auto devices = SCSIDevices::fromSysfs(sys.path(), dev.path());
    const auto units = devices->units();
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[1].peripheralType, 13);
    // The padding is kept here and trimmed when the unit is named.
    EXPECT_EQ((*units)[1].vendor, "WD      ");

    // Identity and activity come from sysfs alone, so the unit is complete even though no command
    // can be sent and there is no reading.
    const auto result = HDDHealth::scan(checkedAt, [](const HDDHealth::Unit&) { return true; }, *devices);
    EXPECT_EQ(result.units,
              (std::vector<HDDHealth::Unit>{{"WX41A1234", "WD Elements 25A2", (2000 + 4000) * 512}}));
    EXPECT_TRUE(result.readings.empty());

    TempFolder empty;
    // A tree without SCSI devices is an empty list, not a failure.
    EXPECT_EQ(SCSIDevices::fromSysfs(empty.path())->units(), std::vector<SCSIDevice>{});
}

}  // namespace
}  // namespace norvo
