// Power sources whose every answer is set by the test.
#pragma once
#include "NorvoCore/Platform/PowerSources.hpp"

namespace norvo::testing {

class FakePowerSources final : public PowerSources {
public:
    std::optional<std::vector<Json>> list = std::vector<Json>{};
    std::optional<Json> entry;
    int descriptionCalls = 0;

    std::optional<std::vector<Json>> descriptions() override {
        ++descriptionCalls;
        return list;
    }
    std::optional<Json> batteryEntry() override { return entry; }
};

}  // namespace norvo::testing
