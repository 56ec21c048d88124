// A request, made on an agent's behalf, that the owner clean up chosen clean-up items.
// It travels through the store's clean-ups inbox; the answering front end records the
// outcome in it.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// Identity: id.
struct CleanupSuggestion {
    std::string id;                    // a UUID text; also the inbox file name
    Date created;
    std::string reason;                // the agent's reason, shown to the owner
    std::vector<std::string> itemIDs;  // the proposed clean-up items, in the agent's order
    std::string status;                // "pending" until the answering front end sets its own word
    std::vector<std::string> cleaned;  // set by the answering front end
    int64_t freedBytes = 0;            // set by the answering front end
    std::optional<Date> answeredAt;

    CleanupSuggestion() = default;
    // A new pending suggestion with a fresh UUID text, made at the clock's time. The ids
    // are taken as given.
    CleanupSuggestion(std::string reason, std::vector<std::string> itemIDs, const Clock& clock = SystemClock::shared());

    NORVO_CODING(CleanupSuggestion, id, created, reason, itemIDs, status, cleaned, freedBytes, answeredAt)
};

// The cleanups inbox, "cleanups" in the store, kept as the scan inbox is
// (`NorvoStore::postScan`).
namespace NorvoStore {

    bool postCleanup(const CleanupSuggestion& suggestion, const std::filesystem::path& store = root());
    std::vector<CleanupSuggestion> pendingCleanups(const std::filesystem::path& store = root());
    bool answerCleanup(const CleanupSuggestion& suggestion, const std::filesystem::path& store = root());
    std::optional<CleanupSuggestion> findCleanup(std::string_view id, const std::filesystem::path& store = root());

}  // namespace NorvoStore

}  // namespace norvo
