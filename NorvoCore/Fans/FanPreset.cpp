/*
 * Turns a preset into a speed within the fan's limits.
 */
#include "NorvoCore/Fans/FanPreset.hpp"

#include "NorvoCore/Fans/FanEngine.hpp"

namespace norvo {

std::optional<double> target(FanPreset preset, double min, double max) {
    switch (preset) {
        case FanPreset::automatic: return std::nullopt;
        // Limits of 1200 and 6200 give 1200 + 0.6 * 5000 = 4200.
        case FanPreset::boost: return FanEngine::clamp(min + 0.6 * (max - min), min, max);
        case FanPreset::max: return FanEngine::clamp(max, min, max);
    }
    return std::nullopt;
}

}  // namespace norvo
