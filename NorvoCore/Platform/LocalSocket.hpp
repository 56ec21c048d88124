// Unix-domain stream sockets: what stands in for the XPC Mach service between the fan
// helper and its clients. The peer's identity comes from the kernel (SO_PEERCRED), taken
// when the peer connected, never from what the peer says.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace norvo {

// One owned descriptor, closed when dropped.
class Descriptor final {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

namespace LocalSocket {

struct PeerCredentials {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// A listening socket bound at `path`, the socket file created with `mode`. A socket file
// left behind by an earlier run is replaced; any other file at the path is refused.
std::expected<Descriptor, std::string> listen(const std::string& path, unsigned mode);

// The listening socket handed over by systemd socket activation ("LISTEN_PID" naming
// this process, "LISTEN_FDS" at least 1: descriptor 3), marked close-on-exec; the two
// variables are cleared so that children do not take it for theirs. Nothing otherwise.
std::optional<Descriptor> activated();

// The next pending connection, close-on-exec and non-blocking; otherwise the error number
// (EAGAIN when none is pending).
std::expected<Descriptor, int> accept(int listener);

// The credentials the kernel recorded when the peer connected.
std::optional<PeerCredentials> peerCredentials(int socket);

// A blocking, close-on-exec connection to the socket at `path`.
std::expected<Descriptor, std::string> connect(const std::string& path);

// Whether a socket at `path` takes a connection, of datagrams (as the system log's) or of
// a stream.
bool reachable(const std::string& path);

}  // namespace LocalSocket
}  // namespace norvo
