// The apps installed in the applications folders of the machine and of the user.
#pragma once
#include <set>
#include <string>

namespace norvo::Uninstall {

// Bundle identifiers of apps never offered for removal: the browser that comes with the
// system and the monitor app itself. Built once, on first use.
const std::set<std::string>& excludedBundleIDs();

}  // namespace norvo::Uninstall
