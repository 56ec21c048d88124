// The privileged fan helper: start-up, then serving for good. It exits for idleness
// (status 0), when told to stop (SIGTERM or SIGINT, status 0), or, at start-up, without a
// controller, a socket or its threads (status 1). Whatever ends it, the fans go back to
// automatic first.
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
#include <exception>

using namespace norvo;

namespace {

constexpr double watchdogInterval = 5;
constexpr unsigned socketMode = 0660;

// For the last resort of a failure no one catches: the fans must not stay manual.
std::shared_ptr<FanEngine> lastResort;

[[noreturn]] void resetFansAndAbort() {
    if (const auto engine = lastResort) engine->resetAll();
    std::abort();
}

int serve(SystemLog& logger, const std::shared_ptr<FanEngine>& engine) {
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
    listener.log = [&logger](const std::string& line) { logger.log(line); };

    RepeatingTimer watchdog(watchdogInterval, watchdogInterval, [&delegate] { delegate.service().watchdogTick(); });
    auto& queue = delegate.service().queue();
    const auto terminated = CaughtSignal::watch(SIGTERM, queue, [&listener] { listener.stop(); });
    const auto interrupted = CaughtSignal::watch(SIGINT, queue, [&listener] { listener.stop(); });

    logger.log("fan helper started, " + std::to_string(FanInfo::read(*engine->smc()).size()) + " fan(s)");

    const auto failure = listener.run();
    if (failure) logger.error("cannot serve: " + *failure);
    // The connections have ended; their departures run first.
    queue.sync([&engine] { engine->resetAll(); });
    return failure ? 1 : 0;
}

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

    lastResort = engine;
    std::set_terminate(resetFansAndAbort);
    try {
        return serve(logger, engine);
    } catch (const std::exception& error) {
        // A thread that could not start, or memory that ran out: what served is gone.
        logger.error(std::string("cannot go on: ") + error.what());
        engine->resetAll();
        return 1;
    }
}
