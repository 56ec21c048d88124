// The privileged fan helper: start-up, then serving for good. It exits for idleness
// (status 0), when told to stop (SIGTERM or SIGINT, status 0), or, at start-up, without a
// controller, a socket or its threads (status 1). Whatever ends it, the fans go back to
// automatic first.
#include "KestuNorvoFanHelper/PeerCheck.hpp"
#include "KestuNorvoFanHelper/Serving.hpp"
#include "NorvoCore/Fans/FanEngine.hpp"
#include "NorvoCore/Fans/FanHelperIDs.hpp"
#include "NorvoCore/Fans/FanInfo.hpp"
#include "NorvoCore/Fans/SMC.hpp"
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
    Service::Parts parts;
    parts.engine = engine;
    parts.log = [&logger](const std::string& line) { logger.log(line); };
    Serving serving(std::move(*socket), PeerCheck::fromEnvironment(), std::move(parts),
                    {.watchdogInterval = watchdogInterval});

    auto& queue = serving.service().queue();
    const auto terminated = CaughtSignal::watch(SIGTERM, queue, [&serving] { serving.stop(); });
    const auto interrupted = CaughtSignal::watch(SIGINT, queue, [&serving] { serving.stop(); });

    logger.log("fan helper started, " + std::to_string(FanInfo::read(*engine->smc()).size()) + " fan(s)");

    const auto served = serving.run();
    if (!served) {
        logger.error("cannot serve: " + served.error());
        return 1;
    }
    return *served;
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
