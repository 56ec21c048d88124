/*
 * Runs an HTTP server on its own thread, from start() until the object is destroyed.
 */
#include "tests/support/LoopbackServer.hpp"

#include <chrono>
#include <stdexcept>

namespace norvo::testing {

LoopbackServer::~LoopbackServer() {
    // Without a successful start() there is no thread to join.
    if (!thread_.joinable()) return;
    // Makes listen_after_bind return; join would otherwise wait forever.
    server_.stop();
    thread_.join();
}

void LoopbackServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping works only once the server runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace norvo::testing
