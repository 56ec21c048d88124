/*
 * These tests pin how simulator use is read out of plain text and argument lists, without starting
 * a simulator or a tool. The tables give each input beside its exact result, including order and
 * repeats. A table of known devices, from UDID to name, decides which names can stand for a
 * device: a name borne by two devices is dropped, so such a device is found by its UDID alone.
 * UDIDs come out in capitals however they were typed, which keeps one spelling for comparing
 * results.
 */
#include "NorvoCore/Simulators/SimulatorUse.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using SimulatorUse::DeviceNames;

// Holds letters as well as digits, so a lower-case spelling differs from it and shows that the
// result is put into capitals.
const std::string udidA = "1C2D3E4F-AAAA-4BBB-8CCC-0123456789AB";
const std::string udidB = "99999999-1111-2222-3333-444444444444";

TEST(SimulatorUse, Tools) {
    EXPECT_EQ(SimulatorUse::tools(), (std::set<std::string>{"simctl", "xcodebuild", "xctest"}));
}

// A name counts as unique when exactly one UDID has it. In the second line "iPhone" belongs to A
// and B and drops out entirely, leaving "iPad". The comparison heeds case, so "iPhone" and
// "iphone" are two unique names.
TEST(SimulatorUse, UniqueNames) {
    EXPECT_TRUE(SimulatorUse::unique({}).empty());
    EXPECT_EQ(SimulatorUse::unique({{"A", "iPhone"}, {"B", "iPhone"}, {"C", "iPad"}}), std::set<std::string>{"iPad"});
    EXPECT_EQ(SimulatorUse::unique({{"A", "iPhone"}, {"B", "iphone"}}), (std::set<std::string>{"iPhone", "iphone"}));
}

// Matches are listed in order of appearance with repeats kept, and two UDIDs with nothing between
// them are still split. A UDID one character short, 35 instead of 36, gives no match.
TEST(SimulatorUse, UDIDsInText) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"boot 1c2d3e4f-aaaa-4bbb-8ccc-0123456789ab now", {udidA}},
        {udidA + " and " + udidA, {udidA, udidA}},
        {"no device here", {}},
        // Glued to more hexadecimal digits: the eight digits just before the first hyphen.
        {"FF0123" + udidA + "FF", {udidA}},
        {udidA + udidB, {udidA, udidB}},
        {udidA.substr(0, 35), {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SimulatorUse::udids(text), expected) << text;
}

TEST(SimulatorUse, DevicesNamedInArguments) {
    // "iPhone 16" is the beginning of "iPhone 16 Pro", so a plain prefix search would report the
    // wrong device. "Twin" appears twice, which makes it useless as a name.
    const DeviceNames names{{udidA, "iPhone 16"}, {udidB, "iPhone 16 Pro"}, {"CCCCCCCC-1111-2222-3333-444444444444", "iPad (A16)"},
                            {"DDDDDDDD-1111-2222-3333-444444444444", "Twin"}, {"EEEEEEEE-1111-2222-3333-444444444444", "Twin"}};
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        DeviceNames expected;
    };
    const Case cases[] = {
        {"destination by unique name", {"-destination", "platform=iOS Simulator,name=iPhone 16"}, {{udidA, "iPhone 16"}}},
        {"longer name is not the shorter one", {"name=iPhone 16 Pro"}, {{udidB, "iPhone 16 Pro"}}},
        {"name then comma", {"platform=iOS Simulator,name=iPhone 16,OS=18.0"}, {{udidA, "iPhone 16"}}},
        {"name then space and hyphen", {"name=iPhone 16 -quiet"}, {{udidA, "iPhone 16"}}},
        {"name then apostrophe", {"'name=iPhone 16'"}, {{udidA, "iPhone 16"}}},
        {"name then other text", {"name=iPhone 16x"}, {}},
        {"quoted name", {"xcrun simctl boot \"iPhone 16 Pro\""}, {{udidB, "iPhone 16 Pro"}}},
        {"name with pattern characters", {"name=iPad (A16)"}, {{"CCCCCCCC-1111-2222-3333-444444444444", "iPad (A16)"}}},
        {"ambiguous name only by UDID", {"name=Twin", "\"Twin\""}, {}},
        {"ambiguous by UDID", {"boot dddddddd-1111-2222-3333-444444444444"}, {{"DDDDDDDD-1111-2222-3333-444444444444", "Twin"}}},
        {"unknown UDID is its own name", {"boot 12345678-1234-1234-1234-123456789ABC"},
         {{"12345678-1234-1234-1234-123456789ABC", "12345678-1234-1234-1234-123456789ABC"}}},
        {"nothing", {"swift", "build"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SimulatorUse::devices(c.arguments, names), c.expected) << c.name;

    // The keys of the table may be in lower case: the result has the capital form whether the
    // device was found by UDID or by name.
    const DeviceNames lowerKeys{{"1c2d3e4f-aaaa-4bbb-8ccc-0123456789ab", "Phone"}};
    EXPECT_EQ(SimulatorUse::devices({"boot " + udidA}, lowerKeys), (DeviceNames{{udidA, "Phone"}}));
    EXPECT_EQ(SimulatorUse::devices({"name=Phone"}, lowerKeys), (DeviceNames{{udidA, "Phone"}}));
}

// The tool alone is enough for simctl, while xcodebuild also needs a simulator destination, a
// simulator SDK or a testing action as a whole word. "MyTests" is therefore no test action, and
// the "test" after "build;" belongs to the next command.
TEST(SimulatorUse, InCommand) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"xcrun", "simctl", "list"}, true},
        {{"xcodebuild", "-destination", "platform=ios simulator,name=X", "build"}, true},
        {{"xcodebuild", "-sdk", "iphonesimulator"}, true},
        {{"xcodebuild", "test-without-building"}, true},
        {{"xcodebuild", "-scheme", "App", "test"}, true},
        {{"xcodebuild", "build"}, false},
        {{"xcodebuild", "build;", "swift", "test"}, false},
        {{"xcodebuild", "-scheme", "MyTests", "build"}, false},
        {{"simctl2", "list"}, false},
        {{"git", "status"}, false},
        {{}, false},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(SimulatorUse::inCommand(words), expected) << (words.empty() ? "" : words.back());
}

// A target may be quoted or bare. Quotes are taken off and may enclose spaces; a bare target ends
// at white space or a pipe. "bootstatus" is another subcommand and gives nothing, as does a quote
// that is never closed.
TEST(SimulatorUse, BootTargets) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"xcrun simctl boot \"iPhone 16\" && xcrun simctl boot " + udidA, {"iPhone 16", udidA}},
        {"xcrun simctl bootstatus " + udidA, {}},
        {"simctl boot 'iPad Air'; echo", {"iPad Air"}},
        {"simctl   boot\tbare-name|tail", {"bare-name"}},
        {"simctl boot \"unterminated", {}},
        {"nothing here", {}},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(SimulatorUse::bootTargets(command), expected) << command;
    // Bytes that are not UTF-8 are searched as well.
    EXPECT_EQ(SimulatorUse::bootTargets("\xff\xfe simctl boot X"), std::vector<std::string>{"X"});
}

}  // namespace
}  // namespace norvo
