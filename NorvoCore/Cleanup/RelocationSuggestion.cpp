/*
 * Posts, lists, finds and answers suggestions through an inbox built anew for every call from the
 * same subfolder and coder, so within one store they all work on the same files.
 */
#include "NorvoCore/Cleanup/RelocationSuggestion.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/Inbox.hpp"

namespace norvo::Relocation {
namespace {

Inbox<Suggestion> moves(const std::filesystem::path& store) { return Inbox<Suggestion>(store / "moves", suggestionCoder()); }

}  // namespace

// The members moved and answeredAt start empty, as nothing is answered yet.
Suggestion::Suggestion(std::vector<std::string> itemIDs, std::string reason, const Clock& clock)
    : id(newUUID()), created(clock.now()), itemIDs(std::move(itemIDs)), reason(std::move(reason)), status("pending") {}

const Coder& suggestionCoder() {
    static const Coder coder = [] {
        Coder made;
        made.dates = DateForm::secondsSince2001;
        return made;
    }();
    return coder;
}

void suggest(const Suggestion& suggestion, const std::filesystem::path& store) { moves(store).post(suggestion); }

std::vector<Suggestion> pendingSuggestions(const std::filesystem::path& store) { return moves(store).pending(); }

// The suggestion is handed on as given, so the caller fills in status, moved and answeredAt first.
bool resolve(const Suggestion& suggestion, const std::filesystem::path& store) { return moves(store).answer(suggestion); }

std::optional<Suggestion> suggestion(std::string_view id, const std::filesystem::path& store) {
    return moves(store).find(id);
}

}  // namespace norvo::Relocation
