/*
 * Checks the path helpers, nearly all of them on plain strings in tables of input and expected
 * output. Tilde expansion and standardizing take the home folder as an argument there, so the
 * results do not depend on the machine. The last test covers home() itself, which standardized
 * falls back on when no folder is given, and changes HOME only within a scope.
 */
#include "NorvoCore/Foundation/Paths.hpp"
#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace norvo {
namespace {

using namespace std::string_literals;

// A ".." at the root is dropped, but one that leads a relative path has nothing to cancel and
// stays: in "../a/../../b" the second ".." removes "a" and the third is kept, giving "../../b". A
// relative path that cancels out becomes ".", while an empty one stays empty.
TEST(Paths, Standardized) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a/b/../../..", "/"},
        {"~", "/home/me"},
        {"~/", "/home/me"},
        {"~/Library/../Caches/", "/home/me/Caches"},
        {"~bob/x", "/home/mebob/x"},
        {"/a~/b", "/a~/b"},
        {"a/./b/", "a/b"},
        {"../a/../../b", "../../b"},
        {"a/..", "."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(standardized(c.in, "/home/me"), c.out) << c.in;
}

// The tilde alone is replaced and the rest is kept as it stands, trailing slash included. User
// names are not looked up, so "~bob/x" simply continues the home path.
TEST(Paths, ExpandTildeReplacesOnlyALeadingTilde) {
    const struct {
        std::string in, out;
    } cases[] = {{"~", "/home/me"},         {"~/", "/home/me/"},     {"~/x", "/home/me/x"},
                 {"~bob/x", "/home/mebob/x"}, {"/x/~/y", "/x/~/y"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(expandTilde(c.in, "/home/me"), c.out) << c.in;
}

// A folder counts as under itself, and a slash at its end makes no difference. "/a/bc" shares the
// characters of "/a/b" but not its last component, and case matters.
TEST(Paths, IsUnderComparesWholeComponents) {
    const struct {
        std::string path, folder;
        bool under;
    } cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
        {"/x", "/", true},        {"/a/b", "/a/", true},    {"/A/b", "/a", false},    {"a/b", "/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isUnder(c.path, c.folder), c.under) << c.path << " under " << c.folder;
}

// A dot that starts the name or ends it gives no extension. Lowercasing reaches beyond ASCII and
// applies to the extension only; the last component keeps its case.
TEST(Paths, LastComponentAndExtension) {
    const struct {
        std::string path, last, extension;
    } cases[] = {
        {"/a/b.TXT", "b.TXT", "txt"},
        {"/a/b/", "b", ""},
        {"/", "/", ""},
        {"//", "/", ""},
        {"", "", ""},
        {"name", "name", ""},
        {"~/.backup", ".backup", ""},
        {"/x/.config.JSON", ".config.JSON", "json"},
        {"/x/archive.tar.gz/", "archive.tar.gz", "gz"},
        {"/x/trailing.", "trailing.", ""},
        {"/x.d/file", "file", ""},
        {"/x/Ärger.ÄB", "Ärger.ÄB", "äb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastComponent(c.path), c.last) << c.path;
        EXPECT_EQ(extensionLowercased(c.path), c.extension) << c.path;
    }
}

// Slashes at the end are ignored before the last component is removed. The root is its own parent,
// and a bare name has an empty one.
TEST(Paths, ParentPath) {
    const struct {
        std::string path, parent;
    } cases[] = {
        {"/Users/a/Movies", "/Users/a"}, {"/Users/a/Movies/", "/Users/a"}, {"/System", "/"}, {"/", "/"},
        {"//", "/"},                     {"//a", "/"},                     {"/a//b", "/a"}, {"name", ""},
        {"", ""},                        {"a/b", "a"},
        {"/Applications/Kestu Norvo.app", "/Applications"},
    };
    for (const auto& c : cases) EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
}

TEST(Paths, PlainNames) {
    for (const std::string_view name : {"a", "a.json", ".hidden", "...", "a b", "~"}) EXPECT_TRUE(isPlainName(name)) << name;
    // The s suffix keeps the NUL in "a\0b" as part of the name; a C string would end at "a", which
    // is a plain name.
    for (const std::string& name : {""s, "."s, ".."s, "a/b"s, "/"s, "a\0b"s, "a/"s})
        EXPECT_FALSE(isPlainName(name)) << name;
}

TEST(Paths, HomeIsTheVariableElseThePasswordEntry) {
    const passwd* entry = ::getpwuid(::getuid());
    // As in a container started with a bare user id.
    if (!entry) GTEST_SKIP() << "uid " << ::getuid() << " has no password entry";
    {
        testing::ScopedEnv env("HOME", "/somewhere/else");
        EXPECT_EQ(home(), "/somewhere/else");
        EXPECT_EQ(standardized("~/x"), "/somewhere/else/x");
    }
    // A null and an empty HOME must both lead to the password entry.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        testing::ScopedEnv env("HOME", value);
        EXPECT_EQ(home(), entry->pw_dir);
    }
}

}  // namespace
}  // namespace norvo
