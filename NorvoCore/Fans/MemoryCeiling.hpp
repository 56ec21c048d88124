// Kernel-enforced memory ceilings on single processes: a process that grows past a fatal
// ceiling is ended by the kernel. The helper applies them for its callers. No state.
#pragma once
#include "NorvoCore/Platform/MemoryStatus.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace norvo::MemoryCeiling {

// The kernel's record of memory-limit properties, 16 bytes in host byte order.
struct Properties {
    int32_t activeLimit = -1;  // megabytes; -1 means no ceiling
    uint32_t activeAttributes = 0;  // bit 0: fatal
    int32_t inactiveLimit = -1;
    uint32_t inactiveAttributes = 0;

    std::array<uint8_t, 16> encoded() const;
    static Properties decoded(const std::array<uint8_t, 16>& record);
    bool operator==(const Properties&) const = default;
};

struct Limit {
    int32_t megabytes = -1;
    bool fatal = false;
    bool operator==(const Limit&) const = default;
};

// The effective user id that owns the process; absent when it is gone or cannot be read.
std::optional<uint32_t> owner(int32_t pid);

// Megabytes above 0 set a fatal ceiling of that size (at most 2147483647) for the active
// and the inactive state alike; 0 or less lifts it. Absent on success, otherwise
// "SET_MEMLIMIT_PROPERTIES: " and the system's words for the error (its own account of the
// refusal where it gives one, else those for the error number).
std::optional<std::string> set(int32_t pid, int64_t megabytes, MemoryStatusKernel& kernel = MemoryStatusKernel::system());

// The process's active ceiling and whether it is fatal; absent when the kernel refuses.
std::optional<Limit> get(int32_t pid, MemoryStatusKernel& kernel = MemoryStatusKernel::system());

}  // namespace norvo::MemoryCeiling
