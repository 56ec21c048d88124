// Serving from the socket to the end, on a controller and a clock of the test's own.
#include "KestuNorvoFanHelper/Serving.hpp"
#include "NorvoCore/Fans/FanEngine.hpp"
#include "NorvoCore/Fans/SMC.hpp"
#include "NorvoCore/Foundation/Clock.hpp"
#include "tests/support/RecordingSMCDriver.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using namespace std::chrono_literals;

// Connects and waits for the helper to close the connection; false when it did not within
// 10 s, or the connection could not be made.
bool closedByTheHelper(const std::string& path) {
    const auto connected = LocalSocket::connect(path);
    if (!connected) return false;
    const timeval patience{10, 0};
    ::setsockopt(connected->get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte = 0;
    return ::recv(connected->get(), &byte, 1, 0) == 0;
}

// Refusals beyond the window's lines are counted until the window is over; serving that
// ends before that, told to stop or idle, still tells their count.
TEST(Serving, EndingInsideARefusalWindowLogsTheCountOfTheRefusalsNotYetTold) {
    enum class End { stopped, idle };
    for (const End end : {End::stopped, End::idle}) {
        const std::string named = end == End::stopped ? "stopped" : "idle";
        testing::TempFolder folder;
        const std::string path = (folder / "helper.sock").string();
        auto socket = LocalSocket::listen(path, 0660);
        ASSERT_TRUE(socket) << socket.error();

        const auto driver = std::make_shared<testing::RecordingSMCDriver>();
        driver->set("FNum", "ui8 ", 0);
        driver->set("Ftst", "ui8 ", 0);
        ManualClock clock;
        std::mutex lock;
        std::vector<std::string> lines;
        Service::Parts parts;
        parts.engine = std::make_shared<FanEngine>(std::make_shared<SMC>(driver));
        parts.engine->sleep = [](double) {};
        parts.clock = &clock;
        parts.thermalState = [] { return int64_t{0}; };
        parts.log = [&](const std::string& line) {
            std::lock_guard guard(lock);
            lines.push_back(line);
        };
        // Only another user passes: every connection of this test is refused.
        const PeerCheck check({}, {::geteuid() + 1}, true, ::geteuid());
        Serving serving(std::move(*socket), check, std::move(parts),
                        {.watchdogInterval = 0.01, .limits = {.refusalLog = {.lines = 5, .window = 1h}}});
        std::promise<std::expected<int, std::string>> served;
        auto result = served.get_future();
        std::thread running([&] { served.set_value(serving.run()); });

        int refused = 0;
        for (int client = 0; client < 10; ++client) refused += closedByTheHelper(path) ? 1 : 0;
        EXPECT_EQ(refused, 10) << named;
        if (end == End::stopped) serving.stop();
        else clock.advance(121);  // the next tick finds it idle for longer than 120 s
        const bool ended = result.wait_for(60s) == std::future_status::ready;
        EXPECT_TRUE(ended) << named << ": serving goes on";
        if (!ended) serving.stop();
        running.join();
        EXPECT_EQ(result.get(), 0) << named;

        const std::string refusal = "connection refused: " + check.describe({::getpid(), ::geteuid(), 0}) +
                                    ": user not allowed";
        std::vector<std::string> expected(5, refusal);
        if (end == End::idle) expected.push_back("idle, exiting");
        expected.push_back("connection refused: 5 more not logged");
        std::lock_guard guard(lock);
        EXPECT_EQ(lines, expected) << named;
    }
}

}  // namespace
}  // namespace norvo
