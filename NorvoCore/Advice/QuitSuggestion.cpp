/*
 * Builds suggestions to quit apps and carries them through an inbox folder in the store. A front
 * end turns app groups into items, wraps them in a pending suggestion and posts it; another lists
 * or finds it and hands it back as answered. The operations share no object in memory: they meet
 * through the store path, so both sides must pass the same one.
 */
#include "NorvoCore/Advice/QuitSuggestion.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/Inbox.hpp"

namespace norvo {
namespace {

// A new inbox object is made for each call, so the folder name here is the one place that ties
// posting, listing, answering and finding together.
Inbox<QuitSuggestion> suggestions(const std::filesystem::path& store) { return Inbox<QuitSuggestion>(store / "suggestions"); }

}  // namespace

// Copies the group's figures as they are now; later changes in load or memory do not reach the
// item, and mainPid may be stale by the time the owner answers.
QuitSuggestion::Item::Item(const AppGroup& app)
    : name(app.name),
      bundlePath(app.bundlePath),
      bundleID(app.bundleID),
      mainPid(app.mainPid),
      cpuPercent(app.cpuPercent),
      memoryBytes(app.memoryBytes) {}

// The parameters hide the members of the same name, so each move empties the parameter, not the
// member. The fields quit, kept and answeredAt stay empty until an answer fills them.
QuitSuggestion::QuitSuggestion(std::string source, std::string reason, std::vector<Item> items, const Clock& clock)
    : id(newUUID()),
      created(clock.now()),
      source(std::move(source)),
      reason(std::move(reason)),
      items(std::move(items)),
      status("pending") {}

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

std::filesystem::path NorvoStore::suggestionsPendingFolder(const std::filesystem::path& store) {
    return suggestions(store).pendingFolder();
}
std::filesystem::path NorvoStore::suggestionsDoneFolder(const std::filesystem::path& store) {
    return suggestions(store).doneFolder();
}

}  // namespace norvo
