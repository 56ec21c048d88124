/*
 * Runs the process classifier over small made-up process tables instead of the live system. Each
 * table maps a pid to a reading; from it, a config, the caller's own pid and the guest pids, the
 * classifier works out its agents, the caller's parent chain and the guest tree. A verdict for one
 * process then follows from these sets, its ancestors, its paths and an optional hint about a lost
 * agent. The later tests look at the sets, the bundle lookup and the text explanation directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "NorvoCore/Measure/Classifier.hpp"

namespace norvo {
namespace {

using enum ProcessCategory;

// Taken from the running user, because the verdict depends on whether a process belongs to them.
// Use me + 1 for a foreign process; a fixed number could match the user who runs the tests.
const uint32_t me = ::getuid();

struct Process {
    int32_t pid = 0;
    int32_t ppid = 1;
    std::string name;
    std::string path;
    std::string arguments;
    uint32_t uid = me;
    int32_t responsible = 0;  // 0: itself
};

// An omitted path or argument text stays empty, and a responsible pid of 0 is turned into the
// process's own pid by table().
Process P(int32_t pid, int32_t ppid, std::string name, std::string path = "", std::string arguments = "",
          uint32_t uid = me, int32_t responsible = 0) {
    return {pid, ppid, std::move(name), std::move(path), std::move(arguments), uid, responsible};
}

Classifier::Verdict V(ProcessCategory category, std::optional<int32_t> agent = std::nullopt, bool orphaned = false) {
    return {category, agent, orphaned};
}

// Pids must be unique within a list: emplace keeps the first entry and silently drops a later one
// with the same pid. Parents need not be listed, which is how the tests build broken chains.
std::map<int32_t, ProcessReading> table(const std::vector<Process>& processes) {
    std::map<int32_t, ProcessReading> readings;
    for (const auto& process : processes) {
        ProcessReading reading;
        reading.pid = process.pid;
        reading.ppid = process.ppid;
        reading.name = process.name;
        reading.path = process.path;
        reading.arguments = process.arguments;
        reading.uid = process.uid;
        reading.responsiblePid = process.responsible ? process.responsible : process.pid;
        readings.emplace(process.pid, reading);
    }
    return readings;
}

struct Scenario {
    // The defaults stand for no hint, a caller outside the table and no guests. To set a later
    // one, a row has to spell out those before it, hence the std::nullopt and 9999 in the guest
    // rows.
    Scenario(std::string what, std::vector<Process> processes, int32_t subject, Classifier::Verdict verdict,
             std::optional<int32_t> hint = std::nullopt, int32_t self = 9999, std::set<int32_t> guests = {})
        : what(std::move(what)),
          processes(std::move(processes)),
          subject(subject),
          verdict(verdict),
          hint(hint),
          self(self),
          guests(std::move(guests)) {}

    std::string what;
    std::vector<Process> processes;
    int32_t subject;
    Classifier::Verdict verdict;
    std::optional<int32_t> hint;
    int32_t self;  // the classifying process; not in the table unless listed
    std::set<int32_t> guests;
};

TEST(Classifier, Categories) {
    // These three are shared by the rows. The agent 20 is a child of the shell 15, so a process
    // with parent 20 has an agent ancestor; rows without them have none.
    const Process launchd = P(1, 0, "launchd", "/sbin/launchd");
    const Process claude = P(20, 15, "claude", "/opt/homebrew/bin/claude");
    const Process terminal = P(15, 1, "zsh", "/bin/zsh");
    // Several rows differ in one detail to show which rule wins. Agent markers count only in an
    // interpreter's arguments and only in exact case, while "mcp" is found in any case. A hint
    // matters only when the parent is pid 1: if the hinted pid is a running agent, the process is
    // its ordinary task, otherwise it is orphaned. In the caller's chain the agent stays an agent,
    // but the shell and the caller become infrastructure. A bundle named in the arguments
    // outweighs a path under /usr, yet an app under /System stays system.
    const std::vector<Scenario> scenarios{
        {"an agent command of another user", {P(20, 1, "claude", "", "", me + 1)}, 20, V(system)},
        {"an agent command of the user", {terminal, claude}, 20, V(aiAgent)},
        {"an interpreter with an agent marker",
         {P(30, 1, "node", "/usr/bin/node", "node /x/claude-code/cli.js")},
         30,
         V(aiAgent)},
        {"an interpreter without a marker", {P(30, 1, "node", "/usr/bin/node", "node server.js")}, 30, V(system)},
        {"a versioned python with a marker",
         {P(30, 1, "python3.12", "/opt/py/bin/python3.12", "python3.12 /x/bin/aider")},
         30,
         V(aiAgent)},
        {"a marker outside an interpreter",
         {P(30, 1, "grep", "/opt/bin/grep", "grep claude-code/cli")},
         30,
         V(userApp)},
        {"markers are case-sensitive", {P(30, 1, "node", "/opt/node", "node Claude-Code/CLI")}, 30, V(userApp)},
        {"a shell started by an agent", {terminal, claude, P(30, 20, "bash", "/bin/bash")}, 30, V(aiTask, 20, false)},
        {"a grandchild of an agent",
         {terminal, claude, P(30, 20, "bash", "/bin/bash"), P(31, 30, "make", "/usr/bin/make")},
         31,
         V(aiTask, 20, false)},
        {"a tool server of an agent, by name",
         {terminal, claude, P(30, 20, "github-MCP-server", "/opt/x")},
         30,
         V(aiInfra, 20, false)},
        {"a tool server of an agent, by arguments",
         {terminal, claude, P(30, 20, "node", "/usr/bin/node", "node /x/@ModelContext/Mcp/index.js")},
         30,
         V(aiInfra, 20, false)},
        {"an orphan whose agent is gone", {launchd, P(30, 1, "bash", "/bin/bash")}, 30, V(aiTask, 77, true), 77},
        {"an orphan whose agent still runs",
         {launchd, claude, P(30, 1, "bash", "/bin/bash")},
         30,
         V(aiTask, 20, false),
         20},
        {"an orphan whose hint is no agent",
         {launchd, terminal, P(30, 1, "bash", "/bin/bash")},
         30,
         V(aiTask, 15, true),
         15},
        {"an orphan tool server", {launchd, P(30, 1, "mcp-proxy", "/opt/mcp-proxy")}, 30, V(aiInfra, 77, true), 77},
        {"an orphan without a hint", {launchd, P(30, 1, "bash", "/bin/bash")}, 30, V(system)},
        {"a hint for a process whose parent is not launchd",
         {terminal, P(30, 15, "tool", "/opt/tool")},
         30,
         V(userApp),
         77},
        {"the caller's own agent",
         {terminal, claude, P(30, 20, "bash", "/bin/bash"), P(31, 30, "norvo", "/opt/norvo")},
         20,
         V(aiAgent),
         std::nullopt,
         31},
        {"the caller's shell",
         {terminal, claude, P(30, 20, "bash", "/bin/bash"), P(31, 30, "norvo", "/opt/norvo")},
         30,
         V(aiInfra),
         std::nullopt,
         31},
        {"the caller itself",
         {terminal, claude, P(30, 20, "bash", "/bin/bash"), P(31, 30, "norvo", "/opt/norvo")},
         31,
         V(aiInfra),
         std::nullopt,
         31},
        {"the caller inside an AI app",
         {P(31, 1, "helper", "/Applications/Claude.app/Contents/Helpers/helper")},
         31,
         V(aiAgent),
         std::nullopt,
         31},
        {"a guest job", {P(40, 1, "cargo", "/opt/cargo")}, 40, V(aiTask), std::nullopt, 9999, {40}},
        {"a guest job's child",
         {P(40, 1, "cargo", "/opt/cargo"), P(41, 40, "rustc", "/x")},
         41,
         V(aiTask),
         std::nullopt,
         9999,
         {40}},
        {"an agent inside a guest job",
         {P(40, 1, "cargo", "/opt/cargo"), P(41, 40, "codex")},
         41,
         V(aiAgent),
         std::nullopt,
         9999,
         {40}},
        {"a guest pid that is not in the table",
         {P(41, 40, "rustc", "/opt/rustc")},
         41,
         V(userApp),
         std::nullopt,
         9999,
         {40}},
        {"an AI app by its bundle",
         {P(50, 1, "LM Studio", "/Applications/LM Studio.app/Contents/MacOS/LM Studio")},
         50,
         V(aiAgent)},
        {"an AI app's helper by its responsible process",
         {P(50, 1, "ChatGPT", "/Applications/ChatGPT.app/Contents/MacOS/ChatGPT"),
          P(51, 1, "helper", "/usr/libexec/helper", "", me, 50)},
         51,
         V(aiAgent)},
        {"an app", {P(50, 1, "Notes", "/Applications/Notes.app/Contents/MacOS/Notes")}, 50, V(userApp)},
        {"a system app", {P(50, 1, "Finder", "/System/Library/CoreServices/Finder.app/x")}, 50, V(system)},
        {"an app found by its arguments",
         {P(50, 1, "python", "/usr/bin/python3", "/Applications/Tool.app/Contents/Resources/run.py")},
         50,
         V(userApp)},
        {"a simulator process",
         {P(50, 1, "sim", "/Users/a/Library/Developer/CoreSimulator/Devices/X/sim")},
         50,
         V(userApp)},
        {"a tool from a package manager under /opt", {P(50, 1, "rg", "/opt/homebrew/bin/rg")}, 50, V(userApp)},
        {"a tool under /usr", {P(50, 1, "rg", "/usr/local/bin/rg")}, 50, V(system)},
        {"no path at all", {P(50, 1, "kworker")}, 50, V(system)},
    };
    for (const auto& scenario : scenarios) {
        const auto readings = table(scenario.processes);
        const Classifier classifier(NorvoConfig::defaults(), readings, scenario.self, scenario.guests);
        // at() throws if a row names a subject that is not in its own table, so a mistyped pid
        // shows up as a failed test.
        const auto verdict = classifier.category(readings.at(scenario.subject), scenario.hint);
        // Categories are compared by raw value so that a failure prints the readable name.
        EXPECT_EQ(rawValue(verdict.category), rawValue(scenario.verdict.category)) << scenario.what;
        EXPECT_EQ(verdict.agent, scenario.verdict.agent) << scenario.what;
        EXPECT_EQ(verdict.orphaned, scenario.verdict.orphaned) << scenario.what;
    }
}

TEST(Classifier, ChainAgentsAndGuestTree) {
    const auto readings = table({
        P(15, 1, "zsh", "/bin/zsh"),
        P(20, 15, "claude"),
        P(21, 15, "codex", "", "", me + 1),  // an agent of another user is still an agent
        P(30, 20, "bash"),
        P(31, 30, "norvo"),
        P(40, 1, "job"),
        P(41, 40, "step"),
    });
    // Pid 99 is not in the table, so it must not turn up in the guest tree. Pid 41 must, through
    // its parent 40.
    const Classifier classifier(NorvoConfig::defaults(), readings, 31, {40, 99});
    // The walk runs 31, 30, 20, 15 and leaves out pid 1, the parent of 15. Pid 1 is above
    // everything, so keeping it would make the chain meaningless.
    EXPECT_EQ(classifier.selfChain, (std::set<int32_t>{31, 30, 20, 15}));
    EXPECT_EQ(classifier.myAgent, 20);
    EXPECT_EQ(classifier.agents, (std::set<int32_t>{20, 21}));
    EXPECT_EQ(classifier.guestTree, (std::set<int32_t>{40, 41}));
    EXPECT_EQ(classifier.me, me);
    EXPECT_TRUE(classifier.apps.contains("lm studio"));
    EXPECT_EQ(classifier.agentAncestor(readings.at(31)), 20);
    // The search starts at the parent, so an agent is not its own ancestor. For myAgent the caller
    // itself does count, as the next check shows.
    EXPECT_EQ(classifier.agentAncestor(readings.at(20)), std::nullopt);

    // The agent itself classifying: its own pid.
    EXPECT_EQ(Classifier(NorvoConfig::defaults(), readings, 20, {}).myAgent, 20);
    // From a terminal, no agent.
    EXPECT_EQ(Classifier(NorvoConfig::defaults(), readings, 15, {}).myAgent, std::nullopt);
    // A chain broken by a process missing from the table ends there.
    const auto broken = table({P(20, 1, "claude"), P(31, 30, "norvo")});
    // Agent 20 is running, but nothing links 31 to it once 30 is missing, so it must not be
    // guessed.
    EXPECT_EQ(Classifier(NorvoConfig::defaults(), broken, 31, {}).myAgent, std::nullopt);
    // The missing parent's pid is still part of the chain; only the step beyond it is impossible.
    EXPECT_EQ(Classifier(NorvoConfig::defaults(), broken, 31, {}).selfChain, (std::set<int32_t>{31, 30}));
}

TEST(Classifier, WalksEndOnCycles) {
    // Each is the other's parent. A table read while pids are being reused can look like this, and
    // a walk that does not remember where it has been would never end.
    const auto readings = table({
        P(30, 31, "a"),
        P(31, 30, "b"),
    });
    const Classifier classifier(NorvoConfig::defaults(), readings, 30, {});
    EXPECT_EQ(classifier.selfChain, (std::set<int32_t>{30, 31}));
    EXPECT_EQ(classifier.agentAncestor(readings.at(30)), std::nullopt);
}

TEST(Classifier, UsesTheGivenVocabulary) {
    NorvoConfig config = NorvoConfig::defaults();
    // The lists replace the defaults and do not add to them, so pid 20, an agent by default, is
    // none here. Pid 22 qualifies through its marker, as bun counts as an interpreter.
    config.agentCommands = {"helper-bot"};
    config.agentArgumentMarkers = {"my-agent.js"};
    config.aiApps = {"Ümlaut AI"};
    const auto readings = table({
        P(20, 1, "claude"),
        P(21, 1, "helper-bot"),
        P(22, 1, "bun", "", "bun my-agent.js"),
        P(23, 1, "x", "/Applications/ÜMLAUT AI.app/Contents/MacOS/x"),
    });
    const Classifier classifier(config, readings, 9999, {});
    EXPECT_EQ(classifier.agents, (std::set<int32_t>{21, 22}));
    // The bundle is written "ÜMLAUT AI" and the config says "Ümlaut AI", so the comparison must
    // fold case beyond ASCII.
    EXPECT_TRUE(classifier.isAIApp(readings.at(23)));
}

TEST(Classifier, OwningBundle) {
    // One row for each source of a bundle. Pid 51 has none of its own and takes that of its
    // responsible process 50. Pid 52 has a relative path, which does not count, so its arguments
    // supply the bundle. Pid 53 points to a responsible process that is not in the table and ends
    // up without one.
    const auto readings = table({
        P(50, 1, "App", "/Applications/App.app/Contents/MacOS/App"),
        P(51, 1, "xpc", "/usr/libexec/xpc", "", me, 50),
        P(52, 1, "tool", "relative/Tool.app/x", "/Applications/Args.app/x --y"),
        P(53, 1, "lost", "/usr/bin/lost", "", me, 77),
    });
    EXPECT_EQ(Classifier::owningBundle(readings.at(51), readings), "/Applications/App.app");
    EXPECT_EQ(Classifier::owningBundle(readings.at(52), readings), "/Applications/Args.app");
    EXPECT_EQ(Classifier::owningBundle(readings.at(53), readings), std::nullopt);
    ProcessReading simulator;
    simulator.path = "/x/CoreSimulator/y";
    // A simulator path contains no .app folder, so a fixed constant stands in as the bundle.
    EXPECT_EQ(Classifier::owningBundle(simulator, readings), std::string(Classifier::simulatorApp));
}

TEST(Classifier, Explain) {
    const auto readings = table({
        P(20, 15, "claude", "/opt/bin/claude"),
        P(30, 20, "bash", "/bin/bash", "bash -c ls"),
        P(31, 1, "Helper", "/Applications/Cursor.app/Contents/MacOS/Helper", "Helper", me, 77),
        P(32, 1, "orphan", "/opt/orphan"),
    });
    const auto uid = std::to_string(me);
    // The last argument is the caller's pid. As 30 is the caller here, it comes out as
    // infrastructure, and the agent moves from the verdict to "my agent".
    EXPECT_EQ(Classifier::explain(30, readings, NorvoConfig::defaults(), {}, 30),
              "bash pid 30 ppid 20 uid " + uid +
                  "\npath: /bin/bash\nargs: bash -c ls\nresponsible: 30 /bin/bash\nowning bundle: -"
                  "\nagent CLI: false, AI app: false, agent ancestor: 20\n→ ai_infra; my agent: 20");
    // The same process seen from outside: now it is a task of agent 20, and the caller has no
    // agent of its own.
    EXPECT_EQ(Classifier::explain(30, readings, NorvoConfig::defaults(), {}, 9999),
              "bash pid 30 ppid 20 uid " + uid +
                  "\npath: /bin/bash\nargs: bash -c ls\nresponsible: 30 /bin/bash\nowning bundle: -"
                  "\nagent CLI: false, AI app: false, agent ancestor: 20\n→ ai_task (agent 20); my agent: -");
    // A responsible pid without a reading prints "?" for its path, while a missing bundle or agent
    // prints "-". The process's own path still gives the bundle, so the verdict does not depend on
    // pid 77.
    EXPECT_EQ(Classifier::explain(31, readings, NorvoConfig::defaults(), {}, 9999),
              "Helper pid 31 ppid 1 uid " + uid +
                  "\npath: /Applications/Cursor.app/Contents/MacOS/Helper\nargs: Helper\nresponsible: 77 ?"
                  "\nowning bundle: /Applications/Cursor.app"
                  "\nagent CLI: false, AI app: true, agent ancestor: -\n→ ai_agent; my agent: -");
    EXPECT_EQ(Classifier::explain(99, readings, NorvoConfig::defaults(), {}, 9999), "no such pid");
}

}  // namespace
}  // namespace norvo
