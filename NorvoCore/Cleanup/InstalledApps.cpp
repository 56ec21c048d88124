#include "NorvoCore/Cleanup/InstalledApps.hpp"

namespace norvo {

const std::set<std::string>& Uninstall::excludedBundleIDs() {
    static const std::set<std::string> identifiers{"com.apple.Safari", "com.plend.KestuNorvo"};
    return identifiers;
}

}  // namespace norvo
