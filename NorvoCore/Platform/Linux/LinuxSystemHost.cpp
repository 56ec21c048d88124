// How Linux answers each question of the system seam.
//
// Processor ticks: the per-processor "cpuN" lines of /proc/stat. user and nice as they
//   are; system also takes the interrupt and soft-interrupt time (kernel work done on
//   that processor); iowait counts as idle; steal time (taken by a hypervisor) and the
//   guest columns (already inside user and nice) are left out. On a hybrid machine the
//   efficiency processors are listed first and the rest follow in kernel order, because
//   the figures built on top treat the first `efficiency` processors as the small ones.
// Page counts: /proc/meminfo and /proc/vmstat, in pages of the system page size.
//   internal = anonymous LRU pages (Active(anon) + Inactive(anon), shared memory
//   included), external = file LRU pages (Active(file) + Inactive(file)), wired =
//   Unevictable + kernel memory (SUnreclaim + KernelStack + PageTables), compressor =
//   the zswap pool (Zswap), purgeable and speculative 0; swap-outs = pswpout.
// Named values:
//   "kern.memorystatus_vm_pressure_level": from /proc/pressure/memory, see pressureLevel.
//   "vm.swapusage": SwapTotal and SwapFree of /proc/meminfo in the 32-byte record
//     (total, available, used as unsigned 64-bit; page size and an encrypted flag as
//     unsigned 32-bit).
//   "hw.nperflevels", "hw.perflevelN.name", "hw.perflevelN.logicalcpu": the hybrid
//     processor groups /sys/devices/cpu_core (level "Performance") and
//     /sys/devices/cpu_atom (level "Efficiency"), in that order; a uniform machine has
//     neither, so the names are unknown there.
//   "hw.model": the DMI product name (/sys/class/dmi/id/product_name).
//   "machdep.cpu.brand_string": the first "model name" of /proc/cpuinfo.
//   "kern.boottime": the 16-byte time record (seconds as signed 64-bit, then
//     microseconds) of the "btime" line of /proc/stat, which has whole seconds only.
// Load averages: /proc/loadavg. Processors: /sys/devices/system/cpu/online. Memory:
//   MemTotal. Uptime: the monotonic clock.
// Thermal state: the thermal zones of /sys/class/thermal against their own trip points.
//   A zone at or above a "critical" or "hot" trip is critical (3), at or above a
//   "passive" trip (where the kernel starts throttling) serious (2), at or above its
//   highest "active" trip (its last fan stage) fair (1), else nominal (0). The hottest
//   zone decides. No zone with a readable temperature: unknown (-1).
// Low Power Mode: the platform power profile (/sys/firmware/acpi/platform_profile) is
//   "low-power".
// Volumes: /proc/self/mountinfo and statvfs. Listed are "/" (always, so the boot volume
//   is known) and real file systems: those on a block device (source under /dev/), zfs,
//   btrfs and bcachefs, and network file systems (listed, then dropped as not local).
//   Left out as hidden: pseudo and memory file systems, the boot and firmware
//   partitions (/boot, /efi), a second mount of a file system already listed (bind
//   mounts, btrfs subvolumes) and mounts on files. Total = blocks × fragment size,
//   available = blocks available to ordinary users; Linux has no separate figure for
//   "important" use. Read-only from statvfs or the mount options. The name is the file
//   system label of /dev/disk/by-label, when there is one. The root file system is the
//   mount at "/"; the format and the type are the mount's file-system type ("ext4").
//   Internal: the whole disk behind the mount (by its device number, else by the source's
//   name under /sys/class/block) is neither removable nor below a USB device; unknown
//   without such a disk.
#include "NorvoCore/Platform/Linux/TextFields.hpp"
#include "NorvoCore/Platform/Linux/LinuxSystemHost.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Platform/Linux/KernelFiles.hpp"
#include "NorvoCore/Platform/Linux/SysBlock.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace norvo {
namespace {

using linux_text::number;
using linux_text::readInteger;
using linux_text::splitFields;
using linux_text::splitLines;
using linux_text::trimmed;

// Pressure-stall shares (percent of the last 10 seconds) at which memory counts as
// short: any task stalled 10 % of the time is a warning; every task stalled together
// 10 % of the time is critical.
constexpr double warningSomeShare = 10.0;
constexpr double criticalFullShare = 10.0;

// "Name:   1234 kB" lines, values in kB.
std::map<std::string, uint64_t, std::less<>> memoryInfo(const std::optional<std::string>& text) {
    std::map<std::string, uint64_t, std::less<>> values;
    if (!text) return values;
    for (const auto line : splitLines(*text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto fields = splitFields(line.substr(colon + 1));
        if (fields.empty()) continue;
        if (const auto value = number<uint64_t>(fields[0])) values.emplace(std::string(line.substr(0, colon)), *value);
    }
    return values;
}

uint64_t entry(const std::map<std::string, uint64_t, std::less<>>& values, std::string_view name) {
    const auto found = values.find(name);
    return found == values.end() ? 0 : found->second;
}

uint64_t pageSize() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

template <class Int>
void appendBytes(std::vector<uint8_t>& bytes, Int value) {
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

std::vector<uint8_t> int32Value(int32_t value) {
    std::vector<uint8_t> bytes;
    appendBytes(bytes, value);
    return bytes;
}

std::vector<uint8_t> textValue(std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// mountinfo escapes space, tab, line feed and backslash as three octal digits.
std::string unescapeOctal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// udev writes unusual bytes of a label as "\xHH".
std::string unescapeHex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            unsigned value = 0;
            const auto digits = text.substr(i + 2, 2);
            const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            if (result.ec == std::errc{} && result.ptr == digits.data() + 2) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

struct Mount {
    std::string device;  // "major:minor"
    std::string root;
    std::string path;
    std::string options;
    std::optional<std::string> type;
    std::optional<std::string> source;
};

std::vector<Mount> parseMountInfo(std::string_view text) {
    std::vector<Mount> mounts;
    for (const auto line : splitLines(text)) {
        const auto fields = splitFields(line);
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 3)
            continue;
        Mount mount;
        mount.device = std::string(fields[2]);
        mount.root = unescapeOctal(fields[3]);
        mount.path = unescapeOctal(fields[4]);
        mount.options = std::string(fields[5]);
        mount.type = unescapeOctal(separator[1]);
        mount.source = unescapeOctal(separator[2]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

bool hasOption(std::string_view options, std::string_view option) {
    while (!options.empty()) {
        const auto comma = options.find(',');
        if (options.substr(0, comma) == option) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

bool isNetworkType(std::string_view type) {
    static constexpr std::string_view network[] = {"nfs",  "nfs4",      "cifs", "smb3",       "smbfs",
                                                    "ceph", "glusterfs", "afs",  "fuse.sshfs", "lustre"};
    return std::find(std::begin(network), std::end(network), type) != std::end(network);
}

bool isRealFileSystem(const Mount& mount) {
    static constexpr std::string_view withoutDevice[] = {"zfs", "btrfs", "bcachefs"};
    const std::string type = mount.type.value_or("");
    if (isNetworkType(type)) return true;
    if (std::find(std::begin(withoutDevice), std::end(withoutDevice), type) != std::end(withoutDevice)) return true;
    return mount.source && mount.source->starts_with("/dev/");
}

bool isBootPartition(std::string_view path) {
    return path == "/boot" || path.starts_with("/boot/") || path == "/efi" || path.starts_with("/efi/");
}

}  // namespace

std::set<int64_t> LinuxSystemHost::processorList(std::string_view text) {
    std::set<int64_t> processors;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string item = trimmed(rest.substr(0, comma));
        const auto dash = item.find('-');
        const auto first = number<int64_t>(std::string_view(item).substr(0, dash));
        const auto last = dash == std::string::npos ? first : number<int64_t>(std::string_view(item).substr(dash + 1));
        if (first && last && *first >= 0 && *last >= *first && *last - *first < 65536)
            for (int64_t cpu = *first; cpu <= *last; ++cpu) processors.insert(cpu);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return processors;
}

int32_t LinuxSystemHost::pressureLevel(std::string_view pressureFile) {
    double some = 0, full = 0;
    for (const auto line : splitLines(pressureFile)) {
        const auto fields = splitFields(line);
        if (fields.size() < 2 || !fields[1].starts_with("avg10=")) continue;
        const auto share = number<double>(fields[1].substr(6));
        if (!share) continue;
        if (fields[0] == "some") some = *share;
        if (fields[0] == "full") full = *share;
    }
    if (full >= criticalFullShare) return 4;
    if (some >= warningSomeShare) return 2;
    return 1;
}

std::vector<LinuxSystemHost::Level> LinuxSystemHost::performanceLevels() const {
    std::vector<Level> levels;
    const std::pair<const char*, const char*> groups[] = {{"cpu_core", "Performance"}, {"cpu_atom", "Efficiency"}};
    for (const auto& [folder, name] : groups) {
        const auto text = KernelFiles::read(roots_.sys / "devices" / folder / "cpus");
        if (!text) continue;
        Level level{name, 0, processorList(*text)};
        level.cores = static_cast<int64_t>(level.processors.size());
        levels.push_back(std::move(level));
    }
    return levels;
}

std::optional<std::vector<SystemHost::ProcessorTicks>> LinuxSystemHost::processorTicks() {
    const auto text = procFile("stat");
    if (!text) return std::nullopt;
    std::vector<std::pair<int64_t, ProcessorTicks>> processors;
    for (const auto line : splitLines(*text)) {
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        const auto fields = splitFields(line);
        const auto id = number<int64_t>(fields[0].substr(3));
        if (!id || fields.size() < 5) continue;
        // user nice system idle iowait irq softirq steal guest guest_nice
        uint64_t column[7] = {};
        for (std::size_t i = 0; i < 7 && i + 1 < fields.size(); ++i) column[i] = number<uint64_t>(fields[i + 1]).value_or(0);
        ProcessorTicks ticks;
        ticks.user = column[0];
        ticks.nice = column[1];
        ticks.system = column[2] + column[5] + column[6];
        ticks.idle = column[3] + column[4];
        processors.emplace_back(*id, ticks);
    }
    std::set<int64_t> efficiency;
    for (const auto& level : performanceLevels())
        if (level.name == "Efficiency") efficiency.insert(level.processors.begin(), level.processors.end());
    if (!efficiency.empty())
        std::stable_partition(processors.begin(), processors.end(),
                              [&](const auto& processor) { return efficiency.contains(processor.first); });
    std::vector<ProcessorTicks> list;
    list.reserve(processors.size());
    for (const auto& processor : processors) list.push_back(processor.second);
    return list;
}

void LinuxSystemHost::beginPass() { passFiles_.begin(); }

void LinuxSystemHost::endPass() { passFiles_.end(); }

std::optional<std::string> LinuxSystemHost::procFile(std::string_view name) {
    return passFiles_.get(name, [&] { return KernelFiles::read(roots_.proc / name); });
}

std::optional<SystemHost::VMCounts> LinuxSystemHost::vmStatistics() {
    const auto info = memoryInfo(procFile("meminfo"));
    if (!info.contains("MemTotal")) return std::nullopt;
    const uint64_t page = pageSize();
    const auto pages = [&](std::initializer_list<std::string_view> names) {
        uint64_t kilobytes = 0;
        for (const auto name : names) kilobytes += entry(info, name);
        return kilobytes * 1024 / page;
    };
    VMCounts counts;
    counts.pageSize = page;
    counts.free = pages({"MemFree"});
    counts.active = pages({"Active"});
    counts.inactive = pages({"Inactive"});
    counts.wired = pages({"Unevictable", "SUnreclaim", "KernelStack", "PageTables"});
    counts.compressor = pages({"Zswap"});
    counts.purgeable = 0;
    counts.external = pages({"Active(file)", "Inactive(file)"});
    counts.internal = pages({"Active(anon)", "Inactive(anon)"});
    counts.speculative = 0;
    if (const auto vmstat = procFile("vmstat")) {
        for (const auto line : splitLines(*vmstat)) {
            const auto fields = splitFields(line);
            if (fields.size() >= 2 && fields[0] == "pswpout") counts.swapOuts = number<uint64_t>(fields[1]).value_or(0);
        }
    }
    return counts;
}

std::optional<std::vector<uint8_t>> LinuxSystemHost::namedValue(std::string_view name) {
    if (name != "hw.model" && name != "machdep.cpu.brand_string") return readNamedValue(name);
    std::lock_guard guard(fixedLock_);
    if (const auto found = fixed_.find(name); found != fixed_.end()) return found->second;
    auto value = readNamedValue(name);
    if (value) fixed_.emplace(std::string(name), *value);
    return value;
}

std::optional<std::vector<uint8_t>> LinuxSystemHost::readNamedValue(std::string_view name) {
    if (name == "kern.memorystatus_vm_pressure_level") {
        const auto text = KernelFiles::read(roots_.proc / "pressure" / "memory");
        if (!text) return std::nullopt;
        return int32Value(pressureLevel(*text));
    }
    if (name == "vm.swapusage") {
        const auto info = memoryInfo(procFile("meminfo"));
        if (!info.contains("SwapTotal") || !info.contains("SwapFree")) return std::nullopt;
        const uint64_t total = entry(info, "SwapTotal") * 1024;
        const uint64_t available = std::min(total, entry(info, "SwapFree") * 1024);
        std::vector<uint8_t> record;
        appendBytes(record, total);
        appendBytes(record, available);
        appendBytes(record, total - available);
        appendBytes(record, static_cast<uint32_t>(pageSize()));
        appendBytes(record, uint32_t{0});
        return record;
    }
    if (name == "hw.model") {
        const auto text = readFile(roots_.sys / "class" / "dmi" / "id" / "product_name");
        if (!text || trimmed(*text).empty()) return std::nullopt;
        return textValue(trimmed(*text));
    }
    if (name == "machdep.cpu.brand_string") {
        const auto text = readFile(roots_.proc / "cpuinfo");
        if (!text) return std::nullopt;
        for (const auto line : splitLines(*text)) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "model name") continue;
            return textValue(trimmed(line.substr(colon + 1)));
        }
        return std::nullopt;
    }
    if (name == "kern.boottime") {
        const auto text = procFile("stat");
        if (!text) return std::nullopt;
        for (const auto line : splitLines(*text)) {
            const auto fields = splitFields(line);
            if (fields.size() < 2 || fields[0] != "btime") continue;
            const auto seconds = number<int64_t>(fields[1]);
            if (!seconds) return std::nullopt;
            std::vector<uint8_t> record;
            appendBytes(record, *seconds);
            appendBytes(record, int64_t{0});
            return record;
        }
        return std::nullopt;
    }
    if (name.starts_with("hw.")) {
        const auto levels = performanceLevels();
        if (name == "hw.nperflevels") {
            if (levels.empty()) return std::nullopt;
            return int32Value(static_cast<int32_t>(levels.size()));
        }
        constexpr std::string_view prefix = "hw.perflevel";
        if (!name.starts_with(prefix)) return std::nullopt;
        const auto rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        const auto index = number<std::size_t>(rest.substr(0, dot));
        if (!index || dot == std::string_view::npos || *index >= levels.size()) return std::nullopt;
        const auto& level = levels[*index];
        if (rest.substr(dot) == ".name") return textValue(level.name);
        if (rest.substr(dot) == ".logicalcpu") return int32Value(static_cast<int32_t>(level.cores));
    }
    return std::nullopt;
}

std::array<double, 3> LinuxSystemHost::loadAverages() {
    std::array<double, 3> averages{0, 0, 0};
    const auto text = KernelFiles::read(roots_.proc / "loadavg");
    if (!text) return averages;
    const auto fields = splitFields(*text);
    for (std::size_t i = 0; i < 3 && i < fields.size(); ++i) averages[i] = number<double>(fields[i]).value_or(0);
    return averages;
}

int64_t LinuxSystemHost::activeProcessorCount() {
    if (const auto text = KernelFiles::read(roots_.sys / "devices" / "system" / "cpu" / "online")) {
        const auto count = processorList(*text).size();
        if (count > 0) return static_cast<int64_t>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

uint64_t LinuxSystemHost::physicalMemory() {
    const auto info = memoryInfo(procFile("meminfo"));
    if (const auto total = entry(info, "MemTotal")) return total * 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? static_cast<uint64_t>(pages) * pageSize() : 0;
}

double LinuxSystemHost::uptime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int64_t LinuxSystemHost::thermalState() {
    std::error_code error;
    std::filesystem::directory_iterator zones(roots_.sys / "class" / "thermal", error);
    if (error) return -1;
    bool readable = false;
    int64_t state = 0;
    for (const auto& zone : zones) {
        if (!zone.path().filename().string().starts_with("thermal_zone")) continue;
        if (const auto mode = readFile(zone.path() / "mode"); mode && trimmed(*mode) == "disabled") continue;
        const auto temperature = readInteger(zone.path() / "temp");
        if (!temperature) continue;
        readable = true;
        std::vector<std::pair<std::string, int64_t>> trips;
        for (int index = 0;; ++index) {
            const std::string stem = "trip_point_" + std::to_string(index) + "_";
            const auto type = readFile(zone.path() / (stem + "type"));
            if (!type) break;
            const auto at = readInteger(zone.path() / (stem + "temp"));
            if (at && *at > 0) trips.emplace_back(trimmed(*type), *at);
        }
        int64_t highestActive = 0;
        for (const auto& [type, at] : trips)
            if (type == "active") highestActive = std::max(highestActive, at);
        for (const auto& [type, at] : trips) {
            if (*temperature < at) continue;
            if (type == "critical" || type == "hot") state = std::max<int64_t>(state, 3);
            else if (type == "passive") state = std::max<int64_t>(state, 2);
            else if (type == "active" && at == highestActive) state = std::max<int64_t>(state, 1);
        }
    }
    return readable ? state : -1;
}

bool LinuxSystemHost::lowPowerMode() {
    const auto profile = KernelFiles::read(roots_.sys / "firmware" / "acpi" / "platform_profile");
    return profile && trimmed(*profile) == "low-power";
}

namespace {

struct VolumeReader {
    const std::filesystem::path& dev;
    const std::filesystem::path& sys;
    std::optional<std::map<std::string, std::string>> labels;  // canonical device → label, read when first needed
    LinuxSystemHost::VolumeFacts* facts = nullptr;             // what earlier reads found, when kept

    std::optional<std::string> label(const std::string& source) {
        if (!facts) return readLabel(source);
        if (const auto found = facts->labels.find(source); found != facts->labels.end()) return found->second;
        auto result = readLabel(source);
        facts->labels.emplace(source, result);
        return result;
    }

    std::optional<std::string> readLabel(const std::string& source) {
        if (!source.starts_with("/dev/")) return std::nullopt;
        if (!labels) {
            labels.emplace();
            const auto folder = dev / "disk" / "by-label";
            std::error_code error;
            for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                const auto device = std::filesystem::canonical(it->path(), error);
                if (!error) labels->emplace(device.string(), unescapeHex(it->path().filename().string()));
                error.clear();
            }
        }
        std::error_code error;
        const auto device = std::filesystem::canonical(dev / source.substr(5), error);
        if (error) return std::nullopt;
        const auto found = labels->find(device.string());
        if (found == labels->end()) return std::nullopt;
        return found->second;
    }

    std::optional<SystemHost::VolumeValues> values(const std::string& path, const Mount* mount) {
        struct statvfs info {};
        if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
        SystemHost::VolumeValues values;
        values.totalCapacity = static_cast<int64_t>(static_cast<uint64_t>(info.f_blocks) * info.f_frsize);
        values.availableCapacity = static_cast<int64_t>(static_cast<uint64_t>(info.f_bavail) * info.f_frsize);
        values.isReadOnly = (info.f_flag & ST_RDONLY) != 0 || (mount && hasOption(mount->options, "ro"));
        if (mount && mount->type) values.isLocal = !isNetworkType(*mount->type);
        if (mount && mount->source) values.name = label(*mount->source);
        values.isRootFileSystem = path == "/";
        if (mount && mount->type) {
            values.formatDescription = mount->type;
            values.fileSystemType = mount->type;
        }
        if (mount) values.isInternal = internal(*mount);
        return values;
    }

    std::optional<bool> internal(const Mount& mount) {
        if (!facts) return readInternal(mount);
        const std::string key = mount.device + "\n" + mount.source.value_or("");
        if (const auto found = facts->internal.find(key); found != facts->internal.end()) return found->second;
        const auto result = readInternal(mount);
        facts->internal.emplace(key, result);
        return result;
    }

    // Unknown for a file system without a disk of its own (network, pools, memory).
    std::optional<bool> readInternal(const Mount& mount) {
        std::string name;
        if (mount.source && mount.source->starts_with("/dev/")) name = lastComponent(*mount.source);
        const auto disk = SysBlock::wholeDisk(sys, mount.device, name);
        if (!disk) return std::nullopt;
        return SysBlock::isInternal(sys, *disk);
    }
};

}  // namespace

std::optional<std::vector<SystemHost::VolumeEntry>> LinuxSystemHost::mountedVolumes() {
    const auto text = KernelFiles::read(roots_.proc / "self" / "mountinfo");
    if (!text) return std::nullopt;
    // A later mount on the same point hides the earlier one: keep its place, take its details.
    std::vector<Mount> mounts;
    std::map<std::string, std::size_t> byPath;
    for (auto& mount : parseMountInfo(*text)) {
        if (const auto found = byPath.find(mount.path); found != byPath.end()) {
            mounts[found->second] = std::move(mount);
        } else {
            byPath.emplace(mount.path, mounts.size());
            mounts.push_back(std::move(mount));
        }
    }
    std::set<std::string> devices;
    if (const auto root = byPath.find("/"); root != byPath.end()) devices.insert(mounts[root->second].device);
    std::vector<const Mount*> shown;
    for (const auto& mount : mounts) {
        if (mount.path == "/") {
            shown.push_back(&mount);
            continue;
        }
        if (!isRealFileSystem(mount) || isBootPartition(mount.path)) continue;
        if (devices.contains(mount.device) || !isFolder(mount.path)) continue;
        devices.insert(mount.device);
        shown.push_back(&mount);
    }
    // The facts of the last read hold while the mount table and the label folder are
    // as they were; they are worked out without the lock (a volume may be slow to answer).
    std::optional<int64_t> labelsAt;
    struct stat folder {};
    if (::stat((roots_.dev / "disk" / "by-label").c_str(), &folder) == 0)
        labelsAt = static_cast<int64_t>(folder.st_mtim.tv_sec) * 1'000'000'000 + folder.st_mtim.tv_nsec;
    VolumeFacts facts;
    {
        std::lock_guard guard(volumesLock_);
        if (volumeFacts_.mounts == *text && volumeFacts_.labelsAt == labelsAt) facts = volumeFacts_;
    }
    facts.mounts = *text;
    facts.labelsAt = labelsAt;
    VolumeReader reader{roots_.dev, roots_.sys, std::nullopt, &facts};
    std::vector<VolumeEntry> entries;
    if (!byPath.contains("/")) entries.push_back({"/", reader.values("/", nullptr)});
    for (const Mount* mount : shown) entries.push_back({mount->path, reader.values(mount->path, mount)});
    std::lock_guard guard(volumesLock_);
    volumeFacts_ = std::move(facts);
    return entries;
}

std::optional<SystemHost::VolumeValues> LinuxSystemHost::volumeValues(const std::string& path) {
    std::vector<Mount> mounts;
    if (const auto text = KernelFiles::read(roots_.proc / "self" / "mountinfo")) mounts = parseMountInfo(*text);
    const Mount* mount = nullptr;
    for (const auto& candidate : mounts)
        if (candidate.path == path) mount = &candidate;
    VolumeReader reader{roots_.dev, roots_.sys, std::nullopt};
    return reader.values(path, mount);
}

SystemHost& SystemHost::live() {
    static LinuxSystemHost host;
    return host;
}

}  // namespace norvo
