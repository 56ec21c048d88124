/*
 * Checks the menu bar layout rules on plain numbers: rectangles and icon identities first, then
 * where icons belong, where to drop them and whether a change worked. The later tests build on the
 * earlier ones, since sections and drop points are read from a rectangle's standardised edges, and
 * moves and the final check match icons by the key made from name and ordinal. The larger tests
 * are tables of named rows whose boundary values sit exactly on or just beside a limit. Each call
 * gets all its input as arguments, so the tests share no state and can run in any order.
 */
#include "NorvoCore/Layouts/MenuBarLayout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvo {
namespace {

using Section = MenuBarLayout::Section;
using Fit = MenuBarLayout::Fit;
using Icon = MenuBarLayout::Icon;

// Each ordered comparison with this value is false, so it shows which way a rule falls when a
// distance or an edge cannot be computed.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The third field is the same 100 for each icon, so two icons made here differ only in what the
// caller passes.
Icon icon(std::string app, std::optional<std::string> bundleID, int64_t ordinal, Rect frame = {}, std::string title = "") {
    return Icon{std::move(app), std::move(bundleID), 100, std::move(title), frame, ordinal};
}

TEST(GeometryTest, NegativeSizesCountAsFlipped) {
    // The origin is the far corner here: x runs from 100 - 40 = 60 to 100, y from 50 - 20 = 30 to
    // 50.
    const Rect flipped(100, 50, -40, -20);
    EXPECT_EQ(flipped.minX(), 60);
    EXPECT_EQ(flipped.midX(), 80);
    EXPECT_EQ(flipped.maxX(), 100);
    EXPECT_EQ(flipped.minY(), 30);
    EXPECT_EQ(flipped.maxY(), 50);
    EXPECT_EQ(flipped.width(), 40);
    EXPECT_EQ(flipped, Rect(60, 30, 40, 20));
    // With positive sizes the same origin spans x 100 to 140, so equality has to compare the
    // standardised edges and not drop the signs.
    EXPECT_NE(flipped, Rect(100, 50, 40, 20));
    // The lower edges belong to the rectangle, the upper ones do not: x = 60 is inside, x = maxX =
    // 100 is outside.
    EXPECT_TRUE(flipped.contains({60, 30}));
    EXPECT_FALSE(flipped.contains({100, 40}));
    // A negative inset grows the rectangle on both sides, so 10 becomes 10 + 2 × 1 = 12.
    EXPECT_EQ(Rect(0, 0, 10, 10).insetBy(-1, -1), Rect(-1, -1, 12, 12));
}

TEST(MenuBarLayoutTest, IconKeysAndNames) {
    EXPECT_EQ(icon("Clock", std::nullopt, 2).key(), "Clock#2");
    EXPECT_EQ(icon("Clock", "com.apple.clock", 0).key(), "com.apple.clock#0");
    // An empty bundle ID is still a bundle ID; only a missing one falls back to the app's name.
    EXPECT_EQ(icon("Clock", "", 1).key(), "#1");
    EXPECT_EQ(icon("Clock", std::nullopt, -3).key(), "Clock#-3");
    EXPECT_EQ(icon("Clock", std::nullopt, 0).name(), "Clock");
    // A title that merely repeats the app's name adds nothing and is left out; the next line's
    // differing title is joined with a dash.
    EXPECT_EQ(icon("Clock", std::nullopt, 0, {}, "Clock").name(), "Clock");
    EXPECT_EQ(icon("Clock", std::nullopt, 0, {}, "Alarm").name(), "Clock \xE2\x80\x94 Alarm");
    // Frames compare standardised, and so hash.
    const Icon a = icon("A", std::nullopt, 0, Rect(10, 0, 20, 22));
    const Icon b = icon("A", std::nullopt, 0, Rect(30, 22, -20, -22));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Icon>{}(a), std::hash<Icon>{}(b));
    // A missing and an empty bundle ID are different values here, just as they lead to different
    // keys.
    EXPECT_NE(a, icon("A", "", 0, Rect(10, 0, 20, 22)));
}

TEST(MenuBarLayoutTest, LeftLimitAndHidingWidth) {
    EXPECT_EQ(MenuBarLayout::leftLimit(420, std::nullopt), 420);
    EXPECT_EQ(MenuBarLayout::leftLimit(420, 700), 700);
    // A negative limit is raised to 0.
    EXPECT_EQ(MenuBarLayout::leftLimit(-5, std::nullopt), 0);
    EXPECT_EQ(MenuBarLayout::hidingWidth(900, 400, 20, 10), 520);
    EXPECT_EQ(MenuBarLayout::hidingWidth(900, 400, 20, 600), 600);
}

TEST(MenuBarLayoutTest, SectionsByMidXWithStrictDividers) {
    struct Case {
        const char* name;
        Rect frame;
        std::optional<double> hidden;
        std::optional<double> always;
        Section section;
    };
    // The middle must lie strictly left of a divider to count as beyond it: 490 + 10 = 500 stays
    // shown, 489 + 10 = 499 is hidden. The always divider is tested first, and an icon not left of
    // it falls through to the hidden divider, even when that one stands further left. A missing
    // divider rules out its section. For a flipped frame the middle is 510 - 10 = 500.
    const Case cases[] = {
        {"on the hidden divider", Rect(490, 0, 20, 22), 500, 300, Section::shown},
        {"just left of it", Rect(489, 0, 20, 22), 500, 300, Section::hidden},
        {"on the always divider, hidden right of it", Rect(290, 0, 20, 22), 500, 300, Section::hidden},
        {"on the always divider, hidden left of it", Rect(290, 0, 20, 22), 200, 300, Section::shown},
        {"left of the always divider", Rect(100, 0, 20, 22), 500, 300, Section::alwaysHidden},
        {"no dividers", Rect(100, 0, 20, 22), std::nullopt, std::nullopt, Section::shown},
        {"only the always divider, left", Rect(100, 0, 20, 22), std::nullopt, 300, Section::alwaysHidden},
        {"only the always divider, right", Rect(400, 0, 20, 22), std::nullopt, 300, Section::shown},
        {"only the hidden divider", Rect(100, 0, 20, 22), 500, std::nullopt, Section::hidden},
        {"a negative width keeps its midX", Rect(510, 0, -20, 22), 500, std::nullopt, Section::shown},
        {"a negative width left of the divider", Rect(509, 0, -20, 22), 500, std::nullopt, Section::hidden},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MenuBarLayout::section(c.frame, c.hidden, c.always), c.section) << c.name;
}

TEST(MenuBarLayoutTest, DropPoints) {
    const Rect toggle(800, 0, 20, 22);
    const Rect hidden(700, 0, 10, 22);
    const Rect always(600, 0, 10, 22);
    // A shown icon lands 2 past the toggle's right edge, 820 + 2; the other sections land 2 before
    // their divider's left edge, 700 - 2 and 600 - 2.
    EXPECT_EQ(MenuBarLayout::dropX(Section::shown, toggle, hidden, always), 822);
    EXPECT_EQ(MenuBarLayout::dropX(Section::shown, toggle, hidden, std::nullopt), 822);
    EXPECT_EQ(MenuBarLayout::dropX(Section::hidden, toggle, hidden, always), 698);
    EXPECT_EQ(MenuBarLayout::dropX(Section::alwaysHidden, toggle, hidden, always), 598);
    // Without an always divider there is no place for that section, so the result is empty rather
    // than a guess.
    EXPECT_EQ(MenuBarLayout::dropX(Section::alwaysHidden, toggle, hidden, std::nullopt), std::nullopt);
    // The left edge of this flipped divider is 710 - 10 = 700, which gives the same 698 as above.
    EXPECT_EQ(MenuBarLayout::dropX(Section::hidden, toggle, Rect(710, 0, -10, 22), always), 698);
}

TEST(MenuBarLayoutTest, MovesByKeyInCodePointOrder) {
    using Map = std::map<std::string, Section>;
    using Moves = std::vector<std::pair<std::string, Section>>;
    const Map current{{"Wi-Fi#0", Section::shown}, {"Clock#1", Section::shown}, {"Clock#0", Section::hidden},
                      {"com.x#1", Section::shown}, {"Zoom#0", Section::shown}, {"Extra#0", Section::hidden}};
    // Zoom#0 already is where it should be, Gone#0 is not in the current map and Extra#0 is not in
    // the wanted one; none of the three yields a move.
    const Map to{{"com.x#1", Section::alwaysHidden}, {"Wi-Fi#0", Section::hidden}, {"Clock#1", Section::hidden},
                 {"Clock#0", Section::shown},        {"Zoom#0", Section::shown},   {"Gone#0", Section::hidden}};
    EXPECT_EQ(MenuBarLayout::moves(current, to), (Moves{{"Clock#0", Section::shown},
                                                        {"Clock#1", Section::hidden},
                                                        {"Wi-Fi#0", Section::hidden},
                                                        {"com.x#1", Section::alwaysHidden}}));
    EXPECT_TRUE(MenuBarLayout::moves({}, to).empty());
    // Upper case sorts before lower case above, and here z (one byte, 0x7A) before é (first byte
    // 0xC3), so the order follows no language's alphabet.
    EXPECT_EQ(MenuBarLayout::moves({{"\xC3\xA9#0", Section::shown}, {"z#0", Section::shown}},
                                   {{"\xC3\xA9#0", Section::hidden}, {"z#0", Section::hidden}}),
              (Moves{{"z#0", Section::hidden}, {"\xC3\xA9#0", Section::hidden}}));
}

TEST(MenuBarLayoutTest, CheckJudgesTheResultOfAChange) {
    // The ordinal is fixed at 0, so two icons with the same app name share one key, which the
    // duplicate rows rely on.
    const auto at = [](const std::string& app, double minX, double width = 20) {
        return icon(app, std::nullopt, 0, Rect(minX, 0, width, 22));
    };
    const std::vector<Icon> before{at("A", 100), at("B", 200)};
    struct Case {
        const char* name;
        std::vector<Icon> now;
        std::vector<Icon> before;
        double coveredFrom;
        Fit fit;
    };
    // Being unmoved is judged before being covered: shifts of 1.999 give narrower although both
    // icons end left of 500. A shift of exactly 2, or a missing icon, counts as a change. After a
    // change, an icon whose maxX is at most coveredFrom + 1 gives wider: 150 + 20 = 170 is covered
    // at 169, but not at 168.999. With nothing before, the result cannot be narrower. Of two equal
    // keys the first decides, so A at 300 has moved from 100 while A at 100 has not.
    const Case cases[] = {
        {"both lists empty", {}, {}, 500, Fit::done},
        {"nothing moved", {at("A", 101.999), at("B", 198.001)}, before, 500, Fit::narrower},
        {"moved by exactly 2, covered", {at("A", 102), at("B", 200)}, before, 500, Fit::wider},
        {"moved, nothing covered", {at("A", 600), at("B", 200)}, before, 100, Fit::done},
        {"one icon gone", {at("B", 200)}, before, 500, Fit::wider},
        {"maxX at coveredFrom + 1", {at("A", 150), at("B", 200)}, before, 169, Fit::wider},
        {"maxX just beyond", {at("A", 150), at("B", 200)}, before, 168.999, Fit::done},
        {"empty before never narrower", {at("A", 100)}, {}, 0, Fit::done},
        {"empty before, covered", {at("A", 100)}, {}, 500, Fit::wider},
        {"the first of two same keys stays", {at("A", 300), at("A", 100), at("B", 200)}, before, 0, Fit::done},
        {"the first of two same keys, unmoved", {at("A", 100), at("A", 300), at("B", 200)}, before, 0, Fit::narrower},
        {"a distance that is not a number moved", {at("A", nan), at("B", 200)}, before, 0, Fit::done},
        {"a maxX that is not a number never covered", {at("A", 400, nan)}, before, 1000, Fit::done},
    };
    for (const auto& c : cases) EXPECT_EQ(MenuBarLayout::check(c.now, c.before, c.coveredFrom), c.fit) << c.name;
}

}  // namespace
}  // namespace norvo
