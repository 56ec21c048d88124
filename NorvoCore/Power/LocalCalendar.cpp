/*
 * Turns moments into local calendar fields and finds where local days begin, through one ICU
 * Gregorian calendar that the constructor ties to a zone. The lookups are const but still move
 * that shared calendar to the moment asked about, so two threads cannot use one object together.
 * Each lookup sets the time first, so no result depends on an earlier call. ICU calls do nothing
 * once their status holds a failure, so a single check after a run of calls covers them all.
 */
#include "NorvoCore/Power/LocalCalendar.hpp"

#include <cmath>
#include <limits>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace norvo {

struct LocalCalendar::Impl {
    std::unique_ptr<icu::Calendar> calendar;
};

LocalCalendar::LocalCalendar(std::optional<std::string_view> timeZone) : impl_(std::make_unique<Impl>()) {
    // detectHostTimeZone reads TZ and /etc/localtime; it sets neither ICU's default zone
    // nor the process's.
    icu::TimeZone* zone = timeZone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                                         icu::StringPiece(timeZone->data(), static_cast<int32_t>(timeZone->size()))))
                                   : icu::TimeZone::detectHostTimeZone();
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone, so it is not deleted here.
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        calendar = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), icu::Locale::getRoot(),
                                                            status);
    }
    // A midnight skipped by a clock change resolves to the first valid moment after the gap, which
    // startOfDay relies on.
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    impl_->calendar = std::move(calendar);
}

LocalCalendar::~LocalCalendar() = default;
LocalCalendar::LocalCalendar(LocalCalendar&&) noexcept = default;
LocalCalendar& LocalCalendar::operator=(LocalCalendar&&) noexcept = default;

std::string LocalCalendar::zone() const {
    icu::UnicodeString id;
    impl_->calendar->getTimeZone().getID(id);
    std::string text;
    id.toUTF8String(text);
    return text;
}

LocalCalendar::Fields LocalCalendar::fields(Date date) const {
    auto& calendar = *impl_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(date.secondsSince1970 * 1000, status);
    Fields result;
    result.year = calendar.get(UCAL_EXTENDED_YEAR, status);
    // ICU counts months from 0, so January becomes 1 here.
    result.month = calendar.get(UCAL_MONTH, status) + 1;
    result.day = calendar.get(UCAL_DATE, status);
    result.hour = calendar.get(UCAL_HOUR_OF_DAY, status);
    if (U_FAILURE(status)) return {};
    return result;
}

std::optional<Date> LocalCalendar::startOfDay(Date date, int32_t days) const {
    if (!std::isfinite(date.secondsSince1970)) return std::nullopt;
    auto& calendar = *impl_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(date.secondsSince1970 * 1000, status);
    const int32_t year = calendar.get(UCAL_EXTENDED_YEAR, status);
    const int32_t month = calendar.get(UCAL_MONTH, status);
    const int32_t day = calendar.get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
    // Fields past the month's end roll over (the calendar is lenient), so this is plain
    // calendar-day arithmetic.
    const int64_t target = static_cast<int64_t>(day) + days;
    // The halved range keeps the cast to int32_t below valid. January 31 with one day added gives
    // 32, which ICU reads as February 1.
    if (target < std::numeric_limits<int32_t>::min() / 2 || target > std::numeric_limits<int32_t>::max() / 2)
        return std::nullopt;
    // Clearing drops the time of day, so the date set next means its midnight.
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, year);
    calendar.set(UCAL_MONTH, month);
    calendar.set(UCAL_DATE, static_cast<int32_t>(target));
    const UDate start = calendar.getTime(status);
    if (U_FAILURE(status) || !std::isfinite(start)) return std::nullopt;
    return Date::since1970(start / 1000);
}

}  // namespace norvo
