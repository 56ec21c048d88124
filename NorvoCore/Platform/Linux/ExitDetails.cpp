/*
 * Tells whether the kernel killed for lack of memory in a process's own cgroup, by comparing two
 * readings of the `oom_kill` count in `memory.events`. `mark` takes the first while the process
 * can still be read under `proc_`, and keeps the path with the count. `word` takes the second from
 * that path alone, so it needs nothing of the process any more.
 */
#include "NorvoCore/Platform/ExitDetails.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/MemoryStatus.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <charconv>
#include <sstream>
#include <string>

namespace norvo {
namespace {

std::optional<uint64_t> oomKills(const std::filesystem::path& events) {
    const auto text = readFile(events);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string key, value; lines >> key >> value;) {
        if (key != "oom_kill") continue;
        uint64_t count = 0;
        const auto result = std::from_chars(value.data(), value.data() + value.size(), count);
        // The whole value has to be a number that fits: "12x" or one past 64 bits gives no count
        // rather than part of one.
        if (result.ec != std::errc{} || result.ptr != value.data() + value.size()) return std::nullopt;
        return count;
    }
    return std::nullopt;
}

}  // namespace

ExitDetails::ExitDetails(std::filesystem::path proc, std::optional<std::filesystem::path> cgroupRoot)
    : proc_(std::move(proc)), cgroupRoot_(std::move(cgroupRoot)) {}

std::optional<ExitDetails::Mark> ExitDetails::mark(int32_t pid) const {
    if (pid <= 0) return std::nullopt;
    const auto cgroup = Cgroups::cgroupOf(proc_, std::to_string(pid));
    if (!cgroup) return std::nullopt;
    const std::filesystem::path path(*cgroup);
    // Only the leaf of this very process: a child of a limited process shares its
    // parent's, and a later process with the pid has another start.
    const auto owner = CeilingMemoryStatus::leafOwner(path.filename().string());
    if (!owner || owner->pid != pid) return std::nullopt;
    const auto statText = readFile(proc_ / std::to_string(pid) / "stat");
    const auto stat = statText ? ProcFS::parseStat(pid, *statText) : std::nullopt;
    if (!stat || stat->startTicks != owner->startTicks) return std::nullopt;
    const auto root = cgroupRoot_ ? cgroupRoot_ : Cgroups::mountPoint(proc_);
    if (!root) return std::nullopt;
    // `relative_path` takes off the leading slash: joining "/a/b" as it stands would drop the root
    // and give "/a/b" itself.
    const auto events = *root / path.relative_path() / "memory.events";
    const auto kills = oomKills(events);
    if (!kills) return std::nullopt;
    return Mark{events, *kills};
}

int64_t ExitDetails::word(const std::optional<Mark>& mark) const {
    if (!mark) return 0;
    const auto kills = oomKills(mark->events);
    // Only a rise counts: 2 in the mark and 3 now gives `memoryKill`, 2 and 2 gives 0, and so does
    // a file that can no longer be read.
    return kills && *kills > mark->kills ? memoryKill : 0;
}

}  // namespace norvo
