/*
 * Checks the order and raw names of the load levels, and which assessment keys a decoder demands
 * and an encoder leaves out.
 */
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(LoadLevel, OrderAndRawValues) {
    EXPECT_GT(LoadLevel::critical, LoadLevel::overloaded);
    EXPECT_GT(LoadLevel::overloaded, LoadLevel::busy);
    EXPECT_GT(LoadLevel::busy, LoadLevel::ok);
    EXPECT_EQ(std::max(LoadLevel::busy, LoadLevel::overloaded), LoadLevel::overloaded);
    EXPECT_EQ(rank(LoadLevel::critical), 3);
    EXPECT_EQ(fromRawValue<LoadLevel>("busy"), LoadLevel::busy);
    // Raw names match by case, so "Busy" gives an empty result rather than a fallback level.
    EXPECT_FALSE(fromRawValue<LoadLevel>("Busy"));
}

TEST(Assessment, OptionalKeysMayBeMissingOrNullButRequiredOnesMayNot) {
    const std::string required =
        R"("level":"busy","reasons":["r"],"reasonsRu":["р"],"recommendedParallelJobs":2,"recommendedBuildThreads":4,)"
        R"("advice":[],"quitCandidates":[],"heavyAITasks":[])";
    const auto withHung = NorvoStore::decoder().decode<Assessment>("{" + required + R"(,"hungProcesses":[],"freeCores":null})");
    ASSERT_TRUE(withHung);
    EXPECT_FALSE(withHung->reasonsHe);
    EXPECT_FALSE(withHung->freeCores);
    EXPECT_FALSE(withHung->admissionSlots);
    // Without hungProcesses the decode fails, so a missing list is not treated as an empty one.
    EXPECT_FALSE(NorvoStore::decoder().decode<Assessment>("{" + required + "}"));
    EXPECT_FALSE(NorvoStore::decoder().decode<Assessment>("{" + required + R"(,"hungProcesses":[],"level":"Busy"})"));
}

TEST(Assessment, AbsentOptionalsAreLeftOutNotNull) {
    Assessment assessment;
    assessment.freeCores = 2.5;
    const auto json = NorvoStore::encoder().toJson(assessment);
    EXPECT_FALSE(json.contains("admissionSlots"));
    EXPECT_FALSE(json.contains("reasonsHe"));
    EXPECT_EQ(json["freeCores"], 2.5);
    // The ten keys are the nine that a default assessment writes plus freeCores; a new required
    // field changes this count.
    EXPECT_EQ(json.size(), 10u);
}

}  // namespace
}  // namespace norvo
