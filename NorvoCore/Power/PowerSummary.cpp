/*
 * Condenses power buckets and outages into totals, bars and coverage for one period. read limits
 * the period, picks a bar length and loads the data; make does the arithmetic in passes, summing
 * the measures first because the choice of the measure that counts as measured time depends on
 * those sums. The remaining methods derive their answers from the finished summary and change
 * nothing.
 */
#include "NorvoCore/Power/PowerSummary.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Power/LocalCalendar.hpp"
#include "NorvoCore/Power/PowerHistory.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace norvo {
namespace {

constexpr double week = 604800;
constexpr double trustAfter = 21600;  // seconds of data that always make an average trustworthy
// Bars of more calendar days than this make no sense and would overflow the calendar.
constexpr int64_t maxDaysPerBar = 1'000'000;

// The order in which a measure stands for measured time and is shown first.
constexpr std::array<PowerMeasure, 3> preferred{PowerMeasure::ups, PowerMeasure::charger, PowerMeasure::mac};

// The enumerator value serves as the array index, so it must stay within the three slots of sums
// in make.
std::size_t indexOf(PowerMeasure measure) { return static_cast<std::size_t>(measure); }

// Starts run from `from` up to but not including `to`, so an empty or reversed period gives none.
// A step of a day or more is rounded to whole days and handed to the calendar: 604800 seconds
// become 7 days.
std::vector<Date> barStarts(Date from, Date to, double step, const LocalCalendar& calendar) {
    std::vector<Date> starts;
    if (!(std::isfinite(step) && step > 0)) return starts;
    for (Date cursor = from; cursor < to;) {
        starts.push_back(cursor);
        std::optional<Date> next;
        if (step >= Date::secondsPerDay) {
            const int64_t days = std::clamp<int64_t>(roundToInt64(step / Date::secondsPerDay), 1, maxDaysPerBar);
            next = calendar.startOfDay(cursor, static_cast<int32_t>(days));
        }
        // The cursor has to grow or the loop would not end. If the calendar gives no date, or one
        // that is not later, the plain step in seconds is used.
        Date after = next.value_or(cursor.adding(step));
        if (!(after > cursor)) after = cursor.adding(step);
        if (!(after > cursor)) break;  // a step too small to move a date this far from 1970
        cursor = after;
    }
    return starts;
}

}  // namespace

PowerSummary PowerSummary::make(const std::vector<PowerBucket>& buckets, const std::vector<PowerOutage>& outages,
                                Date from, Date to, Date now, double step, const LocalCalendar& calendar) {
    PowerSummary summary;
    summary.from = from;
    summary.to = to;

    struct Sum {
        double wh = 0;
        double seconds = 0;
        double peak = 0;
        bool estimated = false;
    };
    std::array<Sum, 3> sums{};
    for (const auto& bucket : buckets) {
        summary.covered += bucket.covered;
        for (const auto measure : allPowerMeasures) {
            const auto& meter = bucket.meter(measure);
            if (!meter) continue;
            auto& sum = sums[indexOf(measure)];
            sum.wh += meter->wh;
            sum.seconds += meter->seconds;
            sum.peak = std::max(sum.peak, meter->maxW);
            // One estimated bucket is enough to mark the whole UPS total as estimated.
            if (measure == PowerMeasure::ups && bucket.upsEstimated) sum.estimated = sum.estimated || *bucket.upsEstimated;
        }
    }

    const auto starts = barStarts(from, to, step, calendar);
    for (std::size_t index = 0; index < starts.size(); ++index) {
        const Date end = index + 1 < starts.size() ? starts[index + 1] : to;
        summary.bars.push_back(Bar{.start = starts[index], .length = end.since(starts[index]), .wh = {}, .coverage = 0});
    }

    // Bars count measured time by the UPS, else the charger, else the machine's draw.
    std::optional<PowerMeasure> counted;
    // One measure is chosen for the whole summary, not per bar. A bar in which only another
    // measure had values therefore shows energy but a coverage of 0.
    for (const auto measure : preferred) {
        if (sums[indexOf(measure)].seconds > 0) {
            counted = measure;
            break;
        }
    }
    std::vector<double> measured(summary.bars.size(), 0);
    for (const auto& bucket : buckets) {
        // Finds the last bar that starts at or before the bucket. With bars at 0, 300 and 600, a
        // bucket at 450 stops the search at index 2 and goes to bars[1]. The bucket counts there
        // in full, even if it reaches past the bar's end.
        std::size_t index = summary.bars.size();
        while (index > 0 && bucket.start < summary.bars[index - 1].start) --index;
        if (index == 0) continue;  // before the first bar: in the totals only
        auto& bar = summary.bars[index - 1];
        if (counted) {
            if (const auto& meter = bucket.meter(*counted)) measured[index - 1] += meter->seconds;
        } else {
            measured[index - 1] += bucket.covered;
        }
        for (const auto measure : allPowerMeasures)
            if (const auto& meter = bucket.meter(measure)) bar.wh[measure] += meter->wh;
    }
    for (std::size_t index = 0; index < summary.bars.size(); ++index) {
        auto& bar = summary.bars[index];
        // Only the part before now counts. An hour bar that is 1800 seconds old with 1350 measured
        // has a coverage of 0.75; a bar still in the future gets 0.
        const Date pastEnd = std::min(bar.start.adding(bar.length), now);
        const double past = pastEnd.since(bar.start);
        bar.coverage = past > 0 ? std::min(measured[index] / past, 1.0) : 0;
    }

    for (const auto measure : allPowerMeasures) {
        const auto& sum = sums[indexOf(measure)];
        // Skipping unmeasured sums also keeps the average below from dividing by zero. For
        // example, 50 Wh over 1800 seconds give 0.05 kWh and an average of 100 W.
        if (!(sum.seconds > 0)) continue;
        summary.totals.push_back(Total{.measure = measure,
                                       .kwh = sum.wh / 1000,
                                       .seconds = sum.seconds,
                                       .averageW = sum.wh * 3600 / sum.seconds,
                                       .maxW = sum.peak,
                                       .estimated = sum.estimated});
    }

    // A period that lies wholly in the future would come out negative, so it is held at 0.
    summary.elapsed = std::max(std::min(to, now).since(from), 0.0);

    for (const auto& outage : outages)
        if (PowerHistory::overlaps(outage, from, to, now)) summary.outages.push_back(outage);
    // The stable sort keeps outages with equal starts in the order they were given.
    std::stable_sort(summary.outages.begin(), summary.outages.end(),
                     [](const PowerOutage& a, const PowerOutage& b) { return b.start < a.start; });
    return summary;
}

PowerSummary PowerSummary::read(Date from, Date to, double step, std::optional<std::string_view> timeZone, Date now,
                                const std::filesystem::path& directory) {
    const LocalCalendar calendar(timeZone);
    // The start is at most `longest` before the end and not after it, so a reversed period becomes
    // an empty one.
    const Date start = std::min(std::max(from, to.adding(-longest)), to);
    const double span = to.since(start);
    double length = 0;
    if (span / std::max(step, 60.0) <= maxBars) {
        length = std::max(step, 300.0);
    } else {
        // Whole weeks are rounded up until the bars fit: the longest period gives 157680000 / 100
        // / 604800, about 2.6, so bars of 3 weeks.
        const double weeks = std::max(std::ceil(span / maxBars / week), 1.0);
        length = std::max(step, weeks * week);
    }
    return make(PowerHistory::buckets(start, to, directory), PowerHistory::outages(start, to, now, directory), start, to,
                now, length, calendar);
}

double PowerSummary::coverage() const {
    if (!(elapsed > 0)) return 0;
    return std::min(covered / elapsed, 1.0);
}

std::optional<PowerSummary::Total> PowerSummary::main() const {
    // The outer loop follows `preferred`, so the order inside totals does not decide the result.
    for (const auto measure : preferred)
        for (const auto& total : totals)
            if (total.measure == measure && total.seconds > 0) return total;
    return std::nullopt;
}

std::vector<PowerSummary::Total> PowerSummary::mainFirst() const {
    const auto first = main();
    if (!first) return totals;
    std::vector<Total> ordered{*first};
    for (const auto& total : totals)
        if (total.measure != first->measure) ordered.push_back(total);
    return ordered;
}

std::optional<double> PowerSummary::estimateKWh(const Total& total) const {
    const double period = to.since(from);
    if (!total.averageW || !(elapsed > 0)) return std::nullopt;
    // A one-hour period needs 900 measured seconds; from a day upward the limit stays at 21600.
    if (total.seconds < std::min(period / 4, trustAfter)) return std::nullopt;
    // Watts times seconds, divided by 3,600,000, are kWh: 100 W over a day of 86400 seconds give
    // 2.4. The period includes its future part, so this is a projection.
    return period * *total.averageW / 3'600'000;
}

}  // namespace norvo
