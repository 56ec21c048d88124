/*
 * Binds real Unix sockets in a temporary folder and checks two things: which paths
 * LocalSocket::reachable accepts, and when SystemLog sends its lines to standard error. The socket
 * whose path is given to SystemLog plays the system log, so whether it exists decides the case.
 * The tests change state of the whole process, namely the standard error descriptor and an
 * environment variable, and the descriptor is put back before the captured text is compared.
 */
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Platform/LocalSocket.hpp"
#include "NorvoCore/Platform/SystemLog.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvo {
namespace {

using testing::TempFolder;

// A socket of `type` bound at `path`, listening when it is a stream socket.
Descriptor boundSocket(const std::string& path, int type) {
    Descriptor socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the copied path always ends in a null
    // byte.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    if (type == SOCK_STREAM && ::listen(socket.get(), 4) != 0) return {};
    return socket;
}

// What the body writes to standard error, kept from the test's own.
std::string standardErrorOf(const std::function<void()>& body, const std::filesystem::path& file) {
    // This second descriptor keeps the real standard error open while number 2 points at the file;
    // the later dup2 restores it from here.
    const int saved = ::dup(STDERR_FILENO);
    const int output = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(output, STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(output);
    ::close(saved);
    return readFile(file).value_or("");
}

TEST(LocalSocketReachable, TakesDatagramAndStreamSocketsOnly) {
    TempFolder folder;
    const auto datagram = boundSocket((folder / "datagram").string(), SOCK_DGRAM);
    const auto stream = boundSocket((folder / "stream").string(), SOCK_STREAM);
    ASSERT_TRUE(datagram.valid() && stream.valid());
    const auto closed = (folder / "closed").string();
    // The returned Descriptor is a temporary that ends with this statement. Closing a socket does
    // not remove the file that bind() made, so the path exists and yet refuses connections.
    boundSocket(closed, SOCK_STREAM);  // bound, then closed: nobody takes connections there
    folder.write("file", "not a socket");
    struct Case {
        std::string path;
        bool reachable;
    };
    // The 200 characters of the last path are more than sun_path can hold on Linux (108 bytes), so
    // no address can be formed from it.
    const Case cases[] = {{(folder / "datagram").string(), true}, {(folder / "stream").string(), true},
                          {closed, false},  {(folder / "file").string(), false},
                          {(folder / "missing").string(), false}, {"", false},
                          {std::string(200, 'x'), false}};
    for (const auto& c : cases) EXPECT_EQ(LocalSocket::reachable(c.path), c.reachable) << c.path;
}

TEST(SystemLog, WithoutASystemLogItWritesToStandardError) {
    TempFolder folder;
    testing::ScopedEnv quiet("KSTNORVO_HELPER_STDERR", nullptr);
    const auto written = standardErrorOf(
        [&] {
            // The log is created and destroyed inside the body, while standard error still points
            // at the file.
            SystemLog log("norvo-test", "tests", (folder / "no-log").string());
            EXPECT_TRUE(log.toStandardError());
            log.log("first line");
            log.error("second line");
        },
        folder / "stderr.txt");
    EXPECT_EQ(written, "tests: first line\nerror: tests: second line\n");
}

TEST(SystemLog, WithASystemLogStandardErrorOnlyWhenAsked) {
    if (::isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal, which always gets the lines";
    TempFolder folder;
    const auto path = (folder / "log").string();
    const auto socket = boundSocket(path, SOCK_DGRAM);
    ASSERT_TRUE(socket.valid());
    {
        // The inner block ends this setting before `asked` sets the same variable.
        testing::ScopedEnv quiet("KSTNORVO_HELPER_STDERR", nullptr);
        EXPECT_FALSE(SystemLog("norvo-test", "tests", path).toStandardError());
    }
    testing::ScopedEnv asked("KSTNORVO_HELPER_STDERR", "1");
    EXPECT_TRUE(SystemLog("norvo-test", "tests", path).toStandardError());
}

}  // namespace
}  // namespace norvo
