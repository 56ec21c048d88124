// The agent-facing views of a snapshot: small dictionaries with snake_case keys and
// one-line English texts that the command-line tool and the agents' tool server hand to
// AI coding agents. Front ends print them with `Compact::json`, which sorts the keys.
//
// Numbers follow one set of rules: one-decimal values go through `oneDecimal`, sizes
// are in GiB (2^30) or MiB (2^20), link speeds in decimal megabits, and a value that is
// not finite is written 0, so no reading can stop a view. Views that read store files
// or the time take the store folder and the clock last, defaulted.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/CompactJSON.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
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

// The snapshot in one English sentence.
std::string line(const NorvoSnapshot& snapshot);

}  // namespace Compact
}  // namespace norvo
