/*
 * Checks how records turn into JSON text and back, with the store's coders and with coders set up
 * by hand. A record names its fields in codingFields or NORVO_CODING, encoding gives text or
 * nothing, and decoding gives a record or nothing, so a test reads an empty result as a refusal.
 * Small records declared here carry the cases: plain fields, lists, maps, optionals, defaults and
 * a record that nests itself. The costly inputs run apart, in a child process with a memory limit
 * or on a small stack, because there the room used matters as much as the result.
 */
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Advice/Assessment.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "tests/Foundation/AddressSpace.hpp"
#include "tests/support/SmallStack.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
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
    // Written out by hand because one key differs from its member's name and has a rule of its
    // own; NORVO_CODING takes the member names as keys.
    static constexpr auto codingFields() {
        return std::make_tuple(field("count", &Outer::count), field("ratio", &Outer::ratio), field("flag", &Outer::flag),
                               field("items", &Outer::items), field("table", &Outer::table), field("note", &Outer::note),
                               field("with_default", &Outer::withDefault, FieldRule::defaulted));
    }
};

// A record far larger than its text.
struct Roomy {
    int64_t value = 0;
    // Not among the coded fields, so it never shows in the text but makes a record at least 4,104
    // bytes. Two million of them would need about 8.2 GB, far past the 512 MiB allowed below.
    std::array<char, 4096> room{};
    NORVO_CODING(Roomy, value)
};

// A list asks for room by its length only as far as one file's tree may go: two million values
// that are no records (a file any process of the user could write) fail to decode with no more
// memory than the text and its tree, not with an allocation failure.
TEST(Coding, AListAsksForNoMoreRoomThanOneFilesTreeMayTake) {
    // Two million zeros make a text of only 4,000,001 bytes.
    std::string text = "[0";
    for (int i = 1; i < 2'000'000; ++i) text += ",0";
    text += "]";
    // The limit on address space holds for a whole process, so it is set in a child and leaves the
    // other tests alone. A true result ends the child with status 0.
    const int status = testing::inChildProcess([&] {
#if !defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reserves huge ranges of address space for itself, so the limit is left
        // out in its builds and only the refusal is checked there.
        if (!testing::limitAddressSpace(uint64_t{512} << 20)) return false;
#endif
        try {
            return !NorvoStore::decoder().decode<std::vector<Roomy>>(text).has_value();
        } catch (...) {
            return false;  // the room for two million records was asked for
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(Coding, StoreTextIsCompactSortedWithEscapedSlashes) {
    Outer value;
    value.count = 3;
    value.ratio = 12.0;
    value.items = {{"/Applications/Some.app", Date::since1970(1772373909.75)}};
    value.table = {{"b", 2}, {"a", 1}};
    const auto text = NorvoStore::encoder().encode(value);
    ASSERT_TRUE(text);
    // Keys come sorted, not in the order of codingFields: "flag" stands before "items" though
    // "ratio" is declared earlier. The empty note has no key, 12.0 is written as 12, and the date
    // loses its .75 of a second.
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
    // The first case leaves out "note" and "with_default", so the failures further down come from
    // the one thing changed in each. An integer may be written 2.0 but not 1.5, and 4294967296 is
    // 2^32, which int32_t can't hold. One bad element fails the whole record. The last text is no
    // raw string because \xff has to become a real byte, which is not valid UTF-8.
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
    // Both switches hold false, yet only the plain one is written.
    EXPECT_EQ(*coder.encode(Switches{false, false}), R"({"plain":false})");
    EXPECT_EQ(*coder.encode(Switches{true, std::nullopt}), R"({"onlyTrue":true})");
    // The rule shapes writing only: a false in the text is read as false. An empty optional would
    // not compare equal to false, so this also shows that the value was set.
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
    // JSON has no form for NaN or infinity, so the encoder gives no text at all instead of writing
    // null or dropping the field.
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
    // 2001 began 978,307,200 seconds after 1970, and 1,000,000,000 less that is 21,692,800.
    EXPECT_EQ(*since2001.encode(value), R"({"path":"p","when":21692800})");
    // Unlike the store's text form, dates as numbers keep their fraction.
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
    // Parsed afresh to bring back the erased key; otherwise the missing key alone would explain
    // the next failure.
    json = *parseJson(text);
    json["level"] = "Busy";
    EXPECT_FALSE(NorvoStore::decoder().fromJson<Assessment>(json));
}

// A record that lists records of its own kind, as a folder lists its subfolders.
struct Folder {
    std::string name;
    int64_t bytes = 0;
    std::vector<Folder> children;
    std::optional<std::string> note;
    // Compares the children too, and so recurses once per level of the tree.
    bool operator==(const Folder&) const = default;
    NORVO_CODING(Folder, name, bytes, children, note)
};

TEST(Coding, ATreeRecordKeepsTheTextAndRulesOfEveryRecord) {
    const Folder tree{"a/", 3, {{"b", 1, {}, "x"}, {"c", 2, {{"d", 0, {}, std::nullopt}}, std::nullopt}}, std::nullopt};
    const std::string text = R"({"bytes":3,"children":[{"bytes":1,"children":[],"name":"b","note":"x"},)"
                             R"({"bytes":2,"children":[{"bytes":0,"children":[],"name":"d"}],"name":"c"}],"name":"a\/"})";
    EXPECT_EQ(NorvoStore::encoder().encode(tree), text);
    EXPECT_EQ(NorvoStore::decoder().decode<Folder>(text), tree);
    EXPECT_EQ(NorvoStore::decoder().decode<std::vector<Folder>>("[" + text + "," + text + "]"),
              (std::vector<Folder>{tree, tree}));
    const char* failures[] = {
        R"({"bytes":3,"name":"a"})",                                            // a required list missing
        R"({"bytes":3,"children":null,"name":"a"})",                            // or null
        R"({"bytes":3,"children":{},"name":"a"})",                              // or no list
        R"({"bytes":3,"children":[{"bytes":1,"children":[]}],"name":"a"})",    // an element's key missing
        R"({"bytes":3,"children":[{"bytes":1,"children":[],"name":"b"},7],"name":"a"})",  // no record
        R"({"bytes":3,"children":[{"bytes":1,"children":[{"bytes":1.5,"children":[],"name":"e"}],"name":"b"}],"name":"a"})",
        R"([])",
    };
    for (const char* failure : failures) EXPECT_FALSE(NorvoStore::decoder().decode<Folder>(failure)) << failure;
}

TEST(Coding, TreesAsDeepAsAPathGoesCodeWithoutDeepRecursion) {
    // A chain of PATH_MAX/2 folders, built from the bottom by moves.
    Folder chain{"leaf", 1, {}, std::nullopt};
    // With a PATH_MAX of 4096 this makes 2,048 folders, the outermost with 2,048 bytes, which is
    // the number the expected text starts with.
    for (int level = 1; level < PATH_MAX / 2; ++level) {
        Folder parent{"f", level + 1, {}, std::nullopt};
        parent.children.push_back(std::move(chain));
        // The old chain has already moved into the parent's children, so no level copies the
        // subtree below it.
        chain = std::move(parent);
    }
    // Declared outside the small stack because comparing and destroying a deep tree recurse; only
    // the coding itself runs in there.
    std::optional<std::string> text;
    std::optional<Folder> back;
    ASSERT_TRUE(testing::onSmallStack([&] {
        text = NorvoStore::encoder().encode(chain);
        if (text) back = NorvoStore::decoder().decode<Folder>(*text);
    }));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"bytes":2048,"children":[{"bytes":2047,"children":[{)")) << text->substr(0, 60);
    EXPECT_TRUE(text->ends_with(R"(}],"name":"f"}],"name":"f"})")) << text->substr(text->size() - 40);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, chain);

    // A hostile text nested 100,000 deep is refused before anything is built.
    std::string hostile;
    // A level opens an object and a list, so the JSON nests 200,000 deep, against 4,096 for the
    // chain above. The text is closed properly and its records are complete, which leaves depth as
    // the reason for refusal.
    for (int level = 0; level < 100000; ++level) hostile += R"({"bytes":0,"name":"f","children":[)";
    for (int level = 0; level < 100000; ++level) hostile += "]}";
    EXPECT_FALSE(NorvoStore::decoder().decode<Folder>(hostile));
}

enum class Side { left, right };
// The unnamed parameter only selects the overload for Side; the table pairs each value with the
// text that serves as its key.
constexpr RawTable<Side, 2> rawValues(Side) { return {{{Side::left, "left"}, {Side::right, "right"}}}; }

TEST(Coding, MapKeyedByARawEnumerationIsAnObjectOfItsTexts) {
    const Coder& coder = NorvoStore::encoder();
    using Weights = std::map<Side, double>;
    const Weights weights{{Side::right, 2.5}, {Side::left, 1}};
    EXPECT_EQ(coder.encode(weights), R"({"left":1,"right":2.5})");
    // The order of keys in the text doesn't matter, since the map sorts by the enumeration's
    // value.
    EXPECT_EQ(coder.decode<Weights>(R"({"right":2.5,"left":1})"), weights);
    EXPECT_EQ(coder.decode<Weights>("{}"), Weights{});
    EXPECT_FALSE(coder.decode<Weights>(R"({"left":1,"middle":2})"));  // any other key fails the map
    EXPECT_FALSE(coder.decode<Weights>(R"({"left":"1"})"));
    EXPECT_FALSE(coder.decode<Weights>(R"([1])"));
}

}  // namespace
}  // namespace norvo
