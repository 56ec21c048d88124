// The agent-facing views of a disk-usage scan and of the folders that could move to
// another disk.
#include "NorvoCore/Snapshot/Compact.hpp"

#include "NorvoCore/Cleanup/RelocationCandidates.hpp"
#include "NorvoCore/Cleanup/RelocationRecords.hpp"
#include "NorvoCore/Disks/DiskHistory.hpp"
#include "NorvoCore/Foundation/Files.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

namespace norvo::Compact {
namespace {

// The border and the share meet: 20971520000 / 200 is exactly 104857600, the fixed minimum, so the
// threshold does not jump where the rule changes. Change one of the three values and the others
// have to follow.
constexpr int64_t smallRootBytes = 20971520000;  // 20000 MiB
constexpr int64_t smallRootMinBytes = 104857600;  // 100 MiB
constexpr int64_t largeRootShare = 200;           // 0.5 % of the root
constexpr std::size_t largestFiles = 25;
constexpr double freeChangeDays = 7;
constexpr double candidateSeconds = 60;

std::string safetyText(DiskUsage::Safety safety) { return std::string(rawValue(safety)); }

// The switch has no default, so a compiler can warn when a new lock kind is added; a value outside
// the enumerators falls through to the Full Disk Access text.
std::string lockText(DiskUsage::Lock lock) {
    switch (lock) {
        case DiskUsage::Lock::privacy: return "macOS asks the owner first";
        case DiskUsage::Lock::noAccess: return "needs Full Disk Access";
    }
    return "needs Full Disk Access";
}

// The keys a folder, file or growth entry shares, named by the kind of its path in the
// owner's home; the kind too, for the keys an entry adds.
std::pair<Json, DiskUsage::Kind> kindEntry(const std::string& path, int64_t bytes, const std::string& home) {
    // The kind is worked out from the path and the home folder alone; the size plays no part in
    // it. The entry copies its texts before the kind itself is moved into the returned pair.
    auto kind = DiskUsage::kind(path, home);
    Json entry = {{"path", path}, {"size_gb", gbValue(bytes)}, {"safety", safetyText(kind.safety)}, {"what", kind.what}};
    return {std::move(entry), std::move(kind)};
}

// Folders below this size are left out of the tree, so that a whole disk stays readable.
int64_t minBytesFor(const DiskUsage::Node& root) {
    // A 10 GiB root keeps folders from 100 MiB up, while a 400 GiB root keeps those from 2 GiB up.
    // The threshold comes from the root once and then holds for every level of the tree.
    return root.bytes < smallRootBytes ? smallRootMinBytes : root.bytes / largeRootShare;
}

// Used space is total minus free and is held at 0, so a volume that reports more free bytes than
// its total does not show a negative figure. Purgeable space is given beside these numbers and is
// not subtracted from either.
Json volumeTable(const DiskUsage::Volume& volume) {
    return {{"name", volume.name},
            {"path", volume.path},
            {"startup", volume.isStartup},
            {"external", !volume.isInternal},
            {"total_gb", gbValue(volume.totalBytes)},
            {"used_gb", gbValue(std::max<int64_t>(0, volume.totalBytes - volume.freeBytes))},
            {"free_gb", gbValue(volume.freeBytes)},
            {"purgeable_gb", gbValue(volume.purgeableBytes)},
            {"format", volume.format}};
}

Json adviceEntry(const DiskUsage::Advice& advice) {
    return {{"path", advice.path},
            {"size_gb", gbValue(advice.bytes)},
            {"safety", safetyText(advice.kind.safety)},
            {"what", advice.kind.what},
            {"how", advice.kind.how}};
}

// Sums per safety class; each advice item counts once, but the folders may nest.
Json adviceTotals(const std::vector<DiskUsage::Advice>& advice) {
    // The array is indexed by the integer value of the safety class, so the enumerators must stay
    // within 0 to 2. A fourth class needs a larger array and a key of its own below.
    int64_t totals[3] = {0, 0, 0};
    for (const auto& item : advice) {
        // The sum stops at INT64_MAX instead of overflowing, which is undefined for signed
        // integers. The test runs before the addition: with a total of INT64_MAX - 10 and an item
        // of 20 bytes, the total becomes INT64_MAX. Taking at least 0 in the test keeps a negative
        // size from overflowing the subtraction itself.
        auto& total = totals[static_cast<int>(item.kind.safety)];
        total = total > INT64_MAX - std::max<int64_t>(0, item.bytes) ? INT64_MAX : total + item.bytes;
    }
    return {{"safe_gb", gbValue(totals[static_cast<int>(DiskUsage::Safety::safe)])},
            {"review_gb", gbValue(totals[static_cast<int>(DiskUsage::Safety::review)])},
            {"keep_gb", gbValue(totals[static_cast<int>(DiskUsage::Safety::keep)])}};
}

Json safetyLegend() {
    return {{"safe", "regenerates or is junk: can simply be removed (Clean up, Trash, build folders)"},
            {"review", "the owner's files, apps and backups: only the owner decides"},
            {"keep", "system, app data, libraries, cloud and backups: never delete by hand; use the way given in how"}};
}

// A record counts as connected unless its id is in the set. A record that was written after the
// set was built is therefore shown as connected.
Json movedEntry(const Relocation::Record& record, const std::set<std::string>& unplugged) {
    return {{"id", record.id},
            {"title", record.title},
            {"path", record.source},
            {"disk", record.volumeName},
            {"gb", gbValue(record.bytes)},
            {"disk_connected", !unplugged.contains(record.id)},
            {"temporary_folder_on_mac", record.fallback}};
}

}  // namespace

// ---- Disk usage ----------------------------------------------------------------------------

Json node(const DiskUsage::Node& folder, int64_t level, int64_t minBytes, int64_t depth, const std::string& home) {
    // Builds the entry for this folder and then calls itself for the children that pass the
    // filter. The size limit is tested by the parent, so the folder handed in by the caller is
    // shown however small it is.
    Json entry = kindEntry(folder.path, folder.bytes, home).first;
    if (folder.lock) {
        entry["not_counted"] = lockText(*folder.lock);
        // A locked folder has no trustworthy size, so the number set by the shared keys is
        // replaced with null; a 0 would read as an empty folder.
        entry["size_gb"] = nullptr;
    }
    // Depth counts the levels below the first folder: 0 gives that folder alone, 1 adds its direct
    // children. The entry then has no children key.
    if (level >= depth) return entry;
    Json children = Json::array();
    // Directly under the root a locked folder is listed whatever its size, so that the reader
    // learns what the scan could not count. Deeper down a locked folder has to reach the size
    // limit like the others.
    for (const auto& child : folder.children)
        if (child.bytes >= minBytes || (level == 0 && child.lock))
            children.push_back(node(child, level + 1, minBytes, depth, home));
    // The key is left out when nothing passed the filter, so a missing list can mean no
    // subfolders, only small ones, or the depth limit.
    if (!children.empty()) entry["children"] = std::move(children);
    return entry;
}

Json bigFile(const DiskUsage::BigFile& file, const std::string& home) {
    Json entry = kindEntry(file.path, file.bytes, home).first;
    // The key is present in every entry; null stands for a file without a known modification time.
    entry["modified"] = file.modified ? Json(file.modified->iso8601()) : Json(nullptr);
    return entry;
}

Json change(const DiskUsage::Change& growth, const std::string& home) {
    // Growth entries also need the kind's advice on how to free the space, which the folder tree
    // and the large files leave out.
    auto [entry, kind] = kindEntry(growth.path, growth.bytes, home);
    entry["how"] = kind.how;
    return entry;
}

Json diskReport(const DiskUsage::Report& report, int64_t depth, const std::string& home,
                const std::filesystem::path& store, const Clock& clock) {
    Json files = Json::array();
    // Takes the first 25 in the order of the report. Nothing is sorted here, so the list holds the
    // largest files only if the report already puts them first.
    for (std::size_t i = 0; i < std::min(largestFiles, report.bigFiles.size()); ++i)
        files.push_back(bigFile(report.bigFiles[i], home));
    Json advice = Json::array();
    for (const auto& item : report.advice) advice.push_back(adviceEntry(item));
    Json skipped = Json::array();
    for (const auto& folder : report.skipped) skipped.push_back(folder.path);
    Json grew = Json::array();
    for (const auto& growth : report.recent) grew.push_back(change(growth, home));

    // The totals are summed from the report's own advice, not from the JSON list that is moved
    // into the result beside them. Unlike the large files, the advice is passed on in full.
    Json result = {{"volume", volumeTable(report.volume)},
                   {"scanned", node(report.root, 0, minBytesFor(report.root), depth, home)},
                   {"largest_files", std::move(files)},
                   {"advice", std::move(advice)},
                   {"advice_totals_may_overlap", adviceTotals(report.advice)},
                   {"not_counted", std::move(skipped)},
                   {"full_disk_access", report.fullDiskAccess},
                   {"complete", report.complete},
                   {"seconds", truncated(report.seconds)},
                   {"scanned_at", report.date.iso8601()},
                   {"safety_legend", safetyLegend()},
                   {"grew_recently", std::move(grew)},
                   {"grew_recently_basis",
                    report.recentSince
                        ? "grown since the scan of " + report.recentSince->iso8601()
                        : std::string("files created or changed in the last 7 days (no earlier scan to compare with yet)")}};
    // Compares the current free space with the stored history of the same volume path over seven
    // days. Without a usable earlier value both keys are absent, which differs from a change of 0.
    if (const auto free = DiskHistory::freeChange(report.volume.path, freeChangeDays, report.volume.freeBytes,
                                                  clock.now(), store)) {
        result["free_change_gb"] = gbValue(free->bytes);
        result["free_change_since"] = free->since.iso8601();
    }
    return result;
}

// ---- Moving folders to another disk --------------------------------------------------------

Json candidate(const Relocation::Candidate& candidate) {
    Json entry = {{"id", candidate.id},
                  {"title", candidate.title},
                  {"path", candidate.path},
                  {"without_disk", candidate.regrows ? "an empty folder on the Mac: the cache builds again"
                                                     : "unavailable until the disk is connected"}};
    // The size is added only when it is known, so a folder that was not measured has no gb key
    // instead of a misleading 0.
    if (candidate.bytes) entry["gb"] = gbValue(*candidate.bytes);
    if (candidate.blocked) entry["blocked"] = *candidate.blocked;
    return entry;
}

Json moveDisk(const Relocation::Disk& disk) {
    Json entry = {{"name", disk.name},
                  {"path", disk.path},
                  {"free_gb", gbValue(disk.freeBytes)},
                  {"format", disk.format},
                  {"encrypted", disk.encrypted}};
    // An unsuitable disk stays in the list with its reason, so the owner can see why it cannot be
    // picked.
    if (disk.problem) entry["cannot_use"] = *disk.problem;
    return entry;
}

// Only reads: the records, the candidates, the disks, and the records once more. The two sources
// replace the real machine when they are set; an empty function selects the real search.
Json movePreview(const CandidateSource& candidates, const DiskSource& disks, const std::string& home,
                 const std::filesystem::path& store) {
    // Connection is judged by whether the record's destination path exists. The answer is taken
    // once, before the slow candidate search, and reused by record id when the moved folders are
    // listed.
    std::set<std::string> unplugged;
    for (const auto& record : Relocation::records(store))
        if (!pathExists(record.destination)) unplugged.insert(record.id);

    Json items = Json::array();
    // Both branches get the same limit of 60 seconds. Only the real search needs a measurer and
    // the store.
    const auto found = candidates ? candidates(home, candidateSeconds)
                                  : Relocation::candidates(home, candidateSeconds, DiskReport::measurer(), store);
    for (const auto& entry : found) items.push_back(candidate(entry));

    Json targets = Json::array();
    for (const auto& disk : disks ? disks() : Relocation::disks()) targets.push_back(moveDisk(disk));

    // Read again: a move may have finished while the candidates were measured.
    Json done = Json::array();
    for (const auto& record : Relocation::records(store)) done.push_back(movedEntry(record, unplugged));

    return {{"items", std::move(items)},
            {"disks", std::move(targets)},
            {"moved", std::move(done)},
            {"note",
             "Nothing was moved. Show this to the owner, then ask with suggest_move; the owner picks the disk and "
             "confirms in Kestu Velsar."}};
}

}  // namespace norvo::Compact
