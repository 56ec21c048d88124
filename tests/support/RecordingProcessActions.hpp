// A ProcessActions that touches no process: it records every call, in order, as text
// ("SIGSTOP 5", "background 12", "normal 12") with what the caller said it saw of the
// process, and answers with the error number set for that pid (0 by default).
#pragma once
#include "NorvoCore/Platform/ProcessActions.hpp"

#include <map>
#include <string>
#include <vector>

namespace norvo::testing {

class RecordingProcessActions final : public ProcessActions {
public:
    using ProcessActions::setPriority;
    using ProcessActions::signal;

    std::vector<std::string> calls;
    std::vector<Seen> seen;           // one per call, in the same order
    std::map<int32_t, int> failures;  // pid → the error number to answer

    int signal(int32_t pid, Signal signal, const Seen& what) override {
        calls.push_back(std::string(name(signal)) + " " + std::to_string(pid));
        seen.push_back(what);
        return answer(pid);
    }
    int setPriority(int32_t pid, Priority priority, const Seen& what) override {
        calls.push_back(std::string(priority == Priority::background ? "background " : "normal ") +
                        std::to_string(pid));
        seen.push_back(what);
        return answer(pid);
    }

private:
    int answer(int32_t pid) const {
        const auto found = failures.find(pid);
        return found == failures.end() ? 0 : found->second;
    }
};

}  // namespace norvo::testing
