// The Gregorian calendar of one time zone, for what is shown in local hours and days.
// The machine's zone is read without touching the process time zone.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

// Used by one thread at a time.
class LocalCalendar final {
public:
    struct Fields {
        int32_t year = 0;
        int32_t month = 0;  // 1…12
        int32_t day = 0;    // of the month, 1…31
        int32_t hour = 0;   // 0…23
    };

    // An IANA zone name ("Europe/Berlin"); none is the machine's zone. An unknown name
    // gives UTC.
    explicit LocalCalendar(std::optional<std::string_view> timeZone = std::nullopt);
    ~LocalCalendar();
    LocalCalendar(LocalCalendar&&) noexcept;
    LocalCalendar& operator=(LocalCalendar&&) noexcept;
    LocalCalendar(const LocalCalendar&) = delete;
    LocalCalendar& operator=(const LocalCalendar&) = delete;

    // The zone's identifier.
    std::string zone() const;
    // The local calendar fields of a moment.
    Fields fields(Date date) const;
    // The first moment of the local day of `date`, `days` calendar days later (so a day
    // with a clock change is 23 or 25 hours long; a day whose midnight was skipped begins
    // at the change). Nothing when the calendar cannot give that date.
    std::optional<Date> startOfDay(Date date, int32_t days = 0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvo
