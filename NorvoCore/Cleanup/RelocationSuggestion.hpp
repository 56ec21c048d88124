// An agent's proposal to move big home folders to another disk, waiting in the moves inbox
// ("moves/pending" and "moves/done" in the store folder) until the owner answers it. Unlike
// the store's other inboxes, its files write dates as seconds since 2001-01-01.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::Relocation {

// Identity: id.
struct Suggestion {
    std::string id;                    // an upper-case UUID text; also the inbox file name
    Date created;
    std::vector<std::string> itemIDs;  // ids of the relocation candidates proposed for moving
    std::string reason;                // the agent's reason, shown to the owner
    std::string status;                // "pending" until the answering front end sets its own word
    std::vector<std::string> moved;    // ids of the folders moved; set by the answering front end
    std::optional<Date> answeredAt;

    Suggestion() = default;
    // A new pending suggestion with a fresh UUID text, made at the clock's time.
    Suggestion(std::vector<std::string> itemIDs, std::string reason, const Clock& clock = SystemClock::shared());

    friend bool operator==(const Suggestion&, const Suggestion&) = default;

    NORVO_CODING(Suggestion, id, created, itemIDs, reason, status, moved, answeredAt)
};

// The moves inbox's coder: compact, dates as seconds since 2001-01-01.
const Coder& suggestionCoder();

// Writes the pending file, replacing one of the same id; failures are swallowed.
void suggest(const Suggestion& suggestion, const std::filesystem::path& store = NorvoStore::root());
// The pending suggestions that decode, oldest first; equal dates keep the folder's order.
std::vector<Suggestion> pendingSuggestions(const std::filesystem::path& store = NorvoStore::root());
// Writes the answered suggestion to the done folder, then removes the pending file; when the
// done file cannot be written the request stays pending and the answer is false.
bool resolve(const Suggestion& suggestion, const std::filesystem::path& store = NorvoStore::root());
// The done version when it decodes, else the pending one; none for an id that is not a
// plain file name.
std::optional<Suggestion> suggestion(std::string_view id, const std::filesystem::path& store = NorvoStore::root());

}  // namespace norvo::Relocation
