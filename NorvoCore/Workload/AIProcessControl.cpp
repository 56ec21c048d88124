/*
 * Stops one process, and on request its descendants, after judging each against a single reading
 * of the process table. stop() classifies the target and returns a refusal before any signal if it
 * is not an AI task or belongs to another live agent; otherwise it gathers the targets, signals
 * them, polls until they end or the time is up, then logs and reports. The start times kept from
 * that reading guard against a pid that has passed to another process.
 */
#include "NorvoCore/Workload/AIProcessControl.hpp"

#include "NorvoCore/Measure/Classifier.hpp"
#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Platform/ProcFS.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unistd.h>

namespace norvo {
namespace {

using Readings = std::map<int32_t, ProcessReading>;
using Lineage = std::map<std::string, int32_t>;

std::string_view refusalReason(ProcessCategory category) {
    switch (category) {
        case ProcessCategory::aiAgent: return "it is an AI tool itself (agent CLI or AI app).";
        case ProcessCategory::aiInfra: return "it is an MCP server or part of the process chain running this tool.";
        case ProcessCategory::userApp:
            return "it is the owner's app/process, not started by an AI agent. Propose it with suggest_quit_apps "
                   "instead.";
        case ProcessCategory::aiTask:
        case ProcessCategory::system: break;
    }
    return "it is a system process or belongs to another user.";
}

std::string pidList(const std::vector<int32_t>& pids) {
    std::string text;
    for (const int32_t pid : pids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(pid);
    }
    return text;
}

// The refused pid is returned as still running, with nothing listed as stopped.
StopResult refused(const ProcessReading& reading, std::string_view why) {
    return {false, "Refused to stop " + reading.name + " (pid " + std::to_string(reading.pid) + "): " + std::string(why),
            {}, {reading.pid}};
}

// The pid still names the process of the table: its record reads, it has not ended
// (a zombie has; only its parent has not collected it) and it started at the same second.
bool stillSameProcess(int32_t pid, uint64_t startSeconds) {
    const auto stat = ProcFS::readStat(pid);
    if (!stat || stat->state == 'Z') return false;
    return ProcFS::startSeconds(*stat) == startSeconds;
}

// Holds references to the classifier and the lineage, so it must not outlive them; stop() keeps
// all three as locals and declares this one last.
struct Judge {
    const Classifier& classifier;
    const Lineage& lineage;
    std::optional<int32_t> byAgent;

    Classifier::Verdict verdict(const ProcessReading& reading) const {
        std::optional<int32_t> recorded;
        // The key joins the pid with the start time, so a record left by an earlier process with
        // the same pid is not found.
        if (const auto found = lineage.find(ProcFS::processKey(reading.pid, reading.startTime)); found != lineage.end())
            recorded = found->second;
        return classifier.category(reading, recorded);
    }
    // An agent may stop its own tasks and tasks whose agent is gone; the owner any task.
    bool admits(const Classifier::Verdict& verdict) const {
        // With byAgent 500, a task of agent 500 passes and one of agent 600 passes only if
        // orphaned. A task with no known agent that is not orphaned is refused to an agent too.
        return !byAgent || verdict.orphaned || (verdict.agent && *verdict.agent == *byAgent);
    }
};

// Depth first: a child's own descendants before the child, whatever the child's verdict.
void allowedDescendants(int32_t pid, const std::multimap<int32_t, int32_t>& children, const Readings& readings,
                        const Judge& judge, std::set<int32_t>& seen, std::vector<int32_t>& out) {
    const auto [first, last] = children.equal_range(pid);
    for (auto child = first; child != last; ++child) {
        // Each pid is visited once, so a loop in the parent links cannot recurse forever; the
        // caller puts the root in first.
        if (!seen.insert(child->second).second) continue;
        // If 10 has the children 20 and 40, and 20 has the child 30, the order is 30, 20, 40, and
        // stop() then adds 10.
        allowedDescendants(child->second, children, readings, judge, seen, out);
        const auto found = readings.find(child->second);
        if (found == readings.end()) continue;
        const auto verdict = judge.verdict(found->second);
        if (verdict.category == ProcessCategory::aiTask && judge.admits(verdict)) out.push_back(child->second);
    }
}

}  // namespace

StopResult AIProcessControl::stop(int32_t pid, bool force, bool includeChildren, const std::string& reason,
                                  std::optional<int32_t> byAgent, const NorvoConfig& config,
                                  const std::filesystem::path& store, Clock& clock, ProcessTable& table,
                                  ProcessActions& actions) {
    const Readings readings = table.read(tableDeadline);
    const auto target = readings.find(pid);
    if (target == readings.end()) return {false, "No process with pid " + std::to_string(pid) + ".", {}, {}};
    const ProcessReading& reading = target->second;

    // An empty lineage stands in when none can be read; the verdicts then rest on the classifier
    // without a recorded value.
    const Lineage lineage = NorvoStore::readJSON<Lineage>(store / "lineage.json").value_or(Lineage{});
    const Classifier classifier(config, readings, static_cast<int32_t>(::getpid()), GuestJobs::pids(store));
    const Judge judge{classifier, lineage, byAgent};

    const auto verdict = judge.verdict(reading);
    if (verdict.category != ProcessCategory::aiTask) return refused(reading, refusalReason(verdict.category));
    if (!judge.admits(verdict)) {
        const std::string agent = verdict.agent ? std::to_string(*verdict.agent) : "?";
        return refused(reading, "it belongs to another live AI session (agent pid " + agent +
                                    "). Do not disturb it; wait_for_capacity or ask the owner.");
    }

    std::vector<int32_t> targets;
    if (includeChildren) {
        std::multimap<int32_t, int32_t> children;
        for (const auto& [child, process] : readings) children.emplace(process.ppid, child);
        std::set<int32_t> seen{pid};
        allowedDescendants(pid, children, readings, judge, seen, targets);
    }
    targets.push_back(pid);

    const auto signal = force ? ProcessActions::Signal::kill : ProcessActions::Signal::terminate;
    const std::string signalName(ProcessActions::name(signal));
    std::vector<int32_t> signalled;
    std::vector<int32_t> notSignalled;
    for (const int32_t candidate : targets) {
        const auto known = readings.find(candidate);
        const auto now = table.basic(candidate);
        // Time has passed since the table was read, so each pid is looked up anew; one that is
        // gone or has a different start time is left alone and named in the message.
        if (known == readings.end() || !now || now->startTime != known->second.startTime) {
            notSignalled.push_back(candidate);
            continue;
        }
        // The seam checks again as it acts: the pid may pass to another process meanwhile.
        const auto seen = ProcessActions::Seen::startedInSecond(known->second.startTime);
        if (actions.signal(candidate, signal, seen) == 0) signalled.push_back(candidate);
    }

    std::vector<int32_t> alive = signalled;
    const double deadline = clock.uptime() + (force ? killWait : termWait);
    // The loop sleeps before it looks, so a process has at least one interval to end; with 0.1 s
    // steps that is about 30 looks after SIGTERM and 10 after SIGKILL. An empty list ends the wait
    // early.
    while (!alive.empty() && clock.uptime() < deadline) {
        clock.sleep(pollInterval);
        // The lookup with at() finds its entry because only pids present in the readings were
        // signalled.
        std::erase_if(alive, [&](int32_t p) { return !stillSameProcess(p, readings.at(p).startTime); });
    }

    // Logged after the wait for each signalled pid, whether it has exited or not.
    for (const int32_t p : signalled) {
        NorvoStore::appendAction({.date = clock.now(),
                                  .actor = byAgent ? "ai" : "owner",
                                  .kind = "stop_ai_process",
                                  .pid = p,
                                  .name = readings.at(p).name,
                                  .detail = signalName + "; " + reason},
                                 store);
    }

    std::vector<int32_t> exited;
    for (const int32_t p : signalled)
        if (std::find(alive.begin(), alive.end(), p) == alive.end()) exited.push_back(p);

    std::string message = "Sent " + signalName + " to " + std::to_string(signalled.size()) + " process(es); " +
                          std::to_string(exited.size()) + " exited.";
    if (!alive.empty())
        message += " Still running: " + pidList(alive) + " \u2014 call again with force=true if needed.";
    if (!notSignalled.empty())
        message += " Not signalled: " + pidList(notSignalled) +
                   " \u2014 ended while checking (the pid may now be another process).";
    // True means the request was admitted, even when some processes are still running; callers
    // learn that from the last list.
    return {true, std::move(message), std::move(exited), std::move(alive)};
}

}  // namespace norvo
