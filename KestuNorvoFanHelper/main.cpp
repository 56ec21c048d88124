// The privileged fan helper: start-up, then serving for good. It exits only for
// idleness (status 0) or, at start-up, without a controller or a socket (status 1).
#include "KestuNorvoFanHelper/Delegate.hpp"
#include "KestuNorvoFanHelper/Listener.hpp"
#include "KestuNorvoFanHelper/PeerCheck.hpp"
#include "KestuNorvoFanHelper/Service.hpp"
#include "NorvoCore/Fans/FanEngine.hpp"
#include "NorvoCore/Fans/FanHelperIDs.hpp"
#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Fans/SMC.hpp"
#include "NorvoCore/Foundation/Dispatch.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"
#include "NorvoCore/Platform/SMCDriver.hpp"
#include "NorvoCore/Platform/SystemLog.hpp"
#include "NorvoCore/Store/CaughtSignal.hpp"

#include <csignal>
#include <cstdlib>

using namespace norvo;

namespace {

constexpr double watchdogInterval = 5;
constexpr unsigned socketMode = 0660;

}  // namespace

int main() {
    // A log reader that went away must not end the helper through a broken pipe.
    CaughtSignal::catchQuietly(SIGPIPE);

    SystemLog logger(FanHelperIDs::machService.data(), "fans");

    const auto smc = SMC::open();
    if (!smc) {
        logger.error("AppleSMC not available");
        if (const auto driver = openSMCDriver(); !driver) logger.log(driver.error());
        return 1;
    }

    auto engine = std::make_shared<FanEngine>(smc);
    engine->log = [&logger](const std::string& line) { logger.log(line); };
    engine->resetAll();  // start with every fan automatic and "Ftst" released

    Service::Parts parts;
    parts.engine = engine;
    parts.log = [&logger](const std::string& line) { logger.log(line); };
    Delegate delegate(std::move(parts));

    auto socket = LocalSocket::activated();
    if (!socket) {
        const auto path = FanHelperIDs::socketPath();
        auto bound = LocalSocket::listen(path, socketMode);
        if (!bound) {
            logger.error("cannot listen: " + bound.error());
            return 1;
        }
        socket = std::move(*bound);
    }
    Listener listener(std::move(*socket), PeerCheck::fromEnvironment(),
                      [&delegate] { return delegate.shouldAcceptNewConnection(); });

    RepeatingTimer watchdog(watchdogInterval, watchdogInterval, [&delegate] { delegate.service().watchdogTick(); });

    logger.log("fan helper started, " + std::to_string(FanInfo::read(*smc).size()) + " fan(s)");

    listener.run();
    return 0;
}
