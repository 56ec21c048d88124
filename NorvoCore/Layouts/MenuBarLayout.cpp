/*
 * Works out where menu-bar icons belong, how to get them there and whether a change of divider
 * width had its effect. Sections are decided from an icon's centre against the divider positions,
 * and drop points are set just beyond the same dividers' edges. Icons are matched across snapshots
 * by their key rather than their position, so `moves` and `check` both depend on keys staying the
 * same between readings. Nothing is stored here: each result depends on the arguments alone.
 */
#include "NorvoCore/Layouts/MenuBarLayout.hpp"

#include "NorvoCore/Foundation/Hashing.hpp"

#include <cmath>

namespace norvo {

std::string MenuBarLayout::Icon::key() const { return (bundleID ? *bundleID : app) + "#" + std::to_string(ordinal); }

std::string MenuBarLayout::Icon::name() const {
    if (title.empty() || title == app) return app;
    return app + " \u2014 " + title;
}

double MenuBarLayout::leftLimit(double menusEnd, std::optional<double> notchEnd) {
    return larger(menusEnd, notchEnd.value_or(0));
}

double MenuBarLayout::hidingWidth(double dividerMaxX, double leftLimit, double margin, double minimum) {
    // With a divider ending at 1000, a left limit of 600 and a margin of 20, the width is 420,
    // unless `minimum` is larger.
    return larger(dividerMaxX - leftLimit + margin, minimum);
}

MenuBarLayout::Section MenuBarLayout::section(const Rect& of, std::optional<double> hiddenDividerX,
                                              std::optional<double> alwaysDividerX) {
    const double mid = of.midX();
    // This divider is tested first because an icon left of it is normally left of the hidden
    // divider too. With dividers at 300 and 500, a centre at 200 is always hidden, 400 is hidden
    // and 500 is shown.
    if (alwaysDividerX && *alwaysDividerX > mid) return Section::alwaysHidden;
    if (!hiddenDividerX) return Section::shown;
    if (*hiddenDividerX > mid) return Section::hidden;
    return Section::shown;
}

std::optional<double> MenuBarLayout::dropX(Section into, const Rect& toggle, const Rect& hiddenDivider,
                                           const std::optional<Rect>& alwaysDivider) {
    switch (into) {
        case Section::shown: return toggle.maxX() + 2;
        case Section::hidden: return hiddenDivider.minX() - 2;
        case Section::alwaysHidden:
            if (!alwaysDivider) return std::nullopt;
            return alwaysDivider->minX() - 2;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, MenuBarLayout::Section>> MenuBarLayout::moves(
    const std::map<std::string, Section>& current, const std::map<std::string, Section>& to) {
    // A map of UTF-8 texts is ordered by bytes, which is the order of code points.
    std::vector<std::pair<std::string, Section>> out;
    for (const auto& [key, section] : to) {
        const auto now = current.find(key);
        // A key that is absent from `current` has no icon to drag now, so it is skipped rather
        // than reported.
        if (now == current.end() || now->second == section) continue;
        out.emplace_back(key, section);
    }
    return out;
}

MenuBarLayout::Fit MenuBarLayout::check(const std::vector<Icon>& now, const std::vector<Icon>& before,
                                        double coveredFrom) {
    std::map<std::string, double> minXs;
    // When two icons share a key, try_emplace keeps the position of the first.
    for (const Icon& icon : now) minXs.try_emplace(icon.key(), icon.frame.minX());
    // Without this test an empty `before` would count as "nothing moved" and give `narrower`.
    if (!before.empty()) {
        bool stayed = true;
        for (const Icon& icon : before) {
            // An icon that has vanished since `before` also counts as a move, so a single one
            // rules out `narrower`.
            const auto found = minXs.find(icon.key());
            // A distance that is not a number counts as a move.
            if (found == minXs.end() || !(std::fabs(found->second - icon.frame.minX()) < 2)) {
                stayed = false;
                break;
            }
        }
        if (stayed) return Fit::narrower;
    }
    for (const Icon& icon : now)
        if (icon.frame.maxX() <= coveredFrom + 1) return Fit::wider;
    return Fit::done;
}

}  // namespace norvo

std::size_t std::hash<norvo::MenuBarLayout::Icon>::operator()(const norvo::MenuBarLayout::Icon& icon) const noexcept {
    const std::hash<std::string> text;
    const std::hash<double> number;
    // Icon equality compares frames in standardised form, so the hash must do the same, or equal
    // icons could get different hashes.
    const norvo::Rect frame = icon.frame.standardized();
    std::size_t seed = text(icon.app);
    // Mixing in the presence flag first lets an absent bundle id feed the hash differently from an
    // empty one.
    norvo::hashCombine(seed, icon.bundleID.has_value());
    if (icon.bundleID) norvo::hashCombine(seed, text(*icon.bundleID));
    norvo::hashCombine(seed, std::hash<int32_t>{}(icon.pid));
    norvo::hashCombine(seed, text(icon.title));
    for (const double value : {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height})
        norvo::hashCombine(seed, number(value));
    norvo::hashCombine(seed, std::hash<int64_t>{}(icon.ordinal));
    return seed;
}
