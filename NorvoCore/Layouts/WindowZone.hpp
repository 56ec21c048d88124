// The arithmetic of the tools and Dock companion app: window zones and the snap rule,
// the window switcher's order and grid, and panels beside its Dock. Screen coordinates
// grow downward: a screen's top edge is its minY.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Layouts/Geometry.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace norvo {

enum class WindowZone {
    leftHalf, rightHalf, topHalf, bottomHalf,
    topLeft, topRight, bottomLeft, bottomRight,
    leftThird, centerThird, rightThird, leftTwoThirds, rightTwoThirds,
    maximize, almostMaximize, center,
};

constexpr RawTable<WindowZone, 16> rawValues(WindowZone) {
    return {{{WindowZone::leftHalf, "leftHalf"},
             {WindowZone::rightHalf, "rightHalf"},
             {WindowZone::topHalf, "topHalf"},
             {WindowZone::bottomHalf, "bottomHalf"},
             {WindowZone::topLeft, "topLeft"},
             {WindowZone::topRight, "topRight"},
             {WindowZone::bottomLeft, "bottomLeft"},
             {WindowZone::bottomRight, "bottomRight"},
             {WindowZone::leftThird, "leftThird"},
             {WindowZone::centerThird, "centerThird"},
             {WindowZone::rightThird, "rightThird"},
             {WindowZone::leftTwoThirds, "leftTwoThirds"},
             {WindowZone::rightTwoThirds, "rightTwoThirds"},
             {WindowZone::maximize, "maximize"},
             {WindowZone::almostMaximize, "almostMaximize"},
             {WindowZone::center, "center"}}};
}

// Every zone, in the order above.
std::array<WindowZone, 16> allWindowZones();

// The zone's rectangle in the usable area `in`; x, y, width and height are each rounded
// on their own, halves away from zero. Only `center` looks at the window's size.
Rect frame(WindowZone zone, const Rect& in, const Size& current);

// The zone a window snaps to when the pointer drags it against an edge or corner of the
// screen; `margin` is the depth of the edge band, `corner` the length of a corner band.
std::optional<WindowZone> snapZone(Point pointer, const Rect& screen, double margin, double corner);

struct WindowSwitcherOrder {
    // The item selected first: the second going forward, the last going backward.
    static int64_t first(int64_t count, bool backward);
    // index + step wrapped into 0 … count − 1; 0 when there are no items.
    static int64_t step(int64_t index, int64_t by, int64_t count);
    // About √(2 × count) columns, at most `maximum` (unless it is below 1) and at most the
    // number of items.
    static int64_t columns(int64_t count, int64_t maximum);
};

struct DockLayout {
    enum class Edge { bottom, left, right };

    // The pointer is within `reach` of the screen edge the Dock stands at; the other
    // coordinate is not looked at.
    static bool isNear(Point pointer, const Rect& screen, Edge edge, double reach);

    // Where a panel of `size` opens beside a Dock item, kept `gap` inside the area; when
    // it does not fit, the far side wins.
    static Point panelOrigin(const Size& size, const Rect& item, const Rect& area, Edge edge, double gap);

    // The first nine items that are apps, numbered 1 to 9 in list order.
    template <class Item>
    static std::vector<std::pair<int64_t, Item>> numbered(const std::vector<Item>& items,
                                                          const std::function<bool(const Item&)>& isApp) {
        std::vector<std::pair<int64_t, Item>> out;
        for (const Item& item : items) {
            if (out.size() == 9) break;
            if (isApp(item)) out.emplace_back(static_cast<int64_t>(out.size()) + 1, item);
        }
        return out;
    }
};

constexpr RawTable<DockLayout::Edge, 3> rawValues(DockLayout::Edge) {
    return {{{DockLayout::Edge::bottom, "bottom"}, {DockLayout::Edge::left, "left"}, {DockLayout::Edge::right, "right"}}};
}

}  // namespace norvo
