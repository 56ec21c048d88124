// Block-storage devices held in memory.
#pragma once
#include "NorvoCore/Platform/BlockDevices.hpp"

namespace norvo::testing {

class FakeBlockDevices final : public BlockDevices {
public:
    std::optional<std::vector<Device>> list = std::vector<Device>{};

    std::optional<std::vector<Device>> devices() override { return list; }
};

}  // namespace norvo::testing
