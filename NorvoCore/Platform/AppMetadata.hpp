// What the system knows of an app bundle beyond its files: when it was last used, and the
// app groups its signed entitlements declare.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvo {

class AppMetadata {
public:
    virtual ~AppMetadata() = default;
    // When the bundle was last opened; none when the system does not know.
    virtual std::optional<Date> lastUsed(const std::string& bundlePath) = 0;
    // The app-group identifiers of the bundle's signed entitlements, in their order; empty when
    // there are none or the signature cannot be read.
    virtual std::vector<std::string> appGroups(const std::string& bundlePath) = 0;

    // This machine's. Linux keeps no last-used dates of bundles and cannot read an Apple code
    // signature, so it knows neither.
    static AppMetadata& shared();
};

}  // namespace norvo
