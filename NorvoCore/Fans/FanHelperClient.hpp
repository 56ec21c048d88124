// A connection to the fan helper for the front ends and the workload controls: the five
// requests, answered synchronously, and heartbeats, by hand or on a timer. Failures are
// values: the helper's own error text, or what went wrong on the way.
#pragma once
#include "NorvoCore/Fans/FanHelperIDs.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace norvo {

class FanHelperClient final {
public:
    // The helper's answer to a fan or memory-ceiling request.
    struct Answer {
        bool success = false;
        std::string text;
        bool operator==(const Answer&) const = default;
    };

    // `timeout`: how long a request waits for its reply (a manual fan request may take
    // the helper up to about 19 seconds).
    static std::expected<std::unique_ptr<FanHelperClient>, std::string> connect(
        const std::string& path = FanHelperIDs::socketPath(), double timeout = 60);
    ~FanHelperClient();
    FanHelperClient(const FanHelperClient&) = delete;
    FanHelperClient& operator=(const FanHelperClient&) = delete;

    // The status JSON text.
    std::expected<std::string, std::string> status();
    // Mode "manual" sets `rpm`; any other mode returns the fan to automatic control.
    std::expected<Answer, std::string> setFan(int64_t fan, const std::string& mode, double rpm);
    std::expected<bool, std::string> resetAll();
    // True when the heartbeat was sent (it gets no reply).
    bool heartbeat();
    // A fatal ceiling on one of the caller's processes; 0 lifts it.
    std::expected<Answer, std::string> setMemoryLimit(int32_t pid, int64_t megabytes);

    // Sends a heartbeat every `interval` seconds until stopped or destroyed; the helper
    // keeps manual fans only while heartbeats are at most 30 seconds old.
    void startHeartbeats(double interval = 10);
    void stopHeartbeats();

    // Sends one raw line (a line feed is added when missing) and returns the reply line;
    // a heartbeat line gets none, so it would wait out the timeout.
    std::expected<std::string, std::string> exchange(std::string line);

private:
    FanHelperClient(Descriptor socket, double timeout);
    bool send(const std::string& line);
    std::expected<std::string, std::string> receive();
    std::expected<Json, std::string> call(std::string_view selector, Json args, std::size_t replyCount);

    Descriptor socket_;
    double timeout_;
    std::mutex callLock_;   // one request and its reply at a time
    std::mutex writeLock_;  // whole lines, also against heartbeats
    std::string pending_;   // bytes read past the last reply
    std::unique_ptr<RepeatingTimer> heartbeats_;
};

}  // namespace norvo
