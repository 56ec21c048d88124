// Small builders of snapshot parts for the tests of the agent-facing views.
#pragma once
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "tests/support/Units.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::testing {

// Builds JSON values, process samples and long-CPU records for the tests, with defaults for what a
// test does not care about. A text that does not parse fails the running test with that text in
// the message, and the caller goes on with a null value instead of a crash.
inline Json parsed(std::string_view text) {
    auto value = parseJson(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Json());
}

inline ProcessSample sample(int32_t pid, std::string name, ProcessCategory category = ProcessCategory::aiTask,
                            std::optional<int32_t> agentPid = std::nullopt, bool orphaned = false) {
    ProcessSample s;
    s.pid = pid;
    s.ppid = 1;
    s.name = std::move(name);
    s.category = category;
    s.agentPid = agentPid;
    s.orphaned = orphaned;
    return s;
}

inline LongCPUProcess busy(int32_t pid, std::string name, ProcessCategory category = ProcessCategory::aiTask,
                           std::optional<int32_t> agentPid = std::nullopt, bool orphaned = false) {
    LongCPUProcess p;
    p.pid = pid;
    p.name = std::move(name);
    p.category = category;
    p.agentPid = agentPid;
    p.orphaned = orphaned;
    // The fraction tells truncation from rounding: the status advice prints this as 97%, while the
    // long-CPU entry keeps 97.6.
    p.averageCPU = 97.6;
    p.minutes = 12;
    return p;
}

}  // namespace norvo::testing
