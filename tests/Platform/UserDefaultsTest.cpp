/*
 * Checks UserDefaults, which looks up typed values by key in a suite's JSON file, in a folder that
 * is either given or found from the environment. The tests write that file and read it back: a
 * suite reads it afresh for each question, while the copy from held() goes on answering from one
 * read. A missing file, a file that is no JSON object and a value of another type all give an
 * empty answer.
 */
#include "NorvoCore/Platform/UserDefaults.hpp"

#include "tests/support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace norvo {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

TEST(UserDefaults, AMissingSuiteIsEmpty) {
    TempFolder folder;
    const auto defaults = UserDefaults::suite("com.example.none", folder.path());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->file(), folder / "com.example.none.json");
    EXPECT_FALSE(defaults->object("any"));
    EXPECT_FALSE(defaults->integer("any"));
    EXPECT_FALSE(std::filesystem::exists(defaults->file()));  // reading creates nothing
}

TEST(UserDefaults, NamesThatCannotNameASuite) {
    for (const char* name : {"", ".", "..", "a/b", "/etc/passwd"})
        EXPECT_FALSE(UserDefaults::suite(name, "/tmp")) << name;
    // The explicit length keeps the zero byte in the name. As a plain C string it would end after
    // "a", which is an acceptable name.
    EXPECT_FALSE(UserDefaults::suite(std::string_view("a\0b", 3), "/tmp"));
}

TEST(UserDefaults, ValuesKeepTheirJSONTypes) {
    TempFolder folder;
    // "huge" is 2^64 - 1, beyond int64_t, so it has no integer answer and can be had as a double
    // alone.
    folder.write("s.json", R"({"int":12,"whole":12.0,"half":12.5,"flag":true,"text":"12","neg":-3,"null":null,)"
                           R"("huge":18446744073709551615})");
    const auto defaults = *UserDefaults::suite("s", folder.path());
    struct Case {
        const char* key;
        std::optional<int64_t> integer;
        std::optional<bool> boolean;
        std::optional<std::string> text;
        std::optional<double> number;
    };
    // No value is converted to another type: the text "12" is no number and true is no 1. A number
    // counts as an integer when it has no fraction, so 12.0 gives 12 and 12.5 gives none.
    const Case cases[] = {
        {"int", 12, std::nullopt, std::nullopt, 12},
        {"whole", 12, std::nullopt, std::nullopt, 12},
        {"half", std::nullopt, std::nullopt, std::nullopt, 12.5},
        {"flag", std::nullopt, true, std::nullopt, std::nullopt},
        {"text", std::nullopt, std::nullopt, "12", std::nullopt},
        {"neg", -3, std::nullopt, std::nullopt, -3},
        {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"huge", std::nullopt, std::nullopt, std::nullopt, 18446744073709551615.0},
        {"missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaults.integer(c.key), c.integer) << c.key;
        EXPECT_EQ(defaults.boolean(c.key), c.boolean) << c.key;
        EXPECT_EQ(defaults.text(c.key), c.text) << c.key;
        EXPECT_EQ(defaults.number(c.key), c.number) << c.key;
    }
}

TEST(UserDefaults, ReadsShowLaterChanges) {
    TempFolder folder;
    // Taken before the file exists; the suite must still find what is written later.
    const auto defaults = *UserDefaults::suite("s", folder.path());
    folder.write("s.json", R"({"k":1})");
    EXPECT_EQ(defaults.integer("k"), 1);
    folder.write("s.json", R"({"k":2})");
    EXPECT_EQ(defaults.integer("k"), 2);
    folder.write("s.json", R"(["not an object"])");
    // Valid JSON, but with an array at the top, so there are no keys to find.
    EXPECT_FALSE(defaults.object("k"));
}

TEST(UserDefaults, AHeldCopyAnswersFromOneRead) {
    TempFolder folder;
    folder.write("s.json", R"({"a":1,"b":true})");
    const auto defaults = *UserDefaults::suite("s", folder.path());
    const auto held = defaults.held();
    // Changes `a` and drops `b`, so the answers 1 and true can come from the earlier read alone.
    folder.write("s.json", R"({"a":2})");
    EXPECT_EQ(held.integer("a"), 1);
    EXPECT_EQ(held.boolean("b"), true);
    EXPECT_EQ(held.held().integer("a"), 1);  // holding again keeps the same read
    EXPECT_EQ(defaults.integer("a"), 2);     // the suite itself still reads afresh
    EXPECT_EQ(defaults.held().integer("a"), 2);
    // Holding works without a usable file too: whether it is gone or holds an array, the copy has
    // no keys.
    std::filesystem::remove(defaults.file());
    EXPECT_FALSE(defaults.held().object("a"));
    folder.write("s.json", "[1]");
    EXPECT_FALSE(defaults.held().object("a"));
}

TEST(UserDefaults, TheFolderComesFromTheEnvironment) {
    {
        // The variable made for this purpose wins over XDG_CONFIG_HOME, and its folder is used as
        // it stands, with nothing appended.
        ScopedEnv named("KSTNORVO_DEFAULTS_DIR", "/somewhere/defaults");
        ScopedEnv config("XDG_CONFIG_HOME", "/config");
        EXPECT_EQ(UserDefaults::folder(), "/somewhere/defaults");
        EXPECT_EQ(UserDefaults::suite("s")->file(), "/somewhere/defaults/s.json");
    }
    {
        // An empty value counts as unset, so the next source is used.
        ScopedEnv named("KSTNORVO_DEFAULTS_DIR", "");
        ScopedEnv config("XDG_CONFIG_HOME", "/config");
        EXPECT_EQ(UserDefaults::folder(), "/config/KestuNorvo/defaults");
    }
    {
        ScopedEnv named("KSTNORVO_DEFAULTS_DIR", nullptr);
        // A relative XDG_CONFIG_HOME is passed over in favour of .config in the home folder.
        ScopedEnv config("XDG_CONFIG_HOME", "relative");
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(UserDefaults::folder(), "/home/someone/.config/KestuNorvo/defaults");
    }
}

}  // namespace
}  // namespace norvo
