// Byte units for the figures of tests.
#pragma once
#include <cstdint>

namespace norvo::testing {

inline constexpr int64_t KiB = 1024;
inline constexpr int64_t MiB = 1024 * KiB;
inline constexpr int64_t GiB = 1024 * MiB;

}  // namespace norvo::testing
