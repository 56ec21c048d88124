// A SimulatorControl that starts nothing: each argument list (what follows "simctl") is
// answered with the result scripted for it, and every call is recorded with its deadline.
// An unscripted list answers as a tool that could not be started. A scripted result may set
// `timedOut` and `stuck` with the pid of a live child the test started itself.
#pragma once
#include "NorvoCore/Platform/SimulatorControl.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace norvo::testing {

class FakeSimulatorControl final : public SimulatorControl {
public:
    struct Call {
        std::vector<std::string> arguments;
        double timeout = 0;
    };

    std::string tool = "/usr/bin/xcrun";
    bool present = true;

    std::string executable() const override { return tool; }
    bool installed() const override { return present; }

    Bounded::Result run(const std::vector<std::string>& arguments, double timeout) override {
        const std::lock_guard hold(lock_);
        calls_.push_back({arguments, timeout});
        if (const auto found = answers_.find(arguments); found != answers_.end()) return found->second;
        Bounded::Result failed;
        const std::string text = "cannot start " + tool;
        failed.errors.assign(text.begin(), text.end());
        failed.startFailure = "No such file or directory";
        return failed;
    }

    // Answers `arguments` with `result` from now on.
    void answer(std::vector<std::string> arguments, Bounded::Result result) {
        const std::lock_guard hold(lock_);
        answers_[std::move(arguments)] = std::move(result);
    }
    // A finished run with this status and these streams.
    void answer(std::vector<std::string> arguments, int32_t status, const std::string& output,
                const std::string& errors = {}) {
        Bounded::Result result;
        result.status = status;
        result.output.assign(output.begin(), output.end());
        result.errors.assign(errors.begin(), errors.end());
        result.pid = 4242;
        answer(std::move(arguments), std::move(result));
    }

    std::vector<Call> calls() const {
        const std::lock_guard hold(lock_);
        return calls_;
    }
    size_t callCount() const {
        const std::lock_guard hold(lock_);
        return calls_.size();
    }
    size_t callCount(const std::vector<std::string>& arguments) const {
        const std::lock_guard hold(lock_);
        size_t count = 0;
        for (const auto& call : calls_) count += call.arguments == arguments ? 1 : 0;
        return count;
    }

private:
    mutable std::mutex lock_;
    std::map<std::vector<std::string>, Bounded::Result> answers_;
    std::vector<Call> calls_;
};

}  // namespace norvo::testing
