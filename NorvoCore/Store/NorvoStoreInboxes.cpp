// The store's scan inbox. The other request inboxes are kept beside their records.
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Store/Inbox.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

namespace norvo {
namespace {

Inbox<NorvoStore::ScanRequest> scans(const std::filesystem::path& store) {
    return Inbox<NorvoStore::ScanRequest>(store / "scans");
}

}  // namespace

NorvoStore::ScanRequest::ScanRequest(std::optional<std::string> volumePath, std::optional<std::string> path,
                                     const Clock& clock)
    : id(newUUID()), created(clock.now()), volumePath(std::move(volumePath)), path(std::move(path)) {}

bool NorvoStore::postScan(const ScanRequest& request, const std::filesystem::path& store) {
    return scans(store).post(request);
}
std::vector<NorvoStore::ScanRequest> NorvoStore::pendingScans(const std::filesystem::path& store) {
    return scans(store).pending();
}

bool NorvoStore::completeScan(std::string_view id, std::string_view result, const std::filesystem::path& store) {
    const auto inbox = scans(store);
    const auto name = InboxFiles::fileName(id);
    // The scanning side's text goes in as it is; the asking side reads it back as text. The
    // request stays pending unless its result was stored.
    if (!name || !InboxFiles::write(inbox.store(), inbox.doneBelow(), *name, result)) return false;
    InboxFiles::remove(inbox.store(), inbox.pendingBelow(), *name);
    return true;
}

std::optional<std::string> NorvoStore::scanResult(std::string_view id, const std::filesystem::path& store) {
    const auto inbox = scans(store);
    const auto name = InboxFiles::fileName(id);
    if (!name) return std::nullopt;
    const auto bytes = InboxFiles::read(inbox.store(), inbox.doneBelow(), *name);
    if (!bytes) return std::nullopt;
    return decodingUTF8(*bytes);
}

}  // namespace norvo
