// This machine, read for real.
#include "NorvoCore/Measure/Sensors.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvo {
namespace {

// Sends `count` bytes to ourselves over UDP on 127.0.0.1; the bytes that went out.
uint64_t loopbackTraffic(int count) {
    // One socket both sends and receives, so no second process or thread is needed.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint64_t sent = 0;
    // The port in the zeroed address is 0, which lets the kernel pick a free one. getsockname then
    // writes the chosen port back into `address`, which sendto below uses as its target.
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        const std::vector<char> payload(1000, 'x');
        std::vector<char> buffer(2000);
        // Reading back after each send keeps the receive buffer from filling up; MSG_DONTWAIT
        // keeps the loop from hanging if nothing has arrived.
        for (int i = 0; i < count; ++i) {
            const auto n = ::sendto(socket, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                                    sizeof address);
            if (n > 0) sent += static_cast<uint64_t>(n);
            ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        }
    }
    ::close(socket);
    // A failed socket or bind shows up as 0, which the caller's check on the byte count catches.
    return sent;
}

TEST(SensorsLive, ReportOfThisMachine) {
    const auto first = SensorCounters::now();
    const auto second = SensorCounters::now();
    // The readings follow each other directly, so equal times are allowed.
    EXPECT_GE(second.time, first.time);
    const auto report = Sensors::read(first, second);
    EXPECT_FALSE(report.model.empty());
    EXPECT_FALSE(report.osVersion.empty());
    EXPECT_GT(report.uptimeSeconds, 0);
    ASSERT_TRUE(report.connections);
    for (const auto& connection : *report.connections) EXPECT_FALSE(connection.bsdName.starts_with("lo"));
    EXPECT_GE(report.networkInBytesPerSec, 0);
    EXPECT_GE(report.diskReadBytesPerSec, 0);
    EXPECT_EQ(report.hasFans, !report.fans.empty());
    const auto text = NorvoStore::encoder().encode(report);
    ASSERT_TRUE(text);
    // The round trip shows that encoding loses nothing the report's comparison looks at.
    EXPECT_EQ(NorvoStore::decoder().decode<SensorReport>(*text), report);
    // Without an earlier reading there is no difference to form a rate from, so the rate is 0.
    const auto firstReport = Sensors::read(std::nullopt, second);
    EXPECT_EQ(firstReport.diskReadBytesPerSec, 0);
}

TEST(SensorsLive, LoopbackCountersGrowWithTraffic) {
    const auto before = Network::counters();
    ASSERT_FALSE(before.empty());
    // Where no interface is called "lo", the first one in the map is taken instead.
    const auto loopback = before.contains("lo") ? std::string("lo") : before.begin()->first;
    const uint64_t sent = loopbackTraffic(50);
    // 50 datagrams of 1000 bytes; a partial run would make the growth checks below meaningless.
    ASSERT_EQ(sent, 50'000u);
    const auto after = Network::counters();
    ASSERT_TRUE(after.contains(loopback));
    // The link counters are 32 bits wide: measure the growth modulo 2^32.
    const auto grown = [](uint64_t earlier, uint64_t later) { return static_cast<uint32_t>(later - earlier); };
    // The growth may exceed `sent`, because headers and other programs' traffic count too. Across
    // a wrap, 4294967000 to 52000 still gives 52296.
    EXPECT_GE(grown(before.at(loopback).in, after.at(loopback).in), sent);
    EXPECT_GE(grown(before.at(loopback).out, after.at(loopback).out), sent);
    // The modulo above is right only while the counters stay within 32 bits, so that is checked
    // too.
    EXPECT_LE(after.at(loopback).in, 0xFFFFFFFFull);
}

}  // namespace
}  // namespace norvo
