/*
 * Gives the same answer for every bundle without looking at its path: no last-used date and no app
 * groups.
 */
#include "NorvoCore/Platform/AppMetadata.hpp"

namespace norvo {
namespace {

class UnknownAppMetadata final : public AppMetadata {
public:
    std::optional<Date> lastUsed(const std::string&) override { return std::nullopt; }
    std::vector<std::string> appGroups(const std::string&) override { return {}; }
};

}  // namespace

AppMetadata& AppMetadata::shared() {
    // Built on the first call; later calls get the same object.
    static UnknownAppMetadata metadata;
    return metadata;
}

}  // namespace norvo
