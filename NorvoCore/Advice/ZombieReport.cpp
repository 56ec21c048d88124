/*
 * Counts zombie processes per parent and names the parents that hold the most. The read step
 * gathers one table from the kernel's process files, and the pure counting step turns a table into
 * a report, so the counting can be run on a made-up table.
 */
#include "NorvoCore/Advice/ZombieReport.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace norvo {

ZombieReport ZombieReport::from(const std::vector<ProcFS::Stat>& table) {
    std::unordered_map<int32_t, std::string> names;
    std::unordered_map<int32_t, int64_t> zombiesByParent;
    for (const auto& process : table) {
        // Every process is named, not just the parents of zombies, because a parent may come later
        // in the table than its child.
        names[process.pid] = process.name;
        if (process.state == 'Z') ++zombiesByParent[process.ppid];
    }

    ZombieReport report;
    std::vector<std::pair<int32_t, int64_t>> counted(zombiesByParent.begin(), zombiesByParent.end());
    // The total is summed before the list is cut: parents with 5, 3, 2 and 1 zombies give a count
    // of 11 although the three listed add up to 10.
    for (const auto& [parent, zombies] : counted) report.count += zombies;
    // Equal counts go by pid only so that a report is reproducible.
    std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    // The size check matters, since resize on a shorter list would pad it with made-up parents of
    // pid 0.
    if (counted.size() > listedParents) counted.resize(listedParents);
    for (const auto& [parent, zombies] : counted) {
        const auto name = names.find(parent);
        report.parents.push_back({.pid = parent, .name = name == names.end() ? "?" : name->second, .count = zombies});
    }
    return report;
}

ZombieReport ZombieReport::read() {
    std::vector<ProcFS::Stat> table;
    for (const int32_t pid : ProcFS::pids()) {
        // A process that ends between the listing and its read simply drops out.
        if (auto stat = ProcFS::readStat(pid)) table.push_back(std::move(*stat));
    }
    return from(table);
}

}  // namespace norvo
