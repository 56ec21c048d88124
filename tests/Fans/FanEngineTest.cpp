/*
 * Pins down the exact sequence of writes, waits and log lines the fan engine produces. The fixture
 * puts a recording driver under the engine and replaces its log and sleep hooks, so retries and
 * long pauses run instantly and can be compared as lists. Most tests prepare keys on the driver,
 * clear the recordings, call the engine and compare. Because controller state and the engine's
 * unlock flag survive that clearing, the order of steps inside a test matters. The last test runs
 * the engine on the key table from the packaging folder instead.
 */
#include "NorvoCore/Fans/FanEngine.hpp"
#include "NorvoCore/Fans/FanPreset.hpp"
#include "NorvoCore/Platform/EmulatedSMC.hpp"
#include "tests/support/RecordingSMCDriver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvo {
namespace {

using testing::RecordingSMCDriver;
using Lines = std::vector<std::string>;
using Waits = std::vector<double>;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Limits count only with a minimum above 0: with 0..5000, a request of 9000 passes unchanged, and
// negative speeds merely rise to 0. With a usable minimum, a maximum that is NaN or not above it
// leaves the minimum as the sole speed, so 9000 within 3000..3000 gives 3000. A NaN request falls
// back to the minimum when there is one.
TEST(FanEngineClamp, Table) {
    struct Case {
        double rpm, min, max, target;
    };
    const Case cases[] = {
        {500, 1200, 6000, 1200},   {9000, 1200, 6000, 6000}, {2500.7, 1200, 6000, 2500.7},
        {6000, 1200, 6000, 6000},  {nan, 1200, 6000, 1200},  {9000, 0, 5000, 9000},
        {-5, 0, 5000, 0},          {2000, nan, 5000, 2000},  {-5, -100, 5000, 0},
        {100, 3000, 3000, 3000},   {9000, 3000, 3000, 3000}, {100, 3000, nan, 3000},
        {100, 3000, 1000, 3000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FanEngine::clamp(c.rpm, c.min, c.max), c.target) << c.rpm << " " << c.min << " " << c.max;
    // Needs isnan, because NaN compares unequal even to itself and EXPECT_EQ in the table could
    // not match it.
    EXPECT_TRUE(std::isnan(FanEngine::clamp(nan, 0, 5000)));  // without limits a non-number stays one
}

TEST(FanPresets, TargetsAndRawValues) {
    EXPECT_EQ(target(FanPreset::automatic, 1200, 6000), std::nullopt);
    // Boost sits 60% of the way up the range: 1200 + 0.6 * (6000 - 1200) = 4080. For 0..5000 it is
    // 3000.
    EXPECT_EQ(target(FanPreset::boost, 1200, 6000), 4080);
    EXPECT_EQ(target(FanPreset::max, 1200, 6000), 6000);
    EXPECT_EQ(target(FanPreset::boost, 0, 5000), 3000);
    EXPECT_EQ(target(FanPreset::max, 3000, 3000), 3000);
    EXPECT_EQ(rawValue(FanPreset::automatic), "auto");
    EXPECT_EQ(fromRawValue<FanPreset>("boost"), FanPreset::boost);
    EXPECT_EQ(fromRawValue<FanPreset>("max"), FanPreset::max);
    // Raw values are matched with their case, and an unknown one gives nullopt rather than a
    // default preset.
    EXPECT_EQ(fromRawValue<FanPreset>("Max"), std::nullopt);
    EXPECT_EQ(Coder{}.encode(std::vector{FanPreset::automatic, FanPreset::max}), R"(["auto","max"])");
}

// Two fans in automatic mode with different upper limits (6000 and 6500), so a mix-up between fans
// shows in the clamped speed.
class FanEngineTest : public ::testing::Test {
protected:
    FanEngineTest() {
        // Both hooks capture the fixture. The sleep hook notes the seconds and returns at once;
        // without it the unlock tests would really wait.
        engine.log = [this](const std::string& line) { lines.push_back(line); };
        engine.sleep = [this](double seconds) { waits.push_back(seconds); };
        driver->set("FNum", "ui8 ", 2);
        addFan(0, 1200, 6000);
        addFan(1, 1200, 6500);
    }

    // A fan as newer machines have it: "flt " speeds, a lower-case mode key.
    void addFan(int fan, double min, double max, const std::string& modeKey = "md", bool needsFtst = false) {
        const std::string prefix = "F" + std::to_string(fan);
        // The trailing false makes a key read-only. Speed and limits are readings, while the
        // target and mode keys accept writes.
        driver->set(prefix + "Ac", "flt ", 1850, false);
        driver->set(prefix + "Mn", "flt ", min, false);
        driver->set(prefix + "Mx", "flt ", max, false);
        driver->set(prefix + "Tg", "flt ", 1850);
        driver->set(prefix + modeKey, "ui8 ", 0, true, needsFtst);
    }

    // Newer firmware: the mode keys take only while "Ftst" reads 1.
    void lockModes() {
        // Adding a fan again replaces its keys, so this also puts both fans back to automatic with
        // a target of 1850.
        addFan(0, 1200, 6000, "md", true);
        addFan(1, 1200, 6500, "md", true);
        driver->set("Ftst", "ui8 ", 0);
    }

    // Forgets what was recorded, not what happened: key values and the engine's unlock flag stay,
    // and several tests build on that.
    void reset() {
        driver->clear();
        lines.clear();
        waits.clear();
    }

    // Builds the expected list for retry loops. Calls can be nested through the tail:
    // repeated("F0md=1", 3, repeated("Ftst=1", 100)) is 103 entries in that order.
    static Lines repeated(const std::string& write, int times, Lines tail = {}) {
        Lines list(static_cast<std::size_t>(times), write);
        list.insert(list.end(), tail.begin(), tail.end());
        return list;
    }

    // Must stay declared before the engine, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<RecordingSMCDriver> driver = std::make_shared<RecordingSMCDriver>();
    FanEngine engine{std::make_shared<SMC>(driver)};
    Lines lines;
    Waits waits;
};

TEST_F(FanEngineTest, UnknownFanWritesNothingAndWaitsForNothing) {
    // Leaves fan 0 manual first, so an unknown fan number is shown not to disturb or release a fan
    // that is under control. The reset keeps this call out of the checks below.
    engine.setManual(0, 3000);  // this engine unlocked nothing, but a fan is manual
    reset();
    EXPECT_EQ(engine.setManual(7, 2500), (FanEngine::Result{false, "no fan 7"}));
    EXPECT_EQ(engine.setAuto(7), (FanEngine::Result{false, "no fan 7"}));
    EXPECT_EQ(engine.setAuto(-1), (FanEngine::Result{false, "no fan -1"}));
    driver->controller().removeKey("FNum");  // a controller without a fan count has no fans
    EXPECT_EQ(engine.setAuto(0), (FanEngine::Result{false, "no fan 0"}));
    EXPECT_TRUE(driver->writes().empty());
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(FanEngineTest, ManualSpeedIsClampedToTheFansLimits) {
    struct Case {
        double rpm;
        std::string written, text, line;
    };
    // The written target keeps its fraction, while the texts cut it off: 2500.75 is written in
    // full but reported as 2500, not rounded up to 2501. The log line gives the speed asked for
    // next to the clamped one.
    const Case cases[] = {
        {500, "F0Tg=1200", "fan 0: 1200 rpm", "fan 0 manual 1200 rpm (asked 500)"},
        {9000, "F0Tg=6000", "fan 0: 6000 rpm", "fan 0 manual 6000 rpm (asked 9000)"},
        {2500.75, "F0Tg=2500.75", "fan 0: 2500 rpm", "fan 0 manual 2500 rpm (asked 2500)"},
    };
    for (const auto& c : cases) {
        reset();
        EXPECT_EQ(engine.setManual(0, c.rpm), (FanEngine::Result{true, c.text}));
        // Compares the last write only, because the first case also switches the mode and the
        // later ones find the fan manual already.
        EXPECT_EQ(driver->writes().back(), c.written);
        EXPECT_EQ(lines, Lines{c.line});
    }
}

TEST_F(FanEngineTest, FanWithoutLimitsHasNoUpperBound) {
    // A minimum of 0 means the limits are unusable, so the 5000 is ignored and 9000 goes through.
    addFan(0, 0, 5000);
    EXPECT_EQ(engine.setManual(0, 9000), (FanEngine::Result{true, "fan 0: 9000 rpm"}));
    EXPECT_EQ(engine.setManual(0, -5), (FanEngine::Result{true, "fan 0: 0 rpm"}));
    EXPECT_EQ(lines.back(), "fan 0 manual 0 rpm (asked -5)");
    // Equal limits still count, as the minimum is above 0: 100 becomes 3000.
    addFan(1, 3000, 3000);
    EXPECT_EQ(engine.setManual(1, 100), (FanEngine::Result{true, "fan 1: 3000 rpm"}));
}

TEST_F(FanEngineTest, PlainModeWriteNeedsNoUnlock) {
    EXPECT_EQ(engine.modeKey(0), "F0md");
    EXPECT_EQ(engine.setManual(0, 2500), (FanEngine::Result{true, "fan 0: 2500 rpm"}));
    EXPECT_EQ(driver->writes(), (Lines{"F0md=1", "F0Tg=2500"}));
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(engine.unlockedByUs());

    // Already manual: only the target is written.
    reset();
    EXPECT_EQ(engine.setManual(0, 3000), (FanEngine::Result{true, "fan 0: 3000 rpm"}));
    EXPECT_EQ(driver->writes(), Lines{"F0Tg=3000"});
}

TEST_F(FanEngineTest, UpperCaseModeKeyWhereTheLowerOneIsMissing) {
    // With "F1md" gone, the engine has to find the other spelling and use it for the write as
    // well, not just report it.
    driver->controller().removeKey("F1md");
    driver->set("F1Md", "ui8 ", 0);
    EXPECT_EQ(engine.modeKey(1), "F1Md");
    EXPECT_TRUE(engine.setManual(1, 2500).success);
    EXPECT_EQ(driver->writes(), (Lines{"F1Md=1", "F1Tg=2500"}));
}

TEST_F(FanEngineTest, UnlocksTestModeWhenTheModeDoesNotTake) {
    lockModes();
    EXPECT_EQ(engine.setManual(0, 2500), (FanEngine::Result{true, "fan 0: 2500 rpm"}));
    // Three plain attempts come first, each followed by 0.05 s. Then "Ftst" is set, 3 s pass, and
    // the fourth mode write takes. The target comes last, once the fan is in manual mode.
    EXPECT_EQ(driver->writes(), (Lines{"F0md=1", "F0md=1", "F0md=1", "Ftst=1", "F0md=1", "F0Tg=2500"}));
    EXPECT_EQ(waits, (Waits{0.05, 0.05, 0.05, 3.0}));
    EXPECT_EQ(lines, (Lines{"Ftst=1, waiting for thermalmonitord to yield", "fan 0 manual 2500 rpm (asked 2500)"}));
    EXPECT_TRUE(engine.unlockedByUs());

    // The second fan finds "Ftst" at 1 already: its first mode write takes.
    reset();
    EXPECT_TRUE(engine.setManual(1, 2500).success);
    EXPECT_EQ(driver->writes(), (Lines{"F1md=1", "F1Tg=2500"}));

    // Back to automatic: fan 1 is still manual, so "Ftst" stays; then the last one releases it.
    reset();
    EXPECT_EQ(engine.setAuto(0), (FanEngine::Result{true, "fan 0: auto"}));
    EXPECT_EQ(driver->writes(), Lines{"F0md=0"});
    EXPECT_EQ(lines, Lines{"fan 0 auto: true"});
    reset();
    EXPECT_EQ(engine.setAuto(1), (FanEngine::Result{true, "fan 1: auto"}));
    // The mode goes back before "Ftst" is cleared; in the other order the locked mode key would no
    // longer accept the write.
    EXPECT_EQ(driver->writes(), (Lines{"F1md=0", "Ftst=0"}));
    EXPECT_EQ(lines, (Lines{"Ftst=0", "fan 1 auto: true"}));
    EXPECT_FALSE(engine.unlockedByUs());
    EXPECT_EQ(driver->controller().key("Ftst")->bytes, std::vector<uint8_t>{0});
}

TEST_F(FanEngineTest, TestModeAlreadyOnIsLeftAlone) {
    // With "Ftst" at 1 from elsewhere, the engine just keeps retrying the mode: three refusals,
    // then success, with no 3 s pause. Since it did not set the key, it must not count the unlock
    // as its own.
    driver->set("Ftst", "ui8 ", 1);
    driver->refuseWrites("F0md", 3);
    EXPECT_TRUE(engine.setManual(0, 2500).success);
    EXPECT_EQ(driver->writes(), (Lines{"F0md=1", "F0md=1", "F0md=1", "F0md=1", "F0Tg=2500"}));
    EXPECT_EQ(waits, (Waits{0.05, 0.05, 0.05}));
    EXPECT_EQ(lines, Lines{"fan 0 manual 2500 rpm (asked 2500)"});
    EXPECT_FALSE(engine.unlockedByUs());
}

TEST_F(FanEngineTest, UnlockFailures) {
    // No "Ftst": refused after the three plain attempts.
    lockModes();
    driver->controller().removeKey("Ftst");
    EXPECT_EQ(engine.setManual(0, 2500), (FanEngine::Result{false, "manual mode refused for fan 0"}));
    EXPECT_EQ(driver->writes(), repeated("F0md=1", 3));
    EXPECT_EQ(waits, Waits(3, 0.05));

    // "Ftst" refuses every write: a hundred tries.
    reset();
    // Setting the key again as read-only makes each unlock attempt fail.
    driver->set("Ftst", "ui8 ", 0, false);
    EXPECT_EQ(engine.setManual(0, 2500), (FanEngine::Result{false, "Ftst unlock failed"}));
    EXPECT_EQ(driver->writes(), repeated("F0md=1", 3, repeated("Ftst=1", 100)));
    // 3 waits for the mode attempts plus 100 for the unlock attempts, all 0.05 s. The 3 s pause is
    // absent, as it follows only a successful unlock.
    EXPECT_EQ(waits, Waits(103, 0.05));
    EXPECT_FALSE(engine.unlockedByUs());
    EXPECT_TRUE(lines.empty());

    // Two refusals, then the unlock.
    reset();
    driver->set("Ftst", "ui8 ", 0);
    driver->refuseWrites("Ftst", 2);
    EXPECT_TRUE(engine.setManual(0, 2500).success);
    // Three waits for the mode, two for the refused "Ftst" writes, then the pause after the one
    // that took.
    EXPECT_EQ(waits, (Waits{0.05, 0.05, 0.05, 0.05, 0.05, 3.0}));
}

TEST_F(FanEngineTest, ModeRefusedAfterUnlockLeavesTestModeForTheNextRelease) {
    // A read-only mode key cannot be helped by the unlock, so the engine goes through every stage
    // before giving up.
    driver->set("F0md", "ui8 ", 0, false);
    driver->set("Ftst", "ui8 ", 0);
    EXPECT_EQ(engine.setManual(0, 2500), (FanEngine::Result{false, "manual mode refused for fan 0"}));
    // 3 * 0.05 + 3 + 100 * 0.1 = 13.15 s in real time, the cost of a fan that never accepts manual
    // mode after an unlock.
    Waits expected(3, 0.05);
    expected.push_back(3.0);
    expected.insert(expected.end(), 100, 0.1);
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(driver->controller().key("Ftst")->bytes, std::vector<uint8_t>{1});
    EXPECT_TRUE(engine.unlockedByUs());

    // The mode key still refuses, but no fan is manual: "Ftst" goes back to 0.
    reset();
    EXPECT_EQ(engine.setAuto(0), (FanEngine::Result{false, "auto mode refused for fan 0"}));
    // Ten attempts at automatic mode, then the release. The failed mode change does not hold
    // "Ftst" back; only a fan still in manual mode would.
    EXPECT_EQ(driver->writes(), repeated("F0md=0", 10, {"Ftst=0"}));
    EXPECT_EQ(waits, Waits(10, 0.05));
    EXPECT_EQ(lines, (Lines{"Ftst=0", "fan 0 auto: false"}));
    EXPECT_FALSE(engine.unlockedByUs());
}

TEST_F(FanEngineTest, TargetReadBackTolerance) {
    struct Case {
        double held;
        bool success;
    };
    // The difference must be below 50: 2470 is 30 away and passes, while 2450 and 2550 are exactly
    // 50 away and fail.
    for (const auto& c : {Case{2470, true}, Case{2530, true}, Case{2450, false}, Case{2550, false}}) {
        reset();
        // Read-only, so all ten target writes are refused and the held value alone decides the
        // result.
        driver->set("F0Tg", "flt ", c.held, false);
        const auto result = engine.setManual(0, 2500);
        EXPECT_EQ(result.success, c.success) << c.held;
        if (!c.success) {
            EXPECT_EQ(result.text, "target write failed for fan 0");
        }
        EXPECT_EQ(waits, Waits(10, 0.05)) << c.held;
    }
    // A target that cannot be read back counts as 0.
    addFan(2, 0, 5000);
    // Without raising the count, fan 2 would be turned down as unknown before its target mattered.
    driver->set("FNum", "ui8 ", 3);
    driver->controller().removeKey("F2Tg");
    EXPECT_EQ(engine.setManual(2, 40).text, "fan 2: 40 rpm");  // |0 - 40| < 50
    EXPECT_EQ(engine.setManual(2, 60).text, "target write failed for fan 2");

    // Refused twice, then taken: no read-back rule needed.
    addFan(1, 1200, 6500);
    reset();
    driver->refuseWrites("F1Tg", 2);
    EXPECT_TRUE(engine.setManual(1, 4000).success);
    EXPECT_EQ(waits, (Waits{0.05, 0.05}));
}

TEST_F(FanEngineTest, FastFanTargetsAreWrittenInFull) {
    addFan(0, 1200, 6000);
    // In "fpe2" 5000 is stored as 5000 * 4 = 20000, which needs both bytes; reading 5000 back
    // proves that neither was lost.
    driver->set("F0Tg", "fpe2", 1850);
    EXPECT_EQ(engine.setManual(0, 5000), (FanEngine::Result{true, "fan 0: 5000 rpm"}));
    EXPECT_EQ(driver->writes().back(), "F0Tg=5000");
    // Has to come before the number() call below, which sends reads of its own through the driver.
    EXPECT_EQ(driver->calls.back().input[42], 5);  // the read-back
    EXPECT_EQ(engine.smc()->number("F0Tg"), 5000);
}

TEST_F(FanEngineTest, SpeedsThatCannotBeReportedAreRefusedBeforeAnyWrite) {
    // Limits of 0 switch off the upper bound, so huge speeds reach the check unclamped. 1e19 lies
    // beyond 2^63, about 9.22e18, and is refused, while 9.2e18 just fits.
    addFan(0, 0, 0);
    for (const double rpm : {nan, inf, -inf, 1e19, -1e19}) {
        reset();
        EXPECT_EQ(engine.setManual(0, rpm), (FanEngine::Result{false, "invalid rpm for fan 0"})) << rpm;
        EXPECT_TRUE(driver->writes().empty());
    }
    // Fan 1 has limits, and clamp() alone would turn NaN into 1200. The refusal shows that the
    // requested speed is tested, not the clamped one.
    EXPECT_EQ(engine.setManual(1, nan).text, "invalid rpm for fan 1");
    EXPECT_TRUE(engine.setManual(0, 9.2e18).success);
}

TEST_F(FanEngineTest, ReleasingTestMode) {
    // Nothing to do unless forced or set by this engine.
    driver->set("Ftst", "ui8 ", 1);
    // The key reads 1, but this engine did not set it, so an unforced release leaves it to its
    // owner.
    engine.releaseFtst(false);
    EXPECT_TRUE(driver->writes().empty());

    // Forced, with every write refused: the flag is cleared and the line logged all the same.
    driver->set("Ftst", "ui8 ", 1, false);
    engine.releaseFtst(true);
    EXPECT_EQ(driver->writes(), repeated("Ftst=0", 10));
    EXPECT_EQ(waits, Waits(10, 0.05));
    EXPECT_EQ(lines, Lines{"Ftst=0"});

    // Unlocked by us, then found at 0: nothing written and the flag kept.
    lockModes();
    // lockModes() has replaced the read-only "Ftst" of the previous step with a writable one;
    // otherwise this unlock would fail.
    ASSERT_TRUE(engine.setManual(0, 2500).success);
    driver->set("Ftst", "ui8 ", 0);
    reset();
    engine.releaseFtst(false);
    EXPECT_TRUE(driver->writes().empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(engine.unlockedByUs());
}

TEST_F(FanEngineTest, ResetAll) {
    // No manual fan: true, and "Ftst" still goes back to 0 whoever set it.
    driver->set("Ftst", "ui8 ", 1);
    // Unlike an unforced release, this does not ask who set the key, so it also cleans up after
    // another process or an earlier run.
    EXPECT_TRUE(engine.resetAll());
    EXPECT_EQ(driver->writes(), Lines{"Ftst=0"});
    EXPECT_EQ(lines, Lines{"Ftst=0"});

    // Two manual fans, one of which refuses: both are tried, and the result is false.
    reset();
    driver->set("F0md", "ui8 ", 1);
    driver->set("F1md", "ui8 ", 1, false);
    // Already 0, so no "Ftst" write mixes into the expected list: one write for fan 0, which
    // obeys, and ten for fan 1, which refuses.
    driver->set("Ftst", "ui8 ", 0);
    EXPECT_FALSE(engine.resetAll());
    EXPECT_EQ(driver->writes(), repeated("F0md=0", 1, repeated("F1md=0", 10)));
    EXPECT_EQ(lines, (Lines{"fan 0 auto: true", "fan 1 auto: false"}));
}

}  // namespace
}  // namespace norvo

namespace norvo {
namespace {

// Runs the engine on the packaged table, so an edit there that breaks unlocking, the limits of fan
// 1 or the release shows up here.
TEST(FanEngineOnShippedTable, ManualAndBackToAutomatic) {
    // Climbs from this source file through Fans and tests to the project root. That relies on
    // __FILE__ being a path that can be opened from where the test runs.
    const auto table = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "packaging" /
                       "emulated-smc.json";
    auto controller = EmulatedSMC::load(table);
    ASSERT_TRUE(controller) << controller.error();
    FanEngine engine(std::make_shared<SMC>(*controller));
    std::vector<std::string> lines;
    engine.log = [&](const std::string& line) { lines.push_back(line); };
    // Replaces the real pauses, including the 3 s one after the unlock.
    engine.sleep = [](double) {};

    EXPECT_EQ(engine.setManual(1, 9000), (FanEngine::Result{true, "fan 1: 6500 rpm"}));
    // The unlock being logged first shows that the packaged table guards its mode keys with
    // "Ftst".
    EXPECT_EQ(lines.front(), "Ftst=1, waiting for thermalmonitord to yield");
    // A copy of the state taken before the reset; the last check calls fans() again to see the
    // change.
    const auto fans = engine.fans();
    EXPECT_TRUE(fans[1].manual);
    EXPECT_EQ(fans[1].targetRPM, 6500);
    EXPECT_TRUE(engine.resetAll());
    EXPECT_EQ(lines.back(), "fan 1 auto: true");
    EXPECT_EQ(engine.smc()->number("Ftst"), 0);
    EXPECT_FALSE(engine.fans()[1].manual);
}

}  // namespace
}  // namespace norvo
