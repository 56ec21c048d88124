// The records of the power history: five-minute energy buckets per source of power, the
// sample they are integrated from, and the periods in which the UPS ran on its battery.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace norvo {

// A source of power.
enum class PowerMeasure { ups, mac, charger };

constexpr RawTable<PowerMeasure, 3> rawValues(PowerMeasure) {
    return {{{PowerMeasure::ups, "ups"}, {PowerMeasure::mac, "mac"}, {PowerMeasure::charger, "charger"}}};
}

// Every measure, in its own order.
inline constexpr std::array<PowerMeasure, 3> allPowerMeasures{PowerMeasure::ups, PowerMeasure::mac,
                                                               PowerMeasure::charger};

struct PowerBucket {
    struct Meter {
        double wh = 0;       // energy over the measured seconds
        double seconds = 0;  // time for which the source had a value
        double maxW = 0;     // highest single reading; starts at 0, so never below it

        // wh × 3600 / seconds; nothing without measured time.
        std::optional<double> averageW() const;

        bool operator==(const Meter&) const = default;
        NORVO_CODING(Meter, wh, seconds, maxW)
    };

    Date start;                        // a whole multiple of `length` since 1970
    int64_t length = 300;              // 300 when recorded, 3600 after compaction
    double covered = 0;                // recorded seconds inside the bucket
    std::optional<Meter> ups;          // UPS output
    std::optional<Meter> mac;          // the machine's own draw
    std::optional<Meter> charger;      // power adapter input
    std::optional<double> onBattery;   // recorded seconds with the UPS on its battery
    std::optional<bool> upsEstimated;  // some UPS value was an estimate; only ever set to true

    PowerBucket() = default;
    PowerBucket(Date start_, int64_t length_) : start(start_), length(length_) {}

    std::optional<Meter>& meter(PowerMeasure measure);
    const std::optional<Meter>& meter(PowerMeasure measure) const;
    // Merges another bucket into this one; `start` and `length` stay.
    void add(const PowerBucket& other);

    bool operator==(const PowerBucket&) const = default;
    NORVO_CODING(PowerBucket, start, length, covered, ups, mac, charger, onBattery, upsEstimated)
};

// One reading of every source at one moment; never stored.
struct PowerSample {
    std::optional<double> ups;   // watts out of the UPS
    bool upsEstimated = false;   // `ups` is an estimate
    std::optional<double> mac;   // watts drawn by the machine
    std::optional<double> charger;  // watts in through the power adapter
    bool onUPSBattery = false;   // the UPS runs on its battery

    PowerSample() = default;
    PowerSample(std::optional<double> ups_, bool upsEstimated_, std::optional<double> mac_,
                std::optional<double> charger_, bool onUPSBattery_)
        : ups(ups_), upsEstimated(upsEstimated_), mac(mac_), charger(charger_), onUPSBattery(onUPSBattery_) {}

    // No watts at all (the battery flag does not count).
    bool isEmpty() const { return !ups && !mac && !charger; }

    bool operator==(const PowerSample&) const = default;
};

// One period in which the UPS ran on its battery; identified by its `start`.
struct PowerOutage {
    Date start;                          // first sample seen on battery
    std::optional<Date> end;             // mains seen back (abandoned: last seen); absent while open
    std::string ups;                     // the UPS's name
    int64_t startPercent = 0;            // charge at `start`
    int64_t lowest = 0;                  // lowest charge seen
    std::optional<int64_t> endPercent;   // charge when mains came back
    Date lastSeen;                       // latest sample seen on battery
    std::optional<Date> offFrom;         // not recording from then until power came back

    // end − start; nothing while open.
    std::optional<double> duration() const;

    bool operator==(const PowerOutage&) const = default;
    NORVO_CODING(PowerOutage, start, end, ups, startPercent, lowest, endPercent, lastSeen, offFrom)
};

}  // namespace norvo
