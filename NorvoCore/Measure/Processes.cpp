#include "NorvoCore/Measure/Processes.hpp"

#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Platform/Bounded.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <cerrno>
#include <csignal>
#include <functional>

namespace norvo::Processes {

std::set<int32_t> tree(const std::set<int32_t>& roots, const std::vector<ProcessSample>& samples) {
    std::map<int32_t, int32_t> parents;
    std::set<int32_t> present;  // a root that no sample has is dropped with its would-be children
    for (const auto& sample : samples) {
        parents.emplace(sample.pid, sample.ppid);
        if (roots.contains(sample.pid)) present.insert(sample.pid);
    }
    return GuestJobs::trees(present, parents);
}

std::optional<std::vector<uint8_t>> ps(const std::vector<std::string>& arguments, double timeout, Clock& clock) {
    Bounded::Result result = Bounded::run(ToolPaths::path("/bin/ps"), arguments, timeout, clock);
    if (result.pid == 0 || result.timedOut) return std::nullopt;
    return std::move(result.output);
}

bool alive(int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

uint64_t startTime(int32_t pid) {
    if (pid <= 0) return 0;
    const auto stat = ProcFS::readStat(pid);
    return stat ? ProcFS::startMicroseconds(*stat).value_or(0) : 0;
}

StartTimes startTimes(const std::vector<int32_t>& pids) {
    StartTimes times;
    for (const int32_t pid : pids) {
        if (!times.contains(pid)) times.emplace(pid, startTime(pid));
    }
    return times;
}

namespace {

constexpr int treeWalks = 16;

// A child with its start, as its own record gives them.
struct Child {
    int32_t pid = 0;
    uint64_t start = 0;
};

// The children of the process `pid` that started at `start`, each with its own start;
// none when that process is gone (or its pid names another).
using ChildrenOf = std::function<std::optional<std::vector<Child>>(int32_t pid, uint64_t start)>;

// From the kernel's lists: a listed child counts when its record, read after the list,
// names the parent, and the parent lived through those reads.
std::optional<std::vector<Child>> listedChildren(int32_t pid, uint64_t start) {
    const auto listed = ProcFS::readChildren(pid);
    if (!listed || listed->startMicroseconds != start) return std::nullopt;
    std::vector<Child> found;
    for (const int32_t child : listed->pids) {
        const auto stat = ProcFS::readStat(child);
        if (!stat || stat->ppid != pid) continue;  // ended, or passed to another parent
        const auto childStart = ProcFS::startMicroseconds(*stat);
        if (childStart) found.push_back({child, *childStart});
    }
    if (startTime(pid) != start) return std::nullopt;  // ended meanwhile: its pid may name another
    return found;
}

// The parent and start of every process of the machine, read once.
struct Table {
    std::multimap<int32_t, Child> children;  // by parent
    std::map<int32_t, uint64_t> starts;

    static Table read() {
        Table table;
        for (const int32_t pid : ProcFS::pids()) {
            const auto stat = ProcFS::readStat(pid);
            const auto start = stat ? ProcFS::startMicroseconds(*stat) : std::nullopt;
            if (!start) continue;
            table.starts.emplace(pid, *start);
            table.children.emplace(stat->ppid, Child{pid, *start});
        }
        return table;
    }
    std::optional<std::vector<Child>> of(int32_t pid, uint64_t start) const {
        const auto found = starts.find(pid);
        if (found == starts.end() || found->second != start) return std::nullopt;
        std::vector<Child> list;
        const auto [first, last] = children.equal_range(pid);
        for (auto child = first; child != last; ++child) list.push_back(child->second);
        return list;
    }
};

// One walk down from the root; true when it found a process that `tree` did not have.
bool walk(Tree& tree, const ChildrenOf& childrenOf) {
    const int32_t root = tree.pids.front();
    std::vector<Child> queue{{root, tree.starts.at(root)}};
    std::set<int32_t> reached{root};
    bool found = false;
    for (std::size_t at = 0; at < queue.size(); ++at) {
        const auto children = childrenOf(queue[at].pid, queue[at].start);
        if (!children) continue;
        for (const Child& child : *children) {
            if (!reached.insert(child.pid).second) continue;
            queue.push_back(child);
            const auto [known, added] = tree.starts.try_emplace(child.pid, child.start);
            if (added) {
                tree.pids.push_back(child.pid);
                found = true;
            } else if (known->second != child.start) {  // its pid passed to a later process of the tree
                known->second = child.start;
                found = true;
            }
        }
    }
    return found;
}

}  // namespace

Tree treeOf(int32_t root, TreeSource source) {
    Tree tree{{root}, {{root, startTime(root)}}};
    if (root <= 0 || tree.starts.at(root) == 0) return tree;
    if (source == TreeSource::best) source = ProcFS::listsChildren() ? TreeSource::children : TreeSource::table;
    for (int round = 0; round < treeWalks; ++round) {
        bool found = false;
        if (source == TreeSource::children) {
            found = walk(tree, listedChildren);
        } else {
            const Table table = Table::read();
            found = walk(tree, [&table](int32_t pid, uint64_t start) { return table.of(pid, start); });
        }
        if (!found && round > 0) break;
    }
    return tree;
}

bool anyStill(const StartTimes& times) {
    for (const auto& [pid, start] : times)
        if (start != 0 && startTime(pid) == start) return true;
    return false;
}

void killIfStill(const StartTimes& times, ProcessActions& actions) {
    for (const auto& [pid, start] : times)
        if (pid > 1 && start != 0 && startTime(pid) == start)
            actions.signal(pid, ProcessActions::Signal::kill, ProcessActions::Seen::startedAt(start));
}

}  // namespace norvo::Processes
