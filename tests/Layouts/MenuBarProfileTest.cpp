/*
 * Checks when menu bar triggers hold and how conditions, triggers and profiles turn into JSON and
 * back. A condition is tested alone first, then inside a trigger, which adds an id and an on/off
 * switch; profiles follow with an id, a name and a section for each icon key. Decoding returns
 * either the value or a reason as text, and the tables compare that text exactly, so rewording a
 * message breaks them. Reasons found in an inner value come out of the outer decoder unchanged.
 */
#include "NorvoCore/Layouts/MenuBarProfile.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using Condition = MenuBarTrigger::Condition;
using Context = MenuBarTrigger::Context;

// This is the canonical spelling, upper case with hyphens, which the decoders are expected to
// produce from other letter cases.
constexpr const char* uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

TEST(MenuBarTriggerTest, ConditionsHoldAsTheMacStands) {
    // Each helper sets a single field and leaves the others at their defaults, so a row depends on
    // one fact about the Mac.
    const auto at = [](int64_t hour) { return Context{.hour = hour}; };
    const auto battery = [](std::optional<int64_t> level) { return Context{.battery = level}; };
    const auto displays = [](int64_t count) { return Context{.externalDisplays = count}; };
    const Context running{.running = {"com.apple.Safari", "com.x.Zoom"}};
    struct Case {
        const char* name;
        Condition condition;
        Context context;
        bool holds;
    };
    // The start hour is included and the end hour is not. When the start is later than the end the
    // span runs over midnight: 22→7 holds at 22, 23, 0 and 6, but not at 7 or 21. Equal hours make
    // an empty span, not a whole day. The battery limit is strict, so 20 is not below 20, and an
    // unknown level does not hold. Apps are matched by the exact bundle ID, case included; the
    // name plays no part.
    const Case cases[] = {
        {"22→7 at 22", Condition::hours(22, 7), at(22), true},
        {"22→7 at 23", Condition::hours(22, 7), at(23), true},
        {"22→7 at 0", Condition::hours(22, 7), at(0), true},
        {"22→7 at 6", Condition::hours(22, 7), at(6), true},
        {"22→7 at 7", Condition::hours(22, 7), at(7), false},
        {"22→7 at 21", Condition::hours(22, 7), at(21), false},
        {"9→17 at 9", Condition::hours(9, 17), at(9), true},
        {"9→17 at 16", Condition::hours(9, 17), at(16), true},
        {"9→17 at 17", Condition::hours(9, 17), at(17), false},
        {"9→17 at 8", Condition::hours(9, 17), at(8), false},
        {"5→5 at 5", Condition::hours(5, 5), at(5), false},
        {"5→5 at 4", Condition::hours(5, 5), at(4), false},
        {"below 20 at 19", Condition::batteryBelow(20), battery(19), true},
        {"below 20 at 20", Condition::batteryBelow(20), battery(20), false},
        {"below 20 unknown", Condition::batteryBelow(20), battery(std::nullopt), false},
        {"on battery", Condition::onBattery(), Context{.onBattery = true}, true},
        {"on power", Condition::onBattery(), Context{.onBattery = false}, false},
        {"offline", Condition::offline(), Context{.online = false}, true},
        {"online", Condition::offline(), Context{.online = true}, false},
        {"one display: external", Condition::externalDisplay(), displays(1), true},
        {"one display: none", Condition::noExternalDisplay(), displays(1), false},
        {"no display: external", Condition::externalDisplay(), displays(0), false},
        {"no display: none", Condition::noExternalDisplay(), displays(0), true},
        {"app running", Condition::appRunning("com.x.Zoom", "Another name"), running, true},
        {"app in another case", Condition::appRunning("com.apple.safari", "Safari"), running, false},
        {"app not running", Condition::appRunning("com.x.Slack", "Slack"), running, false},
    };
    for (const auto& c : cases) {
        MenuBarTrigger trigger(c.condition);
        // A new trigger starts switched on, so the next check depends on the condition alone.
        EXPECT_TRUE(trigger.enabled);
        EXPECT_EQ(trigger.holds(c.context), c.holds) << c.name;
        // The switch overrides the condition; this tells something for the rows that held a moment
        // ago.
        trigger.enabled = false;
        EXPECT_FALSE(trigger.holds(c.context)) << c.name;
    }
}

TEST(MenuBarTriggerTest, ConditionsEncodeAsOneCaseKey) {
    // A condition without values still writes an empty object under its key, the form the decoder
    // insists on.
    EXPECT_EQ(Condition::onBattery().toJson(), Json::parse(R"({"onBattery":{}})"));
    // A value without a name of its own is stored under "_0"; named values, as in the next two
    // checks, keep their names.
    EXPECT_EQ(Condition::batteryBelow(15).toJson(), Json::parse(R"({"batteryBelow":{"_0":15}})"));
    EXPECT_EQ(Condition::appRunning("com.x", "X").toJson(), Json::parse(R"({"appRunning":{"bundleID":"com.x","name":"X"}})"));
    EXPECT_EQ(Condition::hours(22, 7).toJson(), Json::parse(R"({"hours":{"from":22,"to":7}})"));
    // Reading back what was written must give an equal condition, so a change to one direction of
    // the coding needs the same change in the other.
    for (const auto& condition : {Condition::batteryBelow(15), Condition::onBattery(), Condition::offline(),
                                  Condition::appRunning("com.x", "X"), Condition::externalDisplay(),
                                  Condition::noExternalDisplay(), Condition::hours(22, 7)})
        EXPECT_EQ(Condition::fromJson(condition.toJson()), condition) << condition.toJson().dump();
    // The name counts for equality even though it is ignored when deciding whether the condition
    // holds.
    EXPECT_NE(Condition::appRunning("com.x", "X"), Condition::appRunning("com.x", "Y"));
}

TEST(MenuBarTriggerTest, ConditionsDecodeWithTheirReasons) {
    struct Case {
        const char* json;
        std::expected<Condition, std::string> result;
    };
    // One message covers both too many and too few recognised keys.
    const std::string keys = "Invalid number of keys found, expected one.";
    // Only known condition keys are counted: "sleeping" alone makes zero and fails, while "note"
    // beside "offline" still leaves one. Extra keys inside the value are ignored too, but the
    // value must be an object even when nothing is read from it, so [] and null fail for
    // "onBattery". Numbers are judged by value, so 15.0 passes as 15, while 1.5 and the string
    // "15" are refused.
    const Case cases[] = {
        {R"({"onBattery":{},"offline":{}})", std::unexpected(keys)},
        {R"({})", std::unexpected(keys)},
        {R"({"sleeping":{}})", std::unexpected(keys)},
        {R"({"offline":{},"note":"mine"})", Condition::offline()},
        {R"({"offline":{"extra":1}})", Condition::offline()},
        {R"({"batteryBelow":{"_0":15}})", Condition::batteryBelow(15)},
        {R"({"batteryBelow":{"_0":15.0}})", Condition::batteryBelow(15)},
        {R"({"hours":{"from":22,"to":7}})", Condition::hours(22, 7)},
        {R"({"appRunning":{"bundleID":"com.x","name":"X"}})", Condition::appRunning("com.x", "X")},
        {R"({"onBattery":[]})", std::unexpected(R"(The value of "onBattery" is not an object.)")},
        {R"({"onBattery":null})", std::unexpected(R"(The value of "onBattery" is not an object.)")},
        {R"({"appRunning":{"bundleID":"com.x"}})", std::unexpected(R"(No value for the key "name".)")},
        {R"({"batteryBelow":{"_0":"15"}})", std::unexpected(R"(The value of "_0" is not a whole number.)")},
        {R"({"batteryBelow":{"_0":1.5}})", std::unexpected(R"(The value of "_0" is not a whole number.)")},
        {R"({"hours":{"from":22}})", std::unexpected(R"(No value for the key "to".)")},
        {R"(["onBattery"])", std::unexpected("A condition must be a JSON object.")},
    };
    for (const auto& c : cases) EXPECT_EQ(Condition::fromJson(Json::parse(c.json)), c.result) << c.json;
}

TEST(MenuBarTriggerTest, TriggersNeedAllThreeKeys) {
    MenuBarTrigger trigger(Condition::batteryBelow(15));
    // 32 hexadecimal digits and 4 hyphens make 36 characters.
    EXPECT_EQ(trigger.id.size(), 36u);
    // A generated id is already canonical; otherwise it would change on its first trip through
    // JSON and the comparison below would fail.
    EXPECT_EQ(canonicalUUID(trigger.id), trigger.id);
    EXPECT_EQ(MenuBarTrigger::fromJson(trigger.toJson()), trigger);

    const std::string lower = R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","condition":{"offline":{}},"enabled":false})";
    const auto read = MenuBarTrigger::fromJson(Json::parse(lower));
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, uuid);
    EXPECT_FALSE(read->enabled);
    // The id is written back in upper case, not in the spelling that was read.
    EXPECT_EQ(read->toJson(), Json::parse(std::string(R"({"id":")") + uuid +
                                          R"(","condition":{"offline":{}},"enabled":false})"));

    struct Case {
        std::string json;
        std::string reason;
    };
    // No key has a default, so leaving one out is an error and not, say, an enabled trigger. The
    // number 1 does not pass for true. The id without hyphens is refused although its 32 digits
    // are the right ones: letter case is forgiven, the form is not. In the row with two conditions
    // the count fails first, so the empty "hours" object is not what gets reported.
    const Case cases[] = {
        {std::string(R"({"id":")") + uuid + R"(","condition":{"offline":{}}})", R"(No value for the key "enabled".)"},
        {std::string(R"({"id":")") + uuid + R"(","condition":{"offline":{}},"enabled":1})",
         R"(The value of "enabled" is not true or false.)"},
        {R"({"condition":{"offline":{}},"enabled":true})", R"(No value for the key "id".)"},
        {R"({"id":"E621E1F8C36C495A93FC0C247A3E6E5F","condition":{"offline":{}},"enabled":true})",
         R"(The "id" "E621E1F8C36C495A93FC0C247A3E6E5F" is not a UUID.)"},
        {std::string(R"({"id":")") + uuid + R"(","condition":{"offline":{},"hours":{}},"enabled":true})",
         "Invalid number of keys found, expected one."},
        {std::string(R"({"id":")") + uuid + R"(","enabled":true})", R"(No value for the key "condition".)"},
    };
    for (const auto& c : cases) EXPECT_EQ(MenuBarTrigger::fromJson(Json::parse(c.json)), std::unexpected(c.reason)) << c.json;
}

TEST(MenuBarProfileTest, ProfilesCodeTheirSections) {
    const MenuBarProfile profile("Work", {{"Clock#0", MenuBarLayout::Section::hidden},
                                          {"com.x#1", MenuBarLayout::Section::alwaysHidden}});
    EXPECT_EQ(profile.id.size(), 36u);
    // Each new profile gets its own id, even under the same name.
    EXPECT_NE(profile.id, MenuBarProfile("Work", {}).id);
    // Sections are stored by name and not by number, so the spelling of these names is part of the
    // stored form.
    EXPECT_EQ(profile.toJson()["sections"], Json::parse(R"({"Clock#0":"hidden","com.x#1":"alwaysHidden"})"));
    EXPECT_EQ(MenuBarProfile::fromJson(profile.toJson()), profile);

    // The shared coder writes and reads the same form.
    const Coder coder;
    EXPECT_EQ(coder.decode<MenuBarProfile>(*coder.encode(profile)), profile);
    // One bad element fails the whole list instead of being skipped; here "x" is no UUID and the
    // condition has no key.
    EXPECT_FALSE(coder.decode<std::vector<MenuBarTrigger>>(R"([{"id":"x","condition":{},"enabled":true}])"));

    struct Case {
        std::string json;
        std::string reason;
    };
    // An unknown name and a value of the wrong type give the same reason, which names the icon key
    // at fault. The number 0 is not taken as the first section. An empty "sections" object is not
    // what fails the last two rows: the reasons there are the missing name and the bad id.
    const Case cases[] = {
        {std::string(R"({"id":")") + uuid + R"(","name":"Work","sections":{"Clock#0":"visible"}})",
         R"(The section of "Clock#0" is not "shown", "hidden" or "alwaysHidden".)"},
        {std::string(R"({"id":")") + uuid + R"(","name":"Work","sections":{"Clock#0":0}})",
         R"(The section of "Clock#0" is not "shown", "hidden" or "alwaysHidden".)"},
        {std::string(R"({"id":")") + uuid + R"(","name":"Work"})", R"(No value for the key "sections".)"},
        {std::string(R"({"id":")") + uuid + R"(","sections":{}})", R"(No value for the key "name".)"},
        {R"({"id":"nope","name":"Work","sections":{}})", R"(The "id" "nope" is not a UUID.)"},
    };
    for (const auto& c : cases) EXPECT_EQ(MenuBarProfile::fromJson(Json::parse(c.json)), std::unexpected(c.reason)) << c.json;
}

}  // namespace
}  // namespace norvo
