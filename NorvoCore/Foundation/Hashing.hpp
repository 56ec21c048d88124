// Combining the hashes of a record's fields, in field order.
#pragma once
#include <cstddef>

namespace norvo {

inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace norvo
