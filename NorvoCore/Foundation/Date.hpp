// A point in time as the store files and front ends see it: seconds since 1970, UTC.
#pragma once
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

struct Date {
    double secondsSince1970 = 0;

    // 2001-01-01T00:00:00Z, the reference date of the "seconds since 2001" form.
    static constexpr double referenceSince1970 = 978307200;

    // A calendar day without a change of clock.
    static constexpr double secondsPerDay = 86400;

    // The system's "distant past" (year 1 in its calendar, -63114076800 s from 2001): older
    // than any age limit, for records that must count as never checked.
    static constexpr Date distantPast() { return Date{-62135769600}; }

    static Date now();  // the wall clock; rules with ages take `now` from a Clock instead
    static constexpr Date since1970(double seconds) { return Date{seconds}; }
    static constexpr Date since2001(double seconds) { return Date{seconds + referenceSince1970}; }

    constexpr double secondsSince2001() const { return secondsSince1970 - referenceSince1970; }
    constexpr Date adding(double seconds) const { return Date{secondsSince1970 + seconds}; }
    constexpr double since(Date earlier) const { return secondsSince1970 - earlier.secondsSince1970; }

    // The span the text form can hold: years 0000 to 9999 (four digits).
    static constexpr Date earliestWritable() { return Date{-62167219200}; }  // 0000-01-01T00:00:00Z
    static constexpr Date latestWritable() { return Date{253402300799}; }    // 9999-12-31T23:59:59Z
    // Finite and within that span.
    constexpr bool isWritable() const {
        return secondsSince1970 >= earliestWritable().secondsSince1970 &&
               secondsSince1970 < latestWritable().secondsSince1970 + 1;
    }

    // "YYYY-MM-DDTHH:MM:SSZ" in UTC; the fraction of a second is dropped. A date outside the
    // writable span is written as the span's nearer end (one that is not a number as 1970).
    std::string iso8601() const;
    // The same form back; also takes a "+HH:MM"/"-HH:MM" offset in place of "Z". A text whose
    // offset carries it outside the writable span is refused, so what it reads writes back.
    static std::optional<Date> fromISO8601(std::string_view text);

    friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace norvo
