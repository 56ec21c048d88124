// Number helpers shared by every view and record: one place for rounding rules.
#pragma once
#include <cstdint>
#include <string>

namespace norvo {

// Binary byte units, for figures shown in MB and GB.
inline constexpr double bytesPerMiB = 1048576.0;
inline constexpr double bytesPerGiB = 1073741824.0;

// The value as C's "%.1f" prints it (exact value rounded, an exact half to even),
// held as the double of that text: 16.0 stays 16, 0.35 becomes 0.3.
double oneDecimal(double value);

// Rounds to a whole number with halves away from zero (2.5 → 3, -2.5 → -3).
double roundHalfAway(double value);

// Rounds to one decimal with halves away from zero (temperatures: 45.25 → 45.3).
double roundOneDecimalHalfAway(double value);

// Truncation toward zero that never has undefined behaviour: NaN gives 0, and values
// beyond the range give the nearest end of it.
int64_t truncateToInt64(double value);
uint64_t truncateToUInt64(double value);
int32_t truncateToInt32(double value);

// Rounds with halves away from zero, with the same safety as the truncations.
int64_t roundToInt64(double value);

// Sums, differences and products of sizes that stop at the 64-bit limits instead of
// overflowing: sizes read from store files may be damaged or crafted.
constexpr int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
constexpr int64_t saturatingSubtract(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? INT64_MAX : INT64_MIN;
}
constexpr int64_t saturatingMultiply(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

// The shortest text that reads back to the same double, in the C locale ("12", "0.1",
// "1000000000"); plain digits from 1e-6 to 1e21, an exponent beyond ("1e+300").
std::string shortestText(double value);

}  // namespace norvo
