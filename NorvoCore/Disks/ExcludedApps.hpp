// The apps that are never offered for removal, neither by the uninstaller nor by the
// disk-usage advice on the applications folders.
#pragma once
#include <set>
#include <string>

namespace norvo::Uninstall {

// Bundle identifiers of apps never offered for removal: the browser that comes with the
// system and the monitor app itself. Built once, on first use.
inline const std::set<std::string>& excludedBundleIDs() {
    static const std::set<std::string> identifiers{"com.apple.Safari", "com.plend.KestuNorvo"};
    return identifiers;
}

}  // namespace norvo::Uninstall
