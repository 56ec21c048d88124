/*
 * Checks that LocalCalendar turns instants into local fields and starts of days by the rules of a
 * zone, which is either named or taken from TZ.
 */
#include "NorvoCore/Power/LocalCalendar.hpp"

#include "tests/support/TempFolder.hpp"
#include "tests/Power/PowerFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvo {
namespace {

using testing::at;

TEST(LocalCalendar, FieldsAndDays) {
    const LocalCalendar berlin("Europe/Berlin");
    EXPECT_EQ(berlin.zone(), "Europe/Berlin");
    const auto fields = berlin.fields(at("2024-03-31T01:30:00Z"));  // 03:30 summer time
    EXPECT_EQ(fields.year, 2024);
    EXPECT_EQ(fields.month, 3);
    EXPECT_EQ(fields.day, 31);
    EXPECT_EQ(fields.hour, 3);
    // Berlin's midnight was still at UTC+1, so the day starts at 23:00Z the evening before,
    // although noon that day is at UTC+2.
    EXPECT_EQ(berlin.startOfDay(at("2024-03-31T12:00:00Z")), at("2024-03-30T23:00:00Z"));
    // Two days on from 28 February 2024 is 1 March, whose midnight at UTC+1 is 23:00Z on the 29th.
    EXPECT_EQ(berlin.startOfDay(at("2024-02-28T12:00:00Z"), 2), at("2024-02-29T23:00:00Z"));  // leap day passed
    EXPECT_EQ(berlin.startOfDay(Date::since1970(std::nan(""))), std::nullopt);
    // In Santiago the clocks skipped midnight on 8 September 2024: the day began at 01:00.
    const LocalCalendar santiago("America/Santiago");
    // 01:00 at UTC-3 is 04:00Z.
    EXPECT_EQ(santiago.startOfDay(at("2024-09-08T15:00:00Z")), at("2024-09-08T04:00:00Z"));
    EXPECT_EQ(LocalCalendar("No/Such_Zone").fields(at("2024-03-31T01:30:00Z")).hour, 1);  // UTC
}

TEST(LocalCalendar, TheMachinesZoneIsReadWithoutChangingTheProcesss) {
    testing::ScopedEnv zone("TZ", "Asia/Tokyo");
    const LocalCalendar local;
    EXPECT_EQ(local.zone(), "Asia/Tokyo");
    // 15:30Z is 00:30 on the following day at UTC+9.
    EXPECT_EQ(local.fields(at("2024-05-10T15:30:00Z")).hour, 0);
    EXPECT_EQ(local.fields(at("2024-05-10T15:30:00Z")).day, 11);
}

}  // namespace
}  // namespace norvo
