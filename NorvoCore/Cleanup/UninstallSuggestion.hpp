// A request, made on an agent's behalf, that the owner uninstall one app. It travels
// through the store's uninstalls inbox; the answering front end records the outcome.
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

namespace Uninstall {
struct App;
}

// Identity: id.
struct UninstallSuggestion {
    std::string id;       // a UUID text; also the inbox file name
    Date created;
    std::string reason;   // why the app should go, for the owner
    std::string appPath;  // the app bundle's path
    std::string appName;
    std::string status;   // "pending" until the owner answers
    bool removed = false;
    std::optional<bool> deleted;  // deleted for good rather than moved to the Trash
    int64_t bytes = 0;            // the byte count recorded with the outcome
    std::optional<Date> answeredAt;

    UninstallSuggestion() = default;
    // A new pending suggestion for the app, with a fresh UUID text, made at the clock's time.
    // `bytes` stays 0 whatever the app's size: it records the outcome, not the estimate.
    UninstallSuggestion(std::string reason, const Uninstall::App& app, const Clock& clock = SystemClock::shared());

    NORVO_CODING(UninstallSuggestion, id, created, reason, appPath, appName, status, removed, deleted, bytes,
                 answeredAt)
};

// The uninstalls inbox, "uninstalls" in the store, kept as the scan inbox is
// (`NorvoStore::postScan`).
namespace NorvoStore {

    bool postUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store = root());
    std::vector<UninstallSuggestion> pendingUninstalls(const std::filesystem::path& store = root());
    bool answerUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store = root());
    std::optional<UninstallSuggestion> findUninstall(std::string_view id, const std::filesystem::path& store = root());

}  // namespace NorvoStore

}  // namespace norvo
