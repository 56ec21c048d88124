/*
 * Passes clean-up suggestions through the store: a new one starts as "pending" with a fresh id,
 * and each function opens its own inbox on the same "cleanups" path, so the store folder is all
 * they share.
 */
#include "NorvoCore/Cleanup/CleanupSuggestion.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/Inbox.hpp"

namespace norvo {
namespace {

Inbox<CleanupSuggestion> cleanups(const std::filesystem::path& store) { return Inbox<CleanupSuggestion>(store / "cleanups"); }

}  // namespace

// Inside the parentheses the names mean the parameters, so each move takes from an argument.
CleanupSuggestion::CleanupSuggestion(std::string reason, std::vector<std::string> itemIDs, const Clock& clock)
    : id(newUUID()), created(clock.now()), reason(std::move(reason)), itemIDs(std::move(itemIDs)), status("pending") {}

bool NorvoStore::postCleanup(const CleanupSuggestion& suggestion, const std::filesystem::path& store) {
    return cleanups(store).post(suggestion);
}
std::vector<CleanupSuggestion> NorvoStore::pendingCleanups(const std::filesystem::path& store) {
    return cleanups(store).pending();
}
bool NorvoStore::answerCleanup(const CleanupSuggestion& suggestion, const std::filesystem::path& store) {
    return cleanups(store).answer(suggestion);
}
std::optional<CleanupSuggestion> NorvoStore::findCleanup(std::string_view id, const std::filesystem::path& store) {
    return cleanups(store).find(id);
}

}  // namespace norvo
