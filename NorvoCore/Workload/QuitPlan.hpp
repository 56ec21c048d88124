// How an app is to be quit: the Simulator app by shutting its simulators down, every
// other app by terminating it.
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

namespace norvo {

struct QuitPlan {
    enum Case { terminateApp, shutDownSimulators };

    Case which = terminateApp;

    constexpr QuitPlan(Case which = terminateApp) : which(which) {}
    friend constexpr bool operator==(QuitPlan, QuitPlan) = default;

    // The Simulator app's path is compared as it is: a trailing "/" makes it another app.
    static QuitPlan forBundle(std::string_view path);
};

}  // namespace norvo

template <>
struct std::hash<norvo::QuitPlan> {
    std::size_t operator()(norvo::QuitPlan plan) const noexcept { return std::hash<int>{}(plan.which); }
};
