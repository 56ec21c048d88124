/*
 * Works out window rectangles, snap zones, switcher positions and panel origins from the values
 * passed in, keeping no state between calls. A zone found by snapZone can be handed to frame,
 * which turns it into a rounded rectangle. The switcher functions work on plain indexes and
 * counts, and the Dock functions on rectangles whose y grows downward.
 */
#include "NorvoCore/Layouts/WindowZone.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <algorithm>
#include <cmath>

namespace norvo {
namespace {

// The smaller of two values; on a tie or no order, the first.
double smaller(double x, double y) { return y < x ? y : x; }

// The smallest c with c² ≥ n, without overflow for any n.
uint64_t ceilingSquareRoot(uint64_t n) {
    // The floating-point root may be off by a little for large n, so the two loops settle it in
    // integers. They divide instead of squaring, which could overflow.
    uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<long double>(n)));
    while (root > 0 && root > n / root) --root;             // root² > n
    while (root + 1 <= n / (root + 1)) ++root;              // (root + 1)² ≤ n
    // Here root is the whole part of the square root, below 2³², so its square fits. For n = 10 it
    // is 3, and 9 ≠ 10 gives 4; for n = 16 it is 4 and stays.
    return root * root == n ? root : root + 1;
}

}  // namespace

std::array<WindowZone, 16> allWindowZones() {
    std::array<WindowZone, 16> zones{};
    // The argument of rawValues only picks the overload; the order of the result is the order of
    // the table's rows.
    for (std::size_t i = 0; i < zones.size(); ++i) zones[i] = rawValues(WindowZone{})[i].first;
    return zones;
}

Rect frame(WindowZone zone, const Rect& in, const Size& current) {
    const double W = in.width();
    const double H = in.height();
    const double x0 = in.minX();
    const double y0 = in.minY();
    // Starts from the whole area, so each case sets only what differs and maximize sets nothing.
    // With the rounding at the end, thirds of a width of 1000 start at 0, 333 and 667, each 333
    // wide.
    double x = x0, y = y0, w = W, h = H;
    switch (zone) {
        case WindowZone::leftHalf: w = W / 2; break;
        case WindowZone::rightHalf: x = x0 + W / 2; w = W / 2; break;
        case WindowZone::topHalf: h = H / 2; break;
        case WindowZone::bottomHalf: y = y0 + H / 2; h = H / 2; break;
        case WindowZone::topLeft: w = W / 2; h = H / 2; break;
        case WindowZone::topRight: x = x0 + W / 2; w = W / 2; h = H / 2; break;
        case WindowZone::bottomLeft: y = y0 + H / 2; w = W / 2; h = H / 2; break;
        case WindowZone::bottomRight: x = x0 + W / 2; y = y0 + H / 2; w = W / 2; h = H / 2; break;
        case WindowZone::leftThird: w = W / 3; break;
        case WindowZone::centerThird: x = x0 + W / 3; w = W / 3; break;
        case WindowZone::rightThird: x = x0 + 2 * W / 3; w = W / 3; break;
        case WindowZone::leftTwoThirds: w = 2 * W / 3; break;
        case WindowZone::rightTwoThirds: x = x0 + W / 3; w = 2 * W / 3; break;
        case WindowZone::maximize: break;
        case WindowZone::almostMaximize: x = x0 + 0.05 * W; y = y0 + 0.05 * H; w = 0.9 * W; h = 0.9 * H; break;
        case WindowZone::center:
            // The size is cut to the area first, so the offsets below cannot turn negative. A
            // window 800 wide in an area 1440 wide starts 320 from its left edge.
            w = smaller(W, current.width);
            h = smaller(H, current.height);
            x = x0 + (W - w) / 2;
            y = y0 + (H - h) / 2;
            break;
    }
    return Rect(roundHalfAway(x), roundHalfAway(y), roundHalfAway(w), roundHalfAway(h));
}

std::optional<WindowZone> snapZone(Point p, const Rect& screen, double margin, double corner) {
    // The negative inset widens the screen by one on each side, so a pointer just over an edge
    // still snaps.
    if (!screen.insetBy(-1, -1).contains(p)) return std::nullopt;
    const double minX = screen.minX(), maxX = screen.maxX(), minY = screen.minY(), maxY = screen.maxY();
    // The side edges are tested before top and bottom. With margin 5 and corner 100 on a 1440 ×
    // 900 screen at the origin, (2, 50) gives topLeft, (2, 400) leftHalf and (720, 3) maximize.
    if (p.x <= minX + margin) {
        if (p.y <= minY + corner) return WindowZone::topLeft;
        if (p.y >= maxY - corner) return WindowZone::bottomLeft;
        return WindowZone::leftHalf;
    }
    // The extra 1 evens out the bands: with width 1440 and margin 5, whole positions 0 to 5 lie in
    // the left band and 1434 to 1439 in the right.
    if (p.x >= maxX - margin - 1) {
        if (p.y <= minY + corner) return WindowZone::topRight;
        if (p.y >= maxY - corner) return WindowZone::bottomRight;
        return WindowZone::rightHalf;
    }
    if (p.y <= minY + margin) {
        if (p.x <= minX + corner) return WindowZone::topLeft;
        if (p.x < maxX - corner) return WindowZone::maximize;
        return WindowZone::topRight;
    }
    if (p.y >= maxY - margin - 1) {
        if (p.x <= minX + corner) return WindowZone::bottomLeft;
        if (p.x >= maxX - corner) return WindowZone::bottomRight;
        // The middle of the bottom edge snaps to nothing, unlike the top, which maximizes.
        return std::nullopt;
    }
    return std::nullopt;
}

int64_t WindowSwitcherOrder::first(int64_t count, bool backward) {
    if (count < 2) return 0;
    return backward ? count - 1 : 1;
}

int64_t WindowSwitcherOrder::step(int64_t index, int64_t by, int64_t count) {
    if (count <= 0) return 0;
    // Each term wrapped into 0 … count − 1 on its own; their sum stays below 2⁶⁴.
    const auto wrapped = [count](int64_t value) {
        // The remainder takes the sign of the value, so a negative one is lifted by count: −1 with
        // count 5 becomes 4.
        const int64_t rest = value % count;
        return rest < 0 ? static_cast<uint64_t>(rest) + static_cast<uint64_t>(count) : static_cast<uint64_t>(rest);
    };
    uint64_t sum = wrapped(index) + wrapped(by);
    // Both terms are below count, so one subtraction is enough: from index 4 of 5, a step of 1
    // sums to 5 and lands on 0.
    if (sum >= static_cast<uint64_t>(count)) sum -= static_cast<uint64_t>(count);
    return static_cast<int64_t>(sum);
}

int64_t WindowSwitcherOrder::columns(int64_t count, int64_t maximum) {
    if (count < 2) return 1;
    // Counting c up from 1 while c² < 2 × count and c < maximum stops at the smaller of
    // the two bounds, or at once when the maximum is below 2.
    const uint64_t needed = ceilingSquareRoot(2 * static_cast<uint64_t>(count));
    // The maximum is tested while still signed, since a negative one would turn into a huge number
    // when cast. Five items need 4 columns, as 4² ≥ 10 > 3²; a maximum of 3 cuts that to 3.
    uint64_t c = maximum <= 1 ? 1 : std::min(needed, static_cast<uint64_t>(maximum));
    if (c < 1) c = 1;
    return static_cast<int64_t>(std::min(c, static_cast<uint64_t>(count)));
}

bool DockLayout::isNear(Point pointer, const Rect& screen, Edge edge, double reach) {
    // The test is one-sided, so a pointer beyond the edge counts as near too.
    switch (edge) {
        case Edge::bottom: return pointer.y >= screen.maxY() - reach;
        case Edge::left: return pointer.x <= screen.minX() + reach;
        case Edge::right: return pointer.x >= screen.maxX() - reach;
    }
    return false;
}

Point DockLayout::panelOrigin(const Size& size, const Rect& item, const Rect& area, Edge edge, double gap) {
    const double w = size.width;
    const double h = size.height;
    Point origin;
    switch (edge) {
        case Edge::bottom: origin = {item.midX() - w / 2, item.maxY() + gap}; break;
        case Edge::left: origin = {item.maxX() + gap, item.midY() - h / 2}; break;
        // The panel's own width is taken off as well, so that its right edge ends one gap before
        // the item.
        case Edge::right: origin = {item.minX() - w - gap, item.midY() - h / 2}; break;
    }
    // The far limit is applied last and so prevails. In an area from 0 to 1000 with gap 8, a panel
    // 200 wide starts between 8 and 792, while one 1200 wide starts at −208 and still ends at 992.
    origin.x = smaller(larger(origin.x, area.minX() + gap), area.maxX() - w - gap);
    origin.y = smaller(larger(origin.y, area.minY()), area.maxY() - h - gap);
    return origin;
}

}  // namespace norvo
