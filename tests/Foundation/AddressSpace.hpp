// Little memory for a test's child: the cases that must hold when an allocation can fail.
#pragma once
#include "NorvoCore/Foundation/Files.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace norvo::testing {

// The address space this process has mapped, in bytes (VmSize).
inline std::optional<uint64_t> mappedBytes() {
    const auto status = readFile("/proc/self/status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nVmSize:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(status->c_str() + at + 8, nullptr, 10) * 1024;
}

// Lets this process map at most `spare` bytes more than it has mapped now; false when the limit
// cannot be set. AddressSanitizer maps terabytes of shadow memory up front, and under a lowered
// RLIMIT_AS its allocator fails at once: cases that set one are skipped there.
inline bool limitAddressSpace(uint64_t spare) {
    const auto mapped = mappedBytes();
    if (!mapped) return false;
    const rlimit limit{*mapped + spare, *mapped + spare};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace norvo::testing
