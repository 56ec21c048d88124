/*
 * Rounds doubles, narrows them to integers and prints them as text, with a defined result for NaN
 * and infinities. The integer conversions all go through clampTruncate, so its limits hold for
 * each of them. Nothing here keeps state between calls.
 */
#include "NorvoCore/Foundation/Numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace norvo {
namespace {

template <class Int>
Int clampTruncate(double value) {
    // NaN compares false with both limits below, so without this line it would reach the cast,
    // which is undefined for it.
    if (std::isnan(value)) return 0;
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    // 2^digits is exact as a double; anything at or above it is out of range.
    if (truncated >= std::ldexp(1.0, std::numeric_limits<Int>::digits)) return std::numeric_limits<Int>::max();
    return static_cast<Int>(truncated);
}

}  // namespace

double oneDecimal(double value) {
    if (!std::isfinite(value)) return value;
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    double result = 0;
    std::from_chars(buffer, buffer + std::char_traits<char>::length(buffer), result);
    return result;
}

double roundHalfAway(double value) { return std::round(value); }

double roundOneDecimalHalfAway(double value) {
    if (!std::isfinite(value)) return value;
    // Halves are judged on the product, not on the exact value: 0.35 * 10 gives 3.5 and so 0.4,
    // where oneDecimal gives 0.3.
    return std::round(value * 10) / 10;
}

int64_t truncateToInt64(double value) { return clampTruncate<int64_t>(value); }
uint64_t truncateToUInt64(double value) { return clampTruncate<uint64_t>(value); }
int32_t truncateToInt32(double value) { return clampTruncate<int32_t>(value); }
int64_t roundToInt64(double value) { return clampTruncate<int64_t>(std::round(value)); }

std::string shortestText(double value) {
    char buffer[512];
    // Plain digits where people expect them (1000000000, not 1e+09), exponents beyond.
    const double magnitude = std::fabs(value);
    // NaN and infinities fail both tests and take the general form.
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace norvo
