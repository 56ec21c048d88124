/*
 * Checks PowerRule, which turns a series of power readings into alerts. Each update gets a
 * reading, or none, with its time and may hand out one event, and the caller then reports back
 * through delivered, failed or result. That answer decides whether the event is dropped or tried
 * again, and how the end of an outage is told. Most tests write this exchange as a list of steps,
 * run by play, with times in seconds after t0. The last one checks which parts of the state
 * survive being written as JSON.
 */
#include "NorvoCore/Power/PowerRule.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace norvo {

// Failures show the whole event, field by field.
void PrintTo(const PowerEvent& event, std::ostream* out) {
    *out << writeJson(Coder{.dates = DateForm::secondsSince1970, .text = {}}.toJson(event)).value_or("?");
}

namespace {

using EventKind = PowerEvent::Kind;

// A whole number of seconds, so that the dates have a plain form in the expected JSON.
const Date t0 = Date::since1970(1'800'000'000);
Date t(double seconds) { return t0.adding(seconds); }

// A UPS running on its battery. The percentage alone decides about low unless a test adds the
// minutes left or shutdown settings.
PowerReading upsAt(int64_t percent, std::optional<int64_t> minutesLeft = std::nullopt,
                 std::optional<UPSShutdown> shutdown = std::nullopt) {
    return PowerReading{PowerReading::Kind::ups, "Back-UPS", percent, true, false, minutesLeft, shutdown};
}

// The same UPS back on mains. It is charging, which is why the expected back and wasOut events set
// charging too.
PowerReading mains(int64_t percent = 100) {
    return PowerReading{PowerReading::Kind::ups, "Back-UPS", percent, false, true, std::nullopt, std::nullopt};
}

// The kind sets this reading apart from a UPS: it can raise batteryLow, but takes no part in an
// outage except as a sign that the UPS is absent.
PowerReading internal(int64_t percent, bool onBattery = true) {
    return PowerReading{PowerReading::Kind::battery, "InternalBattery-0", percent, onBattery, !onBattery,
                        std::nullopt, std::nullopt};
}

// An event with the fields every trace sets; the others are added by name.
struct Event : PowerEvent {
    // Members of a base class can't be named in the initializer list, so they are assigned here.
    // Event adds no fields of its own, so nothing is lost when it is copied into a PowerEvent, as
    // in Step.
    Event(EventKind kind_, int64_t percent_, Date since_, int64_t lowest_, std::optional<Date> at_) {
        kind = kind_;
        percent = percent_;
        since = since_;
        lowest = lowest_;
        at = at_;
    }
    // The comma sets the field and then returns the event itself, so that several of these calls
    // can be chained.
    Event& withMinutesLeft(int64_t minutes) { return minutesLeft = minutes, *this; }
    Event& withShutdownPercent(int64_t halt) { return shutdownPercent = halt, *this; }
    Event& withCharging() { return charging = true, *this; }
    Event& withUntil(Date end) { return until = end, *this; }
    // Takes an optional so that a table of cases can also ask for an event without offSince.
    Event& withOffSince(std::optional<Date> off) { return offSince = off, *this; }
};

// With nothing, the rule gets no answer, so the event it handed out stays in flight.
enum class Then { nothing, delivered, failed };

// One update of a trace: the time after t0, the reading, the event expected back, and what
// the caller reports for that event.
struct Step {
    // The defaults make a step of just a time and a reading mean that no event may come.
    Step(double at_, std::optional<PowerReading> reading_, std::optional<PowerEvent> out_ = std::nullopt,
         Then then_ = Then::nothing)
        : at(at_), reading(std::move(reading_)), out(std::move(out_)), then(then_) {}
    double at;
    std::optional<PowerReading> reading;
    std::optional<PowerEvent> out;
    Then then;
};

// Works on the caller's rule, so a test can stop, check its state and play on from there.
void play(PowerRule& rule, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        const auto event = rule.update(step.reading, t(step.at));
        EXPECT_EQ(event, step.out) << "at t0 + " << step.at;
        if (!event) continue;
        // The rule is answered with the event it returned, not with the expected one, so the trace
        // goes on consistently after a mismatch.
        if (step.then == Then::delivered) rule.delivered(*event);
        if (step.then == Then::failed) rule.failed(*event);
    }
}

// An outage is confirmed after 30 s: nothing comes at 29 s, lost comes at 30 s.
TEST(PowerRule, OutageRaisesLostThenLowOnce) {
    PowerRule rule;
    play(rule, {{0, upsAt(80)},
                {29, upsAt(80)},
                {30, upsAt(80), Event(EventKind::lost, 80, t0, 80, t(30)),
                 Then::delivered}});
    EXPECT_TRUE(rule.lost);
    EXPECT_FALSE(rule.low);
    EXPECT_TRUE(rule.told);
    // 30 percent is low. The later readings are low too, the last also by its 4 minutes, but low
    // was raised already. The lowest charge stays at 25 when the reading rises to 28.
    play(rule, {{60, upsAt(30), Event(EventKind::low, 30, t0, 30, t(60)),
                 Then::delivered},
                {90, upsAt(25)},
                {120, upsAt(28, 4)}});
    EXPECT_TRUE(rule.low);
    EXPECT_EQ(rule.lowest, 25);
}

// The charge is low before the outage is confirmed. Then lost already carries the low charge, the
// low flag is set with it, and the 20 percent at 60 s raises no second alert.
TEST(PowerRule, OutageThatStartsLowCarriesLowInLost) {
    PowerRule rule;
    play(rule, {{0, upsAt(25)},
                {30, upsAt(25), Event(EventKind::lost, 25, t0, 25, t(30)),
                 Then::delivered},
                {60, upsAt(20)}});
    EXPECT_TRUE(rule.low);

    // Time to empty at or below ten minutes is low as well.
    PowerRule byMinutes;
    // 90 percent is not low by charge, so it is the 10 minutes, right on the limit, that set the
    // flag.
    play(byMinutes, {{0, upsAt(90, 10)},
                     {30, upsAt(90, 10),
                      Event(EventKind::lost, 90, t0, 90, t(30)).withMinutesLeft(10),
                      Then::delivered}});
    EXPECT_TRUE(byMinutes.low);
}

TEST(PowerRule, ShortOutageLeavesNoTrace) {
    PowerRule rule;
    play(rule, {{0, upsAt(80)}, {29, upsAt(70)}, {30, mains()}});
    PowerRule start;
    // The time of the last reading is all that remains. The start of the outage and its lowest
    // charge of 70 are back at their initial values.
    start.lastRead = t(30);
    EXPECT_EQ(rule, start);
}

// The three settings are a charge in percent, minutes left, and minutes spent on UPS power.
// Reaching the one that is set raises shutdown, though not before the outage is confirmed at 30 s,
// and nothing follows it while the outage lasts.
TEST(PowerRule, ShutdownSettingsTakePrecedence) {
    struct Case {
        const char* name;
        UPSShutdown settings;
        std::vector<Step> steps;
    };
    const UPSShutdown halfCharge{50, std::nullopt, std::nullopt};
    const UPSShutdown fiveMinutes{std::nullopt, 5, std::nullopt};
    const UPSShutdown twoMinutes{std::nullopt, std::nullopt, 2};
    // In the second case 6 minutes are low but still above the limit of 5, so low comes first and
    // shutdown at exactly 5. In the third, 119 s are too few and 120 s are the two minutes.
    const Case cases[] = {
        {"percent reached from the start: shutdown at 30 s, no low after it",
         halfCharge,
         {{0, upsAt(50, std::nullopt, halfCharge)},
          {29, upsAt(50, std::nullopt, halfCharge)},
          {30, upsAt(50, std::nullopt, halfCharge),
           Event(EventKind::shutdown, 50, t0, 50, t(30)).withShutdownPercent(50),
           Then::delivered},
          {60, upsAt(20, std::nullopt, halfCharge)}}},
        {"minutes left reached during a confirmed outage",
         fiveMinutes,
         {{0, upsAt(80, 20, fiveMinutes)},
          {30, upsAt(80, 20, fiveMinutes),
           Event(EventKind::lost, 80, t0, 80, t(30)).withMinutesLeft(20),
           Then::delivered},
          {45, upsAt(78, 6, fiveMinutes), Event(EventKind::low, 78, t0, 78, t(45)).withMinutesLeft(6),
           Then::delivered},
          {60, upsAt(75, 5, fiveMinutes),
           Event(EventKind::shutdown, 75, t0, 75, t(60)).withMinutesLeft(5),
           Then::delivered},
          {90, upsAt(70, 4, fiveMinutes)}}},
        {"after two minutes on UPS power",
         twoMinutes,
         {{0, upsAt(90, std::nullopt, twoMinutes)},
          {30, upsAt(90, std::nullopt, twoMinutes),
           Event(EventKind::lost, 90, t0, 90, t(30)), Then::delivered},
          {119, upsAt(89, std::nullopt, twoMinutes)},
          {120, upsAt(89, std::nullopt, twoMinutes),
           Event(EventKind::shutdown, 89, t0, 89, t(120)),
           Then::delivered},
          {180, upsAt(88, std::nullopt, twoMinutes)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PowerRule rule;
        play(rule, c.steps);
        // Shutdown sets the flags of the milder alerts as well: the first case raised neither lost
        // nor low, and the third raised no low.
        EXPECT_TRUE(rule.lost && rule.low && rule.down);
    }
}

// The end of an outage is told as back if someone heard of it, else as wasOut. It carries the
// charge at that moment, 72, and the lowest one seen, 70.
TEST(PowerRule, MainsBackAfterDeliveredAndUndeliveredAlerts) {
    PowerRule delivered;
    play(delivered, {{0, upsAt(80)},
                     {30, upsAt(80), Event(EventKind::lost, 80, t0, 80, t(30)),
                      Then::delivered},
                     {60, upsAt(70)},
                     {90, mains(72), Event(EventKind::back, 72, t0, 70, t(90)).withCharging().withUntil(t(90)),
                      Then::delivered},
                     {100, mains(73)}});
    EXPECT_FALSE(delivered.waiting);

    // The wasOut replaces the failed lost and goes out at once, just 30 s after the failed try,
    // without waiting for the retry that was due at 90 s.
    PowerRule undelivered;
    play(undelivered, {{0, upsAt(80)},
                       {30, upsAt(80), Event(EventKind::lost, 80, t0, 80, t(30)),
                        Then::failed},
                       {60, mains(90), Event(EventKind::wasOut, 90, t0, 80, t(60)).withCharging().withUntil(t(60))}});
}

TEST(PowerRule, OffSinceOnlyAfterMoreThanTwoMinutes) {
    struct Case {
        double mainsAt;
        std::optional<Date> offSince;
    };
    // The last reading on battery came at 30 s. Mains at 151 s is 121 s later, so offSince names
    // that last reading; at 150 s the gap is exactly 120 s and the field stays empty.
    for (const auto& c : {Case{151, t(30)}, Case{150, std::nullopt}}) {
        PowerRule rule;
        play(rule, {{0, upsAt(80)},
                    {30, upsAt(80), Event(EventKind::lost, 80, t0, 80, t(30)),
                     Then::delivered},
                    {c.mainsAt, mains(80),
                     Event(EventKind::back, 80, t0, 80, t(c.mainsAt)).withCharging().withUntil(t(c.mainsAt)).withOffSince(c.offSince)}});
    }
}

TEST(PowerRule, AlertInFlightHoldsBackTheEndOfItsOutage) {
    const PowerEvent lost = Event(EventKind::lost, 80, t0, 80, t(30));
    const PowerEvent wasOut = Event(EventKind::wasOut, 95, t0, 80, t(40)).withCharging().withUntil(t(40));
    // The lost of 30 s gets no answer. The outage ends at 40 s, but even at 200 s nothing is
    // handed out, because until the answer comes it is open whether back or wasOut is right.
    auto outageEndedInFlight = [&] {
        PowerRule rule;
        play(rule, {{0, upsAt(80)}, {30, upsAt(80), lost}, {40, mains(95)}, {200, mains(95)}});
        return rule;
    };

    // The alert reached someone after all: its outage's end goes out as back at once.
    PowerRule success = outageEndedInFlight();
    success.delivered(lost);
    PowerEvent back = wasOut;
    back.kind = EventKind::back;
    // The event keeps the values of 40 s, when the outage ended: 95 percent, although the reading
    // is now 96.
    play(success, {{201, mains(96), back, Then::delivered}, {300, mains(96)}});
    EXPECT_FALSE(success.waiting);

    // It reached nobody: the wasOut is released unchanged.
    PowerRule failure = outageEndedInFlight();
    failure.failed(lost);
    play(failure, {{201, mains(96), wasOut}});
}

// With true as the last argument of result, the alert stays waiting although a receiver was
// reached. It comes again 60 s after the first try, with the new charge but its first date.
TEST(PowerRule, MissedReceiversAreRetriedAndUnited) {
    PowerRule rule;
    const PowerEvent lost = Event(EventKind::lost, 80, t0, 80, t(30));
    play(rule, {{0, upsAt(80)}, {30, upsAt(80), lost}});
    rule.result(lost, {"mail"}, true);
    EXPECT_TRUE(rule.told);  // it reached someone
    EXPECT_EQ(rule.reached, (std::set<std::string>{"mail"}));
    PowerEvent refreshed = lost;
    refreshed.percent = refreshed.lowest = 70;
    play(rule, {{89, upsAt(75)}, {90, upsAt(70), refreshed}});
    rule.result(refreshed, {"push"}, true);
    // The names of both rounds are kept together; the second does not replace the first.
    EXPECT_EQ(rule.reached, (std::set<std::string>{"mail", "push"}));
    // A result for an event that is no longer waiting leaves the waiting one alone.
    rule.delivered(Event(EventKind::low, 20, t0, 20, std::nullopt));
    EXPECT_EQ(rule.waiting, refreshed);
    // The outage's end replaces the alert and clears the counters; someone was told: back.
    play(rule, {{100, mains(71), Event(EventKind::back, 71, t0, 70, t(100)).withCharging().withUntil(t(100))}});
    // The lost was handed out twice, so a count of 1 shows that counting began anew with back.
    EXPECT_EQ(rule.tries, 1);
    EXPECT_FALSE(rule.reached);
}

// The pauses after the first try are 60, 60, 60, 120, 300, 300, 600 and then 900 s for as long as
// the alert waits. One update per second shows the exact moment of each hand-out.
TEST(PowerRule, RetriesBackOffAndGiveUpAfterADay) {
    PowerRule rule;
    const PowerEvent lost = Event(EventKind::lost, 80, t0, 80, t(30));
    std::vector<double> handOuts;
    bool wrongEvent = false;
    double droppedAt = -1;
    // Runs five seconds past the day, so that the drop can be seen.
    for (int second = 0; second <= 30 + 86400 + 5; ++second) {
        const auto event = rule.update(upsAt(80), t(second));
        if (event) {
            handOuts.push_back(second - 30);
            wrongEvent = wrongEvent || *event != lost;
            rule.failed(*event);
        }
        // Notes the first moment without a waiting event. Up to 30 s nothing is waiting yet, so
        // those seconds must not count as a drop.
        if (droppedAt < 0 && second > 30 && !rule.waiting) droppedAt = second - 30;
    }
    EXPECT_FALSE(wrongEvent);
    std::vector<double> expected{0, 60, 120, 180, 300, 600, 900, 1500, 2400};
    // The last try falls at 86100 s, as the next would be at 87000 s and past the day.
    for (double next = 3300; next <= 86400; next += 900) expected.push_back(next);
    EXPECT_EQ(handOuts, expected);
    // At exactly 86400 s the alert still waits; one second later it is given up.
    EXPECT_EQ(droppedAt, 86401);
}

TEST(PowerRule, InternalBatteryLowOncePerArming) {
    // There is no confirmation time for the internal battery: since and at are both the time of
    // the reading.
    auto batteryLow = [](double at, int64_t percent) {
        return Event(EventKind::batteryLow, percent, t(at), percent, t(at));
    };
    PowerRule rule;
    // 20 percent raises the alert and 21 does not. 24 percent does not arm it again, 25 does, and
    // so does leaving battery power at 70 s, even at 15 percent.
    play(rule, {{0, internal(21)},
                {10, internal(20), batteryLow(10, 20), Then::delivered},
                {20, internal(19)},
                {30, internal(24)},
                {40, internal(25)},
                {50, internal(20), batteryLow(50, 20), Then::delivered},
                {60, internal(15)},
                {70, internal(15, false)},
                {80, internal(15), batteryLow(80, 15), Then::failed}});
    // Set although the last try failed: it marks that the alert was raised, not that it arrived.
    EXPECT_TRUE(rule.batteryTold);

    // Re-arming drops the waiting batteryLow and leaves the delivery counters alone.
    play(rule, {{90, internal(30)}});
    EXPECT_FALSE(rule.waiting);
    EXPECT_FALSE(rule.batteryTold);
    EXPECT_EQ(rule.lastTry, t(80));
    EXPECT_EQ(rule.tries, 1);
}

TEST(PowerRule, ConfirmedOutageEndsAfterTenMinutesOfAbsence) {
    struct Case {
        const char* name;
        std::optional<PowerReading> absent;  // what comes while the UPS is missing
    };
    // A reading of the internal battery says nothing about the UPS, so it counts as absence just
    // like no reading. Though it is on mains, it does not end the outage.
    for (const auto& c : {Case{"no reading", std::nullopt}, Case{"internal battery", internal(60, false)}}) {
        SCOPED_TRACE(c.name);
        const PowerEvent lost = Event(EventKind::lost, 80, t0, 80, t(30));
        PowerRule rule;
        // Still open after 599 s: its alert is retried.
        play(rule, {{0, upsAt(80)}, {30, upsAt(80), lost, Then::failed}, {40, c.absent}, {639, c.absent, lost, Then::failed}});
        EXPECT_TRUE(rule.lost);
        // Absence is counted from the first update without the UPS, at 40 s, so 640 s makes the
        // full 600. The outage closes silently: neither back nor wasOut is raised, and the waiting
        // lost is dropped.
        play(rule, {{640, c.absent}});
        EXPECT_FALSE(rule.waiting);
        EXPECT_FALSE(rule.onSince || rule.lost || rule.low || rule.down || rule.told || rule.lastOnBattery);
        EXPECT_EQ(rule.lowest, 100);
        // The two tries are those at 30 s and 639 s.
        EXPECT_EQ(rule.tries, 2);  // the counters stay
        EXPECT_EQ(rule.lastTry, t(639));
        EXPECT_EQ(rule.waitingSince, t(30));
    }

    // A batteryLow raised while the UPS is gone is no alert of the outage: it stays.
    const PowerEvent batteryLow = Event(EventKind::batteryLow, 18, t(40), 18, t(40));
    PowerRule rule;
    // The retry at 639 s still says 18 percent although the reading is 17. At 640 s the outage
    // closes, and batteryLow is not handed out again just 1 s after its last try.
    play(rule, {{0, upsAt(80)},
                {30, upsAt(80), Event(EventKind::lost, 80, t0, 80, t(30)),
                 Then::delivered},
                {40, internal(18), batteryLow, Then::failed},
                {639, internal(17), batteryLow, Then::failed},
                {640, internal(17)}});
    EXPECT_FALSE(rule.lost);
    EXPECT_EQ(rule.waiting, batteryLow);
}

// Before the outage is confirmed, the time between two readings on battery decides whether it goes
// on. A gap of 20 s moves its start to 20 s, so lost waits until 50 s; a gap of 15 s keeps the
// start.
TEST(PowerRule, UnconfirmedOutageRestartsAfterAGap) {
    // Seen again 20 s after its last reading: the outage starts anew.
    PowerRule gap;
    play(gap, {{0, upsAt(80)},
               {10, std::nullopt},
               {20, upsAt(80)},
               {49, upsAt(80)},
               {50, upsAt(80),
                Event(EventKind::lost, 80, t(20), 80, t(50))}});
    // Seen again within 15 s: the same outage goes on.
    PowerRule blink;
    play(blink, {{0, upsAt(80)},
                 {10, std::nullopt},
                 {15, upsAt(80)},
                 {30, upsAt(80), Event(EventKind::lost, 80, t0, 80, t(30))}});
}

TEST(PowerRule, JSONKeepsOnlyTheCodedFields) {
    // The rule must survive both the form used by the store and plain seconds.
    for (const auto& coder : {NorvoStore::encoder(), Coder{.dates = DateForm::secondsSince1970, .text = {}}}) {
        const PowerRule fresh;
        EXPECT_EQ(coder.decode<PowerRule>(*coder.encode(fresh)), fresh);

        // A lost in flight, its outage over, the UPS gone since: all that is held in memory
        // only is gone after reading, so the waiting wasOut goes out at the next update.
        PowerRule busy;
        play(busy, {{0, upsAt(80)},
                    {30, upsAt(80), Event(EventKind::lost, 80, t0, 80, t(30))},
                    {40, mains(90)},
                    {50, std::nullopt}});
        // Fills reached while the lost is still in flight, so that one rule holds both coded and
        // uncoded fields.
        busy.result(*busy.waiting, {"mail"}, true);
        ASSERT_TRUE(busy.flying && busy.absentSince && busy.lastRead && busy.reached);
        auto decoded = coder.decode<PowerRule>(*coder.encode(busy));
        ASSERT_TRUE(decoded);
        EXPECT_FALSE(decoded->flying || decoded->absentSince || decoded->lastRead);
        PowerRule expected = busy;
        // Equality after clearing these three shows that every other compared field, reached among
        // them, was kept.
        expected.flying = expected.absentSince = expected.lastRead = std::nullopt;
        EXPECT_EQ(*decoded, expected);
        const auto wasOut = decoded->update(std::nullopt, t(51));
        ASSERT_TRUE(wasOut);
        EXPECT_EQ(wasOut->kind, EventKind::wasOut);
    }

    const Coder seconds{.dates = DateForm::secondsSince1970, .text = {}};
    // The exact text fixes the form: keys in alphabetical order, and empty optionals left out
    // instead of written as null.
    EXPECT_EQ(seconds.encode(PowerRule{}),
              R"({"batteryTold":false,"down":false,"lost":false,"low":false,"lowest":100,"told":false})");
    EXPECT_EQ(seconds.encode(PowerEvent(Event(EventKind::wasOut, 5, t0, 4, std::nullopt))),
              R"({"charging":false,"kind":"wasOut","lowest":4,"percent":5,"since":1800000000})");
    // Here told is missing. A missing flag makes the whole rule unreadable and is not filled in
    // with its default; the next check shows the same for lowest.
    EXPECT_FALSE(seconds.decode<PowerRule>(
        R"({"batteryTold":false,"down":false,"lost":false,"low":false,"lowest":100})"));
    EXPECT_FALSE(seconds.decode<PowerRule>(R"({"batteryTold":false,"down":false,"lost":false,"low":false,"told":false})"));
    // An unknown kind is refused, and so is an event without charging in the check below.
    EXPECT_FALSE(seconds.decode<PowerEvent>(R"({"charging":false,"kind":"gone","lowest":4,"percent":5,"since":1})"));
    EXPECT_FALSE(seconds.decode<PowerEvent>(R"({"kind":"lost","lowest":4,"percent":5,"since":1})"));
}

}  // namespace
}  // namespace norvo
