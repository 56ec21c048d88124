// The helper's side of its socket: accepts connections, refuses peers that fail the
// check before anything runs, reads request lines and writes replies in request order.
// One thread per connection does that connection's reading and writing, so a client that
// does not read its replies never holds up the service's queue.
#pragma once
#include "KestuNorvoFanHelper/PeerCheck.hpp"
#include "NorvoCore/Fans/FanHelperProtocol.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"

#include <functional>
#include <memory>

namespace norvo {

// What the delegate hands back for a peer that passed the check.
struct AcceptedConnection {
    FanHelperProtocol* exported = nullptr;  // receives the connection's requests
    std::function<void()> invalidated;      // called once when the connection ends
};

class Listener final {
public:
    using Accept = std::function<AcceptedConnection()>;

    Listener(Descriptor socket, PeerCheck check, Accept accept);
    ~Listener();  // stops
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Serves on the calling thread until `stop`; then waits for the connections to end.
    void run();
    // Ends serving and every connection; callable from any thread.
    void stop();

    struct Shared;

private:
    Descriptor socket_;
    PeerCheck check_;
    Accept accept_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace norvo
