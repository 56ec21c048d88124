/*
 * Checks the regular expression wrapper: escaping, anchoring, visiting matches and taking the
 * first one. A pattern that does not compile reports so through valid() and then finds nothing,
 * instead of throwing.
 */
#include "NorvoCore/Foundation/Pattern.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(Pattern, AnEscapedTextMatchesOnlyItself) {
    for (const std::string& text : std::vector<std::string>{"a.b", "iPhone (2nd) *", R"(x\E[y]{2}$^|+?)", "Ünïcode 16", std::string("nul\0byte", 8),
                                   "tab\tline\nend", "#comment"}) {
        // The anchors make the whole text count, so an added "x" must break the match.
        const Pattern exact("^" + Pattern::escaped(text) + "$");
        ASSERT_TRUE(exact.valid()) << text;
        EXPECT_TRUE(exact.found(text)) << text;
        EXPECT_FALSE(exact.found(text + "x")) << text;
    }
    EXPECT_FALSE(Pattern(Pattern::escaped("a.b")).found("axb"));
}

// In many engines "$" also matches before a final line feed; here it must not.
TEST(Pattern, DollarMatchesOnlyAtTheVeryEnd) {
    const Pattern end("16$");
    EXPECT_TRUE(end.found("iPhone 16"));
    EXPECT_FALSE(end.found("iPhone 16\n"));
    EXPECT_FALSE(Pattern("(").valid());
    EXPECT_FALSE(Pattern("(").found("("));
}

TEST(Pattern, VisitsEveryMatchWithItsGroups) {
    std::vector<std::string> seen;
    Pattern("(a)|(b)").forEachMatch("xaby", [&](const Pattern::Groups& groups) {
        // The size is checked before group 2 is read, in case the groups end earlier when "a"
        // matched.
        seen.push_back(groups[1] ? "a" : groups.size() > 2 && groups[2] ? "b" : "?");
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Pattern, FirstMatchIsTheWholeOfTheLeftmostMatch) {
    const Pattern version("Version ([0-9.]+)");
    // The result is the full match, not the captured "1.2".
    EXPECT_EQ(version.firstMatch("Version 1.2, Version 3"), "Version 1.2");
    EXPECT_FALSE(version.firstMatch("no version here"));
    EXPECT_FALSE(Pattern("(").firstMatch("("));
}

}  // namespace
}  // namespace norvo
