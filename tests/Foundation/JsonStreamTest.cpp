#include "NorvoCore/Foundation/JsonStream.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace norvo {
namespace {

using testing::TempFolder;

// The events of a text, one line each.
class Recorder final : public JsonStreamHandler {
public:
    void begin(bool object, std::size_t depth) override { add(object ? "{" : "[", depth); }
    void end(bool object, std::size_t depth) override { add(object ? "}" : "]", depth); }
    void key(std::string_view start, bool whole, std::size_t depth) override {
        add("key " + std::string(start) + (whole ? "" : "…"), depth);
    }
    void scalar(std::size_t depth) override { add("value", depth); }

    std::vector<std::string> events;

private:
    void add(const std::string& what, std::size_t depth) { events.push_back(std::to_string(depth) + " " + what); }
};

bool streams(std::string_view text, int maxDepth = maxJsonDepth) {
    Recorder recorder;
    return readJsonStream(text, recorder, maxDepth);
}

// The stream reader takes exactly the texts that the parser takes, whatever is in them.
TEST(JsonStream, TakesWhatTheParserTakes) {
    const std::vector<std::string> texts = {
        // Values of every kind, and white space.
        R"({"a":[1,-2,3.5,-0,0e0,1E+2,1e-2,true,false,null,"s",{},[]],"b":{"c":{"d":[[]]}}})",
        " \t\r\n{ \"a\" : [ 1 , 2 ] } \n", "0", "-0.0", "\"\"", "[]", "{}", "\xEF\xBB\xBF{}",
        // What the grammar refuses.
        "", " ", "{", "}", "[", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{1:2}", "{\"a\" 1}",
        "[1 2]", "01", "-", "-a", "1.", ".5", "+1", "1e", "1e+", "1.e5", "0x10", "tru", "truex", "nul", "NaN",
        "Infinity", "-Infinity", "[1]]", "{}{}", "{} x", "\xEF\xBB{}", "\xEF{}", "'a'", "[1,2", "{\"a\":1",
        std::string("[1,\0 2]", 7),
        // Strings: escapes, surrogates, control characters.
        R"(["\"\\\/\b\f\n\r\t"])", R"(["\u0041\u00e9\u20AC"])", R"(["\uD83D\uDE00"])", R"(["\x"])", R"(["\u12"])",
        R"(["\u12G4"])", R"(["\uD800"])", R"(["\uD800x"])", R"(["\uD800\u0041"])", R"(["\uDC00"])",
        R"(["\uDBFF\uDFFF"])", R"(["\u0000"])", "[\"a\tb\"]", "[\"a\nb\"]", std::string("[\"\0\"]", 5),
        "[\"\x7F\"]", "[\"a", "[\"a\\",
        // UTF-8, well and badly formed.
        "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]", "[\"\xC3\"]", "[\"\xC3\x28\"]", "[\"\xC0\x80\"]",
        "[\"\xC1\xBF\"]", "[\"\xE0\x80\x80\"]", "[\"\xE0\x9F\xBF\"]", "[\"\xED\xA0\x80\"]", "[\"\xED\x9F\xBF\"]",
        "[\"\xF0\x8F\xBF\xBF\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xFF\"]",
        "[\"\xE2\x82\"]", "\xC3\xA9",
        // Numbers at the edges of a double's range, and far past them.
        "1.7976931348623157e308", "-1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959634507296807298656866736406426508318812356919922669052390584848148519837327718400000", "1e308", "1e309",
        "-1e309", "0.1e310", "0.01e310", "1e-400", "-1e-99999999999999999999", "0e99999999999999999999",
        "1e99999999999999999999", std::string(308, '9'), std::string(309, '9'), std::string(400, '9'),
        "0." + std::string(500, '0') + "1e500", "18446744073709551616", "-9223372036854775809",
        "1" + std::string(308, '0') + "." + std::string(1000, '0') + "1",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "…" : text);
        EXPECT_EQ(streams(text), parseJson(text).has_value());
    }
    // A number is no number past a double's range, however it is written.
    const struct {
        std::string text;
        bool taken;
    } numbers[] = {
        {"1.7976931348623157e308", true}, {"1.7976931348623158e308", true}, {"1.7976931348623159e308", false},
        {"1e309", false}, {"0.01e310", true}, {std::string(309, '9'), false}, {"1e-400", true},
        {"1e99999999999999999999", false}, {"0." + std::string(500, '0') + "1e500", true},
    };
    for (const auto& number : numbers) EXPECT_EQ(streams(number.text), number.taken) << number.text;
    // The parser takes a NUL byte after the value for the end of the text; what follows it is
    // no white space.
    const std::string nulAfterValue("{}\0", 3);
    EXPECT_TRUE(parseJson(nulAfterValue));
    EXPECT_FALSE(streams(nulAfterValue));
}

TEST(JsonStream, NestingUpToTheLimit) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(streams(nested(512)));
    EXPECT_FALSE(streams(nested(513)));
    EXPECT_TRUE(streams(nested(3), 3));
    EXPECT_FALSE(streams(nested(4), 3));
    // Deep beyond any limit costs no stack.
    EXPECT_FALSE(streams(nested(1'000'000)));
}

TEST(JsonStream, EventsWithDepthsAndKeysAsDecoded) {
    Recorder recorder;
    ASSERT_TRUE(readJsonStream(R"({"a":[1,{}],"mcp\u0053ervers":{"\u00e9\/":null},"":"x"})", recorder));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"0 {", "1 key a", "1 [", "2 value", "2 {", "2 }", "1 ]",
                                                         "1 key mcpServers", "1 {", "2 key \u00e9/", "2 value", "1 }",
                                                         "1 key ", "1 value", "0 }"}));
    // A key longer than what is handed on comes as its start, marked as not whole.
    Recorder longKey;
    const std::string name(jsonKeyStart + 1, 'k');
    ASSERT_TRUE(readJsonStream("{\"" + name + "\":1,\"" + name.substr(1) + "\":2}", longKey));
    EXPECT_EQ(longKey.events[1], "1 key " + name.substr(1) + "…");
    EXPECT_EQ(longKey.events[3], "1 key " + name.substr(1));
    // Events up to a fault are told, and no more.
    Recorder faulty;
    EXPECT_FALSE(readJsonStream(R"({"a":[1,x]})", faulty));
    EXPECT_EQ(faulty.events, (std::vector<std::string>{"0 {", "1 key a", "1 [", "2 value"}));
}

// Read from a file in pieces, a text tells the same whatever falls on a piece's edge: a
// character of several bytes, an escape, a surrogate pair, a number, a literal.
TEST(JsonStream, AFileReadInPiecesTellsWhatTheTextTells) {
    TempFolder temp;
    const std::vector<std::string> middles = {
        "\"\xF0\x9F\x98\x80\"", "\"\\uD83D\\uDE00\"", "\"\\n\\\"\"", "-12.5e+3", "true", "\"\xF0\x9F\x98\"",
        "\"\\uD83D\\u0041\"", "1e999",
    };
    for (const auto& middle : middles) {
        for (std::size_t before = (64u << 10) - 24; before < (64u << 10) + 4; ++before) {
            SCOPED_TRACE(middle + " after " + std::to_string(before) + " bytes");
            const std::string text = "[\"" + std::string(before - 2, 'p') + "\"," + middle + ",{\"k\":0}]";
            Recorder inMemory;
            const bool read = readJsonStream(text, inMemory);
            ASSERT_TRUE(writeFileAtomically(temp / "text.json", text));
            const int file = ::open((temp / "text.json").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(file, 0);
            Recorder fromFile;
            EXPECT_EQ(readJsonStream(file, fromFile), read);
            ::close(file);
            EXPECT_EQ(fromFile.events, inMemory.events);
            EXPECT_EQ(read, parseJson(text).has_value());
        }
    }
    // A read that fails is no text.
    const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    Recorder none;
    EXPECT_FALSE(readJsonStream(folder, none));
    ::close(folder);
}

}  // namespace
}  // namespace norvo
