/*
 * Converts between seconds since 1970 and ISO 8601 text through the chrono calendar, in whole
 * seconds. Writing first clamps the value, so any date yields a text; reading checks each field
 * and then the resulting range, and answers nothing for a bad text.
 */
#include "NorvoCore/Foundation/Date.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace norvo {
namespace {

// Takes exactly `count` ASCII digits, no sign or space. After a failure `value` may hold a partial
// number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(since).count()};
}

std::string Date::iso8601() const {
    using namespace std::chrono;
    // NaN is caught first because clamp would let it through to the integer cast, which is
    // undefined for it.
    const double clamped = std::isnan(secondsSince1970) ? 0
                           : std::clamp(secondsSince1970, earliestWritable().secondsSince1970,
                                        latestWritable().secondsSince1970);
    // Floor, not truncation, keeps times before 1970 in their own second: -0.5 becomes -1, written
    // 1969-12-31T23:59:59Z.
    const double whole = std::floor(clamped);
    const sys_seconds moment{seconds{static_cast<int64_t>(whole)}};
    const auto day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return buffer;
}

std::optional<Date> Date::fromISO8601(std::string_view text) {
    using namespace std::chrono;
    int y, mo, d, h, mi, s;
    // The length test comes first: it makes the fixed indexes valid.
    if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    int offsetSeconds = 0;
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
            zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Subtracted below, since "+" means ahead of UTC: 01:00:00+02:00 is 23:00:00Z the day
        // before.
        offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    }
    const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // Refuses days such as February 30, and also 24:00:00 and a leap second's 60.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const auto since = sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s};
    const Date result{double(duration_cast<seconds>(since).count() - offsetSeconds)};
    if (!result.isWritable()) return std::nullopt;
    return result;
}

}  // namespace norvo
