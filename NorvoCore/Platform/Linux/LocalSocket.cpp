/*
 * Opens, accepts, connects and probes Unix domain sockets by file path. A path is first turned
 * into a socket address, and one that does not fit ends the call before a socket is made. A server
 * takes its listener either from the descriptor its starter passed in or by binding the path
 * itself, then hands that listener to accept and can ask the kernel who the peer is. New sockets
 * are held in a Descriptor from the moment they exist and are close-on-exec, so programs started
 * later do not inherit them.
 */
#include "NorvoCore/Platform/LocalSocket.hpp"

#include "NorvoCore/Foundation/Text.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvo {

void Descriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace LocalSocket {
namespace {

std::optional<sockaddr_un> address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too: the last byte stays zero from the initialisation above and
    // ends the path. With Linux's 108-byte field, 107 bytes is the longest path that fits.
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::optional<long> number(const char* text) {
    if (!text) return std::nullopt;
    long value = 0;
    const std::string_view view(text);
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    // The whole text must be the number: "12" gives 12, while "12a" and an empty text give
    // nothing.
    if (result.ec != std::errc{} || result.ptr != view.data() + view.size()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<Descriptor, std::string> listen(const std::string& path, unsigned mode) {
    const auto where = address(path);
    if (!where) return std::unexpected("socket path empty or too long: " + path);
    struct stat existing {};
    // lstat looks at the entry itself, so a symbolic link is refused, even one that leads to a
    // socket. An old socket file has to go because bind fails on a path that exists.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return std::unexpected(path + " exists and is not a socket");
        ::unlink(path.c_str());
    }
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected("socket: " + systemErrorText(errno));
    // The file never exists with wider rights than asked for: the mask covers the bind.
    const mode_t oldMask = ::umask(static_cast<mode_t>(~mode & 0777));
    // For mode 0660 the mask is 0117 here. It applies to the whole process, hence its return
    // straight after bind, with errno kept first for the message.
    const int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*where), sizeof *where);
    const int bindError = errno;
    ::umask(oldMask);
    if (bound != 0) return std::unexpected("bind " + path + ": " + systemErrorText(bindError));
    // Clients cannot connect before listen succeeds, so the mode is settled by then.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return std::unexpected("listen " + path + ": " + systemErrorText(error));
    }
    return socket;
}

std::optional<Descriptor> activated() {
    const auto pid = number(std::getenv("LISTEN_PID"));
    const auto count = number(std::getenv("LISTEN_FDS"));
    // The variables count only when they name this very process; a child that merely inherited
    // them has another pid.
    if (!pid || !count || *pid != ::getpid() || *count < 1) return std::nullopt;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Passed descriptors start at 3, after the standard streams. Only the first is taken, whatever
    // the count.
    constexpr int first = 3;
    const int flags = ::fcntl(first, F_GETFD);
    if (flags < 0) return std::nullopt;
    ::fcntl(first, F_SETFD, flags | FD_CLOEXEC);
    return Descriptor(first);
}

std::expected<Descriptor, int> accept(int listener) {
    // The flags cover the accepted connection, not the listener: its reads and writes return
    // EAGAIN instead of waiting.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    return Descriptor(fd);
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::expected<Descriptor, std::string> connect(const std::string& path) {
    const auto where = address(path);
    if (!where) return std::unexpected("socket path empty or too long: " + path);
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected("socket: " + systemErrorText(errno));
    int result = 0;
    do result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*where), sizeof *where);
    while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected("connect " + path + ": " + systemErrorText(errno));
    return socket;
}

bool reachable(const std::string& path) {
    const auto where = address(path);
    if (!where) return false;
    // A stream server answers the datagram probe with EPROTOTYPE, which leads to the second round.
    // A socket file nobody serves gives ECONNREFUSED and ends the search.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const Descriptor probe(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (!probe.valid()) return false;
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*where), sizeof *where) == 0) return true;
        if (errno != EPROTOTYPE) return false;  // EPROTOTYPE: the socket is of the other type
    }
    return false;
}

}  // namespace LocalSocket
}  // namespace norvo
