/*
 * Runs the address lookup against an HTTP server on the loopback interface, so that each kind of
 * answer can be produced at will. A test builds the server, hands the URL of one page to
 * `PublicAddress::fetch` and compares the result; the server keeps the last request's agent and
 * query for the test to read back. Requests are handled on other threads than the test's, so these
 * two strings are shared under one mutex. The parser for addresses, the service's URL and the
 * stored JSON form are checked without a server.
 */
#include "NorvoCore/Measure/PublicAddress.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace norvo {
namespace {

// An echo service on the loopback interface with one page per answer under test.
class EchoServer {
public:
    EchoServer() {
        // The handler keeps only the pointer to the body, which must therefore outlive the server:
        // each caller passes a string literal.
        const auto json = [this](const char* body) {
            return [this, body](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard guard(lock_);
                userAgent_ = request.get_header_value("User-Agent");
                query_ = request.get_param_value("format");
                response.set_content(body, "application/json");
            };
        };
        server_.Get("/v4", json(R"({"ip":"203.0.113.7"})"));
        server_.Get("/v6", json(R"({"ip":"2001:db8::1"})"));
        server_.Get("/unknown", json(R"({"ip":"unknown"})"));
        server_.Get("/number", json(R"({"ip":203})"));
        server_.Get("/other", json(R"({"address":"203.0.113.7"})"));
        server_.Get("/list", json(R"(["203.0.113.7"])"));
        server_.Get("/text", json("203.0.113.7"));
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content(R"({"ip":"203.0.113.7"})", "application/json");
        });
        // A success status other than 200, with a body that would otherwise do: the fetch is
        // expected to refuse it.
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 201;
            response.set_content(R"({"ip":"203.0.113.7"})", "application/json");
        });
        // The system picks a free port, so two servers can run side by side, and `url` knows the
        // port before the thread starts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Stopping works only once the server runs.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EchoServer() {
        // Stopping makes `listen_after_bind` return. Without it the join would wait forever, and
        // destroying a thread not yet joined ends the program.
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& page) const {
        return "http://127.0.0.1:" + std::to_string(port_) + page + "?format=json";
    }
    std::string userAgent() {
        std::lock_guard guard(lock_);
        return userAgent_;
    }
    std::string query() {
        std::lock_guard guard(lock_);
        return query_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string userAgent_;
    std::string query_;
};

TEST(PublicAddressTest, FetchesFromTheEchoService) {
    EchoServer server;
    ManualClock clock(Date::since1970(1'740'823'200));
    EXPECT_EQ(PublicAddress::fetch(server.url("/v4"), Fetcher::shared(), clock),
              (PublicAddress{"203.0.113.7", clock.now()}));
    EXPECT_EQ(server.userAgent(), "KestuNorvo");
    EXPECT_EQ(server.query(), "json");
    EXPECT_EQ(PublicAddress::fetch(server.url("/v6"), Fetcher::shared(), clock)->ip, "2001:db8::1");
}

TEST(PublicAddressTest, AnythingElseGivesNoAddress) {
    EchoServer server;
    for (const char* page : {"/unknown", "/number", "/other", "/list", "/text", "/missing", "/moved", "/nothing"})
        EXPECT_FALSE(PublicAddress::fetch(server.url(page), Fetcher::shared())) << page;
    // Nobody listens there any more.
    std::string gone;
    {
        // This server's port was really in use, and the end of the block closes it before the
        // fetch.
        EchoServer closed;
        gone = closed.url("/v4");
    }
    EXPECT_FALSE(PublicAddress::fetch(gone, Fetcher::shared()));
    EXPECT_FALSE(PublicAddress::fetch("file:///etc/hostname", Fetcher::shared()));
}

TEST(PublicAddressTest, IsIP) {
    // In the last case the length 12 keeps the zero byte and "junk" in the string (7 + 1 + 4). A
    // parser that stopped at the zero byte would accept it as 1.2.3.4.
    const std::pair<std::string, bool> cases[] = {
        {"203.0.113.7", true},  {"0.0.0.0", true},       {"2001:db8::1", true},   {"::1", true},
        {"::ffff:1.2.3.4", true}, {"unknown", false},    {"", false},             {"1.2.3", false},
        {"256.1.1.1", false},   {" 1.2.3.4", false},     {"1.2.3.4 ", false},     {"2001:db8::1%en0", false},
        {std::string("1.2.3.4\0junk", 12), false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(PublicAddress::isIP(text), expected) << text;
}

TEST(PublicAddressTest, ServiceAndJSONForm) {
    EXPECT_EQ(PublicAddress::service().rfind("https://", 0), 0u);
    EXPECT_NE(PublicAddress::service().find("format=json"), std::string::npos);
    const PublicAddress address{"203.0.113.7", Date::since1970(1'740'823'200)};
    EXPECT_EQ(NorvoStore::encoder().encode(address), R"({"date":"2025-03-01T10:00:00Z","ip":"203.0.113.7"})");
    EXPECT_FALSE(NorvoStore::decoder().decode<PublicAddress>(R"({"ip":"203.0.113.7"})"));
}

}  // namespace
}  // namespace norvo
