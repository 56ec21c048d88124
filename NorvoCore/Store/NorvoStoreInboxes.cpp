// The store's four request inboxes: quit suggestions, clean-ups, uninstalls and scans.
#include "NorvoCore/Cleanup/CleanupSuggestion.hpp"
#include "NorvoCore/Cleanup/UninstallSuggestion.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/Inbox.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Store/QuitSuggestion.hpp"

namespace norvo {
namespace {

Inbox<QuitSuggestion> suggestions(const std::filesystem::path& store) { return Inbox<QuitSuggestion>(store / "suggestions"); }
Inbox<CleanupSuggestion> cleanups(const std::filesystem::path& store) { return Inbox<CleanupSuggestion>(store / "cleanups"); }
Inbox<UninstallSuggestion> uninstalls(const std::filesystem::path& store) {
    return Inbox<UninstallSuggestion>(store / "uninstalls");
}
Inbox<NorvoStore::ScanRequest> scans(const std::filesystem::path& store) {
    return Inbox<NorvoStore::ScanRequest>(store / "scans");
}

}  // namespace

NorvoStore::ScanRequest::ScanRequest(std::optional<std::string> volumePath, std::optional<std::string> path,
                                     const Clock& clock)
    : id(newUUID()), created(clock.now()), volumePath(std::move(volumePath)), path(std::move(path)) {}

bool NorvoStore::postSuggestion(const QuitSuggestion& suggestion, const std::filesystem::path& store) {
    return suggestions(store).post(suggestion);
}
std::vector<QuitSuggestion> NorvoStore::pendingSuggestions(const std::filesystem::path& store) {
    return suggestions(store).pending();
}
bool NorvoStore::answerSuggestion(const QuitSuggestion& suggestion, const std::filesystem::path& store) {
    return suggestions(store).answer(suggestion);
}
std::optional<QuitSuggestion> NorvoStore::findSuggestion(std::string_view id, const std::filesystem::path& store) {
    return suggestions(store).find(id);
}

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

bool NorvoStore::postUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store) {
    return uninstalls(store).post(suggestion);
}
std::vector<UninstallSuggestion> NorvoStore::pendingUninstalls(const std::filesystem::path& store) {
    return uninstalls(store).pending();
}
bool NorvoStore::answerUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store) {
    return uninstalls(store).answer(suggestion);
}
std::optional<UninstallSuggestion> NorvoStore::findUninstall(std::string_view id, const std::filesystem::path& store) {
    return uninstalls(store).find(id);
}

bool NorvoStore::postScan(const ScanRequest& request, const std::filesystem::path& store) {
    return scans(store).post(request);
}
std::vector<NorvoStore::ScanRequest> NorvoStore::pendingScans(const std::filesystem::path& store) {
    return scans(store).pending();
}

bool NorvoStore::completeScan(std::string_view id, std::string_view result, const std::filesystem::path& store) {
    const auto inbox = scans(store);
    const auto done = Inbox<ScanRequest>::fileIn(inbox.doneFolder(), id);
    if (!done) return false;
    makeFolders(inbox.doneFolder());
    // The scanning side's text goes in as it is; the asking side reads it back as text. The
    // request stays pending unless its result was stored.
    if (!writeFileAtomically(*done, result)) return false;
    InboxFiles::remove(*Inbox<ScanRequest>::fileIn(inbox.pendingFolder(), id));
    return true;
}

std::optional<std::string> NorvoStore::scanResult(std::string_view id, const std::filesystem::path& store) {
    const auto done = Inbox<ScanRequest>::fileIn(scans(store).doneFolder(), id);
    if (!done) return std::nullopt;
    const auto bytes = readFile(*done);
    if (!bytes) return std::nullopt;
    return decodingUTF8(*bytes);
}

std::filesystem::path NorvoStore::suggestionsPendingFolder(const std::filesystem::path& store) {
    return suggestions(store).pendingFolder();
}
std::filesystem::path NorvoStore::suggestionsDoneFolder(const std::filesystem::path& store) {
    return suggestions(store).doneFolder();
}

}  // namespace norvo
