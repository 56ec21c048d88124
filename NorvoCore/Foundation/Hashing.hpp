// Hashes of records over all their fields in declaration order, so that records can be
// kept in unordered sets and maps. A coded record hashes the fields of its one field
// list; an absent optional hashes apart from every present value; an enumeration with
// raw texts hashes its text.
//
//   NORVO_HASHABLE(norvo::DiskUsage::Node)   // at global scope, after the record
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace norvo {

// Mixes one more hash into a seed, for hashes written field by field.
inline void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

class Hasher {
public:
    template <class T>
    void combine(const T& value) {
        if constexpr (CodableRecord<T>) {
            std::apply([&](const auto&... fields) { (combine(value.*(fields.member)), ...); }, T::codingFields());
        } else if constexpr (RawEnum<T>) {
            combine(rawValue(value));
        } else if constexpr (IsOptional<T>::value) {
            mix(value ? 1 : 0);
            if (value) combine(*value);
        } else if constexpr (IsSequence<T>::value) {
            mix(value.size());
            for (const auto& element : value) combine(element);
        } else if constexpr (std::is_same_v<T, Date>) {
            combine(value.secondsSince1970);
        } else if constexpr (std::is_same_v<T, std::string>) {
            combine(std::string_view(value));
        } else {
            mix(std::hash<T>{}(value));
        }
    }

    std::size_t value() const { return seed_; }

private:
    template <class T>
    struct IsSequence : std::false_type {};
    template <class T>
    struct IsSequence<std::vector<T>> : std::true_type {};
    template <class T>
    struct IsSequence<std::set<T>> : std::true_type {};

    void mix(std::size_t value) { hashCombine(seed_, value); }

    std::size_t seed_ = 0;
};

template <class T>
std::size_t hashOf(const T& value) {
    Hasher hasher;
    hasher.combine(value);
    return hasher.value();
}

}  // namespace norvo

#define NORVO_HASHABLE(Type)                                                                  \
    template <>                                                                               \
    struct std::hash<Type> {                                                                  \
        std::size_t operator()(const Type& value) const noexcept { return ::norvo::hashOf(value); } \
    };
