// Small builders shared by the power tests.
#pragma once
#include "NorvoCore/Power/PowerBucket.hpp"

#include <optional>

namespace norvo::testing {

// The text must be a valid ISO 8601 date: the optional is dereferenced unchecked.
inline Date at(const char* iso) { return *Date::fromISO8601(iso); }

inline PowerBucket covering(Date start, int64_t length, double covered) {
    PowerBucket bucket(start, length);
    bucket.covered = covered;
    return bucket;
}

// Only the third argument carries a value; the two false flags mean not estimated and not on
// battery.
inline PowerSample macW(double watts) { return PowerSample(std::nullopt, false, watts, std::nullopt, false); }
inline PowerSample chargerW(double watts) { return PowerSample(std::nullopt, false, std::nullopt, watts, false); }

}  // namespace norvo::testing
