// Decides what every accepted connection talks to: the one `Service`, which it creates.
#pragma once
#include "KestuNorvoFanHelper/Listener.hpp"
#include "KestuNorvoFanHelper/Service.hpp"

namespace norvo {

class Delegate final {
public:
    explicit Delegate(Service::Parts parts) : service_(std::move(parts)) {}
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;

    Service& service() { return service_; }

    // Counts the client on the service's queue before any of its requests can arrive, so
    // that its departure, queued when the connection ends, never runs before its arrival.
    AcceptedConnection shouldAcceptNewConnection() {
        service_.clientArrived();
        return {&service_, [this] { service_.clientDeparted(); }};
    }

private:
    Service service_;
};

}  // namespace norvo
