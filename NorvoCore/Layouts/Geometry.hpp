// Screen geometry of the companion apps: points, sizes and rectangles of doubles in
// screen points. A rectangle with a negative width or height counts as flipped: its min,
// mid and max edges are those of the same rectangle standardised.
#pragma once

namespace norvo {

// The larger value, the second when they tie or cannot be compared.
inline double larger(double x, double y) { return y >= x ? y : x; }

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

    constexpr double minX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
    constexpr double midX() const { return origin.x + size.width / 2; }
    constexpr double maxX() const { return size.width < 0 ? origin.x : origin.x + size.width; }
    constexpr double minY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
    constexpr double midY() const { return origin.y + size.height / 2; }
    constexpr double maxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }
    constexpr double width() const { return size.width < 0 ? -size.width : size.width; }
    constexpr double height() const { return size.height < 0 ? -size.height : size.height; }

    // The same rectangle with a non-negative width and height.
    constexpr Rect standardized() const { return Rect(minX(), minY(), width(), height()); }

    // Moves every edge inward by dx and dy (outward when negative).
    constexpr Rect insetBy(double dx, double dy) const {
        const Rect r = standardized();
        return Rect(r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy);
    }

    // The min edges belong to the rectangle, the max edges do not.
    constexpr bool contains(Point p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }

    // Equal when the standardised rectangles are.
    friend constexpr bool operator==(const Rect& a, const Rect& b) {
        const Rect x = a.standardized();
        const Rect y = b.standardized();
        return x.origin == y.origin && x.size == y.size;
    }
};

}  // namespace norvo
