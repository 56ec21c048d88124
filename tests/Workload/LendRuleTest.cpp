/*
 * Checks the lending decision on hand-written inputs, so no battery, lid or sensor is read. The
 * decision tests begin with the lendable inputs from good() and change the fields a case is about,
 * which ties a different answer to those fields. One table fixes when a machine counts as free and
 * which reason is given otherwise, and a second test shows that a machine already lent is taken
 * back only on stronger signs. The remaining tests fix the texts and JSON of the same types,
 * including what decoding refuses.
 */
#include "NorvoCore/Workload/LendRule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace norvo {
namespace {

// A Mac that may be lent: on mains, lid open, cool, quiet, owner idle for ten minutes.
LendInputs good() {
    // The 600 s of idleness are twice the 5 min threshold (300 s), so a case can change another
    // field without idleness deciding the answer. Designated initializers must follow the
    // declaration order of the struct's fields.
    return LendInputs{.idleSeconds = 600,
                      .screenLocked = false,
                      .secondsSinceLock = 0,
                      .onAC = true,
                      .lidOpen = true,
                      .displayAssertion = false,
                      .thermal = Thermal::nominal,
                      .memoryPressure = MemoryPressureLevel::normal,
                      .otherCPUPercent = 5,
                      .ownQueueBusy = false,
                      .idleThresholdMinutes = 5,
                      .allowed = true};
}

// A row edits a fresh copy of the good() inputs through change, and name is printed when its check
// fails.
struct StateCase {
    std::string name;
    std::function<void(LendInputs&)> change;
    LendState expected;
};

// When several obstacles apply at once, one reason is reported, so the rows with more than one bad
// field fix which reason wins. The other rows probe the exact limits: 300 s idle, 60 s locked and
// 35 % other work all still count as free.
TEST(LendRuleTest, StateAtItsBoundaries) {
    const std::vector<StateCase> cases{
        {"all good", [](LendInputs&) {}, {true, LendReason::free}},
        {"idle 299 s of 5 min", [](LendInputs& in) { in.idleSeconds = 299; }, {false, LendReason::inUse}},
        {"idle 300 s of 5 min", [](LendInputs& in) { in.idleSeconds = 300; }, {true, LendReason::free}},
        {"locked 60 s",
         [](LendInputs& in) {
             // Ten idle seconds are far below the 300 s threshold, so the lock alone makes this
             // machine free, and exactly 60 s is enough.
             in.idleSeconds = 10;
             in.screenLocked = true;
             in.secondsSinceLock = 60;
         },
         {true, LendReason::free}},
        {"locked 59.9 s",
         [](LendInputs& in) {
             // A tenth of a second short of the minute, the lock does not count yet, and the ten
             // idle seconds lead to inUse.
             in.idleSeconds = 10;
             in.screenLocked = true;
             in.secondsSinceLock = 59.9;
         },
         {false, LendReason::inUse}},
        {"lock time read only while locked",
         [](LendInputs& in) {
             // screenLocked stays false from good(), so an hour since some lock must not free a
             // machine whose owner was active ten seconds ago.
             in.idleSeconds = 10;
             in.secondsSinceLock = 3600;
         },
         {false, LendReason::inUse}},
        {"other work 35 %", [](LendInputs& in) { in.otherCPUPercent = 35; }, {true, LendReason::free}},
        {"other work 35.01 %", [](LendInputs& in) { in.otherCPUPercent = 35.01; }, {false, LendReason::busy}},
        {"threshold 0 min",
         [](LendInputs& in) {
             // Zero minutes gives a limit of 0 s, and 0 s of idleness reaches it because the
             // comparison includes the limit.
             in.idleThresholdMinutes = 0;
             in.idleSeconds = 0;
         },
         {true, LendReason::free}},
        {"battery, lid closed and hot: the earliest row",
         [](LendInputs& in) {
             // Three obstacles apply here, and onBattery is reported because it ranks before
             // lidClosed and hot.
             in.onAC = false;
             in.lidOpen = false;
             in.thermal = Thermal::serious;
         },
         {false, LendReason::onBattery}},
        {"lid closed", [](LendInputs& in) { in.lidOpen = false; }, {false, LendReason::lidClosed}},
        {"call", [](LendInputs& in) { in.displayAssertion = true; }, {false, LendReason::call}},
        {"fair is hot", [](LendInputs& in) { in.thermal = Thermal::fair; }, {false, LendReason::hot}},
        {"memory warning",
         [](LendInputs& in) { in.memoryPressure = MemoryPressureLevel::warning; },
         {false, LendReason::memory}},
        {"own queue before busy",
         [](LendInputs& in) {
             // 90 % is well over the 35 % limit, so busy would fit as well, but ownWork ranks
             // before it.
             in.ownQueueBusy = true;
             in.otherCPUPercent = 90;
         },
         {false, LendReason::ownWork}},
        {"lending off and everything else bad",
         [](LendInputs& in) {
             in = LendInputs{.idleSeconds = 0,
                             .screenLocked = false,
                             .secondsSinceLock = 0,
                             .onAC = false,
                             .lidOpen = false,
                             .displayAssertion = true,
                             .thermal = Thermal::critical,
                             .memoryPressure = MemoryPressureLevel::critical,
                             .otherCPUPercent = 100,
                             .ownQueueBusy = true,
                             .idleThresholdMinutes = 60,
                             .allowed = false};
         },
         {false, LendReason::off}},
    };
    for (const auto& item : cases) {
        // Building the inputs anew for each row keeps one row's changes out of the next.
        LendInputs inputs = good();
        item.change(inputs);
        const LendState state = LendRule::state(inputs);
        EXPECT_EQ(state, item.expected) << item.name;
        // The flag and the reason must agree: free is true exactly when the reason is
        // LendReason::free.
        EXPECT_EQ(state.free, state.reason == LendReason::free) << item.name;
    }
}

// Starting a loan and ending one use different limits, so a small change of conditions does not
// make the machine flip between lent and taken back.
TEST(LendRuleTest, GivingBackTakesStrongerSigns) {
    LendInputs lent = good();
    // Each of these three values would prevent a new loan: 120 s is under the 300 s threshold, and
    // fair heat and a memory warning are refused too. None of them ends a running loan.
    lent.idleSeconds = 120;
    lent.thermal = Thermal::fair;
    lent.memoryPressure = MemoryPressureLevel::warning;
    EXPECT_FALSE(LendRule::mustGiveBack(lent));
    // Heat, memory and idleness all object here, and hot is the reason that ranks first.
    EXPECT_EQ(LendRule::state(lent), (LendState{false, LendReason::hot}));

    // Each entry adds one stronger sign to the lent inputs, which by themselves do not force a
    // return, so that sign alone must cause it.
    const std::vector<std::pair<std::string, std::function<void(LendInputs&)>>> giveBack{
        {"owner idle 30 s, unlocked", [](LendInputs& in) { in.idleSeconds = 30; }},
        {"battery", [](LendInputs& in) { in.onAC = false; }},
        {"lid", [](LendInputs& in) { in.lidOpen = false; }},
        {"call", [](LendInputs& in) { in.displayAssertion = true; }},
        {"serious", [](LendInputs& in) { in.thermal = Thermal::serious; }},
        {"critical heat", [](LendInputs& in) { in.thermal = Thermal::critical; }},
        {"memory critical", [](LendInputs& in) { in.memoryPressure = MemoryPressureLevel::critical; }},
        {"own work", [](LendInputs& in) { in.ownQueueBusy = true; }},
    };
    for (const auto& [name, change] : giveBack) {
        LendInputs inputs = lent;
        change(inputs);
        EXPECT_TRUE(LendRule::mustGiveBack(inputs)) << name;
    }

    LendInputs locked = lent;
    // The same 30 s of idleness forces a return on an unlocked screen in the table above. A locked
    // screen cancels that sign.
    locked.idleSeconds = 30;
    locked.screenLocked = true;
    EXPECT_FALSE(LendRule::mustGiveBack(locked));
    // Settings and other work do not matter once lent.
    LendInputs ignored = lent;
    // A new loan would be refused as off with these values, and 1000 minutes would ask for 60000 s
    // of idleness against the 120 s here.
    ignored.allowed = false;
    ignored.otherCPUPercent = 100;
    ignored.idleThresholdMinutes = 1000;
    EXPECT_FALSE(LendRule::mustGiveBack(ignored));
}

TEST(LendRuleTest, LevelsAndReasonsByText) {
    // The heat levels compare by severity, so reordering them breaks these checks.
    EXPECT_LT(Thermal::nominal, Thermal::fair);
    EXPECT_LT(Thermal::fair, Thermal::serious);
    EXPECT_LT(Thermal::serious, Thermal::critical);
    EXPECT_EQ(fromRawValue<Thermal>("serious"), Thermal::serious);
    // A text that names no level gives nullopt instead of a nearest match, and the match is
    // case-sensitive, as "Warning" shows below.
    EXPECT_EQ(fromRawValue<Thermal>("warm"), std::nullopt);
    EXPECT_EQ(fromRawValue<MemoryPressureLevel>("warning"), MemoryPressureLevel::warning);
    EXPECT_EQ(fromRawValue<MemoryPressureLevel>("Warning"), std::nullopt);

    std::vector<std::string> texts;
    for (const LendReason reason : LendReasons::allCases) {
        texts.emplace_back(rawValue(reason));
        // Each reason must survive the trip to text and back, so two reasons can't share one text.
        EXPECT_EQ(fromRawValue<LendReason>(rawValue(reason)), reason);
    }
    // The whole list is compared, so adding, renaming or moving a reason fails here. Its order
    // agrees with the ranking seen in the state cases, such as onBattery before lidClosed and hot.
    EXPECT_EQ(texts, (std::vector<std::string>{"off", "onBattery", "lidClosed", "call", "hot", "memory", "ownWork",
                                                "busy", "inUse", "free"}));
    EXPECT_EQ(fromRawValue<LendReason>("idle"), std::nullopt);
}

TEST(LendRuleTest, InputsAndStateAsJSON) {
    const Coder coder;
    LendInputs inputs = good();
    inputs.thermal = Thermal::fair;
    inputs.memoryPressure = MemoryPressureLevel::warning;
    // A fractional value shows that seconds are not rounded to whole numbers on the way through
    // JSON.
    inputs.idleSeconds = 12.5;
    const auto text = coder.encode(inputs);
    ASSERT_TRUE(text);
    // The comparison is on the exact text: keys in alphabetical order, levels as their texts, and
    // whole values such as 5 without a decimal part.
    EXPECT_EQ(*text,
              R"({"allowed":true,"displayAssertion":false,"idleSeconds":12.5,"idleThresholdMinutes":5,)"
              R"("lidOpen":true,"memoryPressure":"warning","onAC":true,"otherCPUPercent":5,"ownQueueBusy":false,)"
              R"("screenLocked":false,"secondsSinceLock":0,"thermal":"fair"})");
    EXPECT_EQ(coder.decode<LendInputs>(*text), inputs);

    const Json whole = *parseJson(*text);
    // Removes one key at a time, so every field proves to be required; a missing one fails the
    // decoding rather than falling back to a default.
    for (const auto& [key, value] : whole.items()) {
        Json missing = whole;
        missing.erase(key);
        EXPECT_EQ(coder.fromJson<LendInputs>(missing), std::nullopt) << key;
    }
    Json warm = whole;
    warm["thermal"] = "warm";
    EXPECT_EQ(coder.fromJson<LendInputs>(warm), std::nullopt);
    Json fractionalMinutes = whole;
    // The threshold takes whole minutes, and 1.5 is refused instead of being cut to 1.
    fractionalMinutes["idleThresholdMinutes"] = 1.5;
    EXPECT_EQ(coder.fromJson<LendInputs>(fractionalMinutes), std::nullopt);

    EXPECT_EQ(coder.encode(LendState{false, LendReason::inUse}), R"({"free":false,"reason":"inUse"})");
    EXPECT_EQ(coder.decode<LendState>(R"({"free":true,"reason":"free"})"), (LendState{true, LendReason::free}));
    // A state needs both fields, and an unknown reason such as "away" is refused as well.
    EXPECT_EQ(coder.decode<LendState>(R"({"free":true})"), std::nullopt);
    EXPECT_EQ(coder.decode<LendState>(R"({"free":true,"reason":"away"})"), std::nullopt);
}

}  // namespace
}  // namespace norvo
