/*
 * Sorts each process by a fixed run of rules in which the first match decides. The constructor
 * prepares what the rules look up: the vocabulary, the caller's own chain of ancestors, the agents
 * in the table and the tree below the guest jobs. After that, category only reads this state,
 * walking parents and responsible processes through the same table. The static explain builds a
 * classifier for one question and prints the facts beside the verdict.
 */
#include "NorvoCore/Measure/Classifier.hpp"

#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/GuestJobs.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"

#include <unistd.h>
#include <vector>

namespace norvo {

namespace {

// "LM Studio.app" → "LM Studio".
std::string nameWithoutExtension(std::string name) {
    // Cuts at the last dot, so "Tool 2.1.app" keeps its "2.1". A name whose only dot comes first
    // stays whole.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

}  // namespace

const std::set<std::string, std::less<>>& Classifier::interpreters() {
    static const std::set<std::string, std::less<>> names{"node", "bun", "deno", "python", "python3", "Python"};
    return names;
}

// Each prefix ends in a slash, so that it matches a whole folder name and not the start of a
// longer one.
const std::vector<std::string_view>& Classifier::systemPrefixes() {
    static const std::vector<std::string_view> prefixes{
        "/System/", "/usr/", "/bin/", "/sbin/", "/Library/Apple/", "/private/", "/Library/Developer/CommandLineTools/"};
    return prefixes;
}

// The parameters are moved from, so the body must read config and readings instead. The steps
// depend on each other: the commands must be in place before agents are looked for, and the agents
// before the chain is searched for the nearest one.
Classifier::Classifier(NorvoConfig configuration, std::map<int32_t, ProcessReading> table, int32_t pid,
                       const std::set<int32_t>& guests)
    : config(std::move(configuration)), readings(std::move(table)), me(::getuid()) {
    commands.insert(config.agentCommands.begin(), config.agentCommands.end());
    // Lower-cased here because isAppBundle lower-cases the bundle name before looking it up.
    for (const auto& app : config.aiApps) apps.insert(lowercased(app));

    // The vector keeps the order from the given pid upward, which the set loses and the search for
    // the nearest agent needs.
    std::vector<int32_t> chain;
    for (int32_t current = pid; current > 1;) {
        // Parents that form a loop would otherwise keep the walk going forever. The walk also ends
        // at pid 1 and at a process missing from the table, whose pid is still part of the chain.
        if (selfChain.contains(current)) break;
        chain.push_back(current);
        selfChain.insert(current);
        const auto found = readings.find(current);
        if (found == readings.end()) break;
        current = found->second.ppid;
    }

    for (const auto& [candidate, reading] : readings)
        if (isAgentCommand(reading)) agents.insert(candidate);

    for (const int32_t member : chain) {
        if (agents.contains(member)) {
            myAgent = member;
            break;
        }
    }

    // Without guests the tree stays empty and the parent map is not built. A guest pid that is not
    // in the table does not become a root.
    if (!guests.empty()) {
        std::set<int32_t> roots;
        std::map<int32_t, int32_t> parents;
        for (const auto& [candidate, reading] : readings) {
            parents.emplace(candidate, reading.ppid);
            if (guests.contains(candidate)) roots.insert(candidate);
        }
        guestTree = GuestJobs::trees(roots, parents);
    }
}

// A command name must match exactly, including case. An interpreter counts only when its arguments
// contain one of the configured markers; the prefix test lets versioned names such as "python3.12"
// in.
bool Classifier::isAgentCommand(const ProcessReading& reading) const {
    if (commands.contains(reading.name)) return true;
    if (interpreters().contains(reading.name) || reading.name.starts_with("python")) {
        for (const auto& marker : config.agentArgumentMarkers)
            if (reading.arguments.find(marker) != std::string::npos) return true;
    }
    return false;
}

// For "/Applications/LM Studio.app" the name looked up is "lm studio". No bundle gives false.
bool Classifier::isAppBundle(const std::optional<std::string>& bundle) const {
    return bundle && apps.contains(lowercased(nameWithoutExtension(ProcessTable::lastPathComponent(*bundle))));
}

bool Classifier::isAIApp(const ProcessReading& reading) const {
    if (isAppBundle(ProcessTable::outermostBundle(reading.path))) return true;
    // A process responsible for itself has had its path judged just above.
    if (reading.responsiblePid == reading.pid) return false;
    const auto responsible = readings.find(reading.responsiblePid);
    return responsible != readings.end() && isAppBundle(ProcessTable::outermostBundle(responsible->second.path));
}

// The search starts at the parent, so a process that is itself an agent is not its own ancestor. A
// gap in the table ends it without an answer, even if an agent stood further up.
std::optional<int32_t> Classifier::agentAncestor(const ProcessReading& reading) const {
    // A chain longer than the table has come round a loop of parents: no set of visited
    // processes needed, so the walk allocates nothing.
    std::size_t steps = 0;
    for (int32_t current = reading.ppid; current >= 2; ++steps) {
        if (steps > readings.size()) return std::nullopt;
        const auto found = readings.find(current);
        if (found == readings.end()) return std::nullopt;
        if (agents.contains(current)) return current;
        current = found->second.ppid;
    }
    return std::nullopt;
}

Classifier::Verdict Classifier::category(const ProcessReading& reading, std::optional<int32_t> hint) const {
    using enum ProcessCategory;
    const auto plain = [](ProcessCategory category) { return Verdict{category, std::nullopt, false}; };
    // Comes first, so another user's process is system even when it runs an agent command.
    if (reading.uid != me) return plain(system);
    // Within the caller's own chain, agents and AI apps are aiAgent and the rest, such as a shell
    // between them, is aiInfra.
    if (selfChain.contains(reading.pid)) {
        const bool agent = isAgentCommand(reading) || isAppBundle(ProcessTable::outermostBundle(reading.path));
        return plain(agent ? aiAgent : aiInfra);
    }
    // The command is tested again because the reading passed in need not be in the table the
    // agents were gathered from.
    if (agents.contains(reading.pid) || isAgentCommand(reading)) return plain(aiAgent);
    // Stands before the ancestor search, so a guest job started below an agent is a task with no
    // agent named.
    if (guestTree.contains(reading.pid)) return plain(aiTask);

    std::optional<int32_t> agent = agentAncestor(reading);
    bool orphaned = false;
    // A process whose parent has ended is adopted by launchd, which cuts the path to its agent, so
    // the remembered one steps in.
    if (!agent && reading.ppid == 1 && hint) {
        agent = hint;
        const auto found = readings.find(*hint);
        // The hinted pid may be gone or may have passed to another program, and either makes the
        // process orphaned. With hint 120, a table without 120 gives agent 120 and orphaned true;
        // if 120 still runs an agent command, orphaned is false.
        orphaned = found == readings.end() || !isAgentCommand(found->second);
    }
    // The space keeps name and arguments apart, so "scm" with "cp a" does not read as "mcp".
    if (agent) {
        // A tool server working for an agent is infrastructure, not a task.
        const bool server = lowercased(reading.name + " " + reading.arguments).find("mcp") != std::string::npos;
        return {server ? aiInfra : aiTask, agent, orphaned};
    }

    // Reached only without an agent, so work that an agent started stays its task even when it
    // belongs to an AI app.
    if (isAIApp(reading)) return plain(aiAgent);
    if (const auto bundle = owningBundle(reading, readings)) {
        const bool ofSystem = bundle->starts_with("/System/Library/") || bundle->starts_with("/Library/Apple/");
        return plain(ofSystem ? system : userApp);
    }
    // With neither bundle nor path there is nothing to tell the owner's programs by, so it counts
    // as system.
    if (reading.path.empty()) return plain(system);
    for (const auto prefix : systemPrefixes())
        if (reading.path.starts_with(prefix)) return plain(system);
    return plain(userApp);
}

std::optional<std::string> Classifier::owningBundle(const ProcessReading& reading,
                                                    const std::map<int32_t, ProcessReading>& readings) {
    // Processes of simulated devices are all put down to the Simulator app, whatever bundle their
    // path names.
    if (reading.path.find("/CoreSimulator/") != std::string::npos) return std::string(simulatorApp);
    const auto found = readings.find(reading.responsiblePid);
    // If the responsible process is not in the table, the process stands in for it and its own
    // path and arguments are tried.
    const ProcessReading& responsible = found != readings.end() ? found->second : reading;
    // Arguments start with the program as it was started, often a full path in a bundle.
    for (const std::string* candidate : {&responsible.path, &responsible.arguments, &reading.path, &reading.arguments}) {
        // Arguments that start with a bare program name are skipped, so a bundle mentioned later
        // in them is not taken for the owner.
        if (!candidate->starts_with("/")) continue;
        if (auto bundle = ProcessTable::outermostBundle(*candidate)) return bundle;
    }
    return std::nullopt;
}

std::string Classifier::explain(int32_t pid) {
    const auto readings = ProcessTable::shared().read(2.0);
    // Ends an unknown pid before the configuration and the guest jobs are fetched.
    if (!readings.contains(pid)) return "no such pid";
    return explain(pid, readings, NorvoConfig::load(), GuestJobs::pids(), ::getpid());
}

std::string Classifier::explain(int32_t pid, const std::map<int32_t, ProcessReading>& readings,
                                const NorvoConfig& config, const std::set<int32_t>& guests, int32_t self) {
    const auto found = readings.find(pid);
    if (found == readings.end()) return "no such pid";
    const ProcessReading& reading = found->second;
    const Classifier classifier(config, readings, self, guests);
    // No hint is given, so a process under launchd is judged as if no agent were remembered for
    // it.
    const auto verdict = classifier.category(reading);
    const auto responsible = readings.find(reading.responsiblePid);
    const auto bundle = owningBundle(reading, readings);
    const auto ancestor = classifier.agentAncestor(reading);
    const auto flag = [](bool value) { return value ? "true" : "false"; };

    std::string text = reading.name + " pid " + std::to_string(reading.pid) + " ppid " + std::to_string(reading.ppid) +
                       " uid " + std::to_string(reading.uid);
    text += "\npath: " + reading.path;
    text += "\nargs: " + reading.arguments;
    // Placeholders keep the layout steady: "?" for a responsible process missing from the table,
    // and "-" for no bundle or agent.
    text += "\nresponsible: " + std::to_string(reading.responsiblePid) + " " +
            (responsible != readings.end() ? responsible->second.path : "?");
    text += "\nowning bundle: " + bundle.value_or("-");
    text += std::string("\nagent CLI: ") + flag(classifier.isAgentCommand(reading));
    text += std::string(", AI app: ") + flag(classifier.isAIApp(reading));
    text += ", agent ancestor: " + (ancestor ? std::to_string(*ancestor) : "-");
    text += "\n→ " + std::string(rawValue(verdict.category));
    if (verdict.agent)
        text += " (agent " + std::to_string(*verdict.agent) + (verdict.orphaned ? ", orphaned" : "") + ")";
    text += "; my agent: " + (classifier.myAgent ? std::to_string(*classifier.myAgent) : "-");
    return text;
}

}  // namespace norvo
