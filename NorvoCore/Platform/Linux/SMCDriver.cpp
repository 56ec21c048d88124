/*
 * Provides an SMC driver emulated from the key table that KSTNORVO_SMC names; an unset or empty
 * variable, or a failed load, gives an error text instead.
 */
#include "NorvoCore/Platform/SMCDriver.hpp"

#include "NorvoCore/Platform/EmulatedSMC.hpp"

#include <cstdlib>

namespace norvo {

std::expected<std::shared_ptr<SMCDriver>, std::string> openSMCDriver() {
    const char* table = std::getenv("KSTNORVO_SMC");
    if (!table || !*table) return std::unexpected("no AppleSMC on this machine (KSTNORVO_SMC names no key table)");
    auto emulated = EmulatedSMC::load(table);
    if (!emulated) return std::unexpected(emulated.error());
    return std::shared_ptr<SMCDriver>(std::move(*emulated));
}

}  // namespace norvo
