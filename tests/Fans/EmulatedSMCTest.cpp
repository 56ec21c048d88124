#include "NorvoCore/Fans/SMC.hpp"
#include "NorvoCore/Platform/EmulatedSMC.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace norvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps bare key entries in the outer "keys" object. A parse error is recorded as a test failure
// with its text, and an empty table is returned, so callers always get a non-null pointer.
std::shared_ptr<EmulatedSMC> table(const std::string& keys) {
    auto parsed = EmulatedSMC::parse(R"({"keys": {)" + keys + "}}", "table.json");
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : std::make_shared<EmulatedSMC>();
}

TEST(EmulatedSMC, ValuesAreEncodedByTheirType) {
    // Integers and fixed-point values are stored high byte first: 258 is 0x0102, 2000 as "fpe2" is
    // 2000 * 4 = 8000 = 0x1F40, and -0.5 as "sp78" is -0.5 * 256 = -128 = 0xFF80. "flt " goes low
    // byte first: 1800 is 0x44E10000, stored as 00 00 E1 44.
    const auto smc = table(R"("A000": {"type": "ui8 ", "value": 200},
                              "A001": {"type": "flag", "value": 1},
                              "A002": {"type": "ui16", "value": 258},
                              "A003": {"type": "ui32", "value": 4294967295},
                              "A004": {"type": "fpe2", "value": 2000},
                              "A005": {"type": "sp78", "value": -0.5},
                              "A006": {"type": "flt ", "value": 1800},
                              "A007": {"type": "ch8*", "bytes": "4d616331"},
                              "A008": {"type": "ui8 ", "bytes": "02"})");
    const std::pair<const char*, Bytes> expected[] = {
        {"A000", {200}},        {"A001", {1}},          {"A002", {0x01, 0x02}},
        {"A003", {0xFF, 0xFF, 0xFF, 0xFF}}, {"A004", {0x1F, 0x40}}, {"A005", {0xFF, 0x80}},
        {"A006", {0x00, 0x00, 0xE1, 0x44}}, {"A007", {'M', 'a', 'c', '1'}}, {"A008", {0x02}},
    };
    for (const auto& [name, bytes] : expected) EXPECT_EQ(smc->key(name)->bytes, bytes) << name;
    EXPECT_EQ(smc->key("A005")->type, EmulatedSMC::code("sp78"));
    // The entry for A000 sets neither flag, so these are the defaults: writable, and not dependent
    // on "Ftst".
    EXPECT_TRUE(smc->key("A000")->writable);
    EXPECT_FALSE(smc->key("A000")->needsFtst);
}

TEST(EmulatedSMC, MalformedTablesNameTheFileAndTheKey) {
    struct Case {
        std::string text;
        std::string mentions;
    };
    // Each case breaks one rule. The less obvious ones: "ui8" lacks the trailing space of a
    // four-character type; 0.1 is no multiple of the 0.25 step of "fpe2"; 128 * 256 = 32768 is one
    // past the signed 16-bit range of "sp78"; 66 hex digits are 33 bytes, one more than the 32
    // that follow offset 48 in a record. The misspelt "writeable" must be an error, or the key
    // would silently stay writable.
    const Case cases[] = {
        {"{", "not a JSON text"},
        {R"({"fans": {}})", "\"keys\""},
        {R"({"keys": []})", "\"keys\""},
        {R"({"keys": {"FNu": {"type": "ui8 ", "value": 1}}})", "key \"FNu\""},
        {R"({"keys": {"FNum": 2}})", "key \"FNum\""},
        {R"({"keys": {"FNum": {"type": "ui8", "value": 1}}})", "key \"FNum\": \"type\""},
        {R"({"keys": {"FNum": {"value": 1}}})", "key \"FNum\": \"type\""},
        {R"({"keys": {"FNum": {"type": "ui8 "}}})", "key \"FNum\": needs either"},
        {R"({"keys": {"FNum": {"type": "ui8 ", "value": 1, "bytes": "01"}}})", "key \"FNum\": needs either"},
        {R"({"keys": {"FNum": {"type": "ui8 ", "value": true}}})", "key \"FNum\": \"value\" must be a number"},
        {R"({"keys": {"FNum": {"type": "ui8 ", "value": 300}}})", "key \"FNum\": \"value\" 300 does not fit"},
        {R"({"keys": {"F0Tg": {"type": "fpe2", "value": 0.1}}})", "key \"F0Tg\": \"value\" 0.1 does not fit"},
        {R"({"keys": {"TC0P": {"type": "sp78", "value": 128}}})", "key \"TC0P\""},
        {R"({"keys": {"RPlt": {"type": "ch8*", "value": 1}}})", "key \"RPlt\": type \"ch8*\" takes \"bytes\""},
        {R"({"keys": {"FNum": {"type": "ui8 ", "bytes": "2"}}})", "key \"FNum\": \"bytes\""},
        {R"({"keys": {"FNum": {"type": "ui8 ", "bytes": "zz"}}})", "key \"FNum\": \"bytes\""},
        {R"({"keys": {"FNum": {"type": "ui8 ", "bytes": ""}}})", "key \"FNum\": \"bytes\""},
        {R"({"keys": {"FNum": {"type": "ui8 ", "bytes": ")" + std::string(66, '0') + R"("}}})", "key \"FNum\": \"bytes\""},
        {R"({"keys": {"FNum": {"type": "ui8 ", "value": 1, "writable": "no"}}})", "key \"FNum\": \"writable\""},
        {R"({"keys": {"FNum": {"type": "ui8 ", "value": 1, "writeable": false}}})", "unknown field \"writeable\""},
    };
    for (const auto& c : cases) {
        const auto parsed = EmulatedSMC::parse(c.text, "/etc/table.json");
        // Stops the test if a bad table parses, since the checks below read error(), which exists
        // only on failure.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_TRUE(parsed.error().starts_with("/etc/table.json: ")) << parsed.error();
        EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << parsed.error();
    }
    const auto missing = EmulatedSMC::load("/nonexistent/table.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "/nonexistent/table.json: cannot be read");
}

TEST(EmulatedSMC, WritesFollowTheKeyFlags) {
    const auto controller = table(R"("F0md": {"type": "ui8 ", "value": 0, "needsFtst": true},
                                     "Ftst": {"type": "ui8 ", "value": 0},
                                     "TC0P": {"type": "sp78", "value": 45.5, "writable": false})");
    SMC smc(controller);
    EXPECT_TRUE(smc.write("F0md", 1.0));  // accepted, but the thermal manager still holds it
    EXPECT_EQ(smc.number("F0md"), 0);
    EXPECT_TRUE(smc.write("Ftst", 1.0));
    EXPECT_TRUE(smc.write("F0md", 1.0));
    EXPECT_EQ(smc.number("F0md"), 1);
    EXPECT_FALSE(smc.write("TC0P", 50.0));
    // The same 50 degrees as raw bytes: 0x3200 is 12800, and 12800 / 256 = 50. Both forms of write
    // must respect the flag.
    EXPECT_FALSE(smc.write("TC0P", {0x32, 0x00}));
    EXPECT_EQ(smc.number("TC0P"), 45.5);
    EXPECT_FALSE(smc.write("#KEY", {0, 0, 0, 9}));  // the key count is the controller's own
    // Three keys from the table plus "#KEY" itself.
    EXPECT_EQ(smc.number("#KEY"), 4);
}

TEST(EmulatedSMC, AnswersRecordsLikeTheController) {
    const auto controller = table(R"("TC0P": {"type": "sp78", "value": 45.5, "writable": false},
                                     "F0Tg": {"type": "fpe2", "value": 1200})");
    // Builds one request record: key at offset 0, data size at 28, command byte at 42, index at
    // 44. In the reply, the result code is at 40 and the data starts at 48. The output starts as
    // 0xEE, so a zero found in it was written by the call and is not left over.
    const auto exchange = [&](uint32_t key, uint8_t command, uint32_t size = 0, uint32_t word = 0,
                              uint32_t selector = 2) {
        std::array<uint8_t, 80> input{}, output{};
        output.fill(0xEE);
        std::memcpy(input.data(), &key, 4);
        std::memcpy(input.data() + 28, &size, 4);
        input[42] = command;
        std::memcpy(input.data() + 44, &word, 4);
        const int returned = controller->call(selector, input, output);
        return std::pair{returned, output};
    };
    const auto word = [](const std::array<uint8_t, 80>& record, std::size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, record.data() + at, 4);
        return value;
    };

    auto [returned, info] = exchange(EmulatedSMC::code("TC0P"), 9);
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(info[40], 0);
    EXPECT_EQ(word(info, 28), 2u);
    EXPECT_EQ(word(info, 32), EmulatedSMC::code("sp78"));
    EXPECT_EQ(info[36], 0x80);  // readable, not writable
    EXPECT_EQ(exchange(EmulatedSMC::code("F0Tg"), 9).second[36], 0xC0);

    // 1200 * 4 = 4800 = 0x12C0. The zero at offset 50 shows that the reply is also cleared beyond
    // the two value bytes.
    const auto read = exchange(EmulatedSMC::code("F0Tg"), 5, 2).second;
    EXPECT_EQ(read[40], 0);
    EXPECT_EQ(read[48], 0x12);
    EXPECT_EQ(read[49], 0xC0);
    EXPECT_EQ(read[50], 0);

    // The requested size must match the key: "fpe2" has two bytes, not four.
    EXPECT_EQ(exchange(EmulatedSMC::code("F0Tg"), 5, 4).second[40], EmulatedSMC::badArgument);
    EXPECT_EQ(exchange(EmulatedSMC::code("NOPE"), 9).second[40], EmulatedSMC::keyNotFound);
    EXPECT_EQ(exchange(EmulatedSMC::code("TC0P"), 6, 2).second[40], EmulatedSMC::notWritable);
    EXPECT_EQ(exchange(0, 8, 0, 3).second[40], EmulatedSMC::badArgument);  // three keys with "#KEY"
    // Indexes start at 0 and count "#KEY", so 2 is the last one. TC0P comes first in the table
    // text yet last here, which fits an order by name rather than by position.
    EXPECT_EQ(word(exchange(0, 8, 0, 2).second, 0), EmulatedSMC::code("TC0P"));
    EXPECT_EQ(exchange(0, 7).second[40], EmulatedSMC::badCommand);
    // An unknown selector fails through the return value, unlike the errors above, which are read
    // from byte 40 of the reply.
    EXPECT_EQ(exchange(EmulatedSMC::code("TC0P"), 9, 0, 0, 3).first, EmulatedSMC::unsupportedSelector);
}

}  // namespace
}  // namespace norvo
