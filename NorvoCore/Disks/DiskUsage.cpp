/*
 * Holds the parts of the disk-usage model that need no walk through folders: the JSON form of an
 * action, the text key of a scan's rights, the progress shared between threads, and the choice of
 * volumes. Mounted entries from the host are filtered and converted one at a time, then sorted;
 * the resulting list can be passed to the lookup that finds the volume holding a path. Only the
 * progress object keeps state between calls, and its lock guards every access to it.
 */
#include "NorvoCore/Disks/DiskUsage.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace norvo {

// ---- Action ----------------------------------------------------------------------------

Json DiskUsage::Action::toJson() const {
    // Starts as an empty object rather than null, because `fromJson` demands an object under the
    // key even without a payload: cleanup gives {"cleanup":{}}, while revealing "/a" gives
    // {"reveal":{"_0":"/a"}}.
    Json value = Json::object();
    if (hasPayload()) value["_0"] = payload;
    Json object = Json::object();
    object[std::string(rawValue(which))] = std::move(value);
    return object;
}

std::expected<DiskUsage::Action, std::string> DiskUsage::Action::fromJson(const Json& json) {
    if (!json.is_object()) return std::unexpected("Expected an object holding the action.");
    // Must come before `begin()` is used below, since an empty object has no first element to
    // read.
    if (json.size() != 1) return std::unexpected("Invalid number of keys found, expected one.");
    const auto only = json.begin();
    const std::string& key = only.key();
    const Json& value = only.value();
    const auto which = fromRawValue<Case>(key);
    if (!which) return std::unexpected("Unknown action \"" + key + "\".");
    if (!value.is_object()) return std::unexpected("Expected an object under \"" + key + "\".");
    Action action{*which, {}};
    // The case decides whether "_0" is required. For cleanup and none the inner object's content
    // is ignored, and an empty text is accepted as a payload.
    if (action.hasPayload()) {
        const auto payload = value.find("_0");
        if (payload == value.end() || !payload->is_string())
            return std::unexpected("The action \"" + key + "\" lacks its \"_0\" text.");
        action.payload = payload->get<std::string>();
    }
    return action;
}

// ---- Access ----------------------------------------------------------------------------

std::string DiskUsage::Access::key() const {
    // Full access with user folders and "/a" and "/b" allowed gives "fda+user/a,/b"; no separator
    // precedes the first folder. `DiskHistory` stores this text and compares it whole, so after a
    // change of format older snapshots would no longer match.
    std::string key = fullDiskAccess ? "fda" : "-";
    if (userFolders) key += "+user";
    bool first = true;
    for (const auto& folder : allowed) {  // a set of texts is already in plain text order
        if (!first) key += ',';
        key += folder;
        first = false;
    }
    return key;
}

// ---- Progress --------------------------------------------------------------------------

int64_t DiskUsage::Progress::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

// Each getter locks separately, so an `update` may fall between two calls and the values read may
// belong to different updates.
int64_t DiskUsage::Progress::files() const {
    std::lock_guard guard(lock_);
    return files_;
}

std::string DiskUsage::Progress::path() const {
    // The returned copy is made before the guard is released, so an `update` cannot change the
    // text while it is being copied.
    std::lock_guard guard(lock_);
    return path_;
}

bool DiskUsage::Progress::cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

// Only raises the flag; the scanning thread has to ask `cancelled()` to notice it.
void DiskUsage::Progress::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

// Taking `path` by value lets the caller's copy happen before the lock is taken; under the lock it
// is only moved.
void DiskUsage::Progress::update(int64_t bytes, int64_t files, std::string path) {
    std::lock_guard guard(lock_);
    bytes_ = bytes;
    files_ = files;
    path_ = std::move(path);
}

// ---- Volumes ---------------------------------------------------------------------------

std::optional<DiskUsage::Volume> DiskUsage::volume(const SystemHost::VolumeEntry& entry) {
    if (!entry.values) return std::nullopt;
    const auto& values = *entry.values;
    // A flag the system does not report counts as local and writable.
    if (values.isLocal == false || values.isReadOnly == true) return std::nullopt;
    if (!values.totalCapacity || *values.totalCapacity <= 0) return std::nullopt;
    Volume volume;
    volume.path = entry.path;
    volume.name = values.name.value_or(lastComponent(entry.path));
    volume.totalBytes = *values.totalCapacity;
    // A missing figure counts as 0. With 80 for important use and 60 plainly available, 80 are
    // free and 20 purgeable; with only the 60 reported, 60 are free and none purgeable.
    const int64_t important = values.availableForImportantUsage.value_or(0);
    const int64_t available = values.availableCapacity.value_or(0);
    volume.freeBytes = std::max(important, available);
    volume.purgeableBytes = std::max<int64_t>(volume.freeBytes - available, 0);
    // Set before `isInternal`, which falls back on it: a volume that does not say whether it is
    // internal counts as internal only if it is the startup volume.
    volume.isStartup = values.isRootFileSystem.value_or(entry.path == "/");
    volume.isInternal = values.isInternal.value_or(volume.isStartup);
    volume.format = values.formatDescription.value_or("");
    return volume;
}

std::vector<DiskUsage::Volume> DiskUsage::volumes(SystemHost& host) {
    const auto entries = host.mountedVolumes();
    if (!entries) return {};
    std::vector<Volume> volumes;
    for (const auto& entry : *entries)
        if (auto qualified = volume(entry)) volumes.push_back(std::move(*qualified));
    // Names compare by their character codes, case-sensitive and without the locale.
    std::stable_sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        if (a.isStartup != b.isStartup) return a.isStartup;
        // Equal names give no order here, and the stable sort then leaves those volumes as the
        // host listed them.
        return compareCanonically(a.name, b.name) < 0;
    });
    return volumes;
}

std::optional<DiskUsage::Volume> DiskUsage::volume(std::string_view of, const std::vector<Volume>& in) {
    const Volume* best = nullptr;
    for (const auto& candidate : in) {
        // The startup volume is left out of the search and serves as the fallback below, for a
        // path that no other mount point holds.
        if (candidate.isStartup || !isUnder(of, candidate.path)) continue;
        // Mount points that hold the same path lie within each other, so the longer one is the
        // deeper: for "/Volumes/A/B/x", "/Volumes/A/B" wins over "/Volumes/A".
        if (!best || candidate.path.size() > best->path.size()) best = &candidate;
    }
    if (best) return *best;
    for (const auto& candidate : in)
        if (candidate.isStartup) return candidate;
    return std::nullopt;
}

// ---- Home and access -------------------------------------------------------------------

std::string DiskUsage::home() { return norvo::home(); }

bool DiskUsage::hasFullDiskAccess() {
    // Reading the browser's folder is allowed only with Full Disk Access; an empty
    // listing is still an answer.
    std::error_code error;
    // The overload with an error code reports a refusal there instead of throwing. A folder that
    // does not exist sets it too, so the answer is then false.
    std::filesystem::directory_iterator listing(norvo::home() + "/Library/Safari", error);
    return !error;
}

}  // namespace norvo
