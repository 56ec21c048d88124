/*
 * Sends a bundle of optional monitor readings through NorvoStore's JSON and back, once with
 * nothing set and once with many parts filled, and expects an equal bundle each time. Parts
 * without a value leave no key.
 */
#include "NorvoCore/Measure/MonitorExtras.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

const Date measuredAt = Date::since1970(1'740'823'200);  // 2025-03-01T10:00:00Z

TEST(MonitorExtrasTest, EmptyBundleIsAnEmptyObject) {
    const MonitorExtras empty;
    EXPECT_EQ(NorvoStore::encoder().encode(empty), "{}");
    EXPECT_EQ(NorvoStore::decoder().decode<MonitorExtras>("{}"), empty);
    // Tests whether the optional holds a list, not whether a list is empty.
    EXPECT_FALSE(empty.hddsWaiting);
}

TEST(MonitorExtrasTest, FullBundleTravelsWhole) {
    MonitorExtras extras;
    DriveHealth drive;
    drive.name = "SSD";
    drive.isInternal = true;
    extras.drives = std::vector<DriveHealth>{drive};
    extras.devices = std::vector<DeviceBattery>{{"Magic Mouse", "mouse", 40, std::nullopt, std::nullopt, std::nullopt}};
    extras.latency = Latency{12.5, {12.5}, 0, 1, measuredAt};
    extras.publicAddress = PublicAddress{"203.0.113.9", measuredAt};
    HDDHealth hdd;
    hdd.id = "WX41";
    hdd.name = "WD Elements";
    hdd.date = measuredAt;
    extras.hdds = std::vector<HDDHealth>{hdd};
    extras.hddsWaiting = std::vector<std::string>{"My Book"};
    extras.noSMART = std::vector<std::string>{};

    const auto text = NorvoStore::encoder().encode(extras);
    ASSERT_TRUE(text);
    EXPECT_EQ(NorvoStore::decoder().decode<MonitorExtras>(*text), extras);
    const auto json = parseJson(*text);
    EXPECT_EQ((*json)["noSMART"], Json::array());  // present and empty stays present
    EXPECT_EQ((*json)["latency"]["date"], "2025-03-01T10:00:00Z");
    // The three battery fields without a value leave no keys behind.
    EXPECT_EQ((*json)["devices"][0], Json::parse(R"({"kind":"mouse","name":"Magic Mouse","percent":40})"));

    // A damaged nested record fails the whole bundle.
    auto damaged = *json;
    // Only ip is removed from the copy and the date stays, so this one missing key must cause the
    // failure rather than merely leave the bundle without an address.
    damaged["publicAddress"].erase("ip");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<MonitorExtras>(damaged));
}

}  // namespace
}  // namespace norvo
