// Drives the fans: one fan to a manual speed, one or all back to automatic control, and
// the test-mode key "Ftst" released when nothing needs it. Every write is retried within
// fixed bounds, with short waits and a read-back. Not locked: one thread at a time (the
// helper's serial queue); the waits block that thread.
#pragma once
#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Fans/SMC.hpp"
#include "NorvoCore/Foundation/Clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class FanEngine final {
public:
    // The answer to a request: whether it succeeded, and a short text for whoever asked.
    struct Result {
        bool success = false;
        std::string text;
        bool operator==(const Result&) const = default;
    };

    explicit FanEngine(std::shared_ptr<SMC> smc);
    FanEngine(const FanEngine&) = delete;
    FanEngine& operator=(const FanEngine&) = delete;

    // Every log line, synchronously on the calling thread.
    std::function<void(const std::string& line)> log = [](const std::string&) {};
    // Every wait; sleeps the calling thread unless replaced.
    Sleeper sleep = [](double seconds) { SystemClock::shared().sleep(seconds); };

    const std::shared_ptr<SMC>& smc() const { return smc_; }
    std::vector<FanInfo> fans() const;
    // The fan with this index, when the controller has it.
    std::optional<FanInfo> fan(int64_t id) const;
    // The answer to a request for a fan the controller does not have.
    static Result noFan(int64_t fan);

    // Both refuse a fan the controller does not have before anything is written or waited for.
    Result setManual(int64_t fan, double rpm);
    Result setAuto(int64_t fan);
    // True when every fan that was manual went back to automatic; always tries to return
    // "Ftst" to 0, whoever set it.
    bool resetAll();

    // The target for a fan with these limits. Without a minimum above 0 there is no upper
    // bound either, and a negative speed gives 0; with a maximum not above the minimum the
    // minimum is the only speed.
    static double clamp(double rpm, double min, double max);

    // "F<n>md" where the controller has it, else "F<n>Md".
    std::string modeKey(int64_t fan) const;
    // Writes "Ftst" back to 0 when this engine set it, or always with `force`.
    void releaseFtst(bool force);
    // True from this engine's own write of "Ftst" = 1 until it writes "Ftst" back to 0.
    bool unlockedByUs() const { return unlockedByUs_; }

private:
    // Back to automatic for a fan known to exist.
    Result automatic(int64_t fan);
    // Up to `attempts` writes of `value` to the mode key, each checked by reading it back,
    // waiting `pause` after every failed one.
    bool setMode(const std::string& key, double value, int attempts, double pause);
    // Up to `attempts` writes, stopping at the first the controller accepts.
    bool writeUntilAccepted(const std::string& key, double value, int attempts);

    std::shared_ptr<SMC> smc_;
    bool unlockedByUs_ = false;
};

}  // namespace norvo
