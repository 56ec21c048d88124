#include "NorvoCore/Store/Inbox.hpp"

#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Paths.hpp"

namespace norvo::InboxFiles {

bool isSafeID(std::string_view id) { return isPlainName(id); }

std::optional<std::string> fileName(std::string_view id) {
    if (!isSafeID(id)) return std::nullopt;
    return std::string(id) + ".json";
}

std::optional<StoreFolder> open(const std::filesystem::path& store, const std::string& below, bool make) {
    auto folder = StoreFolder::open(store, below, make);
    if (!folder) return std::nullopt;
    return std::move(*folder);
}

void eachJSONFile(const StoreFolder& folder,
                  const std::function<void(const std::string& name, const std::string& content)>& visit) {
    const auto entries = folder.entries();
    if (!entries) return;
    // Each file is read into the room the ones before it took: the memory is touched once, not
    // once for each file.
    std::string content;
    // A folder, a link or an unreadable file among them is simply not a request.
    for (const auto& entry : *entries) {
        if (std::filesystem::path(entry.name).extension() != ".json") continue;
        if (folder.read(entry.name, content)) visit(entry.name, content);
    }
}

void setAsideMisnamed(const StoreFolder& folder, const std::string& name) {
    // Another lister may have set it aside first: a file already gone is no failure.
    (void)folder.setAside(name, SystemClock::shared().now(), "misnamed");
}

bool write(const std::filesystem::path& store, const std::string& below, const std::string& name,
           std::string_view bytes) {
    const auto folder = open(store, below, true);
    return folder && folder->replace(name, bytes);
}

std::optional<std::string> read(const std::filesystem::path& store, const std::string& below,
                                const std::string& name) {
    const auto folder = open(store, below, false);
    if (!folder) return std::nullopt;
    auto content = folder->read(name);
    if (!content) return std::nullopt;
    return std::move(*content);
}

void remove(const std::filesystem::path& store, const std::string& below, const std::string& name) {
    if (const auto folder = open(store, below, false)) (void)folder->remove(name);
}

}  // namespace norvo::InboxFiles
