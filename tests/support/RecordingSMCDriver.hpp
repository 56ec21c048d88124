// A controller for tests: the emulated key table behind the driver seam, with every
// exchange recorded and refusals on demand.
#pragma once
#include "NorvoCore/Platform/EmulatedSMC.hpp"
#include "NorvoCore/Platform/SMCDriver.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvo::testing {

class RecordingSMCDriver final : public SMCDriver {
public:
    struct Call {
        uint32_t selector = 0;
        std::array<uint8_t, 80> input{};
        std::array<uint8_t, 80> output{};
        int returned = 0;
    };

    explicit RecordingSMCDriver(std::shared_ptr<EmulatedSMC> controller = std::make_shared<EmulatedSMC>());

    int call(uint32_t selector, const std::array<uint8_t, 80>& input, std::array<uint8_t, 80>& output) override;

    EmulatedSMC& controller() { return *controller_; }
    // Sets a key from a number encoded by its type (which must fit exactly).
    void set(const std::string& name, const std::string& type, double value, bool writable = true,
             bool needsFtst = false);
    void set(const std::string& name, const std::string& type, std::vector<uint8_t> bytes, bool writable = true);
    // The controller refuses the next `count` writes to the key (result byte non-zero).
    void refuseWrites(const std::string& key, int count);
    // Every call returns this code (a kernel error) while it is non-zero.
    int kernelError = 0;

    std::vector<Call> calls;
    void clear() { calls.clear(); }

    // The writes (command 6) as "key=number" by the key's type, accepted or not, in order.
    std::vector<std::string> writes() const;
    // The commands of every call, in order.
    std::vector<int> commands() const;

    static std::string keyName(uint32_t code);

private:
    std::shared_ptr<EmulatedSMC> controller_;
    std::map<uint32_t, int> refusals_;
};

}  // namespace norvo::testing
