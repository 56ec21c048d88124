// A suggestion, made on an agent's behalf, that the owner quit some apps. It waits in
// the store's suggestions inbox until the monitor app answers it.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace norvo
