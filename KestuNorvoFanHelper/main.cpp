// The privileged fan helper: start-up, then serving for good. It exits for idleness
// (status 0), when told to stop (SIGTERM or SIGINT, status 0), or, at start-up, without a
// controller, a socket or its threads (status 1). Whatever ends it, the fans go back to
// automatic first. Its settings come from the environment; of arguments it takes only
// "--help" (or "-h") and "--version", each alone, which print and exit 0 before anything
// starts, and refuses any other (either of them beside another too) with status 2.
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

using namespace norvo;

namespace {

constexpr double watchdogInterval = 5;
constexpr unsigned socketMode = 0660;

constexpr const char* usageLine = "usage: KestuNorvoFanHelper [--version | --help]\n";
constexpr const char* about =
    "The privileged fan helper of KestuNorvo: drives the fans and sets memory ceilings for the\n"
    "monitor's programs, which talk to it on its socket: the one systemd hands over, else\n"
    "KSTNORVO_HELPER_SOCKET, else /run/com.plend.KestuNorvo.FanHelper.sock. It serves until\n"
    "SIGTERM or SIGINT, or until it has been idle for 120 s. See KestuNorvoFanHelper(8).\n";

// The status to exit with at once, when there are arguments: the help and the version
// are given only when asked for alone.
std::optional<int> commandLine(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) return std::nullopt;
    const auto taken = [](std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "--version"; };
    if (args.size() == 1 && taken(args[0])) {
        if (args[0] == "--version") std::printf("KestuNorvoFanHelper %s\n", NORVO_VERSION);
        else std::printf("%s%s", usageLine, about);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The first argument that is not taken, else the first of those taken only alone.
    const auto wrong = std::ranges::find_if(args, [&](std::string_view arg) { return !taken(arg); });
    if (wrong == args.end())
        std::fprintf(stderr, "KestuNorvoFanHelper: %.*s takes no other argument\n%s", static_cast<int>(args[0].size()),
                     args[0].data(), usageLine);
    else
        std::fprintf(stderr, "KestuNorvoFanHelper: unknown argument \"%.*s\"\n%s", static_cast<int>(wrong->size()),
                     wrong->data(), usageLine);
    return 2;
}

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
    parts.kernel->log = parts.log;  // what the ceilings' kernel did beyond its answers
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

int main(int argc, char** argv) {
    if (const auto status = commandLine(argc, argv)) return *status;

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
