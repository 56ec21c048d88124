/*
 * Builds the records of the two companion apps from the update settings, and tells which stored
 * settings keys belong to each app and whether its features were on. The overloads that take
 * settings make a new record per call, while those without arguments keep one static record each,
 * from which the list is copied. Both settings checks branch on the record's id, so an id other
 * than "bar" or "dock" owns no key and was not on.
 */
#include "NorvoCore/Layouts/ModuleApp.hpp"

#include "NorvoCore/Foundation/Hashing.hpp"

namespace norvo {
namespace {

// The host goes in bare, without scheme or slash. For the id "bar" the base ends in "/apps/bar/",
// and its closing slash lets "version.json" be appended as it is.
ModuleApp module(const UpdateSettings& settings, std::string id, std::string name, std::string bundleID) {
    const std::string base = "https://" + settings.makerHost + "/apps/" + id + "/";
    return ModuleApp{id, SelfUpdate::Product{std::move(name), std::move(bundleID), base + "version.json", std::nullopt},
                     base};
}

bool isTrue(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

ModuleApp ModuleApp::bar(const UpdateSettings& settings) {
    return module(settings, "bar", "Kestu Bar", "com.plend.KestuBar");
}

ModuleApp ModuleApp::dock(const UpdateSettings& settings) {
    return module(settings, "dock", "Kestu Dock", "com.plend.KestuDock");
}

const ModuleApp& ModuleApp::bar() {
    static const ModuleApp entry = bar(UpdateSettings::build());
    return entry;
}

const ModuleApp& ModuleApp::dock() {
    static const ModuleApp entry = dock(UpdateSettings::build());
    return entry;
}

// The list holds copies, so compare an entry with bar() or dock() by value, not by address.
const std::vector<ModuleApp>& ModuleApp::all() {
    static const std::vector<ModuleApp> entries{bar(), dock()};
    return entries;
}

bool ModuleApp::importedKey(std::string_view key, const ModuleApp& module) {
    if (module.id == "bar") {
        // Both divider names are searched for below because "KestuNorvoAlwaysHidden" does not
        // contain "KestuNorvoHidden".
        if (key.starts_with("menuBar")) return true;
        // The hidden and the always-hidden divider items of the menu-bar organiser.
        return key.starts_with("NSStatusItem") && (key.find("KestuNorvoHidden") != std::string_view::npos ||
                                                   key.find("KestuNorvoAlwaysHidden") != std::string_view::npos);
    }
    if (module.id == "dock") return key.starts_with("tools");
    return false;
}

bool ModuleApp::wasOn(const ModuleApp& module, const Json& settings) {
    if (!settings.is_object()) return false;
    if (module.id == "bar") {
        const auto found = settings.find("menuBarSections");
        return found != settings.end() && isTrue(*found);
    }
    if (module.id == "dock") {
        // One true value under a "tools" key is enough.
        for (const auto& [key, value] : settings.items())
            if (std::string_view(key).starts_with("tools") && isTrue(value)) return true;
    }
    return false;
}

}  // namespace norvo

// Mixes the same three fields that equality compares, so equal records hash alike.
std::size_t std::hash<norvo::ModuleApp>::operator()(const norvo::ModuleApp& module) const noexcept {
    const std::hash<std::string> text;
    std::size_t seed = text(module.id);
    norvo::hashCombine(seed, std::hash<norvo::SelfUpdate::Product>{}(module.product));
    norvo::hashCombine(seed, text(module.page));
    return seed;
}
