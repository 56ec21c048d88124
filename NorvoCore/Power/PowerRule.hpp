// The power-alert rule: turns the stream of power readings into a few announcements for
// the owner (the UPS lost mains power, its charge is low, a shutdown setting is reached,
// mains power is back, an outage nobody was told about, the internal battery is low) and
// keeps the bookkeeping of their delivery. The rule is a plain value that the caller owns
// and stores between runs; it reads no clock and no file: the time always comes in.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/PowerReading.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace norvo {

struct PowerEvent {
    // The first three are the outage alerts; the rule tells them apart by this order.
    enum class Kind { lost, low, shutdown, back, wasOut, batteryLow };

    Kind kind = Kind::lost;
    int64_t percent = 0;                      // the reading that raised or last refreshed it
    std::optional<int64_t> minutesLeft;
    std::optional<int64_t> shutdownPercent;   // the UPS "haltlevel" setting; absent for batteryLow
    bool charging = false;
    Date since;                               // start of the outage; the moment of a batteryLow
    std::optional<Date> until;                // end of the outage: back and wasOut only
    int64_t lowest = 0;                       // lowest charge of the outage (batteryLow: its own)
    std::optional<Date> at;                   // when it was raised
    std::optional<Date> offSince;             // back and wasOut: the last battery reading, when long before

    static constexpr bool isOutageAlert(Kind kind) { return kind <= Kind::shutdown; }

    bool operator==(const PowerEvent&) const = default;
    NORVO_CODING(PowerEvent, kind, percent, minutesLeft, shutdownPercent, charging, since, until, lowest, at,
                 offSince)
};

constexpr RawTable<PowerEvent::Kind, 6> rawValues(PowerEvent::Kind) {
    return {{{PowerEvent::Kind::lost, "lost"},
             {PowerEvent::Kind::low, "low"},
             {PowerEvent::Kind::shutdown, "shutdown"},
             {PowerEvent::Kind::back, "back"},
             {PowerEvent::Kind::wasOut, "wasOut"},
             {PowerEvent::Kind::batteryLow, "batteryLow"}}};
}

struct PowerRule {
    static constexpr double lostAfter = 30;             // seconds on battery that confirm an outage
    static constexpr int64_t lowPercent = 30;           // UPS charge at or below this is low
    static constexpr int64_t lowMinutes = 10;           // UPS time to empty at or below this is low
    static constexpr int64_t batteryLowPercent = 20;    // internal battery at or below this is low
    static constexpr int64_t batteryRearmPercent = 25;  // internal battery at or above this re-arms
    static constexpr double giveUpAfter = 86400;        // a waiting event older than this is dropped
    static constexpr double absentAfter = 600;          // a confirmed outage ends when the UPS is gone this long
    static constexpr double offAfter = 120;             // a longer gap since the last battery reading fills offSince
    static constexpr double blinkGap = 15;              // a longer gap restarts an unconfirmed outage
    // The wait before the next hand-out, by the tries so far (1, 2, ... 8 and more).
    static constexpr std::array<double, 8> retryDelays{60, 60, 60, 120, 300, 300, 600, 900};
    static constexpr double retryAfter = retryDelays.front();

    std::optional<Date> onSince;        // start of the current UPS outage
    int64_t lowest = 100;               // lowest UPS charge of the current outage
    bool lost = false;                  // the outage is confirmed
    bool low = false;                   // the low condition was announced (or carried by lost or shutdown)
    bool down = false;                  // a shutdown event was raised in this outage
    bool batteryTold = false;           // batteryLow raised and not re-armed since
    bool told = false;                  // an outage alert of this outage reached someone
    std::optional<PowerEvent> waiting;  // the one event to deliver
    std::optional<Date> waitingSince;
    std::optional<Date> lastOnBattery;  // last reading of the UPS on battery in this outage
    std::optional<Date> lastTry;        // last hand-out of `waiting`
    std::optional<int64_t> tries;
    std::optional<std::set<std::string>> reached;  // receivers that already got `waiting`
    // Kept in memory only: a rule read back holds no delivery in flight and no absence timer.
    std::optional<Date> absentSince;    // since when the UPS reading has been missing
    std::optional<Date> flying;         // `since` of an outage alert handed out without a result yet
    std::optional<Date> lastRead;       // last UPS reading

    // Steps the rule with the reading now; the event to deliver now, if any.
    std::optional<PowerEvent> update(const std::optional<PowerReading>& reading, Date now);
    // The outcome of delivering `event`: the receivers it reached, and whether any was missed.
    void result(const PowerEvent& event, const std::set<std::string>& receivers, bool missed);
    void delivered(const PowerEvent& event) { result(event, {}, false); }
    void failed(const PowerEvent& event) { result(event, {}, true); }

    // The steps for a UPS reading and for an internal-battery reading; a new event, if any.
    std::optional<PowerEvent> upsStep(const PowerReading& reading, Date now);
    std::optional<PowerEvent> batteryStep(const PowerReading& reading, Date now);

    bool operator==(const PowerRule&) const = default;
    NORVO_CODING(PowerRule, onSince, lowest, lost, low, down, batteryTold, told, waiting, waitingSince, lastTry,
                 tries, reached, lastOnBattery)

private:
    void endOutage();
    std::optional<PowerEvent> handOut(Date now);
};

}  // namespace norvo
