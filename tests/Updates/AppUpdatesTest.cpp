/*
 * Checks how AppUpdates splits and compares version texts, fetches a page over HTTP and repeats a
 * failed fetch. The fetch tests talk to a real server on the loopback interface, whose handlers
 * run outside the test's own thread, so one mutex guards what both sides touch. The retry tests
 * pass in a scripted fetch and mostly a scripted wait, so attempts and seconds are counted without
 * network or delay. A result holds either the page's bytes or a URLError, whose code tells a bad
 * answer, a transport failure and a cancellation apart.
 */
#include "NorvoCore/Updates/AppUpdates.hpp"

#include "tests/support/LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace norvo {
namespace {

using Parts = std::vector<int64_t>;

TEST(AppUpdatesTest, VersionsSplitIntoASCIINumbersAndCompareByPart) {
    struct Case {
        const char* a;
        const char* b;
        Parts partsOfA;
        // Both directions are checked because equality shows only when neither side is newer.
        // "1.2" gives {1, 2} and "1.2.0" gives {1, 2, 0}; the missing part counts as 0, so both
        // flags are false.
        bool aNewer;
        // A text without a usable number is not treated as version 0: "beta" gives {}, and "1" is
        // still not newer than it.
        bool bNewer;
    };
    const Case cases[] = {
        {"1.10", "1.9", {1, 10}, true, false},
        {"1.2", "1.2.0", {1, 2}, false, false},
        {"1.2.1", "1.2", {1, 2, 1}, true, false},
        {"2", "1.9.9", {2}, true, false},
        {"1.0b3", "1.0", {1, 0, 3}, true, false},
        {"1.2a", "1.2", {1, 2}, false, false},
        {"beta", "1", {}, false, false},
        {"", "1", {}, false, false},
        {"..1..2..", "1.2", {1, 2}, false, false},
        // A run of ten digits reads its first nine only.
        {"1000000000", "999999999", {100000000}, false, true},
        // Numeric characters other than ASCII digits drop their whole run.
        {"1.2½", "1.1", {1}, false, true},
        {"１２.5", "4", {5}, true, false},      // full-width digits
        {"٣.1", "0.9", {1}, true, false},       // an Arabic-Indic digit
        {"1²", "1", {}, false, false},          // a superscript joins the run
        {"Version 5 (build 120)", "5.119", {5, 120}, true, false},
        {"14.0", "14.0.0", {14, 0}, false, false},
        {"14.0.1", "14.0.0", {14, 0, 1}, true, false},
        // A digit with a combining mark is one character that is not an ASCII digit.
        {"2.3\u0301.4", "2.2", {2, 4}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppUpdates::versionParts(c.a), c.partsOfA) << c.a;
        EXPECT_EQ(AppUpdates::isNewer(c.a, c.b), c.aNewer) << c.a << " vs " << c.b;
        EXPECT_EQ(AppUpdates::isNewer(c.b, c.a), c.bNewer) << c.b << " vs " << c.a;
    }
}

TEST(AppUpdatesTest, SystemVersionHasThreeNumbers) {
    EXPECT_EQ(AppUpdates::osVersionText({15, 1, 0}), "15.1.0");
    EXPECT_EQ(AppUpdates::osVersionText({14, 0, 0}), "14.0.0");
    EXPECT_FALSE(AppUpdates::isNewer("14.0", AppUpdates::osVersionText({14, 0, 0})));
}

class LiveFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& routes = server_.routes();
        // Sets no status and no body, so the client sees a 200 with nothing in it. The header is
        // stored under the lock because the test's thread reads it later.
        routes.Get("/empty", [this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard guard(lock_);
            userAgent_ = request.get_header_value("User-Agent");
        });
        routes.Get("/page", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        routes.Get("/none", [](const httplib::Request&, httplib::Response& response) {
            response.status = 204;
        });
        routes.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
        routes.Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server_.url("/page"), 301);
        });
        // Holds the answer back until release() or for 20 seconds at most. The wait gives up the
        // lock while it sleeps, and its predicate lets it return at once if the release came
        // first.
        routes.Get("/stuck", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock held(lock_);
            released_.wait_for(held, std::chrono::seconds(20), [this] { return release_; });
            response.set_content("late", "text/plain");
        });
        server_.start();
    }
    // Runs also after a failed assertion, so no handler stays parked for the rest of its 20
    // seconds.
    void TearDown() override { release(); }

    // The flag changes under the lock; otherwise a handler could test it, miss the notification
    // and then sleep until its timeout.
    void release() {
        std::lock_guard guard(lock_);
        release_ = true;
        released_.notify_all();
    }

    testing::LoopbackServer server_;
    std::mutex lock_;
    std::condition_variable released_;
    bool release_ = false;
    std::string userAgent_;
};

TEST_F(LiveFetchTest, OnlyStatus200GivesTheBody) {
    const auto empty = AppUpdates::live(server_.url("/empty"));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());
    {
        std::lock_guard guard(lock_);
        EXPECT_EQ(userAgent_, "KestuNorvo");
    }
    const auto moved = AppUpdates::live(server_.url("/moved"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(std::string(moved->begin(), moved->end()), "hello");
    for (const char* page : {"/none", "/missing"}) {
        const auto answer = AppUpdates::live(server_.url(page));
        ASSERT_FALSE(answer) << page;
        EXPECT_EQ(answer.error().code, URLError::Code::badServerResponse) << page;
    }
}

TEST_F(LiveFetchTest, TransportFailuresCarryTheClientsTextAndStopsCancel) {
    // A port that was just free is closed.
    std::string closed;
    {
        // The inner scope ends the server before its address is used, which leaves a well-formed
        // URL that nobody answers.
        testing::LoopbackServer gone;
        gone.start();
        closed = gone.url("/page");
    }
    const auto refused = AppUpdates::live(closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, URLError::Code::transport);
    EXPECT_FALSE(refused.error().text().empty());

    const auto unsupported = AppUpdates::live("file:///etc/hostname");
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().code, URLError::Code::transport);

    std::stop_source stop;
    // The stop comes before the call, so a page that would answer at once must still end as
    // cancelled.
    stop.request_stop();
    const auto cancelled = AppUpdates::live(server_.url("/page"), stop.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, URLError::Code::cancelled);
}

TEST_F(LiveFetchTest, AStopEndsARequestInFlight) {
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    const auto answer = AppUpdates::live(server_.url("/stuck"), stop.get_token());
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would end the whole process.
    stopper.join();
    release();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, URLError::Code::cancelled);
}

// A fetcher that fails a given number of times, then answers; it records its calls.
struct ScriptedFetcher {
    int failures = 0;
    int calls = 0;
    // The returned function keeps a pointer to this object, so the script must outlive it; in
    // return the test can read the call count afterwards.
    AppUpdates::PageFetcher fetcher() {
        return [this](const std::string&, std::stop_token) -> AppUpdates::Result {
            // The count rises before the comparison: with failures = 2, calls 1 and 2 fail and
            // call 3 answers "ok".
            if (++calls <= failures) return std::unexpected(URLError{URLError::Code::badServerResponse, {}});
            return AppUpdates::Bytes{'o', 'k'};
        };
    }
};

TEST(FetchRetryingTest, WaitsThreeThenSixSecondsBetweenAtMostThreeAttempts) {
    struct Case {
        int failures;
        bool succeeds;
        int calls;
        std::vector<double> waits;
    };
    const Case cases[] = {
        {0, true, 1, {}},
        {2, true, 3, {3, 6}},
        {100, false, 3, {3, 6}},
    };
    for (const auto& c : cases) {
        ScriptedFetcher script{c.failures};
        std::vector<double> waits;
        // The last argument takes the place of the real sleep and only notes the seconds asked
        // for. With 100 failures the list stays {3, 6}: there is no wait after the third attempt.
        const auto result = AppUpdates::fetchRetrying("https://x.example/", script.fetcher(), {},
                                                      [&](double seconds, std::stop_token) { waits.push_back(seconds); });
        EXPECT_EQ(result.has_value(), c.succeeds) << c.failures;
        EXPECT_EQ(script.calls, c.calls) << c.failures;
        EXPECT_EQ(waits, c.waits) << c.failures;
    }
}

TEST(FetchRetryingTest, StopDuringTheFirstWaitEndsWithoutAnotherAttempt) {
    ScriptedFetcher script{100};
    std::stop_source stop;
    int waits = 0;
    const auto result = AppUpdates::fetchRetrying("https://x.example/", script.fetcher(), stop.get_token(),
                                                  [&](double, std::stop_token) {
                                                      // The stop arrives inside the wait, after one failed
                                                      // attempt. The result must then carry the
                                                      // cancellation and not the badServerResponse of that
                                                      // attempt.
                                                      ++waits;
                                                      stop.request_stop();
                                                  });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, URLError::Code::cancelled);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(waits, 1);
}

TEST(FetchRetryingTest, TheRealSleepEndsAtOnceOnAStop) {
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // Asks for 60 seconds and is stopped after about 20 milliseconds. The limit of 30 seconds
    // below leaves room for a slow machine and still fails if the sleep runs its full length.
    AppUpdates::stoppableSleep(60, stop.get_token());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace norvo
