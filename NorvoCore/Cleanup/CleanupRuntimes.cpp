// Simulator runtimes that are neither the newest nor the most recently used of their kind, and
// device-symbol folders beyond the two newest versions of each platform; with the version
// comparison that the old-versions rules share.
#include "NorvoCore/Cleanup/Cleanup.hpp"

#include "NorvoCore/Foundation/Pattern.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

namespace norvo {
namespace {

// Two to four dot-separated numbers not preceded by a digit or a comma, so that the 14,2 of
// a model name such as iPhone14,2 is not taken for a version.
const Pattern& versionPattern() {
    // The lookbehind also keeps a match from starting inside a longer number. In "iPhone15,2
    // 17.0.3 (21A360)" the 15 has no dot after it and the 2 follows a comma, so the first match is
    // 17.0.3. A number standing alone, such as "17", is no version here.
    static const Pattern pattern(R"((?<![\d,])\d+(\.\d+){1,3})");
    return pattern;
}

// The device ending of a runtime identifier, anchored at its end: an identifier ending in
// "-iPhone18-1" yields just that part. `runtimeGroupKey` uses it to keep runtimes made for one
// device model apart from the general ones.
const Pattern& runtimeDeviceSuffixPattern() {
    static const Pattern pattern("-(iPhone|iPad|Watch|AppleTV|RealityDevice|Vision)[0-9]+-[0-9]+$");
    return pattern;
}

// The parts between dots that read as decimal integers; empty parts and parts too large for
// 64 bits are dropped.
std::vector<int64_t> splitVersion(std::string_view text) {
    // "17.0.1" gives 17, 0, 1, and "18.0b2" gives only 18, since a part must be read to its last
    // character. The loop runs while `start` equals the size, so that the part after a final dot
    // is looked at too; it is empty and dropped.
    std::vector<int64_t> numbers;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, dot - start);
        int64_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (!part.empty() && error == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
        start = dot + 1;
    }
    return numbers;
}

// The first two numbers (all of them when fewer), joined by ".".
std::string versionKey(const std::vector<int64_t>& version) {
    // {17, 0, 1} and {17, 0} both give "17.0", so patch releases of one version share a key; {17}
    // gives "17".
    std::string key;
    for (size_t index = 0; index < version.size() && index < 2; ++index) {
        if (index > 0) key += '.';
        key += std::to_string(version[index]);
    }
    return key;
}

std::string platformName(const std::string& platform) {
    // The order matters: "simulator" goes first, so "iphonesimulator" becomes "iphone" and then
    // "iOS", and "xrsimulator" becomes "xr" and then "visionOS". A platform that holds none of
    // these words passes through unchanged.
    std::string name = replacingOccurrences(platform, "simulator", "");
    name = replacingOccurrences(name, "iphone", "iOS");
    name = replacingOccurrences(name, "watch", "watchOS");
    name = replacingOccurrences(name, "appletv", "tvOS");
    return replacingOccurrences(name, "xr", "visionOS");
}

std::string lastDottedPart(const std::string& text) {
    // The last part that is not empty: "com.apple.platform.iphonesimulator" gives
    // "iphonesimulator", and "a.b." gives "b". Text without a dot comes back whole, and empty text
    // gives an empty string.
    std::string last;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t dot = std::min(text.find('.', start), text.size());
        if (dot > start) last = text.substr(start, dot - start);
        start = dot + 1;
    }
    return last;
}

std::optional<Json> outputJson(const std::vector<uint8_t>& output) {
    return parseJson(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
}

// The runtime identifiers that some device refers to (a non-empty device list under it).
std::set<std::string> runtimesInUse(SimulatorControl& control) {
    std::vector<uint8_t> output;
    if (Cleanup::runTool(control.executable(), {"simctl", "list", "devices", "-j"}, &output)) return {};
    const auto json = outputJson(output);
    if (!json || !json->is_object()) return {};
    const auto devices = json->find("devices");
    if (devices == json->end() || !devices->is_object()) return {};
    std::set<std::string> inUse;
    for (const auto& [runtime, list] : devices->items()) {
        if (!list.is_array()) return {};
        // The keys are runtime identifiers, so they are compared with `RuntimeInfo::runtime` and
        // not with `RuntimeInfo::id`, which names the installed image.
        if (!list.empty()) inUse.insert(runtime);
    }
    return inUse;
}

}  // namespace

// The first differing number decides, so 17.10 is newer than 17.9. When one version is the
// beginning of the other the longer is newer: 17.2.1 beats 17.2. Equal versions give false both
// ways, which the sort in `deviceSupport` needs of its comparison.
bool Cleanup::isNewerVersion(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    for (size_t index = 0; index < a.size() && index < b.size(); ++index)
        if (a[index] != b[index]) return a[index] > b[index];
    return a.size() > b.size();
}

std::optional<std::vector<int64_t>> Cleanup::versionNumbers(std::string_view text) {
    const auto match = versionPattern().firstMatch(text);
    if (!match) return std::nullopt;
    return splitVersion(*match);
}

// Only the version is required, since nothing can be ranked without it. The other fields fall
// back: the id to the entry's key, the texts to empty, and the rest to what the struct starts
// with.
std::optional<Cleanup::RuntimeInfo> Cleanup::RuntimeInfo::read(const std::string& key, const Json& entry,
                                                              const DateReader& reader) {
    if (!entry.is_object()) return std::nullopt;
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto found = entry.find(name);
        if (found == entry.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto version = text("version");
    if (!version) return std::nullopt;
    RuntimeInfo info;
    info.id = text("identifier").value_or(key);
    info.runtime = text("runtimeIdentifier").value_or("");
    info.platform = lastDottedPart(text("platformIdentifier").value_or(""));
    info.version = std::move(*version);
    if (const auto size = entry.find("sizeBytes"); size != entry.end()) {
        // Exact integers only: 2.0 reads as 2, 1.5 and values beyond 64 bits give the default.
        int64_t bytes = 0;
        if (Codec<int64_t>::decode(*size, Coder{}, bytes)) info.bytes = bytes;
    }
    // Without a reader, or with a date it cannot read, `used` stays unset. Such a runtime can
    // never be the most recently used of its group.
    if (const auto used = text("lastUsedAt"); used && reader) info.used = reader(*used);
    if (const auto deletable = entry.find("deletable"); deletable != entry.end() && deletable->is_boolean())
        info.deletable = deletable->get<bool>();
    return info;
}

// Runtimes compete only within one key: "iphonesimulator" and "iphonesimulator-iPhone18-1" are
// separate groups, so a newer runtime for one device model does not push out the general one.
std::string Cleanup::runtimeGroupKey(const RuntimeInfo& info) {
    return info.platform + std::string(runtimeDeviceSuffixPattern().firstMatch(info.runtime).value_or(""));
}

std::vector<Cleanup::Runtime> Cleanup::oldRuntimes(const std::vector<RuntimeInfo>& infos,
                                                   const std::set<std::string>& inUse, Date now) {
    // The groups hold pointers into `infos`, which must stay unchanged until the offers are built.
    std::map<std::string, std::vector<const RuntimeInfo*>> groups;
    for (const auto& info : infos) groups[runtimeGroupKey(info)].push_back(&info);

    std::vector<Runtime> offered;
    for (const auto& [key, members] : groups) {
        if (members.size() < 2) continue;  // a runtime alone of its kind is never offered
        // The strict comparison leaves the first listed of two equal versions as the newest.
        const RuntimeInfo* newest = members.front();
        for (const auto* member : members)
            if (isNewerVersion(splitVersion(member->version), splitVersion(newest->version))) newest = member;
        const RuntimeInfo* recent = nullptr;
        for (const auto* member : members)
            if (member->used && (!recent || *member->used > *recent->used)) recent = member;

        // With 16.4, 17.0 and 18.0 in a group and 17.0 used last, 18.0 stays as the newest and
        // 17.0 as the most recent, so only 16.4 goes on to the tests below. It must also be
        // deletable, have no device, and not have been used within `runtimeIdleAge`; an unknown
        // last use does not hold it back.
        for (const auto* member : members) {
            if (member->id == newest->id || (recent && member->id == recent->id)) continue;
            if (!member->deletable || inUse.contains(member->runtime)) continue;
            if (member->used && !(now.since(*member->used) > runtimeIdleAge)) continue;
            // The label ends in the separator and the id because `deleteRuntimes` takes the text
            // after the last separator as the id to delete. Changing this form means changing that
            // one too.
            offered.push_back({member->id,
                               platformName(member->platform) + " " + member->version + " · " + member->id,
                               member->bytes});
        }
    }
    std::stable_sort(offered.begin(), offered.end(),
                     [](const Runtime& a, const Runtime& b) { return a.label < b.label; });
    return offered;
}

// `runTool` returns a failure text, so a set value means there is no output to trust. Any failure
// on the way gives an empty list, and the row is then not offered.
std::vector<Cleanup::Runtime> Cleanup::simulatorRuntimes(Date now) {
    SimulatorControl& control = SimulatorControl::system();
    if (!control.installed()) return {};
    std::vector<uint8_t> output;
    if (runTool(control.executable(), {"simctl", "runtime", "list", "-j"}, &output)) return {};
    const auto json = outputJson(output);
    if (!json || !json->is_object()) return {};
    // The whole answer is checked before any entry is used: one entry of an unexpected shape
    // rejects them all. Entries that are objects but lack a version are merely left out below.
    for (const auto& [key, entry] : json->items())
        if (!entry.is_object()) return {};

    std::vector<RuntimeInfo> infos;
    for (const auto& [key, entry] : json->items())
        if (auto info = RuntimeInfo::read(key, entry)) infos.push_back(std::move(*info));
    return oldRuntimes(infos, runtimesInUse(control), now);
}

const std::vector<std::string>& Cleanup::deviceSupportFolders() {
    static const std::vector<std::string> folders{
        "~/Library/Developer/Xcode/iOS DeviceSupport", "~/Library/Developer/Xcode/watchOS DeviceSupport",
        "~/Library/Developer/Xcode/tvOS DeviceSupport", "~/Library/Developer/Xcode/visionOS DeviceSupport"};
    return folders;
}

std::vector<std::string> Cleanup::deviceSupport() {
    std::vector<std::string> offered;
    for (const auto& tilded : deviceSupportFolders()) {
        const std::string folder = expandTilde(tilded);
        struct stat status {};
        // `stat` follows a link, so this only shows that a folder is reached; `isSafePath` is the
        // test of the path itself.
        if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !isSafePath(folder)) continue;

        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        std::error_code error;
        // The overloads taking an error code end the loop when the folder cannot be read, where
        // the others would throw.
        for (std::filesystem::directory_iterator listing(folder, error);
             !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) {
            const std::string name = listing->path().filename().string();
            // A name without a version is neither offered nor counted among the versions to keep.
            if (auto version = versionNumbers(name)) entries.emplace_back(folder + "/" + name, std::move(*version));
        }
        if (entries.empty()) continue;

        std::vector<std::vector<int64_t>> versions;
        for (const auto& entry : entries) versions.push_back(entry.second);
        // The swapped arguments sort the oldest first, so the loop below walks from the back to
        // meet the newest first.
        std::stable_sort(versions.begin(), versions.end(),
                         [](const auto& a, const auto& b) { return isNewerVersion(b, a); });
        // The limit counts distinct keys, not folders. With a limit of two and 17.0.1, 17.0, 16.4
        // and 15.5, the first two add only "17.0", 16.4 adds "16.4" and the walk stops, so just
        // the 15.5 folder is offered.
        std::set<std::string> keptKeys;
        for (auto version = versions.rbegin(); version != versions.rend() && keptKeys.size() < keptDeviceSupportKeys;
             ++version)
            keptKeys.insert(versionKey(*version));

        for (const auto& [path, version] : entries)
            if (!keptKeys.contains(versionKey(version))) offered.push_back(path);
    }
    std::sort(offered.begin(), offered.end());
    return offered;
}

}  // namespace norvo
