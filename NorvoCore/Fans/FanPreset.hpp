// The three fan speeds a front end offers, computed from a fan's limits.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <optional>

namespace norvo {

enum class FanPreset {
    automatic,  // "auto": the controller's own control, no target
    boost,
    max,
};

constexpr RawTable<FanPreset, 3> rawValues(FanPreset) {
    return {{{FanPreset::automatic, "auto"}, {FanPreset::boost, "boost"}, {FanPreset::max, "max"}}};
}

// The target speed of the preset for a fan with these limits: none for automatic, 60 % of
// the way from the minimum to the maximum for boost, the maximum for max (each clamped as
// `FanEngine::clamp` does).
std::optional<double> target(FanPreset preset, double min, double max);

}  // namespace norvo
