// An HTTP server on 127.0.0.1 at an ephemeral port for tests of web requests. Routes are
// added before `start`; the server stops and its thread ends with the object.
#pragma once
#include <httplib.h>

#include <string>
#include <thread>

namespace norvo::testing {

class LoopbackServer {
public:
    LoopbackServer() = default;
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& routes() { return server_; }
    // Binds and serves; returns once the server answers.
    void start();
    // "http://127.0.0.1:<port>", the base address of the server.
    std::string base() const;
    std::string url(const std::string& path) const { return base() + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace norvo::testing
