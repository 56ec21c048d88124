// Sorts processes into AI agents, their tasks, the infrastructure around them, the
// owner's apps and the system, with the vocabulary of the configuration. Built once per
// process table, then asked per process.
#pragma once
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Measure/ProcessSample.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct Classifier {
    struct Verdict {
        ProcessCategory category = ProcessCategory::system;
        std::optional<int32_t> agent;
        bool orphaned = false;

        friend bool operator==(const Verdict&, const Verdict&) = default;
    };

    NorvoConfig config;
    std::map<int32_t, ProcessReading> readings;
    uint32_t me = 0;                 // the calling process's user id
    std::set<int32_t> selfChain;     // the given pid and its ancestors
    std::optional<int32_t> myAgent;  // the nearest agent in the chain, the given pid first
    std::set<int32_t> agents;        // every agent command in the table
    std::set<std::string> commands;  // the agent commands
    std::set<std::string> apps;      // the AI app names, lower-cased
    std::set<int32_t> guestTree;     // guest jobs and all their descendants

    // Interpreters whose arguments may make them an agent; a name starting with
    // "python" counts too.
    static const std::set<std::string, std::less<>>& interpreters();
    static const std::vector<std::string_view>& systemPrefixes();
    static constexpr std::string_view simulatorApp =
        "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app";

    // `pid` is the process whose chain is the caller's own (every caller passes its own
    // pid); `guests` the pids of the guest jobs.
    Classifier(NorvoConfig config, std::map<int32_t, ProcessReading> readings, int32_t pid,
               const std::set<int32_t>& guests);

    // `hint` is the agent the caller remembers for this process from earlier samples;
    // it is used only for a process whose parent is launchd (pid 1).
    Verdict category(const ProcessReading& reading, std::optional<int32_t> hint = std::nullopt) const;
    bool isAgentCommand(const ProcessReading& reading) const;
    bool isAIApp(const ProcessReading& reading) const;
    std::optional<int32_t> agentAncestor(const ProcessReading& reading) const;

    // The app bundle the process belongs to, through its responsible process first.
    static std::optional<std::string> owningBundle(const ProcessReading& reading,
                                                   const std::map<int32_t, ProcessReading>& readings);

    // The reasoning for one process as text, over this machine's processes, the store's
    // configuration and guest jobs, from the calling process's point of view.
    static std::string explain(int32_t pid);
    // The same over a given table, configuration, guests and calling pid.
    static std::string explain(int32_t pid, const std::map<int32_t, ProcessReading>& readings,
                               const NorvoConfig& config, const std::set<int32_t>& guests, int32_t self);

private:
    bool isAppBundle(const std::optional<std::string>& bundle) const;
};

}  // namespace norvo
