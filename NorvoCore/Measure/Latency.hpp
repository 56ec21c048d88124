// How long a TCP connection to a public DNS resolver takes to open: a cheap test that
// the machine is online and of how responsive its path to the internet is. The probe
// resolves no name and sends no data; it times the handshake to a numeric address.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct Latency {
    std::optional<double> lastMs;  // the last probe; absent when it failed
    std::vector<double> samples;   // successful results in milliseconds, oldest first
    int64_t failures = 0;          // failed probes since the last success
    int64_t attempts = 0;          // probes folded in since the value was made
    Date date;                     // when the last probe was folded in

    static constexpr std::size_t keep = 40;
    static constexpr uint16_t probePort = 443;
    static constexpr double raceGrace = 0.5;  // how much longer than the limit the race is awaited

    // The resolver probed first, the three raced when it fails, and all four in order.
    static const std::string& host();
    static const std::vector<std::string>& fallbacks();
    static const std::vector<std::string>& hosts();

    std::optional<double> averageMs() const;
    // The mean absolute difference between neighbouring samples.
    std::optional<double> jitterMs() const;

    // Folds one probe result (absent for a failure) taken at `at` into the history.
    void add(std::optional<double> result, Date at);

    // Connect time to `host` (a numeric IPv4 address) in milliseconds, or nothing when
    // the connection did not open within `timeout` seconds. The limit must be finite,
    // not negative and below 2^31 milliseconds; any other gives nothing.
    static std::optional<double> connect(const std::string& host, uint16_t port, double timeout);

    // One attempt on `hosts()`: the first address alone, then the others raced.
    static std::optional<double> probe(double timeout);

    using Connector = std::function<std::optional<double>(const std::string& host, uint16_t port, double timeout)>;
    // Tries the first address; when it fails, races the others and gives the first
    // success, waiting at most the limit plus `raceGrace` for it.
    static std::optional<double> race(const std::vector<std::string>& hosts, double timeout,
                                      uint16_t port = probePort);
    static std::optional<double> race(const std::vector<std::string>& hosts, double timeout, uint16_t port,
                                      const Connector& connector);

    bool operator==(const Latency&) const = default;

    NORVO_CODING(Latency, lastMs, samples, failures, attempts, date)
};

}  // namespace norvo
