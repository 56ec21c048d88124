// A suggestion, made on an agent's behalf, that the owner quit some apps. It waits in
// the store's suggestions inbox until the monitor app answers it.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// Identity: id.
struct QuitSuggestion {
    // One app suggested for quitting. Identity: bundlePath.
    struct Item {
        std::string name;
        std::string bundlePath;
        std::optional<std::string> bundleID;
        int32_t mainPid = 0;
        double cpuPercent = 0;
        uint64_t memoryBytes = 0;

        Item() = default;
        explicit Item(const AppGroup& app);

        const std::string& id() const { return bundlePath; }

        NORVO_CODING(Item, name, bundlePath, bundleID, mainPid, cpuPercent, memoryBytes)
    };

    std::string id;           // a UUID text; also the inbox file name
    Date created;
    std::string source;       // who made the suggestion
    std::string reason;
    std::vector<Item> items;
    std::string status;       // "pending" until the answering front end sets its own word
    std::vector<std::string> quit;  // filled by the answering front end
    std::vector<std::string> kept;  // filled by the answering front end
    std::optional<Date> answeredAt;

    QuitSuggestion() = default;
    // A new pending suggestion with a fresh UUID text, made at the clock's time.
    QuitSuggestion(std::string source, std::string reason, std::vector<Item> items,
                   const Clock& clock = SystemClock::shared());

    NORVO_CODING(QuitSuggestion, id, created, source, reason, items, status, quit, kept, answeredAt)
};

// The suggestions inbox, "suggestions" in the store, kept as the scan inbox is
// (`NorvoStore::postScan`).
namespace NorvoStore {

    bool postSuggestion(const QuitSuggestion& suggestion, const std::filesystem::path& store = root());
    std::vector<QuitSuggestion> pendingSuggestions(const std::filesystem::path& store = root());
    bool answerSuggestion(const QuitSuggestion& suggestion, const std::filesystem::path& store = root());
    std::optional<QuitSuggestion> findSuggestion(std::string_view id, const std::filesystem::path& store = root());

    // Where the suggestions inbox lives; creates nothing.
    std::filesystem::path suggestionsPendingFolder(const std::filesystem::path& store = root());
    std::filesystem::path suggestionsDoneFolder(const std::filesystem::path& store = root());

}  // namespace NorvoStore

}  // namespace norvo
