// What the front ends show of the power history of a period: one total per source of
// power, bars that cut the period into steps with their energy and measured share, the
// share of the period that was recorded, and the outages that touched it.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Power/PowerBucket.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace norvo {

class LocalCalendar;

struct PowerSummary {
    struct Total {
        PowerMeasure measure = PowerMeasure::ups;
        double kwh = 0;
        double seconds = 0;               // time for which the measure had a value
        std::optional<double> averageW;
        double maxW = 0;
        bool estimated = false;           // ups only: some value was an estimate

        bool operator==(const Total&) const = default;
        NORVO_CODING(Total, measure, kwh, seconds, averageW, maxW, estimated)
    };

    struct Bar {
        Date start;
        double length = 0;                  // to the next bar, or to the period's end
        std::map<PowerMeasure, double> wh;  // only the measures seen in the bar
        double coverage = 0;                // measured share of the bar's past part, 0…1

        bool operator==(const Bar&) const = default;
        NORVO_CODING(Bar, start, length, wh, coverage)
    };

    // The longest period summarised: 5 × 365 days before its end.
    static constexpr double longest = 157'680'000;
    // `read` cuts a period into at most this many bars before it turns to week bars.
    static constexpr double maxBars = 100;

    Date from;
    Date to;
    std::vector<Total> totals;          // ups, mac, charger: those measured at all
    std::vector<Bar> bars;              // oldest first
    double covered = 0;                 // recorded seconds
    double elapsed = 0;                 // the period's past part, in seconds
    std::vector<PowerOutage> outages;   // newest start first

    // covered / elapsed, at most 1; 0 without elapsed time.
    double coverage() const;
    // The total shown first: ups, else charger, else mac, when measured.
    std::optional<Total> main() const;
    // `totals` with `main` in front.
    std::vector<Total> mainFirst() const;
    // The energy over the whole period at the total's average, when enough was measured
    // (a quarter of the period, or six hours at most).
    std::optional<double> estimateKWh(const Total& total) const;

    // The summary of a power folder's period, with bars of at least `step` seconds (week
    // bars when there would be more than 100), day bars in `timeZone` (none: the
    // machine's zone). Only what is on disk counts.
    static PowerSummary read(Date from, Date to, double step, std::optional<std::string_view> timeZone, Date now,
                             const std::filesystem::path& directory);
    // The arithmetic on data in memory; steps of a day or more follow `calendar`'s days.
    // A step that is not a positive finite number gives no bars.
    static PowerSummary make(const std::vector<PowerBucket>& buckets, const std::vector<PowerOutage>& outages,
                             Date from, Date to, Date now, double step, const LocalCalendar& calendar);

    bool operator==(const PowerSummary&) const = default;
    NORVO_CODING(PowerSummary, from, to, totals, bars, covered, elapsed, outages)
};

}  // namespace norvo
