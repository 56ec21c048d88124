#include "NorvoCore/Cleanup/CleanupSuggestion.hpp"

#include "NorvoCore/Foundation/Text.hpp"

namespace norvo {

CleanupSuggestion::CleanupSuggestion(std::string reason, std::vector<std::string> itemIDs, const Clock& clock)
    : id(newUUID()), created(clock.now()), reason(std::move(reason)), itemIDs(std::move(itemIDs)), status("pending") {}

}  // namespace norvo
