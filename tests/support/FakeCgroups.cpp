#include "tests/support/FakeCgroups.hpp"

#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace norvo::testing {
namespace {

const std::set<std::string> rootControllers{"cpu", "io", "memory", "pids"};

std::string joined(const std::set<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text + "\n";
}

bool isMemoryFile(std::string_view file) { return file == "memory.max" || file == "memory.swap.max"; }

}  // namespace

class FakeCgroups::Held final : public Cgroups::Process {
public:
    Held(std::shared_ptr<FakeCgroups::Process> process, int32_t tid) : process_(std::move(process)), tid_(tid) {}

    std::optional<std::string> read(std::string_view file) const override {
        const auto& process = *process_;
        if (process.ended) return std::nullopt;
        const std::string tid = std::to_string(tid_);
        if (file == "stat")
            return tid + " (worker) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(process.startTicks) +
                   " 1000000 100 18446744073709551615\n";
        if (file == "status")
            return "Name:\tworker\nState:\tS (sleeping)\nTgid:\t" + std::to_string(process.pid) + "\nPid:\t" + tid +
                   "\nUid:\t1000\t1000\t1000\t1000\n";
        if (file == "cgroup") return "0::" + process.cgroup + "\n";
        return std::nullopt;
    }

private:
    std::shared_ptr<FakeCgroups::Process> process_;
    int32_t tid_;
};

FakeCgroups::FakeCgroups(std::string selfCgroup, int32_t selfPid) : selfPid_(selfPid) {
    groups_["/"];
    start(selfPid, 100, selfCgroup);
}

std::string FakeCgroups::parentOf(const std::string& cgroup) {
    const auto slash = cgroup.rfind('/');
    return slash == 0 ? "/" : cgroup.substr(0, slash);
}

void FakeCgroups::makeFolders(const std::string& cgroup) {
    if (cgroup == "/" || exists(cgroup)) return;
    makeFolders(parentOf(cgroup));
    groups_[cgroup];
}

void FakeCgroups::start(int32_t pid, uint64_t startTicks, const std::string& cgroup) {
    if (tasks_.count(pid)) throw std::logic_error("pid " + std::to_string(pid) + " is taken");
    makeFolders(cgroup);
    tasks_[pid] = {std::make_shared<Process>(Process{pid, startTicks, cgroup, false}), pid};
}

void FakeCgroups::addThread(int32_t tid, int32_t pid) { tasks_[tid] = {tasks_.at(pid).process, tid}; }

void FakeCgroups::end(int32_t pid) {
    const auto process = tasks_.at(pid).process;
    process->ended = true;
    std::erase_if(tasks_, [&](const auto& task) { return task.second.process == process; });
}

std::string FakeCgroups::cgroupOf(int32_t pid) const { return tasks_.at(pid).process->cgroup; }

std::set<int32_t> FakeCgroups::processesIn(const std::string& cgroup) const {
    std::set<int32_t> pids;
    for (const auto& [id, task] : tasks_)
        if (task.process->cgroup == cgroup) pids.insert(task.process->pid);
    return pids;
}

bool FakeCgroups::holdsProcesses(const std::string& cgroup) const { return !processesIn(cgroup).empty(); }

std::string FakeCgroups::file(const std::string& cgroup, const std::string& name) const {
    const auto group = groups_.find(cgroup);
    if (group == groups_.end()) return "";
    const auto value = group->second.values.find(name);
    return value == group->second.values.end() ? "max" : value->second;
}

std::vector<std::string> FakeCgroups::below(const std::string& cgroup) const {
    std::vector<std::string> list;
    const std::string prefix = cgroup == "/" ? "/" : cgroup + "/";
    for (const auto& [path, group] : groups_)
        if (path != cgroup && path.starts_with(prefix)) list.push_back(path);
    return list;
}

std::set<std::string> FakeCgroups::controllers(const std::string& cgroup) const {
    if (cgroup == "/") return rootControllers;
    return groups_.at(parentOf(cgroup)).handedOut;
}

bool FakeCgroups::hasFile(const std::string& cgroup, std::string_view file) const {
    if (file == "memory.swap.max" && !swapAccounted) return false;
    if (isMemoryFile(file)) return cgroup != "/" && controllers(cgroup).count("memory");
    return file == "cgroup.procs" || file == "cgroup.controllers" || file == "cgroup.subtree_control";
}

std::unique_ptr<Cgroups::Process> FakeCgroups::hold(int32_t pid) {
    const auto task = tasks_.find(pid);
    if (task == tasks_.end()) return nullptr;
    return std::make_unique<Held>(task->second.process, pid);
}

std::optional<std::string> FakeCgroups::read(const std::string& cgroup, std::string_view file) {
    if (!exists(cgroup) || !hasFile(cgroup, file)) return std::nullopt;
    if (file == "cgroup.procs") {
        std::string text;
        for (const int32_t pid : processesIn(cgroup)) text += std::to_string(pid) + "\n";
        return text;
    }
    if (file == "cgroup.controllers") return joined(controllers(cgroup));
    if (file == "cgroup.subtree_control") return joined(groups_.at(cgroup).handedOut);
    return this->file(cgroup, std::string(file)) + "\n";
}

int FakeCgroups::write(const std::string& cgroup, std::string_view file, std::string_view text) {
    if (beforeWrite) beforeWrite(cgroup, file, text);
    writes.push_back(cgroup + " " + std::string(file) + " " + std::string(text));
    if (!exists(cgroup) || !hasFile(cgroup, file)) return ENOENT;
    auto& group = groups_.at(cgroup);
    if (file == "cgroup.procs") {
        int32_t id = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), id);
        if (parsed.ec != std::errc{}) return EINVAL;
        const auto task = tasks_.find(id);
        if (task == tasks_.end()) return ESRCH;
        if (cgroup != "/" && !group.handedOut.empty()) return EBUSY;
        task->second.process->cgroup = cgroup;
        return 0;
    }
    if (file == "cgroup.subtree_control") {
        if (text != "+memory") return EINVAL;
        if (!controllers(cgroup).count("memory")) return ENOENT;
        if (cgroup != "/" && holdsProcesses(cgroup)) return EBUSY;
        group.handedOut.insert("memory");
        return 0;
    }
    if (file == "cgroup.controllers") return EACCES;
    int64_t bytes = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text != "max" && (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() || bytes < 0)) return EINVAL;
    group.values[std::string(file)] = std::string(text);
    return 0;
}

int FakeCgroups::makeFolder(const std::string& cgroup) {
    if (exists(cgroup)) return EEXIST;
    if (!exists(parentOf(cgroup))) return ENOENT;
    groups_[cgroup];
    return 0;
}

int FakeCgroups::removeFolder(const std::string& cgroup) {
    if (!exists(cgroup)) return ENOENT;
    if (cgroup == "/" || holdsProcesses(cgroup) || !below(cgroup).empty()) return EBUSY;
    groups_.erase(cgroup);
    return 0;
}

std::optional<std::vector<std::string>> FakeCgroups::folders(const std::string& cgroup) {
    if (!exists(cgroup)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& path : below(cgroup))
        if (parentOf(path) == cgroup) names.push_back(path.substr(path.rfind('/') + 1));
    return names;
}

}  // namespace norvo::testing
