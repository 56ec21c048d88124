/*
 * Checks the pure geometry and index arithmetic behind window zones, edge snapping, the window
 * switcher and the dock. Each function gets plain numbers and returns a rectangle, a zone, an
 * index or a point, so no test needs a real screen or window. The tables sit mostly on boundaries:
 * half points, the last point inside a band, and the ends of the 64-bit range.
 */
#include "NorvoCore/Layouts/WindowZone.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace norvo {
namespace {

using Z = WindowZone;

TEST(WindowZoneTest, ZonesRoundEachValueOnItsOwn) {
    const Size window{400, 300};
    struct Case {
        Z zone;
        Rect area;
        Rect frame;
    };
    const Rect wide(0, 0, 1000, 800);
    const Rect odd(0, 0, 1001, 801);
    // Offset and size are rounded separately, so neighbours may not meet exactly. With width 1000
    // the center third covers 333 to 666 while the right third starts at 667, which leaves a gap
    // of one point. With width 1001 the center third runs from 334 to 668 and overlaps the right
    // one, which starts at 667.
    const Case cases[] = {
        {Z::leftThird, wide, {0, 0, 333, 800}},
        {Z::centerThird, wide, {333, 0, 333, 800}},
        {Z::rightThird, wide, {667, 0, 333, 800}},
        {Z::leftTwoThirds, wide, {0, 0, 667, 800}},
        {Z::rightTwoThirds, wide, {333, 0, 667, 800}},
        {Z::leftHalf, wide, {0, 0, 500, 800}},
        {Z::bottomRight, wide, {500, 400, 500, 400}},
        {Z::maximize, wide, wide},
        {Z::center, wide, {300, 250, 400, 300}},
        {Z::almostMaximize, Rect(0, 0, 1440, 900), {72, 45, 1296, 810}},
        // Halves of an odd size round apart: 500.5 → 501 for both the width and the offset.
        {Z::leftHalf, odd, {0, 0, 501, 801}},
        {Z::rightHalf, odd, {501, 0, 501, 801}},
        {Z::bottomHalf, odd, {0, 401, 1001, 401}},
        {Z::centerThird, odd, {334, 0, 334, 801}},
        {Z::rightThird, odd, {667, 0, 334, 801}},
        // An area left of the origin: −0.5 goes away from zero to −1.
        {Z::rightHalf, Rect(-1, 0, 1, 10), {-1, 0, 1, 10}},
        {Z::leftHalf, Rect(-0.5, 0, 3, 10), {-1, 0, 2, 10}},
        {Z::topRight, Rect(100, 50, 200, 100), {200, 50, 100, 50}},
    };
    for (const auto& c : cases) {
        const Rect got = frame(c.zone, c.area, window);
        EXPECT_EQ(got, c.frame) << rawValue(c.zone) << " got " << got.origin.x << "," << got.origin.y << " "
                                << got.size.width << "x" << got.size.height;
    }
    // A window larger than the area gets the area; a smaller one keeps its size.
    EXPECT_EQ(frame(Z::center, Rect(10, 20, 1000, 800), {5000, 4000}), Rect(10, 20, 1000, 800));
    // Each axis is clamped alone: the width 1200 is cut to 1000, so x is 0, while the height 300
    // fits and is centered at (800 − 300) / 2 = 250.
    EXPECT_EQ(frame(Z::center, Rect(0, 0, 1000, 800), {1200, 300}), Rect(0, 250, 1000, 300));
}

TEST(WindowZoneTest, EveryZoneHasItsName) {
    const auto zones = allWindowZones();
    EXPECT_EQ(zones.front(), Z::leftHalf);
    EXPECT_EQ(zones.back(), Z::center);
    // Going to the name and back must give the same zone, so no two zones may share a name. Names
    // are case-sensitive, as the next line shows.
    for (const Z zone : zones) EXPECT_EQ(fromRawValue<Z>(rawValue(zone)), zone);
    EXPECT_EQ(fromRawValue<Z>("LeftHalf"), std::nullopt);
}

TEST(WindowZoneTest, SnapZonesByEdgeAndCorner) {
    const Rect screen(0, 0, 1000, 800);
    constexpr double margin = 5;
    constexpr double corner = 50;
    struct Case {
        const char* name;
        Point pointer;
        std::optional<Z> zone;
    };
    // The pointer may lie up to one point outside the screen: −1 still counts, while the far
    // limits 1001 and 801 are already out. The left and top bands end at 5, inclusive. The right
    // and bottom bands start one point early, at 1000 − 5 − 1 = 994 and 800 − 5 − 1 = 794. Within
    // a band, lying at most 50 from a corner picks the quarter. The bottom edge has quarters only,
    // so its middle gives no zone, whereas the top middle maximizes.
    const Case cases[] = {
        {"one point left of the screen", {-1, 400}, Z::leftHalf},
        {"two points left", {-2, 400}, std::nullopt},
        {"one point above", {500, -1}, Z::maximize},
        {"two points above", {500, -2}, std::nullopt},
        {"at the grown max x", {1001, 400}, std::nullopt},
        {"just inside the grown max x", {1000.5, 400}, Z::rightHalf},
        {"at the grown max y", {500, 801}, std::nullopt},
        {"left band edge", {5, 400}, Z::leftHalf},
        {"past the left band", {5.5, 400}, std::nullopt},
        {"right band carries a point more", {994, 400}, Z::rightHalf},
        {"one point inside it", {993, 400}, std::nullopt},
        {"top band edge", {500, 5}, Z::maximize},
        {"bottom band carries a point more", {950, 794}, Z::bottomRight},
        {"one point above it", {950, 793}, std::nullopt},
        {"bottom middle", {500, 799}, std::nullopt},
        {"top middle", {500, 0}, Z::maximize},
        {"top left corner", {0, 0}, Z::topLeft},
        {"left edge near the top", {0, 50}, Z::topLeft},
        {"left edge below the corner", {0, 51}, Z::leftHalf},
        {"bottom left corner", {0, 799}, Z::bottomLeft},
        {"left edge near the bottom", {0, 750}, Z::bottomLeft},
        {"top right corner", {999, 0}, Z::topRight},
        {"bottom right corner", {999, 799}, Z::bottomRight},
        {"top edge near the left", {50, 0}, Z::topLeft},
        {"top edge near the right", {950, 0}, Z::topRight},
        {"top edge just before the right band", {949.5, 0}, Z::maximize},
        {"bottom edge near the left", {50, 799}, Z::bottomLeft},
        {"bottom edge near the right", {950, 799}, Z::bottomRight},
        {"the middle", {500, 400}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(snapZone(c.pointer, screen, margin, corner), c.zone) << c.name;
}

TEST(WindowSwitcherOrderTest, FirstAndStep) {
    // With fewer than two windows the start is 0. Otherwise it is the second window going forward,
    // or the last going backward.
    EXPECT_EQ(WindowSwitcherOrder::first(0, false), 0);
    EXPECT_EQ(WindowSwitcherOrder::first(1, true), 0);
    EXPECT_EQ(WindowSwitcherOrder::first(-4, true), 0);
    EXPECT_EQ(WindowSwitcherOrder::first(5, false), 1);
    EXPECT_EQ(WindowSwitcherOrder::first(5, true), 4);

    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    constexpr int64_t least = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t index;
        int64_t by;
        int64_t count;
        int64_t result;
    };
    // The result is (index + by) modulo count, never negative, and 0 when count is not positive.
    // For example 2 − 7 = −5 gives 0 in 5, and −1 gives 4. In the rows with most and least the
    // plain sum would overflow int64_t, which is undefined behavior, so the operands have to be
    // reduced before they are added.
    const Case cases[] = {
        {3, 1, 0, 0},
        {3, 1, -5, 0},
        {4, 1, 5, 0},
        {0, -1, 5, 4},
        {2, -7, 5, 0},
        {2, -12, 5, 0},
        {-1, 0, 5, 4},
        {most, most, most, 0},
        {most - 1, most - 1, most, most - 2},
        {least, -1, most, most - 2},
        {least, least, 3, 2},
        {most, 1, 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowSwitcherOrder::step(c.index, c.by, c.count), c.result) << c.index << " + " << c.by << " in " << c.count;
}

TEST(WindowSwitcherOrderTest, ColumnsGrowWithTheSquareRoot) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t count;
        int64_t maximum;
        int64_t columns;
    };
    // The values fit the smallest c with c² ≥ 2 · count, capped by count and by maximum, but at
    // least 1. For 5 that is 4, since 9 < 10 ≤ 16. The last row needs exact integers: a double
    // cannot tell 2⁶² + 2 from 2⁶² and would lose the extra column.
    const Case cases[] = {
        {-3, 8, 1}, {0, 8, 1},  {1, 8, 1},  {2, 8, 2},  {3, 8, 3},  {4, 8, 3},  {5, 8, 4},
        {9, 8, 5},  {13, 8, 6}, {20, 4, 4}, {13, 4, 4}, {3, 4, 3},  {5, 0, 1},  {5, -3, 1},
        {5, 1, 1},  {8, 4, 4},  {1, 0, 1},
        // The largest count: about √(2⁶⁴) = 2³² columns, found without counting up to it.
        {most, most, int64_t{1} << 32},
        {most, 1000, 1000},
        {most / 2, most, 3037000500},
        {int64_t{1} << 62, most, 3037000500},
        {int64_t{1} << 61, most, int64_t{1} << 31},
        {(int64_t{1} << 61) + 1, most, (int64_t{1} << 31) + 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowSwitcherOrder::columns(c.count, c.maximum), c.columns) << c.count << " max " << c.maximum;
}

TEST(DockLayoutTest, NearTheDockEdge) {
    // Only the distance to the dock's own edge matters. Points beyond that edge count as near
    // however far out they are, and the other coordinate is ignored. Here the bottom edge is at
    // the large y, so the band of 4 starts at 896.
    const Rect screen(0, 0, 1440, 900);
    EXPECT_TRUE(DockLayout::isNear({-5000, 400}, screen, DockLayout::Edge::left, 4));
    EXPECT_TRUE(DockLayout::isNear({4, 99999}, screen, DockLayout::Edge::left, 4));
    EXPECT_FALSE(DockLayout::isNear({5, 400}, screen, DockLayout::Edge::left, 4));
    EXPECT_TRUE(DockLayout::isNear({700, 896}, screen, DockLayout::Edge::bottom, 4));
    EXPECT_FALSE(DockLayout::isNear({700, 895.9}, screen, DockLayout::Edge::bottom, 4));
    EXPECT_TRUE(DockLayout::isNear({1436, 0}, screen, DockLayout::Edge::right, 4));
    EXPECT_FALSE(DockLayout::isNear({1435, 0}, screen, DockLayout::Edge::right, 4));
    EXPECT_EQ(fromRawValue<DockLayout::Edge>("left"), DockLayout::Edge::left);
    EXPECT_EQ(fromRawValue<DockLayout::Edge>("top"), std::nullopt);
}

TEST(DockLayoutTest, PanelsOpenBesideTheItemInsideTheArea) {
    const Rect area(0, 0, 1440, 900);
    const Size panel{300, 200};
    constexpr double gap = 8;
    struct Case {
        const char* name;
        Size size;
        Rect item;
        DockLayout::Edge edge;
        Point origin;
    };
    // The panel is centered on the item along the edge and set off from it by the gap: x = 720 −
    // 150 = 570 and y = 100 + 40 + 8 = 148. So a bottom dock's panel goes towards larger y, unlike
    // in isNear. Clamping keeps the gap at the left, the right and the largest y, but not at y =
    // 0. The upper limit wins when the panel does not fit: 1440 − 2000 − 8 = −568.
    const Case cases[] = {
        {"bottom", panel, Rect(700, 100, 40, 40), DockLayout::Edge::bottom, {570, 148}},
        {"left", panel, Rect(0, 400, 40, 40), DockLayout::Edge::left, {48, 320}},
        {"right", panel, Rect(1400, 400, 40, 40), DockLayout::Edge::right, {1092, 320}},
        {"clamped right and down", panel, Rect(1420, 880, 40, 40), DockLayout::Edge::bottom, {1132, 692}},
        {"clamped left, top without gap", panel, Rect(0, -300, 40, 40), DockLayout::Edge::left, {48, 0}},
        {"right clamped to the area's left", panel, Rect(100, 400, 40, 40), DockLayout::Edge::right, {8, 320}},
        {"wider than the area", Size{2000, 200}, Rect(700, 100, 40, 40), DockLayout::Edge::bottom, {-568, 148}},
        {"taller than the area", Size{300, 1000}, Rect(0, 400, 40, 40), DockLayout::Edge::left, {48, -108}},
    };
    for (const auto& c : cases) {
        const Point got = DockLayout::panelOrigin(c.size, c.item, area, c.edge, gap);
        EXPECT_EQ(got, c.origin) << c.name << " got " << got.x << "," << got.y;
    }
}

TEST(DockLayoutTest, TheFirstNineAppsAreNumbered) {
    std::vector<std::string> items;
    for (int i = 0; i < 10; ++i) items.push_back("app" + std::to_string(i));
    const std::function<bool(const std::string&)> isApp = [](const std::string& item) { return item.starts_with("app"); };
    const auto ten = DockLayout::numbered(items, isApp);
    ASSERT_EQ(ten.size(), 9u);
    EXPECT_EQ(ten.front(), (std::pair<int64_t, std::string>{1, "app0"}));
    EXPECT_EQ(ten.back(), (std::pair<int64_t, std::string>{9, "app8"}));

    // Items that are no apps use up no number, so app1 gets 1 although it stands second.
    const auto mixed = DockLayout::numbered(std::vector<std::string>{"folder", "app1", "trash", "app2"}, isApp);
    EXPECT_EQ(mixed, (std::vector<std::pair<int64_t, std::string>>{{1, "app1"}, {2, "app2"}}));
    EXPECT_TRUE(DockLayout::numbered(std::vector<std::string>{}, isApp).empty());
}

}  // namespace
}  // namespace norvo
