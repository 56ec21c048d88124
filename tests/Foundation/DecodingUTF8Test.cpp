#include "NorvoCore/Foundation/Text.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(DecodingUTF8, ReplacesEachIllFormedSubpartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain {\"json\"}\n", "plain {\"json\"}\n"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a\xFF" "b", "a" + r + "b"},
        {"cut \xE2\x82", "cut " + r},                  // a truncated sequence is one subpart
        {"\xE2\x82\n", r + "\n"},                      // a line feed is never swallowed
        {"\xC0\xAF", r + r},                           // overlong form
        {"\xED\xA0\x80", r + r + r},                   // surrogate
        {"\x80\x80", r + r},                           // stray continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(decodingUTF8(c.bytes), c.text);
}

}  // namespace
}  // namespace norvo
