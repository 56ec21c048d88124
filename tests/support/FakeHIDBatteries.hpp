// Device battery services held in memory.
#pragma once
#include "NorvoCore/Platform/HIDBatteries.hpp"

namespace norvo::testing {

class FakeHIDBatteries final : public HIDBatteries {
public:
    std::optional<std::vector<Service>> list = std::vector<Service>{};
    std::optional<std::vector<Service>> services() override { return list; }
};

}  // namespace norvo::testing
