/*
 * Sets and reads a process's memory ceiling through the kernel's memory-status control. Both
 * directions share a 16-byte record of four 4-byte fields, the active limit and attributes before
 * the inactive pair, so encoded and decoded must keep the same offsets.
 */
#include "NorvoCore/Fans/MemoryCeiling.hpp"

#include "NorvoCore/Foundation/Bytes.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <cstring>
#include <limits>

namespace norvo::MemoryCeiling {
namespace {

constexpr uint32_t fatalAttribute = 1;

}  // namespace

std::array<uint8_t, 16> Properties::encoded() const {
    std::array<uint8_t, 16> record{};
    storeAt(record, 0, activeLimit);
    storeAt(record, 4, activeAttributes);
    storeAt(record, 8, inactiveLimit);
    storeAt(record, 12, inactiveAttributes);
    return record;
}

Properties Properties::decoded(const std::array<uint8_t, 16>& record) {
    return {loadAt<int32_t>(record, 0), loadAt<uint32_t>(record, 4), loadAt<int32_t>(record, 8), loadAt<uint32_t>(record, 12)};
}

std::optional<uint32_t> owner(int32_t pid) {
    // Zero and negative numbers name no single process.
    if (pid <= 0) return std::nullopt;
    return ProcFS::effectiveUid(pid);
}

std::optional<std::string> set(int32_t pid, int64_t megabytes, MemoryStatusKernel& kernel) {
    // Capped before the cast, or 4294967297 megabytes would wrap to 1.
    const int32_t limit =
        megabytes <= 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(megabytes, std::numeric_limits<int32_t>::max()));
    const uint32_t attributes = megabytes > 0 ? fatalAttribute : 0;
    // Active and inactive get the same values, so the ceiling does not change with the process's
    // state.
    auto record = Properties{limit, attributes, limit, attributes}.encoded();
    const auto answer = kernel.controlWithReason(MemoryStatusKernel::setMemoryLimitProperties, pid, 0, record);
    if (answer.error == 0) return std::nullopt;
    return "SET_MEMLIMIT_PROPERTIES: " + (answer.reason.empty() ? systemErrorText(answer.error) : answer.reason);
}

std::optional<Limit> get(int32_t pid, MemoryStatusKernel& kernel) {
    std::array<uint8_t, 16> record{};
    if (kernel.control(MemoryStatusKernel::getMemoryLimitProperties, pid, 0, record) != 0) return std::nullopt;
    const auto properties = Properties::decoded(record);
    // Reports the active half only, which suffices for limits written by set. The mask ignores
    // other attribute bits.
    return Limit{properties.activeLimit, (properties.activeAttributes & fatalAttribute) != 0};
}

}  // namespace norvo::MemoryCeiling
