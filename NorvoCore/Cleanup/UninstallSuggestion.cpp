/*
 * Builds uninstall requests and passes them through one inbox below the given store, from posting
 * through listing or finding to the answer. Each store function opens that inbox anew, so the
 * asking and the answering side meet only when both name the same store.
 */
#include "NorvoCore/Cleanup/UninstallSuggestion.hpp"

#include "NorvoCore/Cleanup/InstalledApps.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/Inbox.hpp"

namespace norvo {
namespace {

Inbox<UninstallSuggestion> uninstalls(const std::filesystem::path& store) {
    return Inbox<UninstallSuggestion>(store / "uninstalls");
}

}  // namespace

UninstallSuggestion::UninstallSuggestion(std::string reason, const Uninstall::App& app, const Clock& clock)
    : id(newUUID()),
      created(clock.now()),
      reason(std::move(reason)),
      appPath(app.path),
      appName(app.name),
      status("pending") {}

bool NorvoStore::postUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store) {
    return uninstalls(store).post(suggestion);
}
std::vector<UninstallSuggestion> NorvoStore::pendingUninstalls(const std::filesystem::path& store) {
    return uninstalls(store).pending();
}
// The suggestion goes on as given: its status, outcome and answer time must be filled in before
// this call.
bool NorvoStore::answerUninstall(const UninstallSuggestion& suggestion, const std::filesystem::path& store) {
    return uninstalls(store).answer(suggestion);
}
std::optional<UninstallSuggestion> NorvoStore::findUninstall(std::string_view id, const std::filesystem::path& store) {
    return uninstalls(store).find(id);
}

}  // namespace norvo
