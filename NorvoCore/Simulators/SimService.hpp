// The per-user simulator service that every simulator tool talks to: who uses it now,
// whether a command would kill it, and its restart when it hangs (stop it, log the action,
// reset the health record, probe until the verdict settles).
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Platform/SimulatorControl.hpp"
#include "NorvoCore/Simulators/QueueTicket.hpp"
#include "NorvoCore/Simulators/SimHealth.hpp"
#include "NorvoCore/Simulators/SimulatorUse.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::SimService {

inline constexpr std::string_view serviceName = "com.apple.CoreSimulator.CoreSimulatorService";

// What a restart would interrupt.
struct Users {
    std::vector<std::string> devices{};  // running devices by name (or UDID), sorted, no repeats
    std::vector<std::string> jobs{};     // this Mac's running simulator jobs, in ticket order
    std::vector<std::string> apps{};     // "Claude", "Simulator", "Xcode" as found running, sorted

    bool isEmpty() const { return devices.empty() && jobs.empty() && apps.empty(); }
    friend bool operator==(const Users&, const Users&) = default;
};

// A process listing: "ps" with these arguments under a limit in seconds; its standard
// output, or none when it could not start or ran past the limit.
using ProcessListing =
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<std::string>& arguments, double timeout)>;
// The machine's own, through Processes::ps.
const ProcessListing& systemListing();

// The command (a shell text) would kill, stop or restart the service.
bool killsService(std::string_view command);

// The running devices (named through `names`, UDID → name), simulator-using apps and this
// Mac's running simulator jobs. A listing that fails gives no devices and no apps.
Users users(const std::vector<QueueTicket>& tickets, const SimulatorUse::DeviceNames& names,
            const ProcessListing& ps = systemListing());

// The pid of the current user's running service, from the first listed line that names it
// with a pid.
std::optional<int32_t> servicePID(const ProcessListing& ps = systemListing());

// Stops the running service (SIGTERM, up to 5 s, then SIGKILL if it is still the same
// process; either only to a process of this user under the service's name, the one that
// held the listed pid right after the listing) and logs it for `actor`, resets the health
// record without the probe lock, and probes by force; an unsettled first verdict is probed
// once more after 30 s. Answers the last verdict. Never starts the service itself.
SimHealth restart(std::string_view actor, Clock& clock = SystemClock::shared(),
                  const std::filesystem::path& store = NorvoStore::root(),
                  SimulatorControl& control = SimulatorControl::system(), const ProcessListing& ps = systemListing());

}  // namespace norvo::SimService
