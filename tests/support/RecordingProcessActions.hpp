// A ProcessActions that touches no process: it records every call, in order, as text
// ("SIGSTOP 5", "background 12", "normal 12"), and answers with the error number set
// for that pid (0 by default).
#pragma once
#include "NorvoCore/Platform/ProcessActions.hpp"

#include <map>
#include <string>
#include <vector>

namespace norvo::testing {

class RecordingProcessActions final : public ProcessActions {
public:
    std::vector<std::string> calls;
    std::map<int32_t, int> failures;  // pid → the error number to answer

    int signal(int32_t pid, Signal signal) override {
        calls.push_back(std::string(name(signal)) + " " + std::to_string(pid));
        return answer(pid);
    }
    int setPriority(int32_t pid, Priority priority) override {
        calls.push_back(std::string(priority == Priority::background ? "background " : "normal ") +
                        std::to_string(pid));
        return answer(pid);
    }

private:
    int answer(int32_t pid) const {
        const auto found = failures.find(pid);
        return found == failures.end() ? 0 : found->second;
    }
};

}  // namespace norvo::testing
