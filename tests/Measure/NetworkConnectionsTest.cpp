/*
 * Builds interface lists in a fake host and checks how Network turns them into connections: which
 * interfaces qualify, their kind, name, order and speed, their Wi-Fi details, and traffic rates
 * from two counter samples. Most tests go through Network::connections with a context that joins
 * the fake host, a description cache and a manual clock; others call a single function directly.
 * Descriptions stay cached until the clock has moved a full minute, so a test that changes them
 * after a first call must advance the clock. The last test covers the JSON form of a connection.
 */
#include "NorvoCore/Measure/Network.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/support/FakeNetworkHost.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::FakeNetworkHost;
using Kind = NetworkConnection::Kind;
using Network::Counters;

class NetworkTest : public ::testing::Test {
protected:
    FakeNetworkHost host;
    // Lives as long as the fixture, so descriptions fetched by one connections() call are reused
    // by the next within the same test.
    Network::DescriptionCache cache;
    ManualClock clock;
    Network::Context context{host, cache, clock};

    // The defaults give no earlier sample and no window, so tests about kinds, names or order need
    // no counters.
    std::vector<NetworkConnection> connections(const std::optional<Counters>& before = std::nullopt,
                                               const Counters& after = {}, std::optional<double> window = {}) {
        return Network::connections(before, after, window, context);
    }
    // Keeps the order of the list, which the candidate and order tests compare exactly.
    std::vector<std::string> names(const std::vector<NetworkConnection>& list) {
        std::vector<std::string> result;
        for (const auto& connection : list) result.push_back(connection.bsdName);
        return result;
    }
};

TEST_F(NetworkTest, CountersTakeLinkEntriesWithData) {
    host.addLink("en0", 100, 200);
    host.addIPv4("en0", "192.0.2.4");
    host.addLink("lo0", 7, 7);
    host.addLink("en0", 150, 250);  // a later entry replaces the earlier one
    // A link address without traffic data. Neither this entry nor en6, which has no address at
    // all, may appear among the counters.
    NetworkHost::Address bare;
    bare.family = NetworkHost::Family::link;
    host.list->push_back({"en5", 0, bare});
    host.list->push_back({"en6", 0, std::nullopt});
    EXPECT_EQ(Network::counters(host), (Counters{{"en0", {150, 250}}, {"lo0", {7, 7}}}));
    // A host that gives no list yields an empty map, not an error.
    host.list = std::nullopt;
    EXPECT_TRUE(Network::counters(host).empty());
}

// An interface needs to be up and running and to have an IPv4 address or an IPv6 address outside
// fe80::/10. That range fixes ten bits, so the second byte runs from 0x80 to 0xbf: 0xbf is still
// link-local, while 0xc0 is not.
TEST_F(NetworkTest, CandidatesNeedUpRunningAndARoutableAddress) {
    host.addLink("en0", 0, 0);
    host.addIPv4("en0", "192.0.2.4");
    host.addLink("en1", 0, 0);
    host.addIPv6("en1", 0xfe, 0x80);  // link-local only
    host.addLink("en2", 0, 0);
    host.addIPv6("en2", 0xfe, 0xbf);  // still inside fe80::/10
    host.addLink("en3", 0, 0);
    host.addIPv6("en3", 0xfe, 0xc0);  // outside it
    host.addLink("en4", 0, 0, 0, NetworkHost::up);  // not running
    host.addIPv4("en4", "192.0.2.5", NetworkHost::up);
    host.addLink("en5", 0, 0);  // no address
    // lo0, ap1 and awdl0 have IPv4 addresses and must still stay out, so an address alone does not
    // qualify an interface.
    host.addLink("lo0", 0, 0);
    host.addIPv4("lo0", "127.0.0.1");
    host.addIPv4("ap1", "192.0.2.9");
    host.addIPv4("awdl0", "192.0.2.10");
    EXPECT_EQ(names(connections()), (std::vector<std::string>{"en0", "en3"}));
    EXPECT_FALSE(Network::hasRoutableAddress(host, "en1"));
    EXPECT_TRUE(Network::hasRoutableAddress(host, "en3"));
    host.list = std::nullopt;
    EXPECT_FALSE(Network::hasRoutableAddress(host, "en0"));
    EXPECT_TRUE(connections().empty());
}

TEST_F(NetworkTest, Kinds) {
    struct Case {
        const char* bsdName;
        std::optional<std::string> display;
        std::optional<std::string> type;
        Kind kind;
        const char* name;
    };
    // Some rows fix which rule wins. ipsec0 is a VPN although described as Ethernet, and en5 is an
    // iPhone for the same reason, matched in any letter case. Thunderbolt is matched with its
    // capital only, so en7 stays Ethernet. Bridges count as Thunderbolt even with no description.
    // A VPN takes the fixed name, others their display name or, without one, the BSD name.
    const Case cases[] = {
        {"en0", "Wi-Fi", "IEEE80211", Kind::wifi, "Wi-Fi"},
        {"utun4", std::nullopt, std::nullopt, Kind::vpn, "VPN"},
        {"ipsec0", "Something", "Ethernet", Kind::vpn, "VPN"},
        {"ppp0", std::nullopt, std::nullopt, Kind::vpn, "VPN"},
        {"en5", "My IPHONE USB", "Ethernet", Kind::iphone, "My IPHONE USB"},
        {"en6", "Thunderbolt Ethernet Slot 1", "Ethernet", Kind::thunderbolt, "Thunderbolt Ethernet Slot 1"},
        {"en7", "thunderbolt lower", "Ethernet", Kind::ethernet, "thunderbolt lower"},
        {"bridge0", "Bridge Zero", "Bridge", Kind::thunderbolt, "Bridge Zero"},
        {"bridge1", std::nullopt, std::nullopt, Kind::thunderbolt, "bridge1"},
        {"en8", std::nullopt, std::nullopt, Kind::other, "en8"},
        {"en9", "USB LAN", "Ethernet", Kind::ethernet, "USB LAN"},
        {"fw0", "FireWire", "FireWire", Kind::other, "FireWire"},
    };
    for (const auto& c : cases) {
        host.addLink(c.bsdName, 0, 0, 1'000'000'000);
        host.addIPv4(c.bsdName, "198.51.100.1");
        // Rows with neither text get no description at all, which tests the fallback to the BSD
        // name.
        if (c.display || c.type) host.describe(c.bsdName, c.display, c.type);
    }
    const auto list = connections();
    ASSERT_EQ(list.size(), std::size(cases));
    for (const auto& c : cases) {
        // Looked up by BSD name because the result comes in its own order, not in that of the
        // table.
        const auto found = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.bsdName == c.bsdName; });
        ASSERT_NE(found, list.end()) << c.bsdName;
        EXPECT_EQ(found->kind, c.kind) << c.bsdName;
        EXPECT_EQ(found->name, c.name) << c.bsdName;
        EXPECT_EQ(found->address, "198.51.100.1") << c.bsdName;
        // The link reports 1 Gbit/s for every row, but a tunnel must not pass that on as its
        // speed.
        if (c.kind == Kind::vpn) EXPECT_FALSE(found->linkBitsPerSec) << c.bsdName;
        else EXPECT_EQ(found->linkBitsPerSec, 1e9) << c.bsdName;
    }
}

TEST_F(NetworkTest, WiFiDetailsAndLinkSpeed) {
    host.addLink("en0", 0, 0, 54'000'000);
    host.addIPv4("en0", "192.0.2.4");
    host.addLink("en1", 0, 0, 0);
    host.addIPv4("en1", "192.0.2.5");
    host.addLink("en2", 0, 0, 300'000'000);
    host.addIPv4("en2", "192.0.2.6");
    host.describe("en0", "Wi-Fi", "IEEE80211");
    host.describe("en1", "Wi-Fi 2", "IEEE80211");
    host.describe("en2", "Wi-Fi 3", "IEEE80211");
    // Describes en0 alone, so en1 and en2 have to do without details although they are Wi-Fi too.
    host.wifi = NetworkHost::WiFiInterface{"en0", true, 1200.5, NetworkHost::WiFiChannel{37, 3, 4}, -51, -92, 6};

    const auto list = connections();
    ASSERT_EQ(list.size(), 3u);
    // The transmit rate is in Mbit/s: 1200.5 becomes 1200.5e6 bit/s and takes the place of the
    // link's 54 Mbit/s.
    EXPECT_EQ(list[0].linkBitsPerSec, 1200.5e6);
    ASSERT_TRUE(list[0].wifi);
    // Band code 3 becomes "6" and width code 4 becomes 160 MHz; mode 6 on that band is named Wi-Fi
    // 6E.
    EXPECT_EQ(*list[0].wifi, (NetworkConnection::WiFi{"Wi-Fi 6E", "6", 37, 160, -51, -92}));
    // A second adapter that the Wi-Fi client does not report: no details, the link's own speed.
    EXPECT_EQ(list[1].kind, Kind::wifi);
    EXPECT_FALSE(list[1].wifi);
    // A link speed of 0 means unknown, so there is no value instead of a speed of zero.
    EXPECT_FALSE(list[1].linkBitsPerSec);
    EXPECT_EQ(list[2].linkBitsPerSec, 300e6);
    EXPECT_FALSE(list[2].wifi);

    // Without a transmit rate the link speed stays; details still come.
    host.wifi->transmitRate = 0;
    EXPECT_EQ(connections()[0].linkBitsPerSec, 54e6);
    // With the radio off there are no details, even though the other fields are still filled.
    host.wifi->powerOn = false;
    EXPECT_FALSE(connections()[0].wifi);
}

TEST_F(NetworkTest, WiFiReading) {
    using Ch = NetworkHost::WiFiChannel;
    struct Case {
        const char* name;
        const char* interface;  // null: the client gives no name
        bool powerOn;
        double rate;
        std::optional<Ch> channel;
        int64_t rssi, noise, phyMode;
        // No value means no reading at all, unlike a reading whose single fields are empty.
        std::optional<Network::WiFiReading> expected;
    };
    // Band codes 2 and 3 give "5" and "6", width codes 2 and 3 give 40 and 80 MHz, and codes
    // outside the known ones leave the field empty. Signal and noise of 0 count as not measured,
    // each on its own, and a rate of 0 or below is dropped. Channel 0 is kept as a number.
    const Case cases[] = {
        {"6 GHz 11ax", "en0", true, 866.7, Ch{5, 3, 3}, -60, -90, 6,
         Network::WiFiReading{"en0", 866.7, {"Wi-Fi 6E", "6", 5, 80, -60, -90}}},
        {"5 GHz 11ax", "en0", true, 0, Ch{36, 2, 2}, 0, 0, 6,
         Network::WiFiReading{"en0", std::nullopt, {"Wi-Fi 6", "5", 36, 40, std::nullopt, std::nullopt}}},
        {"unknown band and width, channel 0", "en0", true, -1, Ch{0, 9, 0}, -40, 0, 3,
         Network::WiFiReading{"en0", std::nullopt, {"802.11g", std::nullopt, 0, std::nullopt, -40, std::nullopt}}},
        {"no channel", "en0", true, 10, std::nullopt, 0, -95, 0,
         Network::WiFiReading{"en0", 10, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -95}}},
        {"power off", "en0", false, 10, std::nullopt, 0, 0, 4, std::nullopt},
        {"no name", nullptr, true, 10, std::nullopt, 0, 0, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        // Starts afresh for each case, so the case without a name cannot inherit one from the case
        // before.
        NetworkHost::WiFiInterface interface;
        if (c.interface) interface.name = c.interface;
        interface.powerOn = c.powerOn;
        interface.transmitRate = c.rate;
        interface.channel = c.channel;
        interface.rssi = c.rssi;
        interface.noise = c.noise;
        interface.phyMode = c.phyMode;
        host.wifi = interface;
        EXPECT_EQ(Network::wifi(host), c.expected) << c.name;
    }
    host.wifi.reset();
    EXPECT_FALSE(Network::wifi(host));
}

TEST_F(NetworkTest, StandardNames) {
    const std::pair<int64_t, const char*> table[] = {{1, "802.11a"}, {2, "802.11b"}, {3, "802.11g"},
                                                      {4, "Wi-Fi 4"}, {5, "Wi-Fi 5"}, {6, "Wi-Fi 6"},
                                                      {7, "Wi-Fi 7"}};
    for (const auto& [mode, text] : table) EXPECT_EQ(Network::standardName(mode, "5"), text) << mode;
    // The band changes the name for mode 6 only; mode 7 keeps its name on 6 GHz. Modes outside 1
    // to 7 have no name.
    EXPECT_EQ(Network::standardName(6, "6"), "Wi-Fi 6E");
    EXPECT_EQ(Network::standardName(7, "6"), "Wi-Fi 7");
    EXPECT_FALSE(Network::standardName(0, "6"));
    EXPECT_FALSE(Network::standardName(8, std::nullopt));
}

TEST_F(NetworkTest, OrderIsPrimaryFirstThenByName) {
    for (const char* name : {"en7", "en0", "en10", "utun2"}) {
        host.addLink(name, 0, 0);
        host.addIPv4(name, "192.0.2.1");
    }
    // Names are compared as text, so en10 comes before en7 because '1' sorts before '7'.
    EXPECT_EQ(names(connections()), (std::vector<std::string>{"en0", "en10", "en7", "utun2"}));
    // The primary interface moves to the front and the others keep their order by name.
    host.primary = "en7";
    const auto list = connections();
    EXPECT_EQ(names(list), (std::vector<std::string>{"en7", "en0", "en10", "utun2"}));
    EXPECT_TRUE(list[0].primary);
    EXPECT_FALSE(list[1].primary);
}

TEST_F(NetworkTest, Rates) {
    for (const char* name : {"en0", "en1", "en2"}) {
        host.addLink(name, 0, 0);
        host.addIPv4(name, "192.0.2.1");
    }
    // Over 2 s, en0 receives (3000 - 1000) / 2 = 1000 and sends (6000 - 5000) / 2 = 500 bytes per
    // second.
    const Counters before{{"en0", {1000, 5000}}, {"en1", {9000, 100}}};
    const Counters after{{"en0", {3000, 6000}}, {"en1", {10, 300}}, {"en2", {50, 50}}};

    auto list = connections(before, after, 2.0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].inBytesPerSec, 1000);
    EXPECT_EQ(list[0].outBytesPerSec, 500);
    EXPECT_EQ(list[1].inBytesPerSec, 0);  // the received counter went down
    // The two directions are judged separately: sending still gives (300 - 100) / 2 = 100 although
    // the received counter fell.
    EXPECT_EQ(list[1].outBytesPerSec, 100);
    EXPECT_EQ(list[2].inBytesPerSec, 0);  // not in the earlier sample
    EXPECT_EQ(list[2].outBytesPerSec, 0);

    // A missing, zero or negative window gives rates of 0, so nothing is divided by it, and the
    // connections are still listed with their addresses.
    for (const std::optional<double> window : {std::optional<double>{}, std::optional<double>{0.0},
                                                std::optional<double>{-1.0}}) {
        list = connections(before, after, window);
        ASSERT_EQ(list.size(), 3u);
        for (const auto& connection : list) {
            EXPECT_EQ(connection.inBytesPerSec, 0);
            EXPECT_EQ(connection.outBytesPerSec, 0);
            EXPECT_EQ(connection.address, "192.0.2.1");
        }
    }
    EXPECT_EQ(connections(std::nullopt, after, 2.0)[0].inBytesPerSec, 0);
}

// Unlike the rates for single connections, a total drops an interface in both directions as soon
// as one of its counters goes down.
TEST_F(NetworkTest, Totals) {
    const Counters before{{"en0", {1000, 5000}}, {"en1", {9000, 100}}, {"lo0", {0, 0}},
                          {"utun3", {0, 0}},     {"bridge0", {0, 0}},  {"ppp0", {0, 0}}};
    // Only en0 and bridge0 count: (2000 + 20) / 2 = 1010 in and (1000 + 40) / 2 = 520 out. en9 has
    // no earlier sample, so its large counters must not look like fresh traffic.
    const Counters after{{"en0", {3000, 6000}}, {"en1", {10, 300}},    {"lo0", {500, 500}}, {"utun3", {400, 400}},
                         {"bridge0", {20, 40}}, {"ppp0", {10, 10}},    {"en9", {9999, 9999}}};
    // en1 went down on one counter: left out entirely; loopback and tunnels never count.
    EXPECT_EQ(Network::totals(before, after, 2.0), (std::pair<double, double>{1010, 520}));
    // Without an earlier sample or a window above zero there is nothing to compare, and both
    // totals are 0.
    EXPECT_EQ(Network::totals(before, after, std::nullopt), (std::pair<double, double>{0, 0}));
    EXPECT_EQ(Network::totals(before, after, 0.0), (std::pair<double, double>{0, 0}));
    EXPECT_EQ(Network::totals(std::nullopt, after, 2.0), (std::pair<double, double>{0, 0}));
}

TEST_F(NetworkTest, SpeedTexts) {
    // The unit is chosen before rounding: 999999999 is below 1e9, so it reads 1000 Mbit/s and not
    // 1 Gbit/s. Gigabits keep at most one decimal and lose a zero one, so 1.04 becomes 1 and 2.5
    // stays.
    const std::pair<double, const char*> table[] = {
        {1'000'000'000, "1 Gbit/s"},   {2'500'000'000, "2.5 Gbit/s"}, {10'000'000'000, "10 Gbit/s"},
        {866'700'000, "867 Mbit/s"},   {999'999'999, "1000 Mbit/s"},  {0, "0 Mbit/s"},
        {1'040'000'000, "1 Gbit/s"},   {100'000'000'000, "100 Gbit/s"}};
    for (const auto& [bits, text] : table) EXPECT_EQ(Network::speed(bits), text) << bits;
}

TEST_F(NetworkTest, DescriptionsAreCachedForAMinute) {
    host.describe("en0", "Wi-Fi", "IEEE80211");
    EXPECT_EQ(cache.table(host, clock.now()).size(), 1u);
    host.describe("en1", "Ethernet", "Ethernet");
    // At 59.9 s the old table is still returned and en1 is not seen yet; the 0.1 s added later
    // makes exactly 60 s, which already counts as expired.
    clock.advance(59.9);
    EXPECT_EQ(cache.table(host, clock.now()).size(), 1u);
    // Counts the fetches from the host, which proves that the second table came from the cache.
    EXPECT_EQ(host.descriptionCalls, 1);
    clock.advance(0.1);
    const auto table = cache.table(host, clock.now());
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("en1"), (std::pair<std::optional<std::string>, std::optional<std::string>>{"Ethernet", "Ethernet"}));
    EXPECT_EQ(host.descriptionCalls, 2);

    // Interfaces without a BSD name are skipped; no list gives an empty table.
    host.described = std::vector<NetworkHost::Description>{{std::nullopt, "Ghost", "Ethernet"}};
    // Without this step the cached table with two entries would be returned and the new
    // descriptions would go unnoticed.
    clock.advance(60);
    EXPECT_TRUE(cache.table(host, clock.now()).empty());
    host.described = std::nullopt;
    clock.advance(60);
    EXPECT_TRUE(cache.table(host, clock.now()).empty());
}

// IPv6 entries are passed over, and of several IPv4 addresses the first in list order wins.
TEST_F(NetworkTest, FirstIPv4Address) {
    host.addIPv6("en0", 0x20, 0x01);
    host.addIPv4("en0", "10.1.2.3");
    host.addIPv4("en0", "10.9.9.9");
    EXPECT_EQ(Network::ipv4Address(host, "en0"), "10.1.2.3");
    EXPECT_FALSE(Network::ipv4Address(host, "en1"));
}

TEST(NetworkConnectionJSON, RoundTripAndRequiredKeys) {
    // The Wi-Fi part is present but empty, so the two fields set next are the only ones that may
    // appear in its JSON.
    NetworkConnection connection{"en0", "Wi-Fi", Kind::wifi, 866.7e6, true, 12.5, 3, NetworkConnection::WiFi{}, "192.0.2.4"};
    connection.wifi->bandGHz = "5";
    connection.wifi->rssi = -55;
    const auto text = NorvoStore::encoder().encode(connection);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"address":"192.0.2.4","bsdName":"en0","inBytesPerSec":12.5,"kind":"wifi",)"
                     R"("linkBitsPerSec":866700000,"name":"Wi-Fi","outBytesPerSec":3,"primary":true,)"
                     R"("wifi":{"bandGHz":"5","rssi":-55}})");
    EXPECT_EQ(NorvoStore::decoder().decode<NetworkConnection>(*text), connection);

    // The optional parts leave no keys, while rates of 0 and a false primary are still written,
    // because decoding needs them.
    const NetworkConnection bare{"utun3", "VPN", Kind::vpn, std::nullopt, false, 0, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(*NorvoStore::encoder().encode(bare),
              R"({"bsdName":"utun3","inBytesPerSec":0,"kind":"vpn","name":"VPN","outBytesPerSec":0,"primary":false})");

    // One fault per text: an unknown kind, a missing outBytesPerSec, and a channel that is not a
    // whole number. The last shows that a bad nested Wi-Fi part fails the whole connection.
    const char* bad[] = {
        R"({"bsdName":"x","inBytesPerSec":0,"kind":"modem","name":"x","outBytesPerSec":0,"primary":false})",
        R"({"bsdName":"x","inBytesPerSec":0,"kind":"vpn","name":"x","primary":false})",
        R"({"bsdName":"x","kind":"vpn","name":"x","outBytesPerSec":0,"primary":false,"inBytesPerSec":0,"wifi":{"channel":1.5}})",
    };
    for (const char* text : bad) EXPECT_FALSE(NorvoStore::decoder().decode<NetworkConnection>(text)) << text;
}

}  // namespace
}  // namespace norvo
