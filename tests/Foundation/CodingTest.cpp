#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvo {
namespace {

struct Inner {
    std::string path;
    std::optional<Date> when;
    NORVO_CODING(Inner, path, when)
};

struct Outer {
    int32_t count = 0;
    double ratio = 0;
    bool flag = false;
    std::vector<Inner> items;
    std::map<std::string, int64_t> table;
    std::optional<std::string> note;
    std::string withDefault = "preset";
    static constexpr auto codingFields() {
        return std::make_tuple(field("count", &Outer::count), field("ratio", &Outer::ratio), field("flag", &Outer::flag),
                               field("items", &Outer::items), field("table", &Outer::table), field("note", &Outer::note),
                               field("with_default", &Outer::withDefault, FieldRule::defaulted));
    }
};

TEST(Coding, StoreTextIsCompactSortedWithEscapedSlashes) {
    Outer value;
    value.count = 3;
    value.ratio = 12.0;
    value.items = {{"/Applications/Some.app", Date::since1970(1772373909.75)}};
    value.table = {{"b", 2}, {"a", 1}};
    const auto text = NorvoStore::encoder().encode(value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"count":3,"flag":false,"items":[{"path":"\/Applications\/Some.app","when":"2026-03-01T14:05:09Z"}],)"
              R"("ratio":12,"table":{"a":1,"b":2},"with_default":"preset"})");
}

TEST(Coding, RoundTripDropsTheFractionOfASecond) {
    Outer value;
    value.items = {{"/x/y", Date::since1970(1772373909.75)}};
    const auto back = NorvoStore::decoder().decode<Outer>(*NorvoStore::encoder().encode(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->items[0].path, "/x/y");
    EXPECT_EQ(back->items[0].when, Date::since1970(1772373909));
}

TEST(Coding, DecodingRules) {
    struct Case {
        const char* json;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"count":1,"ratio":2,"flag":true,"items":[],"table":{}})", true},
        {R"({"count":1,"ratio":2,"flag":true,"items":[],"table":{},"unknown":[1]})", true},
        {R"({"count":1,"ratio":2,"flag":true,"items":[],"table":{},"note":null})", true},
        {R"({"count":2.0,"ratio":2,"flag":true,"items":[],"table":{}})", true},
        {R"({"count":1.5,"ratio":2,"flag":true,"items":[],"table":{}})", false},
        {R"({"count":true,"ratio":2,"flag":true,"items":[],"table":{}})", false},
        {R"({"count":1,"ratio":2,"flag":1,"items":[],"table":{}})", false},
        {R"({"count":1,"ratio":"2","flag":true,"items":[],"table":{}})", false},
        {R"({"count":1,"ratio":2,"flag":true,"table":{}})", false},
        {R"({"count":null,"ratio":2,"flag":true,"items":[],"table":{}})", false},
        {R"({"count":4294967296,"ratio":2,"flag":true,"items":[],"table":{}})", false},
        {R"({"count":1,"ratio":2,"flag":true,"items":[{"path":"a"},{"path":3}],"table":{}})", false},
        {R"({"count":1,"ratio":2,"flag":true,"items":[{"path":"a","when":"2026-03-01 14:05:09"}],"table":{}})", false},
        {R"({"count":1,"ratio":2,"flag":true,"items":[],"table":{},"note":5})", false},
        {R"([1,2])", false},
        {"{\"count\":1,\"ratio\":2,\"flag\":true,\"items\":[],\"table\":{},\"note\":\"\xff\"}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NorvoStore::decoder().decode<Outer>(c.json).has_value(), c.decodes) << c.json;
}

TEST(Coding, TrueOnlySwitchLeavesFalseOut) {
    struct Switches {
        std::optional<bool> onlyTrue;
        std::optional<bool> plain;
        static constexpr auto codingFields() {
            return std::make_tuple(field("onlyTrue", &Switches::onlyTrue, FieldRule::trueOnly),
                                   field("plain", &Switches::plain));
        }
    };
    const Coder coder;
    EXPECT_EQ(*coder.encode(Switches{false, false}), R"({"plain":false})");
    EXPECT_EQ(*coder.encode(Switches{true, std::nullopt}), R"({"onlyTrue":true})");
    EXPECT_EQ(coder.decode<Switches>(R"({"onlyTrue":false})")->onlyTrue, false);
    EXPECT_FALSE(coder.decode<Switches>(R"({"onlyTrue":0})"));
}

TEST(Coding, DefaultedFieldKeepsItsDefaultWhenMissing) {
    const auto value = NorvoStore::decoder().decode<Outer>(R"({"count":1,"ratio":2,"flag":true,"items":[],"table":{}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->withDefault, "preset");
    EXPECT_FALSE(value->note);
}

TEST(Coding, NonFiniteNumberFailsTheWholeEncoding) {
    Outer value;
    value.ratio = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(NorvoStore::encoder().encode(value));
    value.ratio = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(NorvoStore::encoder().encode(value));
}

TEST(Coding, DateForms) {
    const Inner value{"p", Date::since1970(1000000000)};
    const Coder since1970{.dates = DateForm::secondsSince1970};
    const Coder since2001{.dates = DateForm::secondsSince2001};
    EXPECT_EQ(*since1970.encode(value), R"({"path":"p","when":1000000000})");
    EXPECT_EQ(*since2001.encode(value), R"({"path":"p","when":21692800})");
    EXPECT_EQ(since2001.decode<Inner>(R"({"path":"p","when":21692800.5})")->when, Date::since1970(1000000000.5));
    EXPECT_FALSE(since1970.decode<Inner>(R"({"path":"p","when":"2001-01-01T00:00:00Z"})"));
}

TEST(Coding, AssessmentOptionalsAndRequiredKeys) {
    Assessment assessment;
    assessment.level = LoadLevel::busy;
    const auto text = *NorvoStore::encoder().encode(assessment);
    EXPECT_EQ(text.find("admissionSlots"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_TRUE(NorvoStore::decoder().decode<Assessment>(text));
    auto json = *parseJson(text);
    json.erase("hungProcesses");
    EXPECT_FALSE(NorvoStore::decoder().fromJson<Assessment>(json));
    json = *parseJson(text);
    json["level"] = "Busy";
    EXPECT_FALSE(NorvoStore::decoder().fromJson<Assessment>(json));
}

enum class Side { left, right };
constexpr RawTable<Side, 2> rawValues(Side) { return {{{Side::left, "left"}, {Side::right, "right"}}}; }

TEST(Coding, MapKeyedByARawEnumerationIsAnObjectOfItsTexts) {
    const Coder& coder = NorvoStore::encoder();
    using Weights = std::map<Side, double>;
    const Weights weights{{Side::right, 2.5}, {Side::left, 1}};
    EXPECT_EQ(coder.encode(weights), R"({"left":1,"right":2.5})");
    EXPECT_EQ(coder.decode<Weights>(R"({"right":2.5,"left":1})"), weights);
    EXPECT_EQ(coder.decode<Weights>("{}"), Weights{});
    EXPECT_FALSE(coder.decode<Weights>(R"({"left":1,"middle":2})"));  // any other key fails the map
    EXPECT_FALSE(coder.decode<Weights>(R"({"left":"1"})"));
    EXPECT_FALSE(coder.decode<Weights>(R"([1])"));
}

}  // namespace
}  // namespace norvo
