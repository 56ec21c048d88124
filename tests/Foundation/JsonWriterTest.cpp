/*
 * Pins down how JSON text is written and read: a stored form with sorted keys and escaped slashes,
 * a compact form with plain slashes, and a strict parser bounded in depth and in the size of the
 * tree a text would build. writeJson and parseJson answer with an optional, so a failure is an
 * empty result, whereas Compact::json turns a failure into the text {}. Round trips check that
 * writer and parser agree up to maxRecordJsonDepth. The helpers nestedArrays, deepValue and
 * arrayOf generate input sized around the limits.
 */
#include "NorvoCore/Foundation/CompactJSON.hpp"
#include "NorvoCore/Foundation/Json.hpp"
#include "tests/Foundation/AddressSpace.hpp"
#include "tests/support/SmallStack.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace norvo {
namespace {

// Shared by the stored and compact form tests: the keys are out of order at both depths and one
// value holds slashes, the points where the two forms are checked.
const Json nested = Json::parse(R"({"version":"1.4","fans":[{"rpm":1800.5,"id":0,"path":"/dev/x"}],"ftst":false,"z":null})");

TEST(JsonWriter, StoreFormSortsKeysAtEveryDepthAndEscapesSlashes) {
    EXPECT_EQ(*writeJson(nested),
              R"({"fans":[{"id":0,"path":"\/dev\/x","rpm":1800.5}],"ftst":false,"version":"1.4","z":null})");
}

TEST(JsonWriter, Strings) {
    const struct {
        // A std::string rather than a C string, so that an embedded NUL does not end the input:
        // the explicit length 8 keeps the "here" after it.
        std::string in;
        const char* out;
    } cases[] = {
        {"quote \" and \\ back", R"("quote \" and \\ back")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0here", 8), R"("nul\u0000here")"},
        {"Привет שלום ✓", "\"Привет שלום ✓\""},
        {"\x7f", "\"\x7f\""},
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE2\x9C", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    // Bytes that are not UTF-8 do not fail the write; each becomes U+FFFD. The cut sequence E2 9C
    // therefore gives two replacement characters, not one, while 0x7F passes through unescaped.
    for (const auto& c : cases) EXPECT_EQ(*writeJson(Json(c.in)), c.out) << c.in;
}

TEST(JsonWriter, Numbers) {
    const struct {
        Json in;
        const char* out;
    } cases[] = {
        {12.0, "12"},       {0.1, "0.1"},     {-0.5, "-0.5"},       {1e9, "1000000000"},
        {1e300, "1e+300"},  {1e-9, "1e-09"},  {int64_t{-7}, "-7"},  {uint64_t{18446744073709551615ull}, "18446744073709551615"},
        {true, "true"},     {false, "false"}, {2.5e-3, "0.0025"},   {123456.789, "123456.789"},
    };
    for (const auto& c : cases) {
        const auto text = writeJson(c.in);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.out);
        // A whole double loses its fraction, 12.0 becoming "12", so the text may read back as an
        // integer; comparing as double checks the value alone. Integers are left out because a
        // double cannot hold 18446744073709551615 exactly.
        if (c.in.is_number_float()) {
            EXPECT_EQ(Json::parse(*text).get<double>(), c.in.get<double>());
        }
    }
}

TEST(JsonWriter, NonFiniteFailsAnywhere) {
    // The NaN sits in an object within an array within an object, so the failure has to travel up
    // through three levels and void the whole text.
    Json value = {{"a", {1, 2, {{"b", std::numeric_limits<double>::quiet_NaN()}}}}};
    EXPECT_FALSE(writeJson(value));
    EXPECT_FALSE(writeJson(Json(-std::numeric_limits<double>::infinity())));
}

TEST(JsonWriter, PrettyForm) {
    // Empty containers stay on one line even in the pretty form, and a space stands on both sides
    // of the colon.
    EXPECT_EQ(*writeJson(Json::parse(R"({"b":[1,{}],"a":[]})"), {.escapeSlash = false, .pretty = true}),
              "{\n  \"a\" : [],\n  \"b\" : [\n    1,\n    {}\n  ]\n}");
}

TEST(CompactJson, SortsKeysAndKeepsSlashesPlain) {
    EXPECT_EQ(Compact::json(Json{{"version", "1.4"}, {"fans", Json::array()}, {"ftst", 1}}),
              R"({"fans":[],"ftst":1,"version":"1.4"})");
    EXPECT_EQ(Compact::json(Json{{"path", "/Applications/Some.app"}}), R"({"path":"/Applications/Some.app"})");
    EXPECT_EQ(Compact::json(Json::array({Json{{"b", 1}, {"a", 2}}})), R"([{"a":2,"b":1}])");
    // The exact layout is left open here: the text must read back as the same value, hold a line
    // break and keep its slashes plain.
    const auto pretty = Compact::json(nested, true);
    EXPECT_EQ(Json::parse(pretty), nested);
    EXPECT_NE(pretty.find('\n'), std::string::npos);
    EXPECT_NE(pretty.find("\"/dev/x\""), std::string::npos);
}

// Unlike writeJson, which writes a bare number or boolean, the compact form takes only objects and
// arrays at the top. An empty object gives the same text as a failure, so a caller cannot tell the
// two apart.
TEST(CompactJson, EveryFailureIsAnEmptyObject) {
    const Json failures[] = {
        Json::object(),
        Json("text"),
        Json(42),
        Json(nullptr),
        Json{{"x", std::numeric_limits<double>::infinity()}},
        Json::array({std::numeric_limits<double>::quiet_NaN()}),
        Json::binary({1, 2, 3}),
    };
    for (const auto& value : failures) EXPECT_EQ(Compact::json(value), "{}") << value.type_name();
    EXPECT_EQ(Compact::json(Json::array()), "[]");
}

// A depth of 2 gives "[[]]"; no value stands inside, so the depth is the only thing that varies.
std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParser, NestingAtTheLimitReadsAndDeeperIsUndecodable) {
    const auto atLimit = parseJson(nestedArrays(maxJsonDepth));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(writeJson(*atLimit), nestedArrays(maxJsonDepth));
    EXPECT_FALSE(parseJson(nestedArrays(maxJsonDepth + 1)));
    EXPECT_FALSE(parseJson(std::string(100000, '[') + std::string(100000, ']')));
    // Objects count towards the same limit as arrays: this one plus maxJsonDepth arrays is one
    // level too many.
    EXPECT_FALSE(parseJson(R"({"a":)" + nestedArrays(maxJsonDepth) + "}"));
    // Brackets inside strings are text, escaped quotes included; an escaped reverse solidus ends
    // before the quotation mark that ends the string.
    EXPECT_TRUE(parseJson("[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]"));
    // The outer array is a level of its own, so maxJsonDepth arrays inside it go one over and
    // maxJsonDepth - 1 land exactly on the limit.
    EXPECT_FALSE(parseJson("[\"\\\\\"," + nestedArrays(maxJsonDepth) + "]"));
    EXPECT_TRUE(parseJson("[\"\\\\\"," + nestedArrays(maxJsonDepth - 1) + "]"));
}

// Objects and arrays in turn, `depth` levels, built by moves (a copy recurses).
Json deepValue(int depth) {
    // Built from the inside out: depth 1 gives {"a/b":7} and depth 2 gives [{"a/b":7},"x"]. An
    // even depth thus ends with an array outermost, which the expected start and end of the deep
    // text rely on.
    Json value = 7;
    for (int i = 0; i < depth; ++i) {
        Json level = i % 2 ? Json::array() : Json::object();
        if (i % 2) {
            level.push_back(std::move(value));
            // A sibling after the nested value makes a reader or writer come back to this level
            // and go on, not merely descend.
            level.push_back("x");
        } else {
            level["a/b"] = std::move(value);
        }
        value = std::move(level);
    }
    return value;
}

TEST(JsonParser, WhatTheWriterWritesAsDeepAsItGoesReadsBackWithoutDeepRecursion) {
    const Json deep = deepValue(maxRecordJsonDepth);
    std::optional<std::string> text;
    std::optional<std::string> again;
    ASSERT_TRUE(testing::onSmallStack([&] {
        text = writeJson(deep);
        // The larger limit has to be passed here, as the default one refuses this text. The tree
        // read back is also released inside this lambda, so its destruction runs under the same
        // conditions.
        const auto back = text ? parseJson(*text, maxRecordJsonDepth) : std::nullopt;
        if (back) again = writeJson(*back);
    }));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"([{"a\/b":[{"a\/b":[{")")) << text->substr(0, 40);
    EXPECT_TRUE(text->ends_with(R"(},"x"]},"x"]},"x"])")) << text->substr(text->size() - 40);
    EXPECT_EQ(again, text);
    EXPECT_FALSE(parseJson(*text));  // beyond what is read from elsewhere

    // One level more is neither written nor read, and a text nested 100,000 deep is refused
    // before anything is built.
    EXPECT_FALSE(writeJson(deepValue(maxRecordJsonDepth + 1)));
    // The object around a value already at the limit adds the one level that makes the compact
    // form fail.
    Json wrapped = Json::object();
    wrapped["x"] = deepValue(maxRecordJsonDepth);
    EXPECT_EQ(Compact::json(wrapped), "{}");
    EXPECT_FALSE(parseJson("[" + *text + "]", maxRecordJsonDepth));
    EXPECT_TRUE(parseJson(nestedArrays(maxRecordJsonDepth), maxRecordJsonDepth));
    EXPECT_FALSE(parseJson(nestedArrays(100000), maxRecordJsonDepth));
}

// One JSON array of `value`s, `bytes` long or a little more.
std::string arrayOf(const std::string& value, std::size_t bytes) {
    std::string text;
    // The loop stops at the first length of at least `bytes`, so the last comma and value
    // overshoot by at most value.size(), and the bracket adds one. For "0" and 6 bytes the result
    // is "[0,0,0]", 7 long.
    text.reserve(bytes + value.size() + 2);
    text += "[" + value;
    while (text.size() < bytes) text.append(",").append(value);
    return text + "]";
}

// Texts whose trees would take far more than `maxJsonCost` (up to 30 times their size) are
// refused before anything is built: with no more memory than the texts and a little to spare,
// each is refused, not read into an allocation failure. Their shapes at a smaller size read.
TEST(JsonParser, ATextWhoseTreeWouldTakeTooMuchIsRefusedBeforeAnythingIsBuilt) {
    const std::string shapes[] = {"{}", "[]", "0", "\"\"", "{\"\":{}}", "[[0]]"};
    for (const auto& shape : shapes) {
        const auto small = parseJson(arrayOf(shape, 64u << 10));
        ASSERT_TRUE(small) << shape;
        // The shapes hold no spaces, slashes or unsorted keys, so the written text must equal the
        // input byte for byte.
        EXPECT_EQ(writeJson(*small), arrayOf(shape, 64u << 10)) << shape;
    }
    // The address space limit applies to a whole process, so it is set in a child and cannot
    // starve the tests that follow.
    const int status = testing::inChildProcess([&] {
        std::vector<std::string> texts;
        // The texts are made before the limit is set, so that their own allocation cannot be what
        // fails.
        for (const auto& shape : shapes) texts.push_back(arrayOf(shape, 10u << 20));
#if !defined(__SANITIZE_ADDRESS__)
        if (!testing::limitAddressSpace(64u << 20)) return false;
#endif
        try {
            return std::none_of(texts.begin(), texts.end(), [](const std::string& text) { return parseJson(text); });
        } catch (...) {
            return false;  // the tree was being built
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(JsonParser, IsStrict) {
    EXPECT_TRUE(parseJson(R"({"a":[1,2.5,"x"]})"));
    EXPECT_FALSE(parseJson(R"({"a":1} trailing)"));
    // C3 opens a two-byte sequence that 28 cannot continue. Reading refuses such bytes, whereas
    // writing replaces them.
    EXPECT_FALSE(parseJson("{\"a\":\"\xc3\x28\"}"));
    EXPECT_FALSE(parseJson(""));
    EXPECT_EQ(parseJson(R"("a\/b")")->get<std::string>(), "a/b");
}

// The tree is the one the parser's own builder makes, whatever the text holds: values of
// every kind, arrays of arrays and objects, repeated keys (the last wins), long strings.
TEST(JsonParser, BuildsTheTreeTheParserWould) {
    const std::vector<std::string> texts = {
        R"({"a":[1,-2,18446744073709551615,-9223372036854775808,2.5,1e300,true,false,null,"s",{},[]]})",
        R"([[[1,[2,[3]]],{"k":[{"x":{"y":[[],{}]}}]}],[{"a":1},{"a":2}]])",
        R"({"k":1,"k":{"n":[1,2]},"j":"x","k":[3]})",
        R"({"\u00e9":"\ud83d\ude00","":"","a\/b":"\n"})",
        "[\"" + std::string(100000, 'x') + "\",{\"" + std::string(5000, 'k') + "\":\"" + std::string(70000, 'v') + "\"}]",
        "7", "\"text\"", "null", "[]", "{}",
    };
    for (const auto& text : texts) {
        // Cut to 60 bytes because one of the texts is over 170,000 long.
        SCOPED_TRACE(text.substr(0, 60));
        const auto parsed = parseJson(text);
        ASSERT_TRUE(parsed);
        const Json expected = Json::parse(text);
        // Equality compares numbers across kinds, 1 being equal to 1.0, so it would not notice an
        // integer read as a double; the dumps below do.
        EXPECT_EQ(*parsed, expected);
        EXPECT_EQ(parsed->dump(), expected.dump());  // kinds of numbers too
    }
    for (const char* text : {"[1,", R"({"a":1,"a":})", "[1]]", R"({"a" 1})"}) EXPECT_FALSE(parseJson(text)) << text;
}

}  // namespace
}  // namespace norvo
