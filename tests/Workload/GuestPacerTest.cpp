/*
 * Drives a GuestPacer by hand through pauses for the owner and for heat. Each call to step gets
 * the state of the Mac, the bytes the job holds and a date, and returns the actions to take; the
 * pacer keeps its mode, its counters and the finished heat spans between calls. No real time
 * passes, since every date is an offset from one fixed start. The helpers all begin with a Mac
 * that may be used and change one aspect of it. The last tests pin the JSON form in which that
 * state is stored.
 */
#include "NorvoCore/Workload/GuestPacer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace norvo {
namespace {

using Action = GuestPacer::Action;
using Mode = GuestPacer::Mode;
using Reason = GuestPacer::PauseReason;
using Actions = std::vector<Action>;

// Fixed so that the JSON tests can compare whole texts: it is 2023-11-14T22:13:20Z.
const Date t0 = Date::since1970(1'700'000'000);

Date sinceStart(double seconds) { return t0.adding(seconds); }

// A lent Mac with the owner away: unlocked, no input for ten minutes.
LendInputs away() {
    LendInputs inputs;
    // Ten minutes without input is past both the threshold of 5 minutes set below and the 60 s
    // after which a pause for the owner ends.
    inputs.idleSeconds = 600;
    inputs.onAC = true;
    inputs.lidOpen = true;
    inputs.idleThresholdMinutes = 5;
    inputs.allowed = true;
    return inputs;
}

// The same Mac with its last input the given number of seconds ago; 0 means the owner is using it
// right now.
LendInputs ownerIdle(double seconds) {
    LendInputs inputs = away();
    inputs.idleSeconds = seconds;
    return inputs;
}

LendInputs hot(Thermal thermal) {
    LendInputs inputs = away();
    inputs.thermal = thermal;
    return inputs;
}

// The last input is as recent as the lock, so the idle time alone would still speak for an owner
// at the Mac. Only the lock shows that the owner has left, which lets a pause end early.
LendInputs locked(Thermal thermal = Thermal::nominal) {
    LendInputs inputs = hot(thermal);
    inputs.screenLocked = true;
    inputs.secondsSinceLock = 5;
    inputs.idleSeconds = 5;
    return inputs;
}

const Actions none{};
const Actions ownerBack{Action::giveBack("the owner is back")};

TEST(GuestPacerTest, OwnerPauseDatesFromTheLastInputAndEndsWhenQuiet) {
    GuestPacer pacer;
    EXPECT_EQ(pacer.step(ownerIdle(4), 0, t0), Actions{Action::pause(Reason::owner)});
    // The pause is dated back by the idle time: input 4 s before t0 puts its start at -4.
    EXPECT_EQ(pacer.mode(), Mode::paused(Reason::owner, sinceStart(-4)));
    EXPECT_EQ(pacer.ownerPauses(), 1);
    EXPECT_EQ(pacer.pauseReason(), Reason::owner);
    // 59 s after the input nothing yet; at 60 s the owner counts as quiet.
    EXPECT_EQ(pacer.step(ownerIdle(59), 0, sinceStart(55)), none);
    // The finished pause runs from -4 to 56, which makes the 60 s expected in pausedDone.
    EXPECT_EQ(pacer.step(ownerIdle(60), 0, sinceStart(56)), Actions{Action::resume()});
    EXPECT_FALSE(pacer.isPaused());
    EXPECT_EQ(pacer.pausedDone(), 60);
    EXPECT_EQ(pacer.pauses(), 1);
}

TEST(GuestPacerTest, ShortTouchThenTheOwnerIsBack) {
    GuestPacer pacer;
    pacer.step(ownerIdle(0), 0, t0);
    // The limit of 15 s is itself still a short touch; only more than that gives the Mac back.
    EXPECT_EQ(pacer.step(ownerIdle(0), 0, sinceStart(15)), none);
    EXPECT_EQ(pacer.step(ownerIdle(0), 0, sinceStart(16)), ownerBack);
    EXPECT_EQ(pacer.mode(), Mode::paused(Reason::owner, t0));  // a giveBack changes nothing
}

// Three owner pauses are allowed. The fourth return gives the Mac back without starting another
// pause, so the counter stays at 3.
TEST(GuestPacerTest, FourthReturnGivesTheMacBack) {
    GuestPacer pacer;
    for (int pause = 0; pause < 3; ++pause) {
        const double start = pause * 1000.0;
        ASSERT_EQ(pacer.step(ownerIdle(0), 0, sinceStart(start)), Actions{Action::pause(Reason::owner)});
        // The lock ends the pause after 5 s, well inside the 15 s of a short touch, so no round
        // gives the Mac back early.
        ASSERT_EQ(pacer.step(locked(), 0, sinceStart(start + 5)), Actions{Action::resume()});
    }
    EXPECT_EQ(pacer.step(ownerIdle(0), 0, sinceStart(5000)), ownerBack);
    EXPECT_FALSE(pacer.isPaused());
    EXPECT_EQ(pacer.ownerPauses(), 3);
}

TEST(GuestPacerTest, OwnerGraceOnlyWithALongShortTouch) {
    GuestPacer::Limits limits;
    // Raised from 15 s so that the short touch does not decide first. At 120 s with 30 s of idle
    // time the last input came 90 s into the pause, which is within 100, while the pause itself
    // has lasted the 120 s of ownerGrace.
    limits.shortTouch = 100;
    GuestPacer idle30(limits);
    idle30.step(ownerIdle(0), 0, t0);
    EXPECT_EQ(idle30.step(ownerIdle(30), 0, sinceStart(120)), ownerBack);
    GuestPacer idle60(limits);
    idle60.step(ownerIdle(0), 0, t0);
    EXPECT_EQ(idle60.step(ownerIdle(60), 0, sinceStart(120)), Actions{Action::resume()});  // quiet comes first
}

TEST(GuestPacerTest, HeatPauseEndsWhenCooled) {
    GuestPacer pacer;
    EXPECT_EQ(pacer.step(hot(Thermal::fair), 0, t0), none);  // fair alone does not pause
    EXPECT_EQ(pacer.step(hot(Thermal::serious), 0, t0), Actions{Action::pause(Reason::heat)});
    EXPECT_EQ(pacer.mode(), Mode::paused(Reason::heat, t0));
    EXPECT_EQ(pacer.heatPauseCount(), 1);
    // While the Mac is only fair, a heat pause must last at least 180 s, and the limit itself is
    // enough. At nominal the pause ends at once, as the second pacer shows after 10 s.
    EXPECT_EQ(pacer.step(hot(Thermal::fair), 0, sinceStart(179)), none);
    EXPECT_EQ(pacer.step(hot(Thermal::fair), 0, sinceStart(180)), Actions{Action::resume()});
    // The span is recorded when the pause ends, from its start to the step that resumed the job.
    EXPECT_EQ(pacer.heatPauses(), (std::vector<GuestPacer::Span>{{t0, sinceStart(180)}}));

    GuestPacer nominal;
    nominal.step(hot(Thermal::serious), 0, t0);
    EXPECT_EQ(nominal.step(hot(Thermal::nominal), 0, sinceStart(10)), Actions{Action::resume()});
}

TEST(GuestPacerTest, TooHotForTooLong) {
    GuestPacer pacer;
    pacer.step(hot(Thermal::serious), 0, t0);
    EXPECT_EQ(pacer.step(hot(Thermal::serious), 0, sinceStart(599)), none);
    // The limit counts as reached at exactly 600 s, and the text gives it in whole minutes: 600 /
    // 60 = 10. The pacer stays paused, because giving back does not change its mode.
    EXPECT_EQ(pacer.step(hot(Thermal::serious), 0, sinceStart(600)), Actions{Action::giveBack("too hot for 10 min")});
    EXPECT_TRUE(pacer.isPaused());

    // Minutes are cut safely whatever the limit holds.
    for (const auto& [longest, text] : std::vector<std::pair<double, std::string>>{
             {90, "too hot for 1 min"},
             {std::numeric_limits<double>::quiet_NaN(), ""},
             {-std::numeric_limits<double>::infinity(), "too hot for -9223372036854775808 min"}}) {
        // The limit is cut and not rounded: 90 s is 1.5 min and reads 1. Minus infinity does not
        // fit an integer and ends at the smallest 64-bit value.
        GuestPacer::Limits limits;
        limits.longestCool = longest;
        GuestPacer odd(limits);
        odd.step(hot(Thermal::serious), 0, t0);
        // So late that the finite limit is far exceeded and only the comparison with NaN can keep
        // the pacer silent.
        const auto actions = odd.step(hot(Thermal::serious), 0, sinceStart(1e6));
        if (text.empty()) {
            EXPECT_EQ(actions, none);  // a pause never reaches NaN
        } else {
            EXPECT_EQ(actions, Actions{Action::giveBack(text)});
        }
    }
}

// Each pause stays below the 600 s allowed for a single one (400 s and 550 s), so only their sum
// within the window can give the Mac back. The window is 1800 s and half of it, 900 s, may be
// spent in heat pauses.
TEST(GuestPacerTest, TooHotTooOftenAlthoughCooled) {
    GuestPacer pacer;
    pacer.step(hot(Thermal::serious), 0, t0);
    EXPECT_EQ(pacer.step(away(), 0, sinceStart(400)), Actions{Action::resume()});
    EXPECT_EQ(pacer.step(away(), 0, sinceStart(450)), none);
    EXPECT_EQ(pacer.step(hot(Thermal::serious), 0, sinceStart(500)), Actions{Action::pause(Reason::heat)});
    EXPECT_EQ(pacer.step(away(), 0, sinceStart(1050)), Actions{Action::giveBack("too hot too often")});  // 950 s > 900 s
    // The second pause is closed before the sum is judged, so this way of giving back leaves the
    // pacer running, unlike the one for a single pause that lasts too long.
    EXPECT_FALSE(pacer.isPaused());
    EXPECT_EQ(pacer.heatPauseCount(), 2);
}

TEST(GuestPacerTest, HeatWindowCountsOnlyItsOwnPart) {
    GuestPacer::Limits limits;
    // Long enough that the pause of 2400 s below does not end the loan by its own length.
    limits.longestCool = 3600;
    limits.heatShare = 1;  // 1800 s may be spent in heat pauses
    GuestPacer pacer(limits);
    pacer.step(hot(Thermal::serious), 0, t0);
    // The window reaches back from 2400 to 600, so 1800 s of the span count. That equals the
    // share, and only more than the share gives the Mac back.
    ASSERT_EQ(pacer.step(away(), 0, sinceStart(2400)), Actions{Action::resume()});  // 40 min, 30 of them counted
    pacer.step(hot(Thermal::serious), 0, sinceStart(3600));
    // The first span counts only its last 500 s: 500 + 100 is within the share.
    EXPECT_EQ(pacer.step(away(), 0, sinceStart(3700)), Actions{Action::resume()});
    EXPECT_EQ(pacer.heatPauses().size(), 2u);
    // A span that ended more than the window ago is dropped.
    pacer.step(away(), 0, sinceStart(2400 + 1800 + 1));
    // At 4201 the window begins at 2401, just after the first span ended at 2400, so only the
    // second span is left.
    EXPECT_EQ(pacer.heatPauses(), (std::vector<GuestPacer::Span>{{sinceStart(3600), sinceStart(3700)}}));
}

TEST(GuestPacerTest, PausedJobMemory) {
    GuestPacer running;
    // The size of the job and a warning about memory matter only during a pause; a running job
    // goes on even with the largest possible count.
    EXPECT_EQ(running.step(away(), UINT64_MAX, t0), none);
    LendInputs warning = away();
    warning.memoryPressure = MemoryPressureLevel::warning;
    EXPECT_EQ(running.step(warning, 0, t0), none);

    GuestPacer pacer;
    pacer.step(hot(Thermal::serious), 0, t0);
    // Exactly 4 GiB is still allowed and one byte more is not. The text cuts to whole MB, so it
    // reads 4096 for both.
    EXPECT_EQ(pacer.step(hot(Thermal::serious), 4294967296, sinceStart(10)), none);
    EXPECT_EQ(pacer.step(hot(Thermal::serious), 4294967297, sinceStart(10)),
              Actions{Action::giveBack("the paused job holds 4096 MB")});
    // Still serious, so the heat pause holds and the warning is judged during a pause.
    warning.thermal = Thermal::serious;
    EXPECT_EQ(pacer.step(warning, 0, sinceStart(10)), Actions{Action::giveBack("memory pressure while paused")});
    EXPECT_TRUE(pacer.isPaused());
}

// All six conditions hold at the start. Each round expects the first one left in the order of the
// texts and then clears it, so the test fixes which reason wins when several apply.
TEST(GuestPacerTest, HardStopsInTheirOrder) {
    LendInputs inputs = away();
    inputs.lidOpen = false;
    inputs.onAC = false;
    inputs.displayAssertion = true;
    inputs.memoryPressure = MemoryPressureLevel::critical;
    inputs.ownQueueBusy = true;
    inputs.thermal = Thermal::critical;
    const std::vector<std::string> texts{"the lid was closed", "on battery",           "a call or a video",
                                         "memory critical",    "this Mac's own AI work", "too hot"};
    for (const auto& text : texts) {
        EXPECT_EQ(GuestPacer::hardStopReason(inputs), text);
        GuestPacer running;
        EXPECT_EQ(running.step(inputs, 0, t0), Actions{Action::giveBack(text)});
        EXPECT_FALSE(running.isPaused());
        // A pacer that is already paused gives back for the same reason and keeps its pause with
        // the old start date.
        GuestPacer paused;
        paused.step(ownerIdle(0), 0, t0);
        EXPECT_EQ(paused.step(inputs, 0, sinceStart(1)), Actions{Action::giveBack(text)});
        EXPECT_EQ(paused.mode(), Mode::paused(Reason::owner, t0));
        // Clear the condition just tried, so the next one leads.
        if (!inputs.lidOpen) inputs.lidOpen = true;
        else if (!inputs.onAC) inputs.onAC = true;
        else if (inputs.displayAssertion) inputs.displayAssertion = false;
        else if (inputs.memoryPressure == MemoryPressureLevel::critical) inputs.memoryPressure = MemoryPressureLevel::normal;
        else if (inputs.ownQueueBusy) inputs.ownQueueBusy = false;
        else inputs.thermal = Thermal::nominal;
    }
    // The last round cleared the heat, so no reason is left.
    EXPECT_EQ(GuestPacer::hardStopReason(inputs), std::nullopt);
}

TEST(GuestPacerTest, PausesTurnIntoEachOther) {
    // A screen lock during an owner pause while the Mac is serious: paused for heat now.
    GuestPacer pacer;
    pacer.step(ownerIdle(0), 0, t0);
    // No action is returned because the job is already paused; only the reason changes. The
    // owner's part, 0 to 10, is finished and counted as 10 s.
    EXPECT_EQ(pacer.step(locked(Thermal::serious), 0, sinceStart(10)), none);
    EXPECT_EQ(pacer.mode(), Mode::paused(Reason::heat, sinceStart(10)));
    EXPECT_EQ(pacer.heatPauseCount(), 1);
    EXPECT_EQ(pacer.pausedDone(), 10);

    // The owner returns during a heat pause: the span is kept and the pause is the owner's.
    EXPECT_EQ(pacer.step(ownerIdle(2), 0, sinceStart(40)), none);
    // The new pause dates from the last input, 40 - 2 = 38, while the heat span runs to the step
    // at 40.
    EXPECT_EQ(pacer.mode(), Mode::paused(Reason::owner, sinceStart(38)));
    EXPECT_EQ(pacer.ownerPauses(), 2);
    EXPECT_EQ(pacer.heatPauses(), (std::vector<GuestPacer::Span>{{sinceStart(10), sinceStart(40)}}));
    // Each change of reason counts as a pause of its own: two for the owner and one for heat.
    EXPECT_EQ(pacer.pauses(), 3);
}

TEST(GuestPacerTest, PausedSeconds) {
    GuestPacer pacer;
    pacer.step(ownerIdle(0), 0, t0);
    pacer.step(locked(), 0, sinceStart(100));
    EXPECT_EQ(pacer.pausedSeconds(sinceStart(150)), 100);
    pacer.step(hot(Thermal::serious), 0, sinceStart(200));
    // The first pause gave 100 s, and the current one adds 230 - 200 = 30.
    EXPECT_EQ(pacer.pausedSeconds(sinceStart(230)), 130);
    // A date before the start of the current pause would add -10, which counts as 0.
    EXPECT_EQ(pacer.pausedSeconds(sinceStart(190)), 100);  // never below the finished pauses
}

TEST(GuestPacerTest, ModeJSON) {
    // This coder writes dates as plain seconds; the default one below writes them as ISO 8601
    // text.
    const Coder seconds{DateForm::secondsSince1970, {}};
    EXPECT_EQ(writeJson(Mode::running().toJson(seconds)), R"({"running":{}})");
    EXPECT_EQ(writeJson(Mode::paused(Reason::heat, t0).toJson(seconds)),
              R"({"paused":{"_0":"heat","since":1700000000}})");
    const Coder iso;
    EXPECT_EQ(writeJson(Mode::paused(Reason::owner, t0).toJson(iso)),
              R"({"paused":{"_0":"owner","since":"2023-11-14T22:13:20Z"}})");

    EXPECT_EQ(Mode::fromJson(*parseJson(R"({"paused":{"_0":"owner","since":1700000000}})"), seconds),
              Mode::paused(Reason::owner, t0));
    // Unknown keys are ignored, both here and in the count of keys: a lone note is as wrong as an
    // empty object.
    EXPECT_EQ(Mode::fromJson(*parseJson(R"({"running":{},"note":1})"), seconds), Mode::running());
    for (const char* text : {R"({})", R"({"note":1})", R"({"running":{},"paused":{"_0":"heat","since":0}})"}) {
        const auto mode = Mode::fromJson(*parseJson(text), seconds);
        ASSERT_FALSE(mode) << text;
        EXPECT_EQ(mode.error(), "Invalid number of keys found, expected one.") << text;
    }
    // These have exactly one known key but a bad value: an unknown reason, no start date, a date
    // in the form of the other coder, and a running entry that is not an object.
    for (const char* text : {R"({"paused":{"_0":"cold","since":0}})", R"({"paused":{"_0":"heat"}})",
                             R"({"paused":{"_0":"heat","since":"2023-11-14T22:13:20Z"}})", R"({"running":1})"})
        EXPECT_FALSE(Mode::fromJson(*parseJson(text), seconds)) << text;
}

TEST(GuestPacerTest, PacerJSONBothWays) {
    GuestPacer pacer;
    pacer.step(hot(Thermal::serious), 0, t0);
    // Ends the heat pause after 200 s. The state then holds a finished span, a total of 200 s and
    // an open owner pause, so few fields keep their starting value.
    pacer.step(away(), 0, sinceStart(200));
    pacer.step(ownerIdle(0), 0, sinceStart(300));
    const Coder seconds{DateForm::secondsSince1970, {}};
    const auto text = seconds.encode(pacer);
    ASSERT_TRUE(text);
    // The whole text is compared, so the names, the sorted order of the keys and the default
    // limits are fixed here. Changing a default breaks this test on purpose of the format, even if
    // the pacing still works.
    EXPECT_EQ(*text,
              R"({"heatPauseCount":1,"heatPauses":[{"end":1700000200,"start":1700000000}],)"
              R"("limits":{"coolAtLeast":180,"heatShare":0.5,"heatWindow":1800,"longestCool":600,)"
              R"("maxOwnerPauses":3,"ownerGrace":120,"pausedBytes":4294967296,"quietToResume":60,"shortTouch":15},)"
              R"("mode":{"paused":{"_0":"owner","since":1700000300}},"ownerPauses":1,"pausedDone":200})");
    EXPECT_EQ(seconds.decode<GuestPacer>(*text), pacer);

    Json json = *parseJson(*text);
    // Two modes at once make the mode invalid, and that fails the whole pacer.
    json["mode"]["running"] = Json::object();
    EXPECT_EQ(seconds.fromJson<GuestPacer>(json), std::nullopt);
    json = *parseJson(*text);
    // A missing field is an error and is not filled with a default.
    json.erase("pausedDone");
    EXPECT_EQ(seconds.fromJson<GuestPacer>(json), std::nullopt);
    EXPECT_EQ(GuestPacer::standard, GuestPacer::Limits{});
}

}  // namespace
}  // namespace norvo
