// The geometry and bookkeeping of the menu-bar organiser: icons right of the hidden
// divider are shown, icons between the dividers hidden, icons left of the always-hidden
// divider always hidden. Pure operations on values.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Layouts/Geometry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

struct MenuBarLayout {
    enum class Section { shown, hidden, alwaysHidden };
    static constexpr std::array<Section, 3> allSections{Section::shown, Section::hidden, Section::alwaysHidden};

    enum class Fit { done, wider, narrower };

    struct Icon {
        std::string app;                       // the owning app's name
        std::optional<std::string> bundleID;   // absent when the app has none
        int32_t pid = 0;
        std::string title;                     // the icon's own title, may be empty
        Rect frame;
        int64_t ordinal = 0;                   // tells apart the icons of one owner

        // The bundle id when present (an empty one too), else the app, then "#" and the
        // ordinal: "Clock#2". What profiles store and moves match on.
        std::string key() const;
        // The app, or "app — title" when the title says more.
        std::string name() const;

        friend bool operator==(const Icon&, const Icon&) = default;
    };

    // The larger of the menus' end and the notch's end (absent counts 0).
    static double leftLimit(double menusEnd, std::optional<double> notchEnd);

    // How wide a divider ending at `dividerMaxX` must be to push what lies left of it
    // `margin` past the left limit; never less than `minimum`.
    static double hidingWidth(double dividerMaxX, double leftLimit, double margin, double minimum);

    // The section of an icon by its midX; an icon centred exactly on a divider belongs
    // right of it.
    static Section section(const Rect& of, std::optional<double> hiddenDividerX, std::optional<double> alwaysDividerX);

    // Where to drag an icon so that it lands in the section; absent for `alwaysHidden`
    // without that divider.
    static std::optional<double> dropX(Section into, const Rect& toggle, const Rect& hiddenDivider,
                                       const std::optional<Rect>& alwaysDivider);

    // The icons of `to` that stand now in another section, ordered by key (code points).
    static std::vector<std::pair<std::string, Section>> moves(const std::map<std::string, Section>& current,
                                                              const std::map<std::string, Section>& to);

    // After a change: `narrower` when every icon of `before` stands within 2 points of
    // where it stood, else `wider` when an icon now ends at most 1 point past
    // `coveredFrom`, else `done`.
    static Fit check(const std::vector<Icon>& now, const std::vector<Icon>& before, double coveredFrom);
};

constexpr RawTable<MenuBarLayout::Section, 3> rawValues(MenuBarLayout::Section) {
    return {{{MenuBarLayout::Section::shown, "shown"},
             {MenuBarLayout::Section::hidden, "hidden"},
             {MenuBarLayout::Section::alwaysHidden, "alwaysHidden"}}};
}

}  // namespace norvo

template <>
struct std::hash<norvo::MenuBarLayout::Icon> {
    std::size_t operator()(const norvo::MenuBarLayout::Icon& icon) const noexcept;
};
