/*
 * Takes one process listing of the whole machine, finds the tree under a root in it, and sums
 * processor time, disk traffic and output size into one sample. The same listing tells whether the
 * job is held, so tree and stop states come from one run. Simulator use is found with up to two
 * further listings, limited to the tree's pids. Ending a job signals its tree, waits, and then
 * kills by pid and start time together. No state is kept between calls.
 */
#include "NorvoCore/Workload/JobProbe.hpp"

#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"
#include "NorvoCore/Workload/OverloadGuard.hpp"

#include <charconv>
#include <string>
#include <sys/stat.h>

namespace norvo::JobProbe {
namespace {

constexpr double psTimeout = 10;

struct Entry {
    int32_t parent = 0;
    bool stopped = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> blankSeparatedWords(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !isBlank(line[at])) ++at;
        if (at > start) found.push_back(line.substr(start, at - start));
    }
    return found;
}

// Splits at CR or LF and drops empty lines; a failed run and an empty output both give an empty
// list.
std::vector<std::string> lines(const std::optional<std::vector<uint8_t>>& output) {
    std::vector<std::string> found;
    if (!output) return found;
    const std::string text = decodingUTF8(std::string_view(reinterpret_cast<const char*>(output->data()), output->size()));
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        if (end > at) found.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return found;
}

// A decimal integer with an optional sign.
std::optional<int32_t> signedDecimal(std::string_view text) {
    // std::from_chars reads a minus sign but no plus, so a plus is taken off first. The end check
    // below then refuses trailing text such as "12x".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// pid → (parent, stopped); "T" is stopped by a signal, "t" (traced) is not a pause.
std::map<int32_t, Entry> stateTable(Clock& clock) {
    std::map<int32_t, Entry> table;
    for (const std::string& line : lines(JobQueue::ps({"-axo", "pid=,ppid=,stat="}, psTimeout, clock))) {
        const auto fields = blankSeparatedWords(line);
        if (fields.size() < 3) continue;
        const auto pid = signedDecimal(fields[0]);
        const auto parent = signedDecimal(fields[1]);
        if (!pid || !parent) continue;
        // More letters may follow the state, so "T+" counts as stopped too.
        table[*pid] = {*parent, fields[2].starts_with('T')};
    }
    return table;
}

bool isStopped(const std::map<int32_t, Entry>& table, int32_t pid) {
    const auto found = table.find(pid);
    return found != table.end() && found->second.stopped;
}

bool stoppedByPause(int32_t root, const std::vector<int32_t>& tree, const std::map<int32_t, Entry>& table,
                    const std::set<int32_t>& paused, const std::optional<OverloadGuard>& guard) {
    // With a listing, a pid must be both held and stopped, so a held pid that runs again does not
    // count. An empty table means the states are unknown, and then one held pid anywhere, even
    // outside this tree, is enough.
    if (!table.empty()) {
        for (const int32_t pid : tree)
            if (paused.contains(pid) && isStopped(table, pid)) return true;
    } else if (!paused.empty()) {
        return true;
    }
    // The guard is loaded only when the caller passes no paused set, so a caller with its own set
    // never gets past this line.
    if (!guard || !guard->turnDevices) return false;
    // A simulator job's devices run outside its tree: a paused device tree holds it too.
    const auto rootEntry = table.find(root);
    if (rootEntry == table.end()) return false;
    // Devices are looked up by the parent of the job's root, not by the root itself.
    const auto devices = guard->turnDevices->find(rootEntry->second.parent);
    if (devices == guard->turnDevices->end() || devices->second.empty()) return false;
    for (const OverloadGuard::Paused& tree : guard->paused) {
        if (std::find(devices->second.begin(), devices->second.end(), tree.root) != devices->second.end() &&
            isStopped(table, tree.root))
            return true;
    }
    return false;
}

uint64_t ticksToNanos(uint64_t ticks) {
    const auto perSecond = static_cast<uint64_t>(ProcFS::clockTicksPerSecond());
    // Whole seconds and the rest are converted apart, because multiplying first would overflow
    // beyond about 18 billion ticks. At 100 ticks per second, 250 ticks give 2 s plus 50 *
    // 1,000,000,000 / 100, which is 2,500,000,000 ns.
    return ticks / perSecond * 1'000'000'000ULL + ticks % perSecond * 1'000'000'000ULL / perSecond;
}

std::string joinedPids(const std::vector<int32_t>& pids) {
    std::string joined;
    for (const int32_t pid : pids) {
        if (!joined.empty()) joined += ',';
        joined += std::to_string(pid);
    }
    return joined;
}

}  // namespace

Reading sample(int32_t root, const std::vector<int32_t>& outputFDs, const std::optional<std::set<int32_t>>& paused,
               const std::filesystem::path& store, Clock& clock) {
    const auto table = stateTable(clock);
    std::map<int32_t, int32_t> parents;
    for (const auto& [pid, entry] : table) parents.emplace(pid, entry.parent);
    Reading reading;
    reading.tree = JobQueue::processTree(root, parents);

    std::optional<OverloadGuard> guard;
    std::set<int32_t> held;
    // A set from the caller, even an empty one, replaces both stored records. Without one, the
    // guard's pids and the guest jobs' held pids are joined.
    if (paused) {
        held = *paused;
    } else {
        guard = OverloadGuard::load(store);
        if (guard)
            for (const OverloadGuard::Paused& tree : guard->paused) held.insert(tree.pids.begin(), tree.pids.end());
        held.merge(GuestJobs::heldPids(store));
    }
    JobActivitySample& sample = reading.sample;
    sample.stopped = stoppedByPause(root, reading.tree, table, held, guard);

    for (const int32_t pid : reading.tree) {
        // A process that ended after the listing has no readable figures and adds nothing. The sum
        // can therefore be lower than in the sample before, which JobActivity::add takes as
        // activity.
        if (const auto stat = ProcFS::readStat(pid))
            sample.cpuNanos += ticksToNanos(stat->userTicks + stat->systemTicks + stat->childUserTicks +
                                            stat->childSystemTicks);
        if (const auto io = ProcFS::readIO(pid)) sample.diskBytes += io->readBytes + io->writeBytes;
    }
    sample.uptime = clock.uptime();
    // Without descriptors outputBytes stays unset; descriptors that cannot be measured give 0
    // instead.
    if (!outputFDs.empty()) {
        uint64_t total = 0;
        for (const int fd : outputFDs) total += fileSize(fd).value_or(0);
        sample.outputBytes = total;
    }
    return reading;
}

std::optional<uint64_t> fileSize(int fd) {
    struct stat info {};
    // Pipes and terminals are refused, since their st_size does not tell how much was written to
    // them.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

uint64_t footprint(const std::vector<int32_t>& pids) {
    uint64_t total = 0;
    for (const int32_t pid : pids) {
        const auto status = ProcFS::readStatus(pid);
        // Swapped memory counts only beside a readable anonymous figure; without that figure the
        // process adds nothing, even if its swap is known.
        if (status && status->anonymousBytes) total += *status->anonymousBytes + status->swappedBytes.value_or(0);
    }
    return total;
}

DeviceUse simulatorUse(const std::vector<int32_t>& tree, const std::function<SimulatorUse::DeviceNames()>& names,
                       Clock& clock) {
    if (tree.empty()) return {};
    const std::string pids = joinedPids(tree);
    const auto commands = JobQueue::ps({"-o", "comm=", "-p", pids}, psTimeout, clock);
    if (!commands) return {};
    // The short command names are checked first, so the full command lines are read only for a
    // tree that does run a simulator tool.
    bool tool = false;
    for (const std::string& line : lines(commands)) {
        const std::string command(trimmed(line, " \t"));
        if (!command.empty() && SimulatorUse::tools().contains(lastComponent(command))) tool = true;
    }
    if (!tool) return {};
    // If this second listing fails there are no lines, and the answer is still that a tool runs,
    // but with no devices.
    const auto arguments = lines(JobQueue::ps({"-o", "args=", "-p", pids}, psTimeout, clock));
    const bool namesDevice = std::any_of(arguments.begin(), arguments.end(), [](const std::string& line) {
        return line.find("name=") != std::string::npos || !SimulatorUse::udids(line).empty();
    });
    if (!namesDevice) return {true, {}};
    return {true, SimulatorUse::devices(arguments, names ? names() : SimulatorUse::DeviceNames{})};
}

void end(int32_t root, double grace, Clock& clock, ProcessActions& actions) {
    // For kill, 0 and negative numbers address groups of processes, and pid 1 is the system's
    // first process; none of them can be a job's root.
    if (root < 2) return;
    auto [tree, times] = Processes::treeOf(root);
    JobQueue::terminate(tree, actions, times);
    clock.sleep(grace);
    // Indexing enters 0 for a root whose start time was not found, and 0 rules out the second walk
    // below.
    const uint64_t rootStart = times[root];
    // The tree is walked again only while the root pid still has its first start time. Otherwise
    // the pid may belong to another process, whose children would be added to the kill.
    if (rootStart != 0 && startTime(root) == rootStart) {
        // Processes the tree started during the grace go with it.
        for (const auto& [pid, start] : Processes::treeOf(root).starts)
            if (!times.contains(pid)) times[pid] = start;
    }
    killIfStill(times, actions);
}

}  // namespace norvo::JobProbe
