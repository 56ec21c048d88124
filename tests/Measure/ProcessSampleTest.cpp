/*
 * Checks the JSON form and the small rules of ProcessSample, ProcessCategory and AppGroup.
 * Optional values that are not known are left out of the JSON and come back absent, while a
 * missing required member or an unknown category makes decoding fail. The rule for ending a
 * process depends on its category, on whether it is orphaned and on the agent it belongs to, and
 * the task() helper builds samples that differ in just these.
 */
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

ProcessSample task(std::optional<int32_t> agent, bool orphaned, ProcessCategory category = ProcessCategory::aiTask) {
    ProcessSample sample;
    sample.pid = 10;
    sample.category = category;
    sample.agentPid = agent;
    sample.orphaned = orphaned;
    return sample;
}

TEST(ProcessSample, EncodesOnlyTheNineRequiredMembersWhenNothingElseIsKnown) {
    // A default sample has no optional value set, so what is written is exactly the required set.
    // A new required member would make JSON stored without it fail to decode.
    const auto json = NorvoStore::encoder().toJson(ProcessSample{});
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"arguments", "category", "cpuPercent", "memoryBytes", "name", "orphaned",
                                              "path", "pid", "ppid"}));
    EXPECT_EQ(json["category"], "system");
}

TEST(ProcessSample, Decoding) {
    // The members without braces, and without category and orphaned, which the rows add or leave
    // out.
    const std::string base = R"("pid":1,"ppid":0,"name":"n","path":"","arguments":"","cpuPercent":0.5,"memoryBytes":7)";
    // Unknown members are ignored, a missing orphaned fails, and category names must match in
    // case. The value of agentPid is not checked for range: -1 decodes.
    const struct {
        std::string json;
        bool decodes;
    } cases[] = {
        {"{" + base + R"(,"category":"ai_task","orphaned":false})", true},
        {"{" + base + R"(,"category":"ai_task","orphaned":false,"extra":{"a":1}})", true},
        {"{" + base + R"(,"category":"ai_task"})", false},
        {"{" + base + R"(,"category":"AI_TASK","orphaned":false})", false},
        {"{" + base + R"(,"category":"gpu","orphaned":false})", false},
        {"{" + base + R"(,"category":"user_app","orphaned":false,"agentPid":-1,"readyThreads":3})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(NorvoStore::decoder().decode<ProcessSample>(c.json).has_value(), c.decodes) << c.json;
}

TEST(ProcessSample, Killable) {
    // Only an aiTask can be killed. An orphaned one may be killed by anyone, even with no caller
    // given or by another agent (9 for a task of 5). One that is not orphaned needs the caller to
    // be its own agent: 5 may, 9 may not. Without an agent pid, naming a caller does not help.
    const struct {
        ProcessSample sample;
        std::optional<int32_t> by;
        bool killable;
    } cases[] = {
        {task(std::nullopt, true), std::nullopt, true},
        {task(5, true), 9, true},
        {task(5, false), 5, true},
        {task(5, false), 9, false},
        {task(5, false), std::nullopt, false},
        {task(std::nullopt, false), 5, false},
        {task(5, true, ProcessCategory::aiInfra), 5, false},
        {task(5, false, ProcessCategory::aiAgent), 5, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.sample.killable(c.by), c.killable);
}

TEST(ProcessSample, DiskIOAddsWhatIsKnown) {
    ProcessSample sample;
    // An unknown rate counts as 0, so one known rate alone is the sum, and 1.5 + 5.0 gives 6.5.
    EXPECT_EQ(sample.diskIO(), 0);
    sample.diskWritePerSec = 5.0;
    EXPECT_EQ(sample.diskIO(), 5.0);
    sample.diskReadPerSec = 1.5;
    EXPECT_EQ(sample.diskIO(), 6.5);
}

TEST(ProcessCategory, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<ProcessCategory>("ai_infra"), ProcessCategory::aiInfra);
    // The match is exact, so a capital letter gives no category at all and not a default one.
    EXPECT_FALSE(fromRawValue<ProcessCategory>("Ai_infra"));
    EXPECT_EQ(rawValue(ProcessCategory::userApp), "user_app");
}

TEST(AppGroup, RoundTripKeepsAbsentOptionalsAbsent) {
    // The values are given by position, so a new member in the middle of AppGroup would shift
    // those after it. Of the last three only the middle one is set, privateBytes with 50.
    AppGroup group{"Mail", "/Applications/Mail.app", "com.apple.mail", 12, 3, 1.5, 100, ProcessCategory::userApp,
                   std::nullopt, 50, std::nullopt};
    const auto text = *NorvoStore::encoder().encode(group);
    EXPECT_EQ(text.find("realBytes"), std::string::npos);
    const auto back = NorvoStore::decoder().decode<AppGroup>(text);
    ASSERT_TRUE(back);
    // The id is the path and not the name or the bundle identifier.
    EXPECT_EQ(back->id(), "/Applications/Mail.app");
    EXPECT_EQ(back->privateBytes, 50u);
    EXPECT_FALSE(back->diskPerSec);
}

}  // namespace
}  // namespace norvo
