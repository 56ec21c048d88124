// The maker's two companion apps, "Kestu Bar" (the menu-bar organiser) and "Kestu Dock"
// (tools and Dock): their products, pages and settings keys.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Updates/SelfUpdate.hpp"
#include "NorvoCore/Updates/UpdateSettings.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct ModuleApp {
    std::string id;  // "bar" or "dock"
    SelfUpdate::Product product;
    std::string page;  // the companion app's web page

    const std::string& name() const { return product.name; }
    const std::string& bundleID() const { return product.bundleID; }
    // "moduleConnected.<id>"
    std::string connectedKey() const { return "moduleConnected." + id; }

    // Feeds and pages on the maker's update host, made once from the build's settings.
    static const ModuleApp& bar();
    static const ModuleApp& dock();
    static const std::vector<ModuleApp>& all();  // bar, then dock
    static ModuleApp bar(const UpdateSettings& settings);
    static ModuleApp dock(const UpdateSettings& settings);

    // Whether a settings key belongs to the module: "menuBar…" and the divider items'
    // "NSStatusItem…" keys for bar, "tools…" for dock. Exact and case-sensitive.
    static bool importedKey(std::string_view key, const ModuleApp& module);

    // Whether the settings (a JSON object) show the module's features on; only a JSON
    // true counts.
    static bool wasOn(const ModuleApp& module, const Json& settings);

    friend bool operator==(const ModuleApp&, const ModuleApp&) = default;
};

}  // namespace norvo

template <>
struct std::hash<norvo::ModuleApp> {
    std::size_t operator()(const norvo::ModuleApp& module) const noexcept;
};
