/*
 * Turns a stream of power readings into at most one waiting event and decides at each update
 * whether to hand it out. A reading passes the presence check, then the UPS or battery step; a new
 * event takes the waiting slot, and the hand-out applies the retry delays. The outcome comes back
 * through result, which clears or keeps the waiting event and settles whether the end of an outage
 * is told as back or wasOut. The steps share the rule's members, so their order inside update
 * matters.
 */
#include "NorvoCore/Power/PowerRule.hpp"

#include <algorithm>
#include <limits>

namespace norvo {
namespace {

using Kind = PowerEvent::Kind;

// The retry delay after `tries` hand-outs; absent counts as one, and the table's ends hold
// for counts outside it (a stored rule may carry any number).
double retryDelay(std::optional<int64_t> tries) {
    const int64_t count = std::clamp<int64_t>(tries.value_or(1), 1, static_cast<int64_t>(PowerRule::retryDelays.size()));
    return PowerRule::retryDelays[static_cast<std::size_t>(count - 1)];
}

}  // namespace

// Puts the outage fields back to their start values. The waiting event and flying stay, since
// their delivery can outlive the outage. Callers that still need onSince, lowest or lastOnBattery
// must copy them first.
void PowerRule::endOutage() {
    onSince.reset();
    lowest = 100;
    lost = low = down = told = false;
    lastOnBattery.reset();
}

std::optional<PowerEvent> PowerRule::update(const std::optional<PowerReading>& reading, Date now) {
    // 1. Presence: an internal-battery reading during an open outage means the UPS is gone.
    const bool missing = !reading || (reading->kind == PowerReading::Kind::battery && onSince);
    if (missing) {
        if (!absentSince) absentSince = now;
        // Only a confirmed outage ends by absence, and no back event is raised for it. With the
        // first missing reading at second 0, it ends at the first update from second 600 on. An
        // outage alert still waiting goes with it; a waiting back, wasOut or batteryLow stays.
        if (lost && now.since(*absentSince) >= absentAfter) {
            endOutage();
            if (waiting && PowerEvent::isOutageAlert(waiting->kind)) waiting.reset();
        }
    } else {
        // Unseen time must not confirm an outage. On battery at second 0, missing at 10 and seen
        // again at 40, the gap of 40 exceeds blinkGap, so the count restarts instead of passing
        // lostAfter at once. This has to run before step 2 overwrites lastRead.
        if (!lost && onSince && absentSince && (!lastRead || now.since(*lastRead) > blinkGap)) {
            onSince.reset();
            lowest = 100;
        }
        absentSince.reset();
    }

    // 2. Step.
    if (reading) {
        std::optional<PowerEvent> event;
        if (reading->kind == PowerReading::Kind::ups) {
            lastRead = now;
            event = upsStep(*reading, now);
        } else {
            event = batteryStep(*reading, now);
        }
        // A new event replaces an undelivered one. The delivery fields are cleared with it, or the
        // new event would inherit the old one's retry delay and receivers.
        if (event) {
            waiting = std::move(event);
            waitingSince = now;
            lastTry.reset();
            tries.reset();
            reached.reset();
        }
    }

    // 3. A waiting lost carries the latest charge of its outage.
    if (waiting && waiting->kind == Kind::lost && reading && reading->kind == PowerReading::Kind::ups &&
        reading->onBattery && onSince && waiting->since == *onSince) {
        waiting->percent = reading->percent;
        waiting->minutesLeft = reading->minutesLeft;
        waiting->lowest = std::min(reading->percent, lowest);
    }

    // 4. Hand-out.
    return handOut(now);
}

std::optional<PowerEvent> PowerRule::handOut(Date now) {
    if (!waiting) return std::nullopt;
    // The age counts from when the event was raised, so retries do not extend it.
    if (waitingSince && now.since(*waitingSince) > giveUpAfter) {
        waiting.reset();
        return std::nullopt;
    }
    // The end of an outage is not announced while an alert of it is still on its way.
    if (flying && (waiting->kind == Kind::back || waiting->kind == Kind::wasOut)) return std::nullopt;
    // A first hand-out has no lastTry and goes at once. After the fourth, retryDelays[3] applies
    // and the next one waits 120 seconds.
    if (lastTry && retryDelay(tries) > now.since(*lastTry)) return std::nullopt;
    lastTry = now;
    const int64_t count = tries.value_or(0);
    tries = count < std::numeric_limits<int64_t>::max() ? count + 1 : count;
    // Stays set until result is called for an outage alert; until then handOut holds back and
    // wasOut.
    if (PowerEvent::isOutageAlert(waiting->kind)) flying = waiting->since;
    return waiting;
}

std::optional<PowerEvent> PowerRule::upsStep(const PowerReading& reading, Date now) {
    const auto haltLevel = reading.shutdown ? reading.shutdown->percent : std::nullopt;
    if (!reading.onBattery) {
        std::optional<PowerEvent> event;
        if (lost && onSince) {
            // With the last battery reading 300 seconds ago, offSince is filled with its time;
            // with one 60 seconds ago it stays empty.
            const bool longOff = lastOnBattery && now.since(*lastOnBattery) > offAfter;
            event = PowerEvent{.kind = told ? Kind::back : Kind::wasOut,
                               .percent = reading.percent,
                               .minutesLeft = reading.minutesLeft,
                               .shutdownPercent = haltLevel,
                               .charging = reading.charging,
                               .since = *onSince,
                               .until = now,
                               .lowest = std::min(reading.percent, lowest),
                               .at = now,
                               .offSince = longOff ? lastOnBattery : std::nullopt};
        }
        endOutage();  // a UPS back on mains within the confirmation time leaves no trace
        return event;
    }

    const Date start = onSince.value_or(now);
    onSince = start;
    lastOnBattery = now;
    lowest = std::min(lowest, reading.percent);
    const double onBatteryFor = now.since(start);
    const bool lowNow = reading.percent <= lowPercent || (reading.minutesLeft && *reading.minutesLeft <= lowMinutes);
    bool imminent = false;
    // Any one of the three settings is enough, and an absent setting or an unknown time to empty
    // is skipped. An afterMinutes of 5 is met from 300 seconds on battery.
    if (const auto& s = reading.shutdown) {
        imminent = (s->percent && reading.percent <= *s->percent) ||
                   (s->minutesLeft && reading.minutesLeft && *reading.minutesLeft <= *s->minutesLeft) ||
                   (s->afterMinutes && onBatteryFor >= static_cast<double>(*s->afterMinutes) * 60);
    }

    Kind kind;
    // Shutdown is tested first and also sets lost and low, so neither is announced after it in
    // this outage. At 8 percent with a shutdown percent of 10, second 30 raises shutdown alone.
    if (imminent && !down && (lost || onBatteryFor >= lostAfter)) {
        lost = low = down = true;
        kind = Kind::shutdown;
    } else if (lost) {
        // Low is raised once per outage: the flag is cleared only by endOutage, even if the charge
        // recovers in between.
        if (!lowNow || low) return std::nullopt;
        low = true;
        kind = Kind::low;
    } else {
        if (onBatteryFor < lostAfter) return std::nullopt;
        lost = true;
        // An outage confirmed at 25 percent is low already, so its lost event carries that and no
        // separate low follows.
        low = lowNow;
        kind = Kind::lost;
    }
    return PowerEvent{.kind = kind,
                      .percent = reading.percent,
                      .minutesLeft = reading.minutesLeft,
                      .shutdownPercent = haltLevel,
                      .charging = reading.charging,
                      .since = start,
                      .until = std::nullopt,
                      .lowest = lowest,
                      .at = now,
                      .offSince = std::nullopt};
}

std::optional<PowerEvent> PowerRule::batteryStep(const PowerReading& reading, Date now) {
    // The gap between the two limits stops repeats: 20 raises the event, 23 and then 19 stay
    // silent, and 25 or mains power re-arms it.
    if (reading.onBattery && reading.percent < batteryRearmPercent) {
        if (reading.percent > batteryLowPercent || batteryTold) return std::nullopt;
        batteryTold = true;
        return PowerEvent{.kind = Kind::batteryLow,
                          .percent = reading.percent,
                          .minutesLeft = reading.minutesLeft,
                          .shutdownPercent = std::nullopt,
                          .charging = reading.charging,
                          .since = now,
                          .until = std::nullopt,
                          .lowest = reading.percent,
                          .at = now,
                          .offSince = std::nullopt};
    }
    batteryTold = false;
    if (waiting && waiting->kind == Kind::batteryLow) waiting.reset();
    return std::nullopt;
}

void PowerRule::result(const PowerEvent& event, const std::set<std::string>& receivers, bool missed) {
    // An empty receiver set with nothing missed counts as reached; that is how delivered reports
    // success.
    const bool reachedSomeone = !missed || !receivers.empty();
    if (PowerEvent::isOutageAlert(event.kind)) {
        flying.reset();
        if (reachedSomeone) {
            if (onSince && event.since == *onSince) {
                told = true;
            } else if (waiting && waiting->kind == Kind::wasOut && waiting->since == event.since) {
                // The outage ended before this alert's result came back: its end goes out as back.
                waiting->kind = Kind::back;
                lastTry.reset();
                tries.reset();
            }
        }
    }
    // Kind and since identify the event, not full equality, because update may have refreshed the
    // charge of a waiting lost after its hand-out. A result for an event that was replaced changes
    // nothing here.
    if (waiting && waiting->kind == event.kind && waiting->since == event.since) {
        if (missed) {
            if (!reached) reached.emplace();
            reached->insert(receivers.begin(), receivers.end());
        } else {
            waiting.reset();
        }
    }
}

}  // namespace norvo
