// The VPN watch: a value the caller keeps between looks. Each look compares a new
// reading with the tunnels it tracks and tells which came up and which went down, with
// a guess at why a tunnel went: the machine slept, the network underneath changed or
// vanished, the tunnel sat idle, or nothing known. The caller reports sleep and wake,
// keeps the drops and passes them back as history; nothing here runs on its own.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Measure/VPNDetect.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvo {

struct VPNDrop {
    enum class Cause { sleep, network, quiet, unknown };

    std::string name;         // the tunnel name its session was tracked under
    Date date;                // when the tunnel was first seen missing
    double lasted = 0;        // seconds, never below 0
    Cause cause = Cause::unknown;
    uint64_t recentBytes = 0;  // both directions, over the session's last ten minutes
    int64_t sameLength = 0;    // earlier long drops of the same tunnel of about this length

    // "<date as seconds since 2001, always with a fraction> <name>".
    std::string id() const;

    bool operator==(const VPNDrop&) const = default;
    NORVO_CODING(VPNDrop, name, date, lasted, cause, recentBytes, sameLength)
};

constexpr RawTable<VPNDrop::Cause, 4> rawValues(VPNDrop::Cause) {
    using C = VPNDrop::Cause;
    return {{{C::sleep, "sleep"}, {C::network, "network"}, {C::quiet, "quiet"}, {C::unknown, "unknown"}}};
}

class VPNWatch {
public:
    struct Session {
        std::string name;
        Date since;                                    // first look that listed the tunnel
        std::pair<uint64_t, uint64_t> last;            // (in, out) at the latest look that listed it
        std::vector<std::pair<Date, uint64_t>> traffic;  // bytes per look, the last ten minutes
        std::optional<Date> missingSince = std::nullopt;              // first look that no longer listed it

        // One session is one tunnel from one start.
        bool operator==(const Session& other) const { return name == other.name && since == other.since; }
    };

    struct Update {
        std::vector<std::string> up;
        std::vector<VPNDrop> drops;
    };

    // How long a tunnel must stay missing before it counts as dropped.
    static constexpr double debounce = 8;

    std::map<std::string, Session> sessions;

    VPNWatch() = default;

    Update update(const VPNDetect::Reading& reading, const std::vector<VPNDrop>& history, Date now);
    void willSleep(Date at);
    void didWake(Date at);
    void forget(const std::string& name);

private:
    std::optional<std::set<std::string>> underlay_ = std::nullopt;
    std::optional<Date> networkChanged_ = std::nullopt;
    std::optional<Date> sleepStarted_ = std::nullopt;
    std::optional<Date> woke_ = std::nullopt;
    std::optional<Date> lastLook_ = std::nullopt;
    bool started_ = false;
};

}  // namespace norvo
