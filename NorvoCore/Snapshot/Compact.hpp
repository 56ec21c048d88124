// The agent-facing views of a snapshot: small dictionaries with snake_case keys and
// one-line English texts that the command-line tool and the agents' tool server hand to
// AI coding agents. Front ends print them with `Compact::json`, which sorts the keys.
//
// Numbers follow one set of rules: one-decimal values go through `oneDecimal`, sizes
// are in GiB (2^30) or MiB (2^20), link speeds in decimal megabits, and a value that is
// not finite is written 0, so no reading can stop a view. Views that read store files
// or the time take the store folder and the clock last, defaulted.
#pragma once
#include "NorvoCore/Cleanup/Cleanup.hpp"
#include "NorvoCore/Disks/DiskUsage.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/CompactJSON.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct NorvoSnapshot;
struct ProcessSample;
struct LongCPUProcess;
struct AppGroup;
struct SensorReport;
struct FanInfo;
struct NetworkConnection;

namespace Relocation {
struct Candidate;
struct Disk;
}  // namespace Relocation

namespace Uninstall {
struct App;
struct Leftover;
}  // namespace Uninstall

namespace Compact {

// The main view: the capacity verdict, CPU, memory, volumes, the disk-low warning, the
// optional sensor, health, zombie and long-CPU sections and, with `processLimit` above 0,
// the heaviest processes and AI tasks and the owner's apps that could be quit. Reads the
// calling process's agent session once, for the advice and every entry.
Json status(const NorvoSnapshot& snapshot, int64_t processLimit,
            const std::filesystem::path& store = NorvoStore::root(), const Clock& clock = SystemClock::shared());

// One process, with whether the agent `me` may stop it and whose session it belongs to.
Json process(const ProcessSample& sample, std::optional<int32_t> me);

// One process that has kept a core busy for minutes.
Json longCPU(const LongCPUProcess& process, std::optional<int32_t> me);

// One app of the owner's.
Json app(const AppGroup& group);

// Empty while the boot volume has 30 GiB or more free (or there is no volume); else the
// single key "disk_low" with the free space, what to do, and the change over a week
// when the free-space history has a point for it.
Json diskLow(const NorvoSnapshot& snapshot, const std::filesystem::path& store = NorvoStore::root(),
             const Clock& clock = SystemClock::shared());

// The sentences an agent reads as its instructions: the overload guard's note (from
// "guard.json"), the assessment's advice, then the busy and heavy processes sorted into
// the agent's own, others' and orphaned ones.
std::vector<std::string> advice(const NorvoSnapshot& snapshot, std::optional<int32_t> me,
                                const std::filesystem::path& store = NorvoStore::root());
// The first four, as "node pid 4242 (97% for 12 min)", joined by ", ".
std::string longCPUList(const std::vector<LongCPUProcess>& processes);
// The first five, as "swift-frontend pid 5120 (180% CPU, 2048 MB)", joined by ", ".
std::string heavyList(const std::vector<ProcessSample>& processes);

// The sensor report: model, uptime, throughput, temperatures, power, fans, battery and
// network connections.
Json sensors(const SensorReport& report);
Json fan(const FanInfo& fan);
Json connection(const NetworkConnection& connection);

// ---- Disk usage ----

// A finished disk-usage scan for the disk_usage tool: the volume, the folder tree down to
// `depth` levels with small folders left out, the largest files, the advice with its
// totals per safety class, what grew, the free-space change over a week, the folders not
// counted and the legend of the safety classes. `home` names the folders' kinds.
Json diskReport(const DiskUsage::Report& report, int64_t depth, const std::string& home = DiskUsage::home(),
                const std::filesystem::path& store = NorvoStore::root(), const Clock& clock = SystemClock::shared());
// One folder of the tree at `level` (0 for the root), with its children of at least
// `minBytes` (and, right below the root, every locked one) while `level` is below `depth`.
Json node(const DiskUsage::Node& folder, int64_t level, int64_t minBytes, int64_t depth, const std::string& home);
Json bigFile(const DiskUsage::BigFile& file, const std::string& home);
Json change(const DiskUsage::Change& growth, const std::string& home);

// ---- Moving folders to another disk ----

// Where the preview gets the folders worth moving (home folder, seconds allowed) and the
// disks that could take them; empty ones stand for the relocation component's own.
using CandidateSource = std::function<std::vector<Relocation::Candidate>(const std::string& home, double timeout)>;
using DiskSource = std::function<std::vector<Relocation::Disk>()>;

// What could be moved, where to, and what was moved already; moves nothing.
Json movePreview(const CandidateSource& candidates = {}, const DiskSource& disks = {},
                 const std::string& home = DiskUsage::home(), const std::filesystem::path& store = NorvoStore::root());
Json candidate(const Relocation::Candidate& candidate);
Json moveDisk(const Relocation::Disk& disk);

// ---- Clean-up, uninstall and the action log ----

Json cleanupItem(const Cleanup::Item& item);
Json installedApp(const Uninstall::App& app);
Json leftover(const Uninstall::Leftover& leftover);
Json action(const NorvoStore::Action& action);
// Bytes in GiB as a one-decimal number.
double gbValue(int64_t bytes);
// A whole number from a floating value, toward zero; 0 when not finite.
int64_t truncated(double value);

// The snapshot in one English sentence.
std::string line(const NorvoSnapshot& snapshot);

}  // namespace Compact
}  // namespace norvo
