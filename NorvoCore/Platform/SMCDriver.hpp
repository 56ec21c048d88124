// The one platform call behind the system management controller: the AppleSMC user
// client's struct method. Everything above it (key packing, the record layout, reads,
// writes, value coding) is the library's own code in `SMC`.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace norvo {

class SMCDriver {  // the AppleSMC user client: one struct-method call
public:
    virtual ~SMCDriver() = default;
    // selector 2 with the 80-byte record in and out; returns 0 on success, like a kernel return code
    virtual int call(uint32_t selector, const std::array<uint8_t, 80>& input,
                     std::array<uint8_t, 80>& output) = 0;
};

// Opens the machine's controller. Linux has no AppleSMC: when the environment variable
// "KSTNORVO_SMC" names a key-table file, the emulated controller loaded from it stands in;
// otherwise there is no controller. The failure text says why (a malformed table names
// the file and the key).
std::expected<std::shared_ptr<SMCDriver>, std::string> openSMCDriver();

}  // namespace norvo
