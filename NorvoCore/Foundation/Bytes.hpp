// Native-order values at fixed offsets of a fixed-size record, as kernel interfaces lay them out.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace norvo {

template <class T, std::size_t N>
    requires std::is_trivially_copyable_v<T>
void storeAt(std::array<uint8_t, N>& record, std::size_t at, T value) {
    static_assert(sizeof(T) <= N);
    if (at + sizeof value <= N) std::memcpy(record.data() + at, &value, sizeof value);
}

template <class T, std::size_t N>
    requires std::is_trivially_copyable_v<T>
T loadAt(const std::array<uint8_t, N>& record, std::size_t at) {
    T value{};
    if (at + sizeof value <= N) std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

}  // namespace norvo
