// A step's ceiling orders sent to the helper, with its answers recorded and logged.
#include "NorvoCore/Fans/FanHelperClient.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Workload/OverloadGuard.hpp"
#include "tests/support/HelperProcess.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;
using Guard = OverloadGuard;

// This is 2023-11-14T22:13:20Z, a fixed time that lets the expected log lines be written out in
// full.
const Date orderedAt = Date::since1970(1'700'000'000);

// A missing log reads as empty text and gives no lines. Only text closed by a newline counts:
// "a\nb" would give just "a".
std::vector<std::string> logLines(const std::filesystem::path& store) {
    const std::string text = readFile(store / "ceiling.log").value_or("");
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(OverloadGuardCeilingOrders, WithoutAHelperEveryOrderIsRefusedAndTheCeilingsAreLogged) {
    TempFolder store;
    Guard guard;
    guard.limited[10] = Guard::Limited("node", 1);
    guard.limited[11] = Guard::Limited("cc", 2);
    guard.limited[12] = Guard::Limited("ld", 3);
    Guard::Step step;
    // Pid 10 gets the 8192 MB ceiling and pid 11 the separate guest ceiling of 4096 MB, so mixing
    // up the two lists would show in the log.
    step.limit = {10};
    step.ceilingMB = 8192;
    step.guestLimit = {11};
    step.guestCeilingMB = 4096;
    // Pid 12 has a record to update while pid 13 has none, and the refused order must not create
    // one for it.
    step.unlimit = {12, 13};
    guard.sendCeilingOrders(step, nullptr, orderedAt, store.path());
    EXPECT_EQ(guard.limited.at(10).confirmed, false);
    EXPECT_EQ(guard.limited.at(11).confirmed, false);
    // The refused removal is noted on the record of pid 12 but adds no log line, since the log
    // below holds just the two ceilings.
    EXPECT_EQ(guard.limited.at(12).confirmed, false);
    EXPECT_FALSE(guard.limited.contains(13));
    EXPECT_EQ(logLines(store.path()),
              (std::vector<std::string>{"2023-11-14T22:13:20Z pid 10 node 8192 MB refused: no connection to the helper",
                                        "2023-11-14T22:13:20Z pid 11 cc 4096 MB refused: no connection to the helper"}));
}

TEST(OverloadGuardCeilingOrders, TheHelpersRefusalComesBackAndIsLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
    constexpr uint32_t caller = 4242;
    TempFolder folder;
    // The unprivileged child reaches the socket and the store through root's group.
    ::chmod(folder.path().c_str(), 0750);
    // The child writes ceiling.log here, so the group gets write permission through 0770, while
    // 0750 on the outer folder lets it enter and read only.
    const auto store = folder / "store";
    std::filesystem::create_directory(store);
    ::chmod(store.c_str(), 0770);
    const auto socket = (folder / "helper.sock").string();
    const auto log = folder / "helper.log";
    testing::HelperProcess helper({{"KSTNORVO_SMC", folder.write("smc.json", testing::unlockedTable()).string()},
                                   {"KSTNORVO_HELPER_SOCKET", socket},
                                   {"KSTNORVO_HELPER_STDERR", "1"},
                                   {"KSTNORVO_HELPER_CLIENT_UIDS", std::to_string(caller)}},
                                  log);
    // Waits for the socket for about ten seconds (2000 times 5 ms), and stops early if the helper
    // has ended, so that the assertion below can show its state and log.
    for (int i = 0; i < 2000 && helper.running() && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(helper.running()) << helper.state() << ": " << readFile(log).value_or("");

    // Failed expectations inside a child process would not reach this test's result, so the child
    // returns plain strings that are checked out here.
    const auto answers = testing::asUser(caller, [&] {
        auto client = FanHelperClient::connect(socket, 30);
        if (!client) return std::vector<std::string>{"error: " + client.error()};
        // Inside the lambda this is the child's own pid, which the parent needs later to build the
        // expected log line.
        const int32_t self = ::getpid();
        Guard guard;
        guard.limited[self] = Guard::Limited("sleepy", 0);
        Guard::Step step;
        step.limit = {self};
        step.ceilingMB = 512;  // below what the helper sets
        guard.sendCeilingOrders(step, client->get(), orderedAt, store);
        // The optional has three outcomes: empty means no answer was recorded, true a confirmation
        // and false a refusal.
        const auto confirmed = guard.limited.at(self).confirmed;
        return std::vector<std::string>{std::to_string(self),
                                        confirmed ? (*confirmed ? "confirmed" : "refused") : "unanswered"};
    });
    // A failed connection returns a single string with the error. Stopping here prints it and
    // keeps answers[1] from reading past the end.
    ASSERT_EQ(answers.size(), 2u) << (answers.empty() ? "" : answers[0]);
    EXPECT_EQ(answers[1], "refused");
    EXPECT_EQ(logLines(store),
              std::vector<std::string>{"2023-11-14T22:13:20Z pid " + answers[0] + " sleepy 512 MB refused: ceiling under 1 GB"});
}

}  // namespace
}  // namespace norvo
