// One fan as the controller reports it.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvo {

class SMC;

struct FanInfo {
    int64_t id = 0;                   // the controller's fan index; lists may have gaps
    double rpm = 0;                   // current speed
    double minRPM = 0;                // 0 when the controller has no minimum
    double maxRPM = 0;                // 0 when the controller has no maximum
    std::optional<double> targetRPM;  // absent when the target cannot be read
    bool manual = false;              // the mode key reads exactly 1

    // Every fan of the controller in index order; indexes without a fan are left out.
    static std::vector<FanInfo> read(const SMC& smc);

    bool operator==(const FanInfo&) const = default;
    NORVO_CODING(FanInfo, id, rpm, minRPM, maxRPM, targetRPM, manual)
};

}  // namespace norvo
