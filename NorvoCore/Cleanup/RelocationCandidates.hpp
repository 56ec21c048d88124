// What could be moved to another disk and where to: the known large folders of the home
// worth moving, the outside disks that could take them with the reason one is unfit, and the
// rule that refuses a folder the owner picked by hand. Nothing here changes anything on disk.
#pragma once
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Hashing.hpp"
#include "NorvoCore/Platform/BlockDevices.hpp"
#include "NorvoCore/Platform/SystemHost.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Workload/DiskReport.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::Relocation {

// One known large folder of the home.
struct Target {
    std::string id;
    std::string title;     // shown to people
    std::string path;      // below the home folder, no leading "/"
    bool regrows = false;  // a cache its program fills again by itself
    bool isProtected = false;  // under the system's privacy protection: readable only with full disk access

    bool operator==(const Target&) const = default;
};

// The fixed table of known large folders, always the same 16 rows in the same order.
std::span<const Target> targets();

// A folder smaller than this many bytes (two hundred million, not 200 MiB) is not offered.
inline constexpr int64_t worthBytes = 200000000;

// One offered folder.
struct Candidate {
    std::string id;
    std::string title;
    std::string path;              // the home as given, "/", the target's path
    std::optional<int64_t> bytes;  // absent when not measured or not measured in time
    bool regrows = false;
    std::optional<std::string> blocked;  // why it cannot be moved now

    bool operator==(const Candidate&) const = default;
    NORVO_CODING(Candidate, id, title, path, bytes, regrows, blocked)
};

// One outside volume as a possible destination.
struct Disk {
    std::string path;  // mount point
    std::string name;
    int64_t totalBytes = 0;
    int64_t freeBytes = 0;  // the larger of the volume's figure and a fresh file-system query
    std::string format;
    bool encrypted = false;
    std::optional<std::string> problem;  // why it is unfit as a destination

    bool operator==(const Disk&) const = default;
    NORVO_CODING(Disk, path, name, totalBytes, freeBytes, format, encrypted, problem)
};

// Measures a folder: whole KiB, or nothing when it gave nothing within `timeout` seconds.
using Measurer = DiskReport::Measurer;

// The folders of `home` worth moving, largest first (unmeasured ones count as 0; equal sizes
// keep the table's order). A folder that is recorded as moved, is not a real folder (a link
// left by a move) or was measured below `worthBytes` is left out; a protected folder this
// process cannot read is offered blocked and never measured. Each folder is measured with
// its own deadline of `timeout` seconds, several at once.
std::vector<Candidate> candidates(const std::string& home, double timeout,
                                  const Measurer& measure = DiskReport::measurer(),
                                  const std::filesystem::path& store = NorvoStore::root());

// Every mounted volume that is neither the startup volume nor internal, checked, in the order
// of `DiskUsage::volumes`.
std::vector<Disk> disks(SystemHost& host = SystemHost::live(), BlockDevices& devices = BlockDevices::system());

// File-system types that keep owners, permissions and links; a volume of any other type is
// unfit. Compared exactly.
std::span<const std::string_view> keepingFileSystems();

// One volume as a destination. Its problem, the first that applies: a file system that loses
// permissions and links; a disk image (unless KESTU_MOVE_ALLOW_IMAGES is present); a Time
// Machine disk; a mount point this process may not write to.
Disk checkDisk(const DiskUsage::Volume& volume, SystemHost& host = SystemHost::live(),
               BlockDevices& devices = BlockDevices::system());

// Why the folder at `path` must not be moved, or nothing when it may be. `home` is the home
// folder; both are standardised first (a leading "~" stands for `home`).
std::optional<std::string> refusal(std::string_view path, std::string_view home,
                                   const std::filesystem::path& store = NorvoStore::root());

// The current user's home folder.
std::string home();

// `measure` of the path, in bytes; 0 when it gave nothing.
int64_t size(const std::string& path, double timeout, const Measurer& measure = DiskReport::measurer());

}  // namespace norvo::Relocation

template <>
struct std::hash<norvo::Relocation::Target> {
    std::size_t operator()(const norvo::Relocation::Target& target) const noexcept {
        norvo::Hasher hasher;
        hasher.combine(target.id);
        hasher.combine(target.title);
        hasher.combine(target.path);
        hasher.combine(target.regrows);
        hasher.combine(target.isProtected);
        return hasher.value();
    }
};
NORVO_HASHABLE(norvo::Relocation::Candidate)
NORVO_HASHABLE(norvo::Relocation::Disk)
