// Block-storage devices held in memory.
#pragma once
#include "NorvoCore/Platform/BlockDevices.hpp"

#include <map>
#include <string>

namespace norvo::testing {

class FakeBlockDevices final : public BlockDevices {
public:
    std::optional<std::vector<Device>> list = std::vector<Device>{};

    std::map<std::string, Backing> backings;  // by mount point; any other is neither

    std::optional<std::vector<Device>> devices() override { return list; }
    Backing backing(const std::string& mountPoint) override {
        const auto found = backings.find(mountPoint);
        return found == backings.end() ? Backing{} : found->second;
    }
};

}  // namespace norvo::testing
