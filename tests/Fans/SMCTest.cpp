/*
 * Checks the SMC client, from packing key names up to listing the fans, against a driver that
 * records each call. A call carries one 80-byte record. A read first asks for the key's type and
 * size with command 9 and then fetches the bytes with command 5; a write of bytes asks the same
 * question and then sends command 6. Numbers, the key list and the fan list are built on these
 * steps, and a key that cannot be read shows up as an absent value, a skipped entry or a default.
 */
#include "NorvoCore/Fans/SMC.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "tests/support/RecordingSMCDriver.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace norvo {
namespace {

using testing::RecordingSMCDriver;
using Bytes = std::vector<uint8_t>;
using Record = std::array<uint8_t, 80>;

// A record built by hand from the documented offsets, independent of SMC::Param.
Record record(uint32_t key, uint8_t command, uint32_t dataSize = 0, uint32_t dataWord = 0, const Bytes& bytes = {}) {
    // Starts zeroed, so comparing whole records also proves that the client leaves the other
    // fields at zero. At most 32 bytes may be passed, the room between offset 48 and the end at
    // 80.
    Record r{};
    std::memcpy(r.data() + 0, &key, 4);
    std::memcpy(r.data() + 28, &dataSize, 4);
    r[42] = command;
    std::memcpy(r.data() + 44, &dataWord, 4);
    std::copy(bytes.begin(), bytes.end(), r.begin() + 48);
    return r;
}

Bytes floatBytes(float value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);  // little-endian host, as the controller has it
    return bytes;
}

class SMCTest : public ::testing::Test {
protected:
    // Must stay declared before smc: members are initialised in order of declaration, and smc
    // takes this pointer.
    std::shared_ptr<RecordingSMCDriver> driver = std::make_shared<RecordingSMCDriver>();
    SMC smc{driver};
};

TEST(SMCNames, KeyPackingAndTypeNames) {
    // Each character shifts the earlier ones up by eight bits: "A" is 0x41 and "b" is 0x62, which
    // gives 0x4162. Only the first four characters count, so "F12Tg" and "F12T" are the same key.
    EXPECT_EQ(SMC::packKey("Ab"), 0x4162u);
    EXPECT_EQ(SMC::packKey("FNum"), 0x464E756Du);
    EXPECT_EQ(SMC::packKey("F12Tg"), SMC::packKey("F12T"));
    EXPECT_EQ(SMC::packKey(""), 0u);
    EXPECT_EQ(SMC::typeName(0x666C7420), "flt ");
    EXPECT_EQ(SMC::typeName(0x75693820), "ui8 ");
    EXPECT_EQ(SMC::typeName(0x80000000), "????");
    // One byte outside ASCII spoils the whole name, even when the other three are letters.
    EXPECT_EQ(SMC::typeName(0x4142FF43), "????");
}

TEST(SMCValue, Decoding) {
    struct Case {
        const char* type;
        Bytes bytes;
        std::optional<double> number;
    };
    // The integer and fixed-point types are big-endian. "sp78" is signed with eight fraction bits:
    // 0x2D80 is 11648, and 11648 / 256 = 45.5. "fpe2" is unsigned with two: 0x1F40 is 8000, and
    // 8000 / 4 = 2000. Too few bytes, or a type without a numeric reading here such as "si16",
    // give no number.
    const Case cases[] = {
        {"sp78", {0xFF, 0x80}, -0.5},
        {"sp78", {0x2D, 0x80}, 45.5},
        {"fpe2", {0x1F, 0x40}, 2000.0},
        {"fpe2", {0xFF, 0xFF}, 16383.75},
        {"ui16", {0x01, 0x02}, 258},
        {"ui32", {0x00, 0x01, 0x00, 0x02}, 65538},
        {"ui8 ", {0xC8}, 200},
        {"ui8 ", {0x07, 0x09}, 7},  // extra bytes are ignored
        {"flag", {0x01}, 1},
        {"flt ", floatBytes(1800.5f), 1800.5},
        {"ui8 ", {}, std::nullopt},
        {"flt ", {0, 0, 0}, std::nullopt},
        {"ui32", {0, 0, 1}, std::nullopt},
        {"si16", {0, 1}, std::nullopt},
        {"ch8*", {0x41}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ((SMC::Value{c.type, c.bytes}.number()), c.number) << c.type;
}

TEST(SMCValue, EncodingOfNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* type;
        double value;
        std::optional<Bytes> bytes;
    };
    // Values are scaled, cut to a whole number and held within the type's range: 1234.56 * 4 =
    // 4938.24 becomes 4938, or 0x134A, while 300 in a "ui8 " becomes 255. In both integer forms
    // NaN lands on the upper end. A "flt " beyond float's range turns into infinity. Fewer types
    // can be written than read: "ui16" and "sp78" decode above but have no encoding.
    const Case cases[] = {
        {"fpe2", 5000.0, Bytes{0x4E, 0x20}},  // above 4095.75 rpm: the whole unsigned range
        {"fpe2", 1234.56, Bytes{0x13, 0x4A}},
        {"fpe2", -3, Bytes{0x00, 0x00}},
        {"fpe2", 16383.75, Bytes{0xFF, 0xFF}},
        {"fpe2", 1e9, Bytes{0xFF, 0xFF}},
        {"fpe2", nan, Bytes{0xFF, 0xFF}},
        {"ui8 ", 300, Bytes{0xFF}},
        {"ui8 ", -1, Bytes{0x00}},
        {"ui8 ", 1.9, Bytes{0x01}},
        {"ui8 ", nan, Bytes{0xFF}},
        {"flag", 1, Bytes{0x01}},
        {"flt ", 2500.7, floatBytes(2500.7f)},
        {"flt ", 1e300, floatBytes(std::numeric_limits<float>::infinity())},
        {"flt ", -1e300, floatBytes(-std::numeric_limits<float>::infinity())},
        {"ui16", 1, std::nullopt},
        {"sp78", 1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SMC::encode(c.type, c.value), c.bytes) << c.type << " " << c.value;
}

TEST(SMCParam, EncodesEveryFieldAtItsOffset) {
    SMC::Param param;
    // The fields get different byte patterns, so a field at the wrong offset cannot pass as
    // another one.
    param.key = 0x01020304;
    param.version = {5, 6, 7, 8, 0x090A};
    param.powerLimit = {0x0B0C, 0x0D0E, 0x0F101112, 0x13141516, 0x1718191A};
    param.dataSize = 0x1B1C1D1E;
    param.dataType = 0x1F202122;
    param.dataAttributes = 0x23;
    param.result = 0x24;
    param.status = 0x25;
    param.command = 0x26;
    param.dataWord = 0x27282930;
    param.bytes.fill(0x31);
    const auto encoded = param.encoded();
    // Copies the bytes out instead of casting the pointer, which avoids any question of alignment.
    // The type of the expected value decides how many bytes are read, hence the explicit uint16_t
    // and uint32_t below.
    const auto at = [&](std::size_t offset, auto value) {
        decltype(value) read{};
        std::memcpy(&read, encoded.data() + offset, sizeof read);
        return read == value;
    };
    EXPECT_TRUE(at(0, uint32_t{0x01020304}));
    EXPECT_EQ(encoded[4], 5);
    EXPECT_EQ(encoded[7], 8);
    EXPECT_TRUE(at(8, uint16_t{0x090A}));
    // The version ends at offset 10 and the next group starts at 12; the two bytes between are
    // padding and must be zero.
    EXPECT_EQ(encoded[10], 0);
    EXPECT_EQ(encoded[11], 0);
    EXPECT_TRUE(at(12, uint16_t{0x0B0C}));
    EXPECT_TRUE(at(14, uint16_t{0x0D0E}));
    EXPECT_TRUE(at(16, uint32_t{0x0F101112}));
    EXPECT_TRUE(at(24, uint32_t{0x1718191A}));
    EXPECT_TRUE(at(28, uint32_t{0x1B1C1D1E}));
    EXPECT_TRUE(at(32, uint32_t{0x1F202122}));
    EXPECT_EQ(encoded[36], 0x23);
    EXPECT_EQ(encoded[37] | encoded[38] | encoded[39], 0);
    EXPECT_EQ(encoded[40], 0x24);
    EXPECT_EQ(encoded[41], 0x25);
    EXPECT_EQ(encoded[42], 0x26);
    // One byte of padding puts the four-byte dataWord at offset 44.
    EXPECT_EQ(encoded[43], 0);
    EXPECT_TRUE(at(44, uint32_t{0x27282930}));
    EXPECT_EQ(encoded[48], 0x31);
    EXPECT_EQ(encoded[79], 0x31);
    // Decoding and encoding again must give the same 80 bytes, so decoded may not drop anything
    // that encoded wrote.
    EXPECT_EQ(SMC::Param::decoded(encoded).encoded(), encoded);
}

TEST_F(SMCTest, ReadSendsKeyInfoThenReadRecords) {
    driver->set("F0Ac", "flt ", 1850);
    const auto value = smc.read("F0Ac");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, (SMC::Value{"flt ", floatBytes(1850)}));
    ASSERT_EQ(driver->calls.size(), 2u);
    EXPECT_EQ(driver->calls[0].selector, 2u);
    EXPECT_EQ(driver->calls[0].input, record(SMC::packKey("F0Ac"), 9));
    EXPECT_EQ(driver->calls[1].selector, 2u);
    // The 4 is the size of a "flt ", learnt from the answer to the first call; the read request
    // has to state it.
    EXPECT_EQ(driver->calls[1].input, record(SMC::packKey("F0Ac"), 5, 4));
    EXPECT_EQ(smc.number("F0Ac"), 1850);
}

TEST_F(SMCTest, UnreadableKeys) {
    driver->set("BIG!", "ch8*", Bytes(33, 0x41));
    driver->set("NONE", "ch8*", Bytes{});
    EXPECT_FALSE(smc.read("BIG!"));  // 33 bytes do not fit the record
    EXPECT_FALSE(smc.read("NONE"));
    EXPECT_EQ(driver->commands(), (std::vector<int>{9, 9}));  // no read was sent for either
    EXPECT_FALSE(smc.read("F9Ac"));   // refused by the controller
    EXPECT_FALSE(smc.number("NONE"));

    driver->set("F0Ac", "flt ", 1850);
    // From here on the driver itself fails, so even a key that was just set can be neither read
    // nor written.
    driver->kernelError = -1;
    EXPECT_FALSE(smc.read("F0Ac"));
    EXPECT_FALSE(smc.write("F0Ac", 1.0));
}

TEST_F(SMCTest, WriteBytesSendsTheValueAtOffset48) {
    driver->set("F0Tg", "fpe2", Bytes{0, 0});
    EXPECT_TRUE(smc.write("F0Tg", {0x13, 0x4A}));
    ASSERT_EQ(driver->calls.size(), 2u);
    EXPECT_EQ(driver->calls[1].input, record(SMC::packKey("F0Tg"), 6, 2, 0, {0x13, 0x4A}));
    EXPECT_EQ(driver->controller().key("F0Tg")->bytes, (Bytes{0x13, 0x4A}));

    driver->clear();
    EXPECT_FALSE(smc.write("F0Tg", Bytes{1, 2, 3}));  // wrong size: refused before any write
    // The size question was sent and answered with 2, so the three bytes never led to a command 6.
    EXPECT_EQ(driver->commands(), (std::vector<int>{9}));
    EXPECT_FALSE(smc.write("NOPE", Bytes{1}));

    driver->set("TC0P", "sp78", 45.5, false);
    EXPECT_FALSE(smc.write("TC0P", {0, 0}));  // the controller's refusal is false
}

TEST_F(SMCTest, WriteNumberEncodesByTheKeysType) {
    driver->set("F1Tg", "fpe2", 0);
    EXPECT_TRUE(smc.write("F1Tg", 5000.0));
    // A number needs the key's type first, so the key is read (9, 5); the write of the encoded
    // bytes then asks for the size once more (9, 6).
    EXPECT_EQ(driver->commands(), (std::vector<int>{9, 5, 9, 6}));
    EXPECT_EQ(driver->calls[3].input, record(SMC::packKey("F1Tg"), 6, 2, 0, {0x4E, 0x20}));
    EXPECT_EQ(smc.number("F1Tg"), 5000.0);

    driver->set("F0Md", "ui8 ", 0);
    EXPECT_TRUE(smc.write("F0Md", 300.0));
    EXPECT_EQ(driver->controller().key("F0Md")->bytes, Bytes{0xFF});

    driver->set("B0AC", "ui16", 0);
    driver->clear();
    EXPECT_FALSE(smc.write("B0AC", 1.0));
    // "ui16" can be read but not encoded, so the write stops after the first two commands.
    EXPECT_EQ(driver->commands(), (std::vector<int>{9, 5}));  // read, nothing written
    EXPECT_FALSE(smc.write("GONE", 1.0));
}

TEST_F(SMCTest, KeyAtIndexAndAllKeys) {
    driver->set("FNum", "ui8 ", 1);
    driver->set("F0Ac", "flt ", 1850);
    driver->controller().setKey(0x41C3A942, {EmulatedSMC::code("ui8 "), {1}, true, false});  // not ASCII
    ASSERT_EQ(smc.keyAtIndex(2), "F0Ac");
    // The index travels in the data word at offset 44, and the key field stays zero. Indexes start
    // at 0, so 2 is the third key in order of key code.
    EXPECT_EQ(driver->calls.back().input, record(0, 8, 0, 2));
    EXPECT_EQ(smc.allKeys(), (std::vector<std::string>{"#KEY", "????", "F0Ac", "FNum"}));

    // Indexes that fail are skipped; a fractional count is cut to a whole one.
    driver->set("#KEY", "flt ", 6.7);
    driver->clear();
    EXPECT_EQ(smc.allKeys(), (std::vector<std::string>{"#KEY", "????", "F0Ac", "FNum"}));
    const auto commands = driver->commands();
    // 6.7 is cut to 6, so indexes 0 to 5 are asked for although the table holds four keys; the
    // last two fail and are skipped.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 8), 6);
    driver->set("#KEY", "flt ", 2);
    // The count also works the other way: only the first two keys are asked for, although more
    // exist.
    EXPECT_EQ(smc.allKeys(), (std::vector<std::string>{"#KEY", "????"}));

    // A count that is negative, NaN or infinite must give an empty list, not an endless loop or an
    // undefined conversion.
    for (const double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        driver->controller().setKey("#KEY", {EmulatedSMC::code("flt "), floatBytes(static_cast<float>(bad))});
        EXPECT_TRUE(smc.allKeys().empty()) << bad;
    }
    // A count whose type has no numeric reading is treated like a missing one.
    driver->set("#KEY", "ch8*", Bytes{4});
    EXPECT_TRUE(smc.allKeys().empty());
}

TEST_F(SMCTest, FanList) {
    EXPECT_TRUE(FanInfo::read(smc).empty());  // no "FNum"

    driver->set("FNum", "flt ", 2.7);  // two fans: indexes 0 and 1
    driver->set("F0Ac", "flt ", 1850);
    driver->set("F0Mn", "flt ", 1200);
    driver->set("F0Mx", "flt ", 6000);
    // The target is stored as "fpe2" while the other speeds are "flt ": each key is decoded by its
    // own type.
    driver->set("F0Tg", "fpe2", 2000);
    driver->set("F0Md", "ui8 ", 1);
    driver->set("F1Ac", "flt ", 1900);
    driver->set("F1Md", "ui8 ", 2);
    driver->set("F2Ac", "flt ", 1000);  // beyond the count
    // Fan 1 has no limits and no target: missing limits become 0, while a missing target stays
    // absent. Its mode 2 does not count as manual, whereas fan 0's mode 1 does.
    EXPECT_EQ(FanInfo::read(smc), (std::vector<FanInfo>{{0, 1850, 1200, 6000, 2000.0, true},
                                                        {1, 1900, 0, 0, std::nullopt, false}}));

    // Where the controller keeps the mode in "F<i>md" (as the fan engine writes it), that key counts.
    driver->set("F1md", "ui8 ", 1);
    EXPECT_TRUE(smc.fan(1)->manual);
    // The lower-case key wins in this direction too: "F0Md" still says 1, but "F0md" says 0.
    driver->set("F0md", "ui8 ", 0);
    EXPECT_FALSE(smc.fan(0)->manual);

    driver->controller().removeKey("F0Ac");  // no fan 0: fan 1 keeps its own index
    const auto fans = FanInfo::read(smc);
    ASSERT_EQ(fans.size(), 1u);
    EXPECT_EQ(fans[0].id, 1);

    // A signed type makes the count really negative, which gives no fans.
    driver->set("FNum", "sp78", -1);
    EXPECT_TRUE(FanInfo::read(smc).empty());

    // Fan 12 addresses four-byte keys: "F12Ac" is "F12A".
    driver->set("F12A", "flt ", 1500);
    EXPECT_EQ(smc.fan(12)->rpm, 1500);
}

TEST(FanInfoJSON, TargetIsLeftOutWhenAbsent) {
    const Coder coder;
    // Members are written in alphabetical order, and whole numbers appear without a decimal point.
    EXPECT_EQ(coder.encode(FanInfo{0, 1850, 1200, 6000, 2000.0, true}),
              R"({"id":0,"manual":true,"maxRPM":6000,"minRPM":1200,"rpm":1850,"targetRPM":2000})");
    EXPECT_EQ(coder.encode(FanInfo{1, 1900.5, 0, 0, std::nullopt, false}),
              R"({"id":1,"manual":false,"maxRPM":0,"minRPM":0,"rpm":1900.5})");
    EXPECT_EQ(coder.decode<FanInfo>(R"({"id":1,"manual":false,"maxRPM":0,"minRPM":0,"rpm":1900.5})"),
              (FanInfo{1, 1900.5, 0, 0, std::nullopt, false}));
    // Only the target may be left out; without minRPM the text is refused. The case below shows
    // that an id must be whole.
    EXPECT_FALSE(coder.decode<FanInfo>(R"({"id":1,"manual":false,"maxRPM":0,"rpm":1900.5})"));
    EXPECT_FALSE(coder.decode<FanInfo>(R"({"id":1.5,"manual":false,"maxRPM":0,"minRPM":0,"rpm":1})"));
}

std::filesystem::path shippedTable() {
    // Climbs from this source file through its folder and "tests" to the project's root. It relies
    // on __FILE__, so with a relative compile path the table is found only from the folder the
    // compiler ran in.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "packaging" / "emulated-smc.json";
}

TEST(SMCOpen, UsesTheKeyTableNamedByTheEnvironment) {
    {
        testing::ScopedEnv unset("KSTNORVO_SMC", nullptr);
        EXPECT_EQ(SMC::open(), nullptr);
        EXPECT_FALSE(openSMCDriver());
    }
    {
        testing::ScopedEnv table("KSTNORVO_SMC", shippedTable().c_str());
        const auto smc = SMC::open();
        ASSERT_NE(smc, nullptr);
        const auto fans = FanInfo::read(*smc);
        ASSERT_EQ(fans.size(), 2u);
        EXPECT_EQ(fans[0], (FanInfo{0, 1850, 1200, 6000, 1850.0, false}));
        EXPECT_EQ(fans[1].maxRPM, 6500);
        EXPECT_EQ(smc->number("Ftst"), 0);
        EXPECT_EQ(smc->number("TC0P"), 45.5);
        const auto keys = smc->allKeys();
        EXPECT_EQ(keys.front(), "#KEY");
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_NE(std::find(keys.begin(), keys.end(), "PSTR"), keys.end());
    }
    {
        testing::TempFolder folder;
        const auto file = folder.write("bad.json", R"({"keys": {"F0Ac": {"type": "flt"}}})");
        testing::ScopedEnv table("KSTNORVO_SMC", file.c_str());
        // The entry names a type but no value, so the table is rejected. SMC::open reduces that to
        // null; openSMCDriver gives the reason, naming both the file and the key to correct.
        EXPECT_EQ(SMC::open(), nullptr);
        const auto driver = openSMCDriver();
        ASSERT_FALSE(driver);
        EXPECT_NE(driver.error().find(file.string()), std::string::npos) << driver.error();
        EXPECT_NE(driver.error().find("\"F0Ac\""), std::string::npos) << driver.error();
    }
}

}  // namespace
}  // namespace norvo
